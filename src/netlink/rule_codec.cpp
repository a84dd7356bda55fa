/*
 * Encodes and decodes the fib_rule_hdr messages of policy rules. EncodeRule checks the family and
 * the prefixes, fills the 12-byte header and adds only the FRA_* attributes that are set.
 * DecodeRule reads the header, parses the attributes after it and overlays them on a default Rule.
 * It takes prefix lengths from the header and addresses from FRA_DST and FRA_SRC.
 */
#include "netlink/rule_codec.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace vover::netlink {

namespace {

constexpr size_t kRuleHdrLen = 12;

// An invalid prefix fails too, so leaving Dst or Src empty is the only way to omit it.
bool prefixOfFamily(const base::Prefix& p, uint8_t family) {
  return p.Valid() &&
         ((family == AF_INET && p.Address().Is4()) || (family == AF_INET6 && p.Address().Is6()));
}

}  // namespace

base::Result<Message> EncodeRule(bool add, const Rule& r) {
  if (r.Family != AF_INET && r.Family != AF_INET6) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "netlink: rule family {}", r.Family);
  }
  for (const auto* p : {&r.Dst, &r.Src}) {
    if (p->has_value() && !prefixOfFamily(**p, r.Family)) {
      return base::KindErrorf(base::ErrorKind::kInvalid,
                              "netlink: rule prefix {} of another family", (*p)->String());
    }
  }
  uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
  // A delete has no create flags.
  if (add) flags |= NLM_F_CREATE | NLM_F_EXCL;
  Message m(add ? RTM_NEWRULE : RTM_DELRULE, flags);
  uint8_t* h = m.PutHeader(kRuleHdrLen);
  h[0] = r.Family;
  h[1] = r.Dst ? static_cast<uint8_t>(r.Dst->Bits()) : 0;
  h[2] = r.Src ? static_cast<uint8_t>(r.Src->Bits()) : 0;
  h[3] = 0;  // tos
  // Tables above 255 put RT_TABLE_UNSPEC in the header byte and rely on FRA_TABLE, for example
  // 1000; table 0 gives byte 0 and no FRA_TABLE at all.
  h[4] = r.Table < 256 ? static_cast<uint8_t>(r.Table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  h[7] = r.Action;
  // Zero means not given, so a zero value is never sent; SuppressPrefixlen, being optional, is
  // sent whenever it is set, even as 0.
  if (r.Priority != 0) m.PutU32(FRA_PRIORITY, r.Priority);
  if (r.Table != 0) m.PutU32(FRA_TABLE, r.Table);
  if (r.Mark != 0) m.PutU32(FRA_FWMARK, r.Mark);
  if (r.Mask != 0) m.PutU32(FRA_FWMASK, r.Mask);
  if (r.Dst) m.PutAddr(FRA_DST, r.Dst->Address());
  if (r.Src) m.PutAddr(FRA_SRC, r.Src->Address());
  if (r.SuppressPrefixlen) m.PutU32(FRA_SUPPRESS_PREFIXLEN, *r.SuppressPrefixlen);
  return m;
}

Message EncodeRuleDump(uint8_t family) {
  Message m(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  uint8_t* h = m.PutHeader(kRuleHdrLen);
  h[0] = family;
  return m;
}

base::Result<Rule> DecodeRule(const MessageView& m) {
  if (m.type != RTM_NEWRULE && m.type != RTM_DELRULE) return Malformed("not a rule message");
  if (m.payloadLen < kRuleHdrLen) return Malformed("short fib_rule_hdr");
  const uint8_t* h = m.payload;
  Rule r;
  r.Family = h[0];
  // 0 stands for an unknown family and is the reject test below.
  int bitLen = r.Family == AF_INET ? 32 : r.Family == AF_INET6 ? 128 : 0;
  if (bitLen == 0) return Malformed("rule of an unknown family");
  int dstLen = h[1];
  int srcLen = h[2];
  if (dstLen > bitLen || srcLen > bitLen) return Malformed("rule prefix length beyond the address");
  // FRA_TABLE, when present, overrides this byte, so ids above 255 come back whole.
  r.Table = h[4];
  r.Action = h[7];
  AttrTable<FRA_MAX + 1> t;
  if (auto err = ParseAttrs(h + kRuleHdrLen, m.payloadLen - kRuleHdrLen, t)) return err;
  // An absent attribute leaves v at its default; a present one of the wrong size fails with the
  // given message.
  auto u32 = [&](uint16_t type, uint32_t& v, const char* what) -> base::Error {
    const Attr* a = t.Get(type);
    if (a && !AttrU32(*a, v)) return Malformed(what);
    return {};
  };
  if (auto err = u32(FRA_PRIORITY, r.Priority, "FRA_PRIORITY size")) return err;
  if (auto err = u32(FRA_TABLE, r.Table, "FRA_TABLE size")) return err;
  if (auto err = u32(FRA_FWMARK, r.Mark, "FRA_FWMARK size")) return err;
  if (auto err = u32(FRA_FWMASK, r.Mask, "FRA_FWMASK size")) return err;
  if (const Attr* a = t.Get(FRA_SUPPRESS_PREFIXLEN)) {
    uint32_t v;
    if (!AttrU32(*a, v)) return Malformed("FRA_SUPPRESS_PREFIXLEN size");
    // The kernel reports -1 (none) on some versions; only a real length is kept.
    if (v != 0xffffffffu) r.SuppressPrefixlen = v;
  }
  auto prefix = [&](uint16_t type, int len, std::optional<base::Prefix>& out,
                    const char* what) -> base::Error {
    const Attr* a = t.Get(type);
    if (!a) return {};
    base::Addr addr;
    if (!AttrAddr(*a, r.Family, addr)) return Malformed(what);
    out = base::Prefix(addr, len);
    return {};
  };
  if (auto err = prefix(FRA_DST, dstLen, r.Dst, "FRA_DST size")) return err;
  if (auto err = prefix(FRA_SRC, srcLen, r.Src, "FRA_SRC size")) return err;
  // These fields are decoded but never encoded.
  if (const Attr* a = t.Get(FRA_IIFNAME)) r.IifName = AttrString(*a);
  if (const Attr* a = t.Get(FRA_OIFNAME)) r.OifName = AttrString(*a);
  if (const Attr* a = t.Get(FRA_PROTOCOL)) {
    if (!AttrU8(*a, r.Protocol)) return Malformed("FRA_PROTOCOL size");
  }
  return r;
}

}  // namespace vover::netlink
