/*
 * Builds and parses conntrack messages of the netfilter netlink family: a 4-byte nfgenmsg header
 * followed by nested CTA_* attributes. Decoding a dump entry reads both tuples, the zone and the
 * mark, and keeps the original tuple's raw bytes; the delete request sends those bytes back, so
 * the two functions must agree on that field.
 */
#include "netlink/conntrack_codec.hpp"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include "base/byteorder.hpp"

namespace vover::netlink {

namespace {

constexpr size_t kNfgenLen = 4;  // struct nfgenmsg

// The subsystem goes in the high byte of the type and the message in the low byte.
uint16_t ctType(uint8_t msg) {
  return static_cast<uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | msg);
}

// Writes the family and version of the nfgenmsg after the netlink header; every request here
// starts this way.
Message newMessage(uint8_t msg, uint16_t flags, uint8_t family) {
  Message m(ctType(msg), flags);
  uint8_t* h = m.PutHeader(kNfgenLen);
  h[0] = family;
  h[1] = NFNETLINK_V0;
  return m;
}

// The source and destination of a tuple, and its protocol number.
base::Error decodeTuple(const Attr& tuple, uint8_t family, base::Addr& src, base::Addr& dst,
                        uint8_t* proto) {
  // A tuple nests its parts: CTA_TUPLE_IP and CTA_TUPLE_PROTO each hold their own attributes, so
  // each level is parsed into its own table.
  AttrTable<CTA_TUPLE_MAX + 1> t;
  if (auto err = ParseAttrs(tuple.data, tuple.len, t)) return err;
  const Attr* ip = t.Get(CTA_TUPLE_IP);
  if (ip == nullptr) return Malformed("conntrack tuple without CTA_TUPLE_IP");
  AttrTable<CTA_IP_MAX + 1> ipt;
  if (auto err = ParseAttrs(ip->data, ip->len, ipt)) return err;
  // The address attribute numbers are chosen by family, and the family is passed on to AttrAddr.
  const bool v4 = family == AF_INET;
  const Attr* s = ipt.Get(v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC);
  const Attr* d = ipt.Get(v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST);
  if (s == nullptr || d == nullptr || !AttrAddr(*s, family, src) || !AttrAddr(*d, family, dst)) {
    return Malformed("conntrack tuple addresses");
  }
  // The protocol is read only when a pointer is given; the reply tuple is decoded without it.
  if (proto != nullptr) {
    const Attr* p = t.Get(CTA_TUPLE_PROTO);
    if (p == nullptr) return Malformed("conntrack tuple without CTA_TUPLE_PROTO");
    AttrTable<CTA_PROTO_MAX + 1> pt;
    if (auto err = ParseAttrs(p->data, p->len, pt)) return err;
    const Attr* num = pt.Get(CTA_PROTO_NUM);
    if (num == nullptr || !AttrU8(*num, *proto)) return Malformed("conntrack CTA_PROTO_NUM");
  }
  return {};
}

}  // namespace

Message EncodeConntrackDump(uint8_t family) {
  return newMessage(IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP, family);
}

base::Result<ConntrackEntry> DecodeConntrack(const MessageView& m) {
  // Only IPCTNL_MSG_CT_NEW, the type each dumped entry arrives with, is accepted.
  if (m.type != ctType(IPCTNL_MSG_CT_NEW)) return Malformed("not a conntrack entry");
  if (m.payloadLen < kNfgenLen) return Malformed("short nfgenmsg");
  ConntrackEntry e;
  e.Family = m.payload[0];
  // The family comes from the nfgenmsg header; only IPv4 and IPv6 are decoded.
  if (e.Family != AF_INET && e.Family != AF_INET6) return Malformed("conntrack family");
  AttrTable<CTA_MAX + 1> t;
  if (auto err = ParseAttrs(m.payload + kNfgenLen, m.payloadLen - kNfgenLen, t)) return err;
  const Attr* orig = t.Get(CTA_TUPLE_ORIG);
  const Attr* reply = t.Get(CTA_TUPLE_REPLY);
  if (orig == nullptr || reply == nullptr) return Malformed("conntrack entry without tuples");
  if (auto err = decodeTuple(*orig, e.Family, e.OrigSrc, e.OrigDst, &e.Proto)) return err;
  if (auto err = decodeTuple(*reply, e.Family, e.ReplySrc, e.ReplyDst, nullptr)) return err;
  // The original tuple is kept as raw attribute bytes so a delete can send it back unchanged.
  e.OrigTuple.assign(orig->data, orig->data + orig->len);
  if (const Attr* z = t.Get(CTA_ZONE)) {
    // Zone and mark are big-endian; a zone of any size but 2 or a mark of any size but 4 makes the
    // whole entry malformed.
    if (z->len != 2) return Malformed("conntrack CTA_ZONE size");
    e.Zone = base::LoadBE16(z->data);
  }
  if (const Attr* mark = t.Get(CTA_MARK)) {
    if (mark->len != 4) return Malformed("conntrack CTA_MARK size");
    e.Mark = base::LoadBE32(mark->data);
  }
  return e;
}

Message EncodeConntrackDelete(const ConntrackEntry& e) {
  Message m = newMessage(IPCTNL_MSG_CT_DELETE, NLM_F_REQUEST | NLM_F_ACK, e.Family);
  // NLA_F_NESTED marks the copied tuple as holding nested attributes.
  m.PutBytes(static_cast<uint16_t>(CTA_TUPLE_ORIG | NLA_F_NESTED), e.OrigTuple.data(),
             e.OrigTuple.size());
  // The zone is sent only when the entry had one, so the delete names the same zone.
  if (e.Zone) {
    uint8_t z[2];
    base::StoreBE16(z, *e.Zone);
    m.PutBytes(CTA_ZONE, z, sizeof z);
  }
  return m;
}

}  // namespace vover::netlink
