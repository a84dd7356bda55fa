// The netlink message codec without a socket: request bytes and the decoders of kernel
// replies, malformed replies included.
#include <linux/fib_rules.h>
#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/byteorder.hpp"
#include "netlink/addr_codec.hpp"
#include "netlink/conntrack_codec.hpp"
#include "netlink/genl_codec.hpp"
#include "netlink/link_codec.hpp"
#include "netlink/message.hpp"
#include "netlink/qdisc_codec.hpp"
#include "netlink/route_codec.hpp"
#include "netlink/rule_codec.hpp"

namespace vover::netlink {
namespace {

using base::Addr;
using base::Prefix;

// Shorthands for literals in the cases, which are all written to parse.
Addr A(const char* s) {
  return *Addr::Parse(s);
}
Prefix P(const char* s) {
  return *Prefix::Parse(s);
}

// A kernel reply assembled field by field, in host order as the kernel writes it.
struct Bytes {
  // The bytes so far. Every builder returns *this, so chained calls lay fields down left to right
  // in wire order.
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Host order through StoreHost16/32, as netlink headers and integer attributes use.
  Bytes& u16(uint16_t v) {
    uint8_t t[2];
    base::StoreHost16(t, v);
    b.insert(b.end(), t, t + 2);
    return *this;
  }
  Bytes& u32(uint32_t v) {
    uint8_t t[4];
    base::StoreHost32(t, v);
    b.insert(b.end(), t, t + 4);
    return *this;
  }
  Bytes& raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Bytes& str(const char* s) {
    b.insert(b.end(), s, s + std::strlen(s));
    return *this;
  }
  // Pads to the 4-byte alignment netlink requires between attributes.
  Bytes& pad() {
    while (b.size() % 4 != 0) b.push_back(0);
    return *this;
  }
  // A fixed 8-byte attribute: length and type of 2 bytes each, then the 4-byte value, already
  // aligned.
  Bytes& attrU32(uint16_t type, uint32_t v) { return u16(8).u16(type).u32(v); }
  Bytes& attrAddr(uint16_t type, const Addr& a) {
    // The length counts the header and the address bytes but never the padding: 4+4 for IPv4, 4+16
    // for IPv6.
    u16(static_cast<uint16_t>(4 + a.Size())).u16(type);
    b.insert(b.end(), a.Data(), a.Data() + a.Size());
    return pad();
  }
  Bytes& attrStr(uint16_t type, const char* s) {
    // The length includes the terminating NUL: "bbr" gives 4+3+1=8, while "x" gives 6, padded to
    // 8.
    u16(static_cast<uint16_t>(4 + std::strlen(s) + 1)).u16(type).str(s).u8(0);
    return pad();
  }
  // Wraps everything so far (the payload) in an nlmsghdr.
  std::vector<uint8_t> msg(uint16_t type, uint16_t flags = 0, uint32_t seq = 1) const {
    Bytes h;
    // A 16-byte nlmsghdr (total length, type, flags, sequence, port id) whose length covers itself
    // plus the payload.
    h.u32(static_cast<uint32_t>(16 + b.size())).u16(type).u16(flags).u32(seq).u32(1234);
    h.b.insert(h.b.end(), b.begin(), b.end());
    return h.b;
  }
};

// Expects exactly one message. On failure it records the failure and returns an empty MessageView,
// so the decode that follows fails instead of reading garbage.
MessageView viewOf(const std::vector<uint8_t>& buf) {
  std::vector<MessageView> msgs;
  EXPECT_FALSE(SplitMessages(buf.data(), buf.size(), msgs));
  EXPECT_EQ(msgs.size(), 1u);
  return msgs.empty() ? MessageView{} : msgs[0];
}

// Our own request read back as the kernel would: the family header and the attributes.
struct Parsed {
  MessageView m;
  AttrTable<64> attrs;
};
// familyHeaderLen skips the fixed header after nlmsghdr: 12 for rtmsg and fib_rule_hdr, 16 for
// ifinfomsg, 4 for nfgenmsg.
Parsed parseRequest(const Message& req, size_t familyHeaderLen) {
  Parsed p;
  std::vector<MessageView> msgs;
  EXPECT_FALSE(SplitMessages(req.Data(), req.Size(), msgs));
  EXPECT_EQ(msgs.size(), 1u);
  p.m = msgs.at(0);
  EXPECT_FALSE(
      ParseAttrs(p.m.payload + familyHeaderLen, p.m.payloadLen - familyHeaderLen, p.attrs));
  return p;
}

TEST(NetlinkCodec, FqQdiscRequestBytes) {
  // This kernel has no fq, so the request is checked byte for byte here.
  Message req = EncodeFqQdisc(7);
  Bytes want;
  // 56 = 16 nlmsghdr + 20 tcmsg + 8 kind attribute + 12 options nest. CREATE|REPLACE makes the
  // request install or swap the root qdisc.
  want.u32(56).u16(RTM_NEWQDISC).u16(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  want.u32(0).u32(0);                                                    // seq, pid: set when sent
  // tcmsg: family and 3 pad bytes, ifindex 7, handle 0 for the kernel to choose, parent TC_H_ROOT,
  // info 0.
  want.raw({AF_UNSPEC, 0, 0, 0}).u32(7).u32(0).u32(0xFFFFFFFFu).u32(0);  // tcmsg
  want.u16(7).u16(TCA_KIND).str("fq").raw({0, 0});  // "fq\0" and one byte of padding
  // The options attribute carries NLA_F_NESTED; 12 is its 4-byte header plus one 8-byte u32
  // attribute.
  want.u16(12).u16(TCA_OPTIONS | NLA_F_NESTED);     // options: pacing only
  want.u16(8).u16(TCA_FQ_RATE_ENABLE).u32(1);
  EXPECT_EQ(std::vector<uint8_t>(req.Data(), req.Data() + req.Size()), want.b);
}

TEST(NetlinkCodec, RouteRequestCarriesTableAndCongestion) {
  Route r;
  r.Dst = P("100.64.0.0/10");
  r.Src = A("100.64.0.2");
  r.LinkIndex = 5;
  r.Table = 7170;
  r.Congestion = "bbr";
  auto req = EncodeRoute(RouteOp::kAdd, r);
  ASSERT_TRUE(req) << req.Err().Message();
  // kAdd carries CREATE|EXCL, so adding an existing route fails instead of replacing it.
  EXPECT_EQ(req->Flags(), NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  Parsed p = parseRequest(*req, 12);
  const uint8_t* h = p.m.payload;
  // rtmsg bytes in order: family, dst_len (10 from the /10), src_len, tos, table, protocol, scope,
  // type.
  EXPECT_EQ(h[0], AF_INET);
  EXPECT_EQ(h[1], 10);
  EXPECT_EQ(h[4], RT_TABLE_COMPAT);  // a table above 255 only fits the 32-bit attribute
  EXPECT_EQ(h[5], RTPROT_BOOT);
  EXPECT_EQ(h[6], RT_SCOPE_UNIVERSE);
  EXPECT_EQ(h[7], RTN_UNICAST);
  uint32_t v = 0;
  ASSERT_TRUE(p.attrs.Get(RTA_TABLE));
  EXPECT_TRUE(AttrU32(*p.attrs.Get(RTA_TABLE), v));
  EXPECT_EQ(v, 7170u);
  ASSERT_TRUE(p.attrs.Get(RTA_OIF));
  EXPECT_TRUE(AttrU32(*p.attrs.Get(RTA_OIF), v));
  EXPECT_EQ(v, 5u);
  Addr a;
  ASSERT_TRUE(p.attrs.Get(RTA_PREFSRC));
  EXPECT_TRUE(AttrAddr(*p.attrs.Get(RTA_PREFSRC), AF_INET, a));
  EXPECT_EQ(a, A("100.64.0.2"));
  // Fields left unset send no attribute at all.
  EXPECT_FALSE(p.attrs.Get(RTA_PRIORITY));
  EXPECT_FALSE(p.attrs.Get(RTA_GATEWAY));
  // The congestion algorithm travels inside the RTA_METRICS nest as RTAX_CC_ALGO.
  const Attr* metrics = p.attrs.Get(RTA_METRICS);
  ASSERT_TRUE(metrics);
  AttrTable<RTAX_MAX + 1> mt;
  ASSERT_FALSE(ParseAttrs(metrics->data, metrics->len, mt));
  ASSERT_TRUE(mt.Get(RTAX_CC_ALGO));
  EXPECT_EQ(mt.Get(RTAX_CC_ALGO)->len, 4u);  // "bbr" with its NUL
  EXPECT_EQ(AttrString(*mt.Get(RTAX_CC_ALGO)), "bbr");
}

// Scope is set to link, yet the delete sends RT_SCOPE_NOWHERE so an existing route of any scope
// matches. The request carries no CREATE flag.
TEST(NetlinkCodec, RouteDeleteMatchesEveryScope) {
  Route r;
  r.Dst = P("10.9.0.0/16");
  r.Scope = RT_SCOPE_LINK;
  auto req = EncodeRoute(RouteOp::kDel, r);
  ASSERT_TRUE(req);
  Parsed p = parseRequest(*req, 12);
  EXPECT_EQ(p.m.type, RTM_DELROUTE);
  EXPECT_EQ(p.m.payload[6], RT_SCOPE_NOWHERE);
  EXPECT_FALSE(p.m.flags & NLM_F_CREATE);
}

// ::/0 gives family AF_INET6 and dst_len 0, and no RTA_DST is sent; kReplace sets NLM_F_REPLACE.
TEST(NetlinkCodec, DefaultRouteHasNoDestinationAttribute) {
  Route r;
  r.Dst = P("::/0");
  r.Src = A("fd00::2");
  r.Priority = 256;
  auto req = EncodeRoute(RouteOp::kReplace, r);
  ASSERT_TRUE(req);
  Parsed p = parseRequest(*req, 12);
  EXPECT_EQ(p.m.payload[0], AF_INET6);
  EXPECT_EQ(p.m.payload[1], 0);
  EXPECT_FALSE(p.attrs.Get(RTA_DST));
  EXPECT_TRUE(p.m.flags & NLM_F_REPLACE);
  uint32_t prio = 0;
  ASSERT_TRUE(p.attrs.Get(RTA_PRIORITY));
  EXPECT_TRUE(AttrU32(*p.attrs.Get(RTA_PRIORITY), prio));
  EXPECT_EQ(prio, 256u);
}

TEST(NetlinkCodec, RouteRequestRefusesMixedFamilies) {
  struct Case {
    const char* name;
    Route r;
  };
  Route noDst;
  Route v4SrcOnV6;
  v4SrcOnV6.Dst = P("fd00::/64");
  v4SrcOnV6.Src = A("10.0.0.1");
  Route v6GwOnV4;
  v6GwOnV4.Dst = P("10.0.0.0/8");
  v6GwOnV4.Gateway = A("fe80::1");
  Route familyMismatch;
  familyMismatch.Dst = P("10.0.0.0/8");
  familyMismatch.Family = AF_INET6;
  // Each must fail with kInvalid before any bytes are built. noDst has no destination at all, and
  // familyMismatch sets an explicit Family that disagrees with its Dst.
  for (const auto& c : {Case{"no destination", noDst}, Case{"v4 source", v4SrcOnV6},
                        Case{"v6 gateway", v6GwOnV4}, Case{"family", familyMismatch}}) {
    auto req = EncodeRoute(RouteOp::kAdd, c.r);
    ASSERT_FALSE(req) << c.name;
    EXPECT_TRUE(req.Err().Is(base::ErrorKind::kInvalid)) << c.name;
  }
}

TEST(NetlinkCodec, RouteReplyDecodes) {
  Bytes p;
  // The header's table byte is RT_TABLE_COMPAT, so the real table must come from RTA_TABLE (7173).
  p.raw({AF_INET, 24, 0, 0, RT_TABLE_COMPAT, RTPROT_BOOT, RT_SCOPE_LINK, RTN_UNICAST}).u32(0);
  p.attrU32(RTA_TABLE, 7173);
  p.attrAddr(RTA_DST, A("192.0.2.0"));
  p.attrAddr(RTA_PREFSRC, A("192.0.2.9"));
  p.attrAddr(RTA_GATEWAY, A("192.0.2.1"));
  p.attrU32(RTA_OIF, 3);
  p.attrU32(RTA_PRIORITY, 20);
  // The nest length 4+8 covers its own header plus one 8-byte RTAX_CC_ALGO attribute holding
  // "bbr\0".
  p.u16(4 + 8).u16(RTA_METRICS | NLA_F_NESTED).attrStr(RTAX_CC_ALGO, "bbr");
  auto buf = p.msg(RTM_NEWROUTE);
  auto r = DecodeRoute(viewOf(buf));
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(r->Family, AF_INET);
  // The prefix combines dst_len 24 from the header with the RTA_DST address.
  EXPECT_EQ(r->Dst, P("192.0.2.0/24"));
  EXPECT_EQ(r->Src, A("192.0.2.9"));
  EXPECT_EQ(r->Gateway, A("192.0.2.1"));
  EXPECT_EQ(r->LinkIndex, 3);
  EXPECT_EQ(r->Table, 7173u);
  EXPECT_EQ(r->Priority, 20u);
  EXPECT_EQ(r->Scope, RT_SCOPE_LINK);
  EXPECT_EQ(r->Congestion, "bbr");

  // A default route has no RTA_DST; the header's table is used without RTA_TABLE.
  Bytes d;
  d.raw({AF_INET6, 0, 0, 0, RT_TABLE_MAIN, RTPROT_STATIC, 0, RTN_UNICAST}).u32(0);
  d.attrAddr(RTA_GATEWAY, A("fe80::1"));
  auto buf2 = d.msg(RTM_NEWROUTE);
  auto r2 = DecodeRoute(viewOf(buf2));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Dst, P("::/0"));
  EXPECT_EQ(r2->Table, static_cast<uint32_t>(RT_TABLE_MAIN));
  EXPECT_EQ(r2->Gateway, A("fe80::1"));
}

TEST(NetlinkCodec, MalformedRepliesAreRejected) {
  auto routeHdr = [](uint8_t family, uint8_t dstLen) {
    Bytes b;
    b.raw({family, dstLen, 0, 0, 254, 3, 0, 1}).u32(0);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    base::Result<int> (*decode)(const MessageView&);
  };
  // Each decoder is wrapped to return Result<int>, so all cases share one function-pointer field.
  // Captureless lambdas convert to plain function pointers.
  auto route = [](const MessageView& m) -> base::Result<int> {
    auto r = DecodeRoute(m);
    if (!r) return r.Err();
    return 0;
  };
  auto rule = [](const MessageView& m) -> base::Result<int> {
    auto r = DecodeRule(m);
    if (!r) return r.Err();
    return 0;
  };
  auto link = [](const MessageView& m) -> base::Result<int> {
    auto r = DecodeLink(m);
    if (!r) return r.Err();
    return 0;
  };
  auto addr = [](const MessageView& m) -> base::Result<int> {
    auto r = DecodeAddr(m);
    if (!r) return r.Err();
    return 0;
  };
  auto genl = [](const MessageView& m) -> base::Result<int> {
    auto r = DecodeFamilyId(m);
    if (!r) return r.Err();
    return 0;
  };
  auto ack = [](const MessageView& m) -> base::Result<int> {
    auto r = DecodeAck(m);
    if (!r) return r.Err();
    return 0;
  };
  // Each case breaks one rule. The broken rules are: a family header cut short, an unknown family,
  // or a prefix longer than the family allows. An address or integer attribute of the wrong size,
  // such as a 7-byte RTA_DST with 3 address bytes. An attribute length below its own 4-byte
  // header, or one running past the message or past its enclosing nest. The wrong message type, or
  // a required attribute missing. A family id sent as 4 bytes, or an error echo whose declared
  // length overruns the message.
  std::vector<Case> cases = {
      {"short rtmsg", Bytes().raw({AF_INET, 0, 0}).msg(RTM_NEWROUTE), route},
      {"route of family 7", routeHdr(7, 0).msg(RTM_NEWROUTE), route},
      {"v4 prefix /33", routeHdr(AF_INET, 33).msg(RTM_NEWROUTE), route},
      {"v6 prefix /129", routeHdr(AF_INET6, 129).msg(RTM_NEWROUTE), route},
      {"RTA_DST of 3 bytes",
       routeHdr(AF_INET, 8).u16(7).u16(RTA_DST).raw({10, 0, 0, 0}).msg(RTM_NEWROUTE), route},
      {"v6 RTA_DST of 4 bytes",
       routeHdr(AF_INET6, 8).attrAddr(RTA_DST, A("10.0.0.0")).msg(RTM_NEWROUTE), route},
      {"RTA_TABLE of 2 bytes",
       routeHdr(AF_INET, 0).u16(6).u16(RTA_TABLE).raw({1, 2, 0, 0}).msg(RTM_NEWROUTE), route},
      {"attribute length 2", routeHdr(AF_INET, 0).u16(2).u16(RTA_OIF).msg(RTM_NEWROUTE), route},
      {"attribute past the end",
       routeHdr(AF_INET, 0).u16(200).u16(RTA_OIF).u32(1).msg(RTM_NEWROUTE), route},
      {"nested metrics past their end",
       routeHdr(AF_INET, 0)
           .u16(12)
           .u16(RTA_METRICS)
           .u16(40)
           .u16(RTAX_CC_ALGO)
           .str("bbr")
           .u8(0)
           .msg(RTM_NEWROUTE),
       route},
      {"not a route", routeHdr(AF_INET, 0).msg(RTM_NEWLINK), route},
      {"short rule header", Bytes().raw({AF_INET, 0}).msg(RTM_NEWRULE), rule},
      {"rule of family 0", Bytes().raw({0, 0, 0, 0, 0, 0, 0, 1}).u32(0).msg(RTM_NEWRULE), rule},
      {"rule FRA_DST /40", Bytes().raw({AF_INET, 40, 0, 0, 0, 0, 0, 1}).u32(0).msg(RTM_NEWRULE),
       rule},
      {"rule FRA_PRIORITY of 1 byte",
       Bytes()
           .raw({AF_INET, 0, 0, 0, 0, 0, 0, 1})
           .u32(0)
           .u16(5)
           .u16(FRA_PRIORITY)
           .raw({1, 0, 0, 0})
           .msg(RTM_NEWRULE),
       rule},
      {"short ifinfomsg", Bytes().raw({0, 0, 1, 0}).msg(RTM_NEWLINK), link},
      {"IFLA_MTU of 2 bytes",
       Bytes()
           .raw({0, 0})
           .u16(1)
           .u32(2)
           .u32(0)
           .u32(0)
           .u16(6)
           .u16(IFLA_MTU)
           .raw({1, 2, 0, 0})
           .msg(RTM_NEWLINK),
       link},
      {"address without IFA_LOCAL", Bytes().raw({AF_INET, 24, 0, 0}).u32(2).msg(RTM_NEWADDR), addr},
      {"address /64 on v4",
       Bytes().raw({AF_INET, 64, 0, 0}).u32(2).attrAddr(IFA_LOCAL, A("10.0.0.1")).msg(RTM_NEWADDR),
       addr},
      {"family reply without id",
       Bytes()
           .raw({CTRL_CMD_NEWFAMILY, 2, 0, 0})
           .attrStr(CTRL_ATTR_FAMILY_NAME, "x")
           .msg(GENL_ID_CTRL),
       genl},
      {"family id of 4 bytes",
       Bytes()
           .raw({CTRL_CMD_NEWFAMILY, 2, 0, 0})
           .attrU32(CTRL_ATTR_FAMILY_ID, 21)
           .msg(GENL_ID_CTRL),
       genl},
      {"short error message", Bytes().u32(0).msg(NLMSG_ERROR), ack},
      {"error echo past the end with TLVs",
       Bytes()
           .u32(static_cast<uint32_t>(-EINVAL))
           .u32(400)
           .u16(24)
           .u16(0)
           .u32(0)
           .u32(0)
           .msg(NLMSG_ERROR, NLM_F_ACK_TLVS),
       ack},
  };
  for (const auto& c : cases) {
    std::vector<MessageView> msgs;
    base::Error split = SplitMessages(c.buf.data(), c.buf.size(), msgs);
    // A case may be refused by the framing check or by the decoder, but either way the error must
    // be kInvalid.
    if (split) {
      EXPECT_TRUE(split.Is(base::ErrorKind::kInvalid)) << c.name;
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    auto r = c.decode(msgs[0]);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.Err().Is(base::ErrorKind::kInvalid)) << c.name << ": " << r.Err().Message();
  }
}

TEST(NetlinkCodec, SplitMessagesRejectsBrokenFraming) {
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    // Messages accepted before the broken one stay in msgs, so a caller can see how far parsing
    // got.
    size_t wantBefore;  // messages read before the broken one
  };
  auto good = Bytes().u32(0).msg(NLMSG_DONE);
  // A 20-byte message (16-byte header plus a 4-byte payload) declaring len. 0 and 15 are below the
  // header size, 4096 is beyond the buffer, and in "good then broken" the first 20-byte message is
  // kept before the one declaring 8.
  auto withLen = [](uint32_t len) {
    Bytes b;
    b.u32(len).u16(NLMSG_DONE).u16(0).u32(1).u32(0).u32(0);
    return b.b;
  };
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  for (const auto& c : {Case{"length 0", withLen(0), 0}, Case{"length 15", withLen(15), 0},
                        Case{"length past the datagram", withLen(4096), 0},
                        Case{"good then broken", join(good, withLen(8)), 1}}) {
    std::vector<MessageView> msgs;
    base::Error err = SplitMessages(c.buf.data(), c.buf.size(), msgs);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Is(base::ErrorKind::kInvalid)) << c.name;
    EXPECT_EQ(msgs.size(), c.wantBefore) << c.name;
  }
  // Two messages back to back; a few stray bytes below a header at the end are ignored.
  auto two = join(join(good, good), {0, 0});
  std::vector<MessageView> msgs;
  EXPECT_FALSE(SplitMessages(two.data(), two.size(), msgs));
  EXPECT_EQ(msgs.size(), 2u);
}

TEST(NetlinkCodec, AckCarriesErrnoAndExtendedAck) {
  // Capped: the request's header only, then the TLVs.
  Bytes capped;
  // nlmsgerr: the error as a negative errno, then the echoed request header declaring length 40,
  // sequence 9. Under NLM_F_CAPPED only that 16-byte header is echoed, so the TLVs follow at once
  // despite the declared 40.
  capped.u32(static_cast<uint32_t>(-EEXIST)).u32(40).u16(RTM_NEWROUTE).u16(0).u32(9).u32(0);
  capped.attrStr(NLMSGERR_ATTR_MSG, "Nexthop device is not up").attrU32(NLMSGERR_ATTR_OFFS, 36);
  auto buf = capped.msg(NLMSG_ERROR, NLM_F_CAPPED | NLM_F_ACK_TLVS, 9);
  auto ack = DecodeAck(viewOf(buf));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->error, -EEXIST);
  EXPECT_EQ(ack->message, "Nexthop device is not up");
  EXPECT_EQ(ack->offset, 36u);

