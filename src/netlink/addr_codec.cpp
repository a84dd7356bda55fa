/*
 * Encodes and decodes rtnetlink address messages: an 8-byte ifaddrmsg header followed by IFA_*
 * attributes. Add and delete share one request builder, the dump request carries only the header,
 * and decoding checks the header before reading the attributes back into an Address.
 */
#include "netlink/addr_codec.hpp"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "base/byteorder.hpp"

namespace vover::netlink {

namespace {

// Family, prefix length, flags and scope take one byte each, then a 4-byte host-order link index.
constexpr size_t kIfaddrLen = 8;

base::Result<Message> addrRequest(uint16_t type, uint16_t flags, const Address& a) {
  if (!a.Local.Valid() || a.LinkIndex <= 0) {
    return base::KindErrorf(base::ErrorKind::kInvalid,
                            "netlink: address needs a prefix and a link");
  }
  Message m(type, flags);
  uint8_t* h = m.PutHeader(kIfaddrLen);
  h[0] = a.Local.Address().Is4() ? AF_INET : AF_INET6;
  h[1] = static_cast<uint8_t>(a.Local.Bits());
  // The header holds only the low 8 bits of the flags; the full 32-bit value goes in IFA_FLAGS
  // when any bit is set.
  h[2] = static_cast<uint8_t>(a.Flags & 0xff);
  h[3] = a.Scope;
  base::StoreHost32(h + 4, static_cast<uint32_t>(a.LinkIndex));
  m.PutAddr(IFA_LOCAL, a.Local.Address());
  // Both attributes carry the same address, so no separate peer is set.
  m.PutAddr(IFA_ADDRESS, a.Local.Address());
  if (a.Flags != 0) m.PutU32(IFA_FLAGS, a.Flags);
  return m;
}

}  // namespace

base::Result<Message> EncodeAddrAdd(const Address& a, bool replace) {
  uint16_t flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
  // NLM_F_EXCL makes adding an existing address fail; NLM_F_REPLACE overwrites it instead.
  flags |= replace ? NLM_F_REPLACE : NLM_F_EXCL;
  return addrRequest(RTM_NEWADDR, flags, a);
}

base::Result<Message> EncodeAddrDel(const Address& a) {
  return addrRequest(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, a);
}

Message EncodeAddrDump(uint8_t family, int index) {
  Message m(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  uint8_t* h = m.PutHeader(kIfaddrLen);
  h[0] = family;
  base::StoreHost32(h + 4, static_cast<uint32_t>(index));
  return m;
}

base::Result<Address> DecodeAddr(const MessageView& m) {
  if (m.type != RTM_NEWADDR && m.type != RTM_DELADDR) return Malformed("not an address message");
  if (m.payloadLen < kIfaddrLen) return Malformed("short ifaddrmsg");
  const uint8_t* h = m.payload;
  uint8_t family = h[0];
  int bitLen = family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0;
  if (bitLen == 0) return Malformed("address of an unknown family");
  // A prefix longer than the family's address, e.g. /33 for IPv4, is rejected here.
  if (h[1] > bitLen) return Malformed("address prefix length beyond the address");
  Address a;
  a.Flags = h[2];
  a.Scope = h[3];
  a.LinkIndex = static_cast<int>(base::LoadHost32(h + 4));
  AttrTable<IFA_MAX + 1> t;
  if (auto err = ParseAttrs(h + kIfaddrLen, m.payloadLen - kIfaddrLen, t)) return err;
  // IFA_LOCAL is this host's address; IFA_ADDRESS is the peer's on point-to-point links.
  const Attr* la = t.Get(IFA_LOCAL);
  if (!la) la = t.Get(IFA_ADDRESS);
  if (!la) return Malformed("address without IFA_LOCAL or IFA_ADDRESS");
  base::Addr addr;
  if (!AttrAddr(*la, family, addr)) return Malformed("IFA_LOCAL size");
  a.Local = base::Prefix(addr, h[1]);
  if (const Attr* f = t.Get(IFA_FLAGS)) {
    // IFA_FLAGS, when present, replaces the 8-bit header flags with the full value.
    if (!AttrU32(*f, a.Flags)) return Malformed("IFA_FLAGS size");
  }
  return a;
}

}  // namespace vover::netlink
