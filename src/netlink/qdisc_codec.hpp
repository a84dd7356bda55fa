#pragma once

// Queueing-discipline messages (tcmsg with TCA_* attributes).
#include "netlink/message.hpp"

namespace vover::netlink {

// RTM_NEWQDISC with create and replace for the link: parent root, handle chosen by the
// kernel, kind "fq", options holding only TCA_FQ_RATE_ENABLE = 1 (pacing), so every other
// fq parameter stays at the kernel's default and any root qdisc is replaced.
Message EncodeFqQdisc(int index);

}  // namespace vover::netlink
