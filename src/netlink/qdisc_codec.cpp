/*
 * Builds the RTM_NEWQDISC request that makes fq with pacing a link's root qdisc: a tcmsg header,
 * the kind string and one nested option.
 */
#include "netlink/qdisc_codec.hpp"

#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "base/byteorder.hpp"

namespace vover::netlink {

namespace {
// The tcmsg layout: family byte, padding, then the 32-bit ifindex, handle, parent and info fields
// at offsets 4, 8, 12 and 16.
constexpr size_t kTcmsgLen = 20;
}

Message EncodeFqQdisc(int index) {
  Message m(RTM_NEWQDISC, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  uint8_t* h = m.PutHeader(kTcmsgLen);
  h[0] = AF_UNSPEC;
  base::StoreHost32(h + 4, static_cast<uint32_t>(index));
  base::StoreHost32(h + 8, 0);           // handle: the kernel's choice
  base::StoreHost32(h + 12, TC_H_ROOT);  // parent
  m.PutString(TCA_KIND, "fq");
  size_t opts = m.BeginNested(TCA_OPTIONS);
  m.PutU32(TCA_FQ_RATE_ENABLE, 1);
  m.EndNested(opts);
  return m;
}

}  // namespace vover::netlink
