/*
 * Encodes rtnetlink route requests and decodes the kernel's route messages. EncodeRoute checks
 * address families, takes the type and flags from the RouteOp, fills the 12-byte rtmsg header and
 * appends only the RTA_* attributes that are set. The two RTM_GETROUTE builders share the same
 * header layout. DecodeRoute reads that header, then the attributes after it.
 */
#include "netlink/route_codec.hpp"

#include <linux/netlink.h>

#include "base/byteorder.hpp"

namespace vover::netlink {

namespace {

// Size of struct rtmsg; the attributes start right after it in every message built or decoded
// here.
constexpr size_t kRtmsgLen = 12;

uint8_t familyOf(const base::Addr& a) {
  return a.Is4() ? AF_INET : a.Is6() ? AF_INET6 : AF_UNSPEC;
}

// The header's table byte holds only 0..255, so larger ids put RT_TABLE_COMPAT there and rely on
// RTA_TABLE. Example: table 1000 gives RT_TABLE_COMPAT in the byte and 1000 in the attribute;
// table 254 gives 254 in both.
uint8_t tableByte(uint32_t table) {
  return table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_COMPAT);
}

}  // namespace

base::Result<Message> EncodeRoute(RouteOp op, const Route& r) {
  if (!r.Dst.Valid()) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "netlink: route without destination");
  }
  uint8_t family = familyOf(r.Dst.Address());
  // Family 0 means derive it from Dst; a nonzero family must agree, so AF_INET with an IPv6
  // destination fails.
  if (r.Family != 0 && r.Family != family) {
    return base::KindErrorf(base::ErrorKind::kInvalid,
                            "netlink: route family does not match destination {}", r.Dst.String());
  }
  // Source and gateway are optional; only those that are set must match the family.
  for (const base::Addr* a : {&r.Src, &r.Gateway}) {
    if (a->Valid() && familyOf(*a) != family) {
      return base::KindErrorf(base::ErrorKind::kInvalid,
                              "netlink: address {} of another family than route {}", a->String(),
                              r.Dst.String());
    }
  }
  uint16_t type = RTM_NEWROUTE;
  uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
  // kAdd fails on an existing route (EXCL), kReplace overwrites or creates it, and kDel switches
  // the type and adds no create flags.
  switch (op) {
    case RouteOp::kAdd:
      flags |= NLM_F_CREATE | NLM_F_EXCL;
      break;
    case RouteOp::kReplace:
      flags |= NLM_F_CREATE | NLM_F_REPLACE;
      break;
    case RouteOp::kDel:
      type = RTM_DELROUTE;
      break;
  }
  Message m(type, flags);
  uint8_t* h = m.PutHeader(kRtmsgLen);
  h[0] = family;
  h[1] = static_cast<uint8_t>(r.Dst.Bits());
  h[2] = 0;  // src_len
  h[3] = 0;  // tos
  h[4] = tableByte(r.Table);
  h[5] = r.Protocol;
  h[6] = op == RouteOp::kDel ? static_cast<uint8_t>(RT_SCOPE_NOWHERE) : r.Scope;
  h[7] = r.Type;
  // rtm_flags stay 0.
  m.PutU32(RTA_TABLE, r.Table);
  // A /0 destination sends no RTA_DST; that absence is how a default route is expressed.
  if (r.Dst.Bits() > 0) m.PutAddr(RTA_DST, r.Dst.Address());
  if (r.LinkIndex > 0) m.PutU32(RTA_OIF, static_cast<uint32_t>(r.LinkIndex));
  if (r.Src.Valid()) m.PutAddr(RTA_PREFSRC, r.Src);
  if (r.Gateway.Valid()) m.PutAddr(RTA_GATEWAY, r.Gateway);
  if (r.Priority > 0) m.PutU32(RTA_PRIORITY, r.Priority);
  if (!r.Congestion.empty()) {
    // The congestion algorithm is the only metric sent, as a string nested in RTA_METRICS;
    // EndNested takes the value BeginNested returned.
    size_t nest = m.BeginNested(RTA_METRICS);
    m.PutString(RTAX_CC_ALGO, r.Congestion);
    m.EndNested(nest);
  }
  return m;
}

