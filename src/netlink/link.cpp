/*
 * Wraps the link codec in requests on a route Handle: single-link lookups go through getOne, the
 * dump collects every decoded link, and each change sends one acknowledged request whose ack or
 * kernel refusal is the result.
 */
#include "netlink/link.hpp"

#include <linux/netlink.h>

namespace vover::netlink {

namespace {

// Decodes each reply message as a link and keeps the last one; a decode failure ends delivery and
// becomes the result, and an ack with no link message is Malformed.
base::Result<Link> getOne(Handle& h, Message req) {
  std::optional<Link> got;
  base::Error err = h.Do(req, [&](const MessageView& m) -> base::Error {
    auto l = DecodeLink(m);
    if (!l) return l.Err();
    got = std::move(*l);
    return {};
  });
  if (err) return err;
  if (!got) return Malformed("no link in the reply");
  return std::move(*got);
}

}  // namespace

base::Result<Link> LinkByName(Handle& h, std::string_view name) {
  // The kernel takes at most IFNAMSIZ-1 bytes; a longer name cannot exist.
  if (name.empty() || name.size() > 15) return base::Error::FromErrno(ENODEV, "");
  return getOne(h, EncodeLinkGetByName(name));
}

base::Result<Link> LinkByIndex(Handle& h, int index) {
  if (index <= 0) return base::Error::FromErrno(ENODEV, "");
  return getOne(h, EncodeLinkGetByIndex(index));
}

base::Result<std::vector<Link>> LinkList(Handle& h) {
  std::vector<Link> out;
  Message req = EncodeLinkDump();
  base::Error err = h.Do(req, [&](const MessageView& m) -> base::Error {
    auto l = DecodeLink(m);
    if (!l) return l.Err();
    out.push_back(std::move(*l));
    return {};
  });
  if (err) return err;
  return out;
}

base::Error LinkAdd(Handle& h, std::string_view name, std::string_view kind) {
  Message req = EncodeLinkAdd(name, kind);
  return h.Do(req);
}

base::Error LinkAddWireGuard(Handle& h, std::string_view name, uint32_t mtu) {
  Message req = EncodeLinkAdd(name, "wireguard", mtu);
  return h.Do(req);
}

base::Error LinkDel(Handle& h, int index) {
  Message req = EncodeLinkDel(index);
  return h.Do(req);
}

base::Error LinkSetUp(Handle& h, int index) {
  Message req = EncodeLinkSetUp(index, true);
  return h.Do(req);
}

base::Error LinkSetTxQueueLen(Handle& h, int index, uint32_t qlen) {
  Message req = EncodeLinkSetTxQueueLen(index, qlen);
  return h.Do(req);
}

}  // namespace vover::netlink