  // Not capped: the whole request is echoed before the TLVs.
  Bytes echoed;
  // Not capped: the echoed header's length 24 means 8 payload bytes follow it, and the decoder
  // must skip them to reach the TLVs.
  echoed.u32(static_cast<uint32_t>(-ENOENT)).u32(24).u16(RTM_DELROUTE).u16(0).u32(3).u32(0);
  echoed.u32(0xdeadbeef).u32(0x01020304);  // the echoed payload
  echoed.attrStr(NLMSGERR_ATTR_MSG, "gone");
  auto buf2 = echoed.msg(NLMSG_ERROR, NLM_F_ACK_TLVS, 3);
  auto ack2 = DecodeAck(viewOf(buf2));
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->error, -ENOENT);
  EXPECT_EQ(ack2->message, "gone");

  // A plain acknowledgement.
  auto buf3 = Bytes()
                  .u32(0)
                  .u32(16)
                  .u16(RTM_NEWRULE)
                  .u16(0)
                  .u32(4)
                  .u32(0)
                  .msg(NLMSG_ERROR, NLM_F_CAPPED, 4);
  // Error 0 means success, and without NLM_F_ACK_TLVS there is no message.
  auto ack3 = DecodeAck(viewOf(buf3));
  ASSERT_TRUE(ack3);
  EXPECT_EQ(ack3->error, 0);
  EXPECT_EQ(ack3->message, "");

  // A dump that ended in an error.
  auto buf4 = Bytes()
                  .u32(static_cast<uint32_t>(-ENOENT))
                  .attrStr(NLMSGERR_ATTR_MSG, "no table")
                  .msg(NLMSG_DONE, NLM_F_MULTI | NLM_F_ACK_TLVS);
  Ack done = DecodeDone(viewOf(buf4));
  EXPECT_EQ(done.error, -ENOENT);
  EXPECT_EQ(done.message, "no table");
}

