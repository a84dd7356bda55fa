/*
 * Sends the fq root-qdisc request for a link, naming the link in any error.
 */
#include "netlink/qdisc.hpp"

#include "netlink/qdisc_codec.hpp"

namespace vover::netlink {

base::Error SetFqQdisc(Handle& h, const Link& link) {
  Message req = EncodeFqQdisc(link.Index);
  if (auto err = h.Do(req)) return base::Wrapf(err, "set fq qdisc on {}", link.Name);
  return {};
}

}  // namespace vover::netlink
