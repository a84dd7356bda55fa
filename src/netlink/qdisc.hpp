#pragma once

// Queueing disciplines over a route handle.
#include "base/error.hpp"
#include "netlink/handle.hpp"
#include "netlink/link_codec.hpp"

namespace vover::netlink {

// Makes fq with pacing the root qdisc of the link, replacing whatever root qdisc it has.
// Failure: "set fq qdisc on %s: %w" with the link's name. Kernels without fq refuse it; the
// callers log that and go on.
base::Error SetFqQdisc(Handle& h, const Link& link);

}  // namespace vover::netlink