TEST(NetlinkCodec, KernelErrorKeepsErrnoAndKind) {
  // The message is the errno's strerror text, with the extended message appended in parentheses
  // when nonempty; the errno also picks the error kind.
  base::Error e = KernelError(EEXIST, "");
  EXPECT_EQ(e.Message(), "File exists");
  EXPECT_TRUE(e.Is(base::ErrorKind::kExists));
  EXPECT_EQ(e.Errno(), EEXIST);
  base::Error f = KernelError(ENOENT, "Specified qdisc kind is unknown");
  EXPECT_EQ(f.Message(), "No such file or directory (Specified qdisc kind is unknown)");
  EXPECT_TRUE(f.Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(f.Errno(), ENOENT);
}

TEST(NetlinkCodec, RuleRoundTrip) {
  Rule r;
  r.Family = AF_INET6;
  r.Priority = 2019;
  r.Table = RT_TABLE_MAIN;
  r.Dst = P("2001:db8::7/128");
  r.Mark = 0x7171;
  r.Mask = 0xffffffff;
  r.SuppressPrefixlen = 0;
  // true encodes an add, with CREATE|EXCL. Decoding the request back must give a Rule equal to the
  // input, so every field set here survives the round trip.
  auto req = EncodeRule(true, r);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Flags(), NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  // The request parses as a rule message with every field intact.
  std::vector<MessageView> msgs;
  ASSERT_FALSE(SplitMessages(req->Data(), req->Size(), msgs));
  auto back = DecodeRule(msgs.at(0));
  ASSERT_TRUE(back) << back.Err().Message();
  EXPECT_EQ(*back, r);

  // A delete sends only what is given, so the rest matches anything.
  Rule wild;
  wild.Family = AF_INET;
  wild.Priority = 2021;
  // Only family and priority are set, so only they are sent; selectors that are absent match any
  // rule.
  auto del = EncodeRule(false, wild);
  ASSERT_TRUE(del);
  Parsed p = parseRequest(*del, 12);
  EXPECT_EQ(p.m.type, RTM_DELRULE);
  EXPECT_TRUE(p.attrs.Get(FRA_PRIORITY));
  EXPECT_FALSE(p.attrs.Get(FRA_TABLE));
  EXPECT_FALSE(p.attrs.Get(FRA_FWMARK));
  EXPECT_FALSE(p.attrs.Get(FRA_SUPPRESS_PREFIXLEN));

  Rule bad;
  bad.Family = AF_INET;
  bad.Dst = P("fd00::/8");
  // An IPv6 destination on an AF_INET rule is refused.
  EXPECT_FALSE(EncodeRule(true, bad));
}

TEST(NetlinkCodec, LinkAndAddressRequests) {
  // The name goes in IFLA_IFNAME and the kind in IFLA_LINKINFO/IFLA_INFO_KIND. IFLA_MTU is sent
  // only when an MTU is passed.
  Message add = EncodeLinkAdd("zelk", "wireguard");
  EXPECT_EQ(add.Flags(), NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  Parsed p = parseRequest(add, 16);
  ASSERT_TRUE(p.attrs.Get(IFLA_IFNAME));
  EXPECT_EQ(AttrString(*p.attrs.Get(IFLA_IFNAME)), "zelk");
  const Attr* info = p.attrs.Get(IFLA_LINKINFO);
  ASSERT_TRUE(info);
  AttrTable<IFLA_INFO_MAX + 1> it;
  ASSERT_FALSE(ParseAttrs(info->data, info->len, it));
  ASSERT_TRUE(it.Get(IFLA_INFO_KIND));
  EXPECT_EQ(AttrString(*it.Get(IFLA_INFO_KIND)), "wireguard");
  EXPECT_FALSE(p.attrs.Get(IFLA_MTU));  // the kind's default
  Message withMTU = EncodeLinkAdd("zelk", "wireguard", 1280);
  Parsed pm = parseRequest(withMTU, 16);
  uint32_t mtu = 0;
  ASSERT_TRUE(pm.attrs.Get(IFLA_MTU));
  ASSERT_TRUE(AttrU32(*pm.attrs.Get(IFLA_MTU), mtu));
  EXPECT_EQ(mtu, 1280u);

  Message up = EncodeLinkSetUp(9, true);
  Parsed u = parseRequest(up, 16);
  // ifinfomsg layout: family(1), pad(1), type(2), index(4) at offset 4, flags(4) at 8, change
  // mask(4) at 12.
  EXPECT_EQ(base::LoadHost32(u.m.payload + 4), 9u);
  EXPECT_EQ(base::LoadHost32(u.m.payload + 8), 1u);   // IFF_UP set
  EXPECT_EQ(base::LoadHost32(u.m.payload + 12), 1u);  // and only IFF_UP changed

  Address a;
  a.LinkIndex = 4;
  a.Local = P("fd00::2/64");
  a.Flags = IFA_F_NODAD;
  auto areq = EncodeAddrAdd(a, false);
  ASSERT_TRUE(areq);
  std::vector<MessageView> msgs;
  ASSERT_FALSE(SplitMessages(areq->Data(), areq->Size(), msgs));
  auto back = DecodeAddr(msgs.at(0));
  ASSERT_TRUE(back);
  // The address request decodes back to the same Address, NODAD flag included.
  EXPECT_EQ(*back, a);
  // A default Address, with no link and no local prefix, is refused.
  EXPECT_FALSE(EncodeAddrAdd(Address{}, false));
}

// ---- connection tracking

Bytes nest(uint16_t type, const Bytes& inner) {
  // Wraps inner in an attribute with NLA_F_NESTED set. The length counts the 4-byte header plus
  // inner's bytes, which are already aligned.
  Bytes b;
  b.u16(static_cast<uint16_t>(4 + inner.b.size())).u16(static_cast<uint16_t>(type | NLA_F_NESTED));
  b.b.insert(b.b.end(), inner.b.begin(), inner.b.end());
  return b;
}
// Appends raw bytes without any header, for attributes that sit side by side.
Bytes& append(Bytes& to, const Bytes& from) {
  to.b.insert(to.b.end(), from.b.begin(), from.b.end());
  return to;
}
// A tuple as the kernel dumps it: the addresses, then the protocol with its ports (in network
// order, as ctnetlink writes them).
Bytes tuple(const char* src, const char* dst, uint8_t proto, bool withProto = true,
            size_t srcLen = 4) {
  // srcLen below 4 writes a truncated source address, with a matching attribute length, for the
  // malformed cases. pad() then restores alignment.
  Bytes ip;
  Addr s = A(src);
  ip.u16(static_cast<uint16_t>(4 + srcLen)).u16(CTA_IP_V4_SRC);
  ip.b.insert(ip.b.end(), s.Data(), s.Data() + srcLen);
  ip.pad().attrAddr(CTA_IP_V4_DST, A(dst));
  Bytes t = nest(CTA_TUPLE_IP, ip);
  if (withProto) {
    Bytes p;
    // The protocol number is a 5-byte attribute padded to 8. The ports are raw big-endian bytes,
    // unlike the host-order helpers.
    p.u16(5).u16(CTA_PROTO_NUM).u8(proto).pad();
    p.u16(6).u16(CTA_PROTO_SRC_PORT).raw({0x9c, 0x40}).pad();
    p.u16(6).u16(CTA_PROTO_DST_PORT).raw({0x1b, 0x58}).pad();
    append(t, nest(CTA_TUPLE_PROTO, p));
  }
  return t;
}
std::vector<uint8_t> entry(uint8_t family, const Bytes& orig, const Bytes* reply,
                           const Bytes& extra = Bytes()) {
  // nfgenmsg is family, version and a 2-byte resource id. Then come the original tuple, the
  // optional reply tuple and any extra attributes. The message type has the subsystem in the high
  // byte and the command in the low byte.
  Bytes b;
  b.raw({family, NFNETLINK_V0, 0, 0});
  append(b, nest(CTA_TUPLE_ORIG, orig));
  if (reply) append(b, nest(CTA_TUPLE_REPLY, *reply));
  append(b, extra);
  return b.msg(static_cast<uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW));
}

TEST(NetlinkCodec, ConntrackEntryAndItsDelete) {
  Bytes orig = tuple("192.0.2.2", "203.0.113.10", IPPROTO_UDP);
  Bytes reply = tuple("203.0.113.10", "100.64.0.2", IPPROTO_UDP);
  Bytes zone;
  // CTA_ZONE is a 16-bit big-endian value; this one is zone 3.
  zone.u16(6).u16(CTA_ZONE).raw({0x00, 0x03}).pad();
  auto buf = entry(AF_INET, orig, &reply, zone);
  auto e = DecodeConntrack(viewOf(buf));
  ASSERT_TRUE(e) << e.Err().Message();
  EXPECT_EQ(e->Family, AF_INET);
  EXPECT_EQ(e->Proto, IPPROTO_UDP);
  EXPECT_EQ(e->OrigSrc, A("192.0.2.2"));
  EXPECT_EQ(e->OrigDst, A("203.0.113.10"));
  EXPECT_EQ(e->ReplySrc, A("203.0.113.10"));
  EXPECT_EQ(e->ReplyDst, A("100.64.0.2"));
  // OrigTuple keeps the nested bytes exactly as dumped, so the delete can send them back
  // unchanged.
  EXPECT_EQ(e->OrigTuple, orig.b);
  ASSERT_TRUE(e->Zone);
  EXPECT_EQ(*e->Zone, 3);

  // The delete names the entry by its original tuple as dumped, with its zone.
  Message del = EncodeConntrackDelete(*e);
  Parsed p = parseRequest(del, 4);
  EXPECT_EQ(p.m.type, (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE);
  // The delete is a plain request with an acknowledgement and no create or dump flags.
  EXPECT_EQ(p.m.flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(p.m.payload[0], AF_INET);
  const Attr* t = p.attrs.Get(CTA_TUPLE_ORIG);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(t->data, t->data + t->len), orig.b);
  const Attr* z = p.attrs.Get(CTA_ZONE);
  ASSERT_NE(z, nullptr);
  // The zone goes back big-endian, as it came.
  EXPECT_EQ(base::LoadBE16(z->data), 3);

  Message dump = EncodeConntrackDump(AF_INET);
  Parsed d = parseRequest(dump, 4);
  EXPECT_EQ(d.m.type, (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET);
  EXPECT_EQ(d.m.flags & NLM_F_DUMP, NLM_F_DUMP);
}

TEST(NetlinkCodec, MalformedConntrackEntriesAreRejected) {
  Bytes good = tuple("192.0.2.2", "203.0.113.10", IPPROTO_TCP);
  Bytes noProto = tuple("192.0.2.2", "203.0.113.10", IPPROTO_TCP, false);
  Bytes shortSrc = tuple("192.0.2.2", "203.0.113.10", IPPROTO_TCP, true, 3);
  Bytes noIP;
  noIP.u16(5).u16(CTA_PROTO_NUM).u8(6).pad();
  Bytes badZone;
  // A 4-byte zone where only 2 bytes are accepted.
  badZone.attrU32(CTA_ZONE, 3);
  Bytes truncated;
  // Declares 64 bytes but holds only 4, so it runs past the message end.
  truncated.u16(64).u16(CTA_MARK).u32(1);
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
  } cases[] = {
      {"short nfgenmsg",
       Bytes().raw({AF_INET, 0}).msg((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW)},
      {"another message type", Bytes().raw({AF_INET, 0, 0, 0}).msg(RTM_NEWROUTE)},
      {"family 7", entry(7, good, &good)},
      {"no reply tuple", entry(AF_INET, good, nullptr)},
      {"tuple without addresses", entry(AF_INET, noIP, &good)},
      {"source of 3 bytes", entry(AF_INET, shortSrc, &good)},
      {"no protocol number", entry(AF_INET, noProto, &good)},
      {"zone of 4 bytes", entry(AF_INET, good, &good, badZone)},
      {"attribute past the end", entry(AF_INET, good, &good, truncated)},
  };
  // Every frame is well-formed, so the split must succeed and the decoder alone must refuse each
  // entry with kInvalid. The entries cover a missing reply tuple, a tuple with no IP nest or no
  // protocol number, and a 3-byte source address.
  for (const auto& c : cases) {
    std::vector<MessageView> msgs;
    ASSERT_FALSE(SplitMessages(c.buf.data(), c.buf.size(), msgs)) << c.name;
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    auto e = DecodeConntrack(msgs[0]);
    ASSERT_FALSE(e) << c.name;
    EXPECT_TRUE(e.Err().Is(base::ErrorKind::kInvalid)) << c.name << ": " << e.Err().Message();
  }
}

}  // namespace
}  // namespace vover::netlink