Message EncodeRouteDump(uint8_t family, uint32_t table) {
  Message m(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  uint8_t* h = m.PutHeader(kRtmsgLen);
  h[0] = family;
  if (table != 0) {
    h[4] = tableByte(table);
    m.PutU32(RTA_TABLE, table);
  }
  return m;
}

Message EncodeRouteGet(const base::Addr& dst) {
  Message m(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ACK);
  uint8_t* h = m.PutHeader(kRtmsgLen);
  h[0] = familyOf(dst);
  h[1] = static_cast<uint8_t>(dst.BitLen());
  m.PutAddr(RTA_DST, dst);
  return m;
}

base::Result<Route> DecodeRoute(const MessageView& m) {
  if (m.type != RTM_NEWROUTE && m.type != RTM_DELROUTE) return Malformed("not a route message");
  if (m.payloadLen < kRtmsgLen) return Malformed("short rtmsg");
  const uint8_t* h = m.payload;
  Route r;
  r.Family = h[0];
  int dstLen = h[1];
  // This is only a first value: RTA_TABLE below replaces it when present, so tables above 255
  // decode with their full id.
  r.Table = h[4];
  r.Protocol = h[5];
  r.Scope = h[6];
  r.Type = h[7];
  int bitLen;
  // Only IPv4 and IPv6 routes decode; for example, dst_len 33 on an IPv4 route is rejected below.
  if (r.Family == AF_INET) {
    bitLen = 32;
  } else if (r.Family == AF_INET6) {
    bitLen = 128;
  } else {
    return Malformed("route of an unknown family");
  }
  if (dstLen > bitLen) return Malformed("route prefix length beyond the address");

  AttrTable<RTA_MAX + 1> t;
  if (auto err = ParseAttrs(h + kRtmsgLen, m.payloadLen - kRtmsgLen, t)) return err;

  static constexpr uint8_t kZero[16] = {};
  base::Addr dst =
      r.Family == AF_INET ? base::Addr::FromV4Bytes(kZero) : base::Addr::FromV6Bytes(kZero);
  if (const Attr* a = t.Get(RTA_DST)) {
    if (!AttrAddr(*a, r.Family, dst)) return Malformed("RTA_DST size");
  }
  r.Dst = base::Prefix(dst, dstLen);
  if (const Attr* a = t.Get(RTA_PREFSRC)) {
    if (!AttrAddr(*a, r.Family, r.Src)) return Malformed("RTA_PREFSRC size");
  }
  if (const Attr* a = t.Get(RTA_GATEWAY)) {
    if (!AttrAddr(*a, r.Family, r.Gateway)) return Malformed("RTA_GATEWAY size");
  }
  if (const Attr* a = t.Get(RTA_OIF)) {
    uint32_t v;
    if (!AttrU32(*a, v)) return Malformed("RTA_OIF size");
    r.LinkIndex = static_cast<int>(v);
  }
  if (const Attr* a = t.Get(RTA_TABLE)) {
    if (!AttrU32(*a, r.Table)) return Malformed("RTA_TABLE size");
  }
  if (const Attr* a = t.Get(RTA_PRIORITY)) {
    if (!AttrU32(*a, r.Priority)) return Malformed("RTA_PRIORITY size");
  }
  if (const Attr* a = t.Get(RTA_METRICS)) {
    AttrTable<RTAX_MAX + 1> mt;
    // A malformed metrics nest fails the whole route; only RTAX_CC_ALGO is read from it.
    if (auto err = ParseAttrs(a->data, a->len, mt)) return err;
    if (const Attr* cc = mt.Get(RTAX_CC_ALGO)) r.Congestion = AttrString(*cc);
  }
  return r;
}

}  // namespace vover::netlink
