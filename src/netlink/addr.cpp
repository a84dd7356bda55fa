/*
 * Address add, replace, delete and list over a route handle; each one encodes a request with the
 * address codec and runs it through Handle::Do.
 */
#include "netlink/addr.hpp"

namespace vover::netlink {

namespace {

// An encoding error is returned without sending anything.
base::Error run(Handle& h, base::Result<Message> req) {
  if (!req) return req.Err();
  return h.Do(*req);
}

}  // namespace

base::Error AddrAdd(Handle& h, const Address& a) {
  return run(h, EncodeAddrAdd(a, false));
}

base::Error AddrReplace(Handle& h, const Address& a) {
  return run(h, EncodeAddrAdd(a, true));
}

base::Error AddrDel(Handle& h, const Address& a) {
  return run(h, EncodeAddrDel(a));
}

// Each reply message is decoded, and the first decode error ends the listing.
base::Result<std::vector<Address>> AddrList(Handle& h, uint8_t family, int index) {
  std::vector<Address> out;
  Message req = EncodeAddrDump(family, index);
  base::Error err = h.Do(req, [&](const MessageView& m) -> base::Error {
    auto a = DecodeAddr(m);
    if (!a) return a.Err();
    // Kept also without strict checking, where the kernel ignores the filter.
    if (index == 0 || a->LinkIndex == index) out.push_back(*a);
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace vover::netlink
