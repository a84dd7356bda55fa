// nf_tables set-element batches without a socket: the intervals and elements an address set
// gets, the batch's framing, and the reading of the kernel's answers.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byteorder.hpp"
#include "base/strings.hpp"
#include "netlink/message.hpp"
#include "netlink/nft_set_codec.hpp"

namespace vover::netlink {
namespace {

using base::Addr;
using base::Prefix;

std::vector<Prefix> prefixes(const std::vector<std::string>& texts) {
  std::vector<Prefix> out;
  for (const auto& t : texts) {
    auto p = Prefix::Parse(t);
    EXPECT_TRUE(p) << t;
    if (p) out.push_back(*p);
  }
  return out;
}

std::string keyText(const std::array<uint8_t, 16>& k, bool v6) {
  return (v6 ? Addr::FromV6Bytes(k.data()) : Addr::FromV4Bytes(k.data())).String();
}

// "key" for a start, "key end" for an interval end, "key open" for a start without an end.
std::string elementsText(bool v6, const std::vector<std::string>& in) {
  auto iv = MergeIntervals(v6, prefixes(in));
  if (!iv) return "error: " + iv.Err().Message();
  std::vector<std::string> parts;
  for (const auto& e : IntervalElements(v6, *iv)) {
    parts.push_back(keyText(e.key, v6) + (e.end ? " end" : "") + (e.open ? " open" : ""));
  }
  return base::Join(parts, ", ");
}

TEST(NftSetCodec, IntervalElementsOfBothFamilies) {
  struct Case {
    bool v6;
    std::vector<std::string> in;
    std::string want;
  };
  const Case cases[] = {
      // An empty set filled from zero gets the end element at zero first, as from nft.
      {false, {"10.0.0.0/8"}, "0.0.0.0 end, 10.0.0.0, 11.0.0.0 end"},
      {false, {"10.1.2.3/16"}, "0.0.0.0 end, 10.1.0.0, 10.2.0.0 end"},  // host bits dropped
      {false, {"192.0.2.7/32"}, "0.0.0.0 end, 192.0.2.7, 192.0.2.8 end"},
      // Starting at zero: no end element there; the whole space: no end at all.
      {false, {"0.0.0.0/8"}, "0.0.0.0, 1.0.0.0 end"},
      {false, {"0.0.0.0/0"}, "0.0.0.0 open"},
      {false, {"0.0.0.0/0", "10.0.0.0/8"}, "0.0.0.0 open"},
      {false, {"0.0.0.0/32"}, "0.0.0.0, 0.0.0.1 end"},
      // Reaching the top of the space: the start is open.
      {false, {"255.255.255.0/24"}, "0.0.0.0 end, 255.255.255.0 open"},
      {false, {"255.255.255.255/32"}, "0.0.0.0 end, 255.255.255.255 open"},
      {false, {"128.0.0.0/1", "0.0.0.0/1"}, "0.0.0.0 open"},
      // Adjacent prefixes become one interval, whatever their order; nested ones vanish.
      {false, {"10.0.2.0/24", "10.0.1.0/24"}, "0.0.0.0 end, 10.0.1.0, 10.0.3.0 end"},
      {false, {"10.0.0.0/16", "10.0.5.0/24", "10.0.5.7/32"}, "0.0.0.0 end, 10.0.0.0, 10.1.0.0 end"},
      {false,
       {"10.0.0.0/24", "10.0.0.128/25", "10.0.2.0/24", "10.0.1.255/32"},
       "0.0.0.0 end, 10.0.0.0, 10.0.1.0 end, 10.0.1.255, 10.0.3.0 end"},
      {false, {"192.0.2.255/32", "192.0.3.0/32"}, "0.0.0.0 end, 192.0.2.255, 192.0.3.1 end"},
      {false, {}, ""},
      {true, {"2001:db8::/32"}, ":: end, 2001:db8::, 2001:db9:: end"},
      {true, {"2001:db8::1/128"}, ":: end, 2001:db8::1, 2001:db8::2 end"},
      {true, {"::/0"}, ":: open"},
      {true, {"::/16"}, "::, 1:: end"},
      {true, {"ffff::/16"}, ":: end, ffff:: open"},
      {true,
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
       ":: end, ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff open"},
      // A carry across the 64-bit halves.
      {true,
       {"2001:db8:0:0:ffff:ffff:ffff:ffff/128", "2001:db8:0:1::/64"},
       ":: end, 2001:db8::ffff:ffff:ffff:ffff, 2001:db8:0:2:: end"},
      {true, {"2001:db8:8000::/33", "2001:db8::/33"}, ":: end, 2001:db8::, 2001:db9:: end"},
      // The wrong family is refused, not written into the other family's set.
      {false, {"2001:db8::/32"}, "error: nft set: not an IPv4 prefix"},
      {true, {"10.0.0.0/8"}, "error: nft set: not an IPv6 prefix"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elementsText(c.v6, c.in), c.want) << base::Join(c.in, " ");
  }
}

struct ParsedElem {
  std::vector<uint8_t> key;
  bool end = false;
  std::vector<uint8_t> userdata;
};

struct ParsedCommand {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint8_t family = 0;
  uint16_t resId = 0;
  std::string table, set;
  bool hasList = false;
  size_t listLen = 0;
  std::vector<ParsedElem> elems;
};

std::vector<ParsedCommand> parseBatch(const std::vector<uint8_t>& b) {
  std::vector<MessageView> msgs;
  EXPECT_FALSE(SplitMessages(b.data(), b.size(), msgs));
  std::vector<ParsedCommand> out;
  for (const auto& m : msgs) {
    ParsedCommand c;
    c.type = m.type;
    c.flags = m.flags;
    c.seq = m.seq;
    EXPECT_GE(m.payloadLen, 4u);
    c.family = m.payload[0];
    EXPECT_EQ(m.payload[1], NFNETLINK_V0);
    c.resId = base::LoadBE16(m.payload + 2);
    AttrTable<NFTA_SET_ELEM_LIST_MAX + 1> t;
    EXPECT_FALSE(ParseAttrs(m.payload + 4, m.payloadLen - 4, t));
    if (auto* a = t.Get(NFTA_SET_ELEM_LIST_TABLE)) c.table = AttrString(*a);
    if (auto* a = t.Get(NFTA_SET_ELEM_LIST_SET)) c.set = AttrString(*a);
    if (auto* list = t.Get(NFTA_SET_ELEM_LIST_ELEMENTS)) {
      c.hasList = true;
      c.listLen = list->len + kAttrHeaderLen;
      EXPECT_FALSE(ForEachAttr(list->data, list->len, [&](const Attr& e) {
        EXPECT_EQ(e.type, NFTA_LIST_ELEM);
        AttrTable<NFTA_SET_ELEM_MAX + 1> et;
        EXPECT_FALSE(ParseAttrs(e.data, e.len, et));
        ParsedElem pe;
        if (auto* k = et.Get(NFTA_SET_ELEM_KEY)) {
          AttrTable<NFTA_DATA_MAX + 1> kt;
          EXPECT_FALSE(ParseAttrs(k->data, k->len, kt));
          if (auto* v = kt.Get(NFTA_DATA_VALUE)) pe.key.assign(v->data, v->data + v->len);
        }
        if (auto* f = et.Get(NFTA_SET_ELEM_FLAGS)) {
          EXPECT_EQ(f->len, 4u);
          pe.end = base::LoadBE32(f->data) == NFT_SET_ELEM_INTERVAL_END;
        }
        if (auto* u = et.Get(NFTA_SET_ELEM_USERDATA)) pe.userdata.assign(u->data, u->data + u->len);
        c.elems.push_back(pe);
        return base::Error();
      }));
    }
    out.push_back(c);
  }
  return out;
}

TEST(NftSetCodec, BatchFraming) {
  NftSetBatch b;
  b.FlushSet(NFPROTO_INET, "tbl", "country_v4");
  b.FlushSet(NFPROTO_INET, "tbl", "country_v6");
  // Enough IPv6 host prefixes, never adjacent, for several messages.
  std::vector<Prefix> many;
  for (int i = 0; i < 6000; i++) {
    uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8};
    base::StoreBE32(a + 12, static_cast<uint32_t>(2 * i + 1));
    many.push_back(Prefix::Host(Addr::FromV6Bytes(a)));
  }
  ASSERT_FALSE(b.AddPrefixes(NFPROTO_INET, "tbl", "country_v6", true, many));
  ASSERT_FALSE(b.AddPrefixes(NFPROTO_INET, "tbl", "country_v4", false, prefixes({"0.0.0.0/0"})));
  // A refused list adds nothing.
  ASSERT_TRUE(b.AddPrefixes(NFPROTO_INET, "tbl", "country_v4", false, prefixes({"::/0"})));
  std::vector<uint8_t> bytes = b.Finish();
  auto numbers = NumberBatch(bytes, 100);
  ASSERT_TRUE(numbers) << numbers.Err().Message();
  auto cmds = parseBatch(bytes);
  ASSERT_GE(cmds.size(), 6u);
  EXPECT_EQ(numbers->count, cmds.size());
  EXPECT_EQ(numbers->lastSeq, 100 + cmds.size() - 2) << "the last command before the end";
  EXPECT_EQ(b.Commands(), cmds.size() - 2);

  const auto& begin = cmds.front();
  const auto& end = cmds.back();
  EXPECT_EQ(begin.type, NFNL_MSG_BATCH_BEGIN);
  EXPECT_EQ(end.type, NFNL_MSG_BATCH_END);
  for (const auto* c : {&begin, &end}) {
    EXPECT_EQ(c->family, AF_UNSPEC);
    EXPECT_EQ(c->resId, NFNL_SUBSYS_NFTABLES);
    EXPECT_EQ(c->flags, NLM_F_REQUEST);
  }
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(cmds[i].seq, 100 + i);

  // The flushes name their set and carry no element list.
  for (size_t i : {1, 2}) {
    EXPECT_EQ(cmds[i].type, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELSETELEM);
    EXPECT_EQ(cmds[i].family, NFPROTO_INET);
    EXPECT_EQ(cmds[i].table, "tbl");
    EXPECT_FALSE(cmds[i].hasList);
  }
  EXPECT_EQ(cmds[1].set, "country_v4");
  EXPECT_EQ(cmds[2].set, "country_v6");

  // The IPv6 elements, in order over several messages, each list within 16-bit lengths.
  std::vector<ParsedElem> v6;
  size_t v6Messages = 0;
  for (size_t i = 3; i + 1 < cmds.size(); i++) {
    const auto& c = cmds[i];
    EXPECT_EQ(c.type, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM);
    EXPECT_EQ(c.flags & (NLM_F_REQUEST | NLM_F_CREATE), NLM_F_REQUEST | NLM_F_CREATE);
    EXPECT_EQ((c.flags & NLM_F_ACK) != 0, i + 2 == cmds.size()) << "only the last asks";
    EXPECT_LT(c.listLen, 65536u);
    if (c.set != "country_v6") continue;
    v6Messages++;
    v6.insert(v6.end(), c.elems.begin(), c.elems.end());
  }
  EXPECT_GE(v6Messages, 3u);
  ASSERT_EQ(v6.size(), 1 + 2 * many.size());
  EXPECT_EQ(v6[0].key, std::vector<uint8_t>(16, 0));
  EXPECT_TRUE(v6[0].end);
  for (size_t i = 0; i < many.size(); i++) {
    const uint8_t* a = many[i].Address().Data();
    EXPECT_EQ(v6[1 + 2 * i].key, std::vector<uint8_t>(a, a + 16));
    EXPECT_FALSE(v6[1 + 2 * i].end);
    EXPECT_TRUE(v6[1 + 2 * i].userdata.empty());
    std::vector<uint8_t> next(a, a + 16);
    base::StoreBE32(next.data() + 12, static_cast<uint32_t>(2 * i + 2));
    EXPECT_EQ(v6[2 + 2 * i].key, next);
    EXPECT_TRUE(v6[2 + 2 * i].end);
  }

  // The whole IPv4 space: one open start, marked the way nft marks it.
  const auto& all = cmds[cmds.size() - 2];
  EXPECT_EQ(all.set, "country_v4");
  ASSERT_EQ(all.elems.size(), 1u);
  EXPECT_EQ(all.elems[0].key, std::vector<uint8_t>(4, 0));
  EXPECT_FALSE(all.elems[0].end);
  std::vector<uint8_t> ud = {1, 4, 0, 0, 0, 0};
  base::StoreHost32(ud.data() + 2, 1);
  EXPECT_EQ(all.elems[0].userdata, ud);
}

TEST(NftSetCodec, NumberBatchRefusesBrokenBatches) {
  NftSetBatch empty;
  std::vector<uint8_t> noCommand = empty.Finish();
  EXPECT_FALSE(NumberBatch(noCommand, 1)) << "nothing asks for an ack: nothing would end";

  NftSetBatch b;
  b.FlushSet(NFPROTO_INET, "t", "s");
  std::vector<uint8_t> ok = b.Finish();
  ASSERT_TRUE(NumberBatch(ok, 1));
  std::vector<uint8_t> cut(ok.begin(), ok.end() - 3);
  EXPECT_FALSE(NumberBatch(cut, 1));
  std::vector<uint8_t> zero = ok;
  base::StoreHost32(zero.data(), 0);
  EXPECT_FALSE(NumberBatch(zero, 1));
}

// An NLMSG_ERROR answer to message seq: error 0 is an ack.
std::vector<uint8_t> answer(uint32_t seq, int error, const std::string& extack = "") {
  Message m(NLMSG_ERROR, extack.empty() ? NLM_F_CAPPED : NLM_F_CAPPED | NLM_F_ACK_TLVS);
  m.SetSeq(seq);
  uint8_t* e = m.PutHeader(4 + kHeaderLen);
  base::StoreHost32(e, static_cast<uint32_t>(error));
  base::StoreHost32(e + 4, kHeaderLen);
  base::StoreHost32(e + 4 + 8, seq);
  if (!extack.empty()) m.PutString(NLMSGERR_ATTR_MSG, extack);
  return std::vector<uint8_t>(m.Data(), m.Data() + m.Size());
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NftSetCodec, BatchRepliesTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> datagrams;
    bool done;
    std::string err;    // the refusal, "" for none
    bool framingError;  // the last datagram is malformed
  };
  const Case cases[] = {
      {"the ack ends it", {answer(14, 0)}, true, "", false},
      {"another request's late answers are left alone",
       {cat({answer(3, -ENOENT), answer(99, -EPERM)}), answer(14, 0)},
       true,
       "",
       false},
      {"a refused command, then the end",
       {cat({answer(12, -ENOENT, "set not found"), answer(14, 0)})},
       true,
       "No such file or directory (set not found)",
       false},
      {"the first refusal wins",
       {answer(11, -EINVAL), answer(14, -EEXIST)},
       true,
       "Invalid argument",
       false},
      {"a failed commit answers the begin message",
       {answer(10, -ENOMEM), answer(14, 0)},
       true,
       "Cannot allocate memory",
       false},
      {"a refusal without the end yet",
       {answer(13, -EBUSY)},
       false,
       "Device or resource busy",
       false},
      {"nothing of ours", {answer(9, 0)}, false, "", false},
      {"a positive error code", {answer(14, 5)}, false, "", true},
      {"broken framing", {{0x08, 0, 0, 0, 2, 0}}, false, "", false},
      {"a message that runs past the datagram",
       {[] {
         auto a = answer(14, 0);
         base::StoreHost32(a.data(), 200);
         return a;
       }()},
       false,
       "",
       true},
  };
  for (const auto& c : cases) {
    NftBatchReplies r;
    r.firstSeq = 10;
    r.lastSeq = 14;
    base::Error last;
    for (const auto& d : c.datagrams) last = ReadNftBatchReplies(d.data(), d.size(), r);
    EXPECT_EQ(r.done, c.done) << c.name;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.name;
    EXPECT_EQ(static_cast<bool>(last), c.framingError) << c.name << ": " << last.Message();
  }
}

TEST(NftSetCodec, SetElementsDecodeAsTheyWereEncodedAndDiff) {
  // What a batch carries is what a dump of the set returns: the same message format.
  for (bool v6 : {false, true}) {
    auto iv = MergeIntervals(
        v6, prefixes(v6 ? std::vector<std::string>{"2001:db8::/32", "ffff::/16"}
                        : std::vector<std::string>{"10.0.0.0/8", "255.255.255.255/32"}));
    ASSERT_TRUE(iv);
    auto want = IntervalElements(v6, *iv);
    NftSetBatch b;
    b.PutElements(NFPROTO_INET, "t", "s", v6, want);
    b.PutElements(NFPROTO_INET, "t", "s", v6, want, /*del=*/true);
    auto bytes = b.Finish();
    std::vector<MessageView> msgs;
    ASSERT_FALSE(SplitMessages(bytes.data(), bytes.size(), msgs));
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[2].type, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELSETELEM);
    std::vector<NftIntervalElem> got;
    ASSERT_FALSE(DecodeSetElems(msgs[1], v6, got));
    EXPECT_TRUE(got == want) << v6;
    // The other family's key length is refused; so is any other message.
    std::vector<NftIntervalElem> wrong;
    EXPECT_TRUE(DecodeSetElems(msgs[1], !v6, wrong));
    EXPECT_TRUE(DecodeSetElems(msgs[2], v6, wrong));
    EXPECT_TRUE(DecodeSetElems(msgs[0], v6, wrong));
  }

  auto el = [](uint8_t last, bool end) {
    NftIntervalElem e;
    e.key[3] = last;
    e.end = end;
    return e;
  };
  auto d = DiffElements({el(0, true), el(1, false), el(2, true), el(9, false)},
                        {el(0, true), el(1, false), el(3, true), el(9, false), el(9, false)});
  EXPECT_TRUE(d.del == std::vector<NftIntervalElem>{el(2, true)});
  EXPECT_TRUE(d.add == std::vector<NftIntervalElem>{el(3, true)});
  d = DiffElements({el(5, false)}, {el(5, true)});
  EXPECT_TRUE(d.del == std::vector<NftIntervalElem>{el(5, false)}) << "a start is not an end";
  EXPECT_TRUE(d.add == std::vector<NftIntervalElem>{el(5, true)});
}

std::vector<uint8_t> attr(uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(kAttrHeaderLen);
  base::StoreHost16(out.data(), static_cast<uint16_t>(kAttrHeaderLen + payload.size()));
  base::StoreHost16(out.data() + 2, type);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(Align4(out.size()), 0);
  return out;
}

// A set element message with one element whose attributes are given.
std::vector<uint8_t> elemMessage(const std::vector<uint8_t>& elemAttrs) {
  std::vector<uint8_t> out(kHeaderLen + 4, 0);
  base::StoreHost16(out.data() + 4, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM);
  out[kHeaderLen] = NFPROTO_INET;
  auto list = attr(NFTA_SET_ELEM_LIST_ELEMENTS | NLA_F_NESTED,
                   attr(NFTA_LIST_ELEM | NLA_F_NESTED, elemAttrs));
  out.insert(out.end(), list.begin(), list.end());
  base::StoreHost32(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

TEST(NftSetCodec, MalformedSetElementsAreRefused) {
  const auto key4 = attr(NFTA_SET_ELEM_KEY | NLA_F_NESTED, attr(NFTA_DATA_VALUE, {10, 0, 0, 0}));
  auto with = [&](std::vector<uint8_t> extra) {
    std::vector<uint8_t> a = key4;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> elemAttrs;
    bool ok;
  };
  const Case cases[] = {
      {"a key", key4, true},
      {"a key and the end flag", with(attr(NFTA_SET_ELEM_FLAGS, {0, 0, 0, 1})), true},
      {"no key", attr(NFTA_SET_ELEM_FLAGS, {0, 0, 0, 1}), false},
      {"a short key", attr(NFTA_SET_ELEM_KEY | NLA_F_NESTED, attr(NFTA_DATA_VALUE, {10, 0, 0})),
       false},
      {"a key without its value", attr(NFTA_SET_ELEM_KEY | NLA_F_NESTED, {}), false},
      {"short flags", with(attr(NFTA_SET_ELEM_FLAGS, {0, 1})), false},
      {"user data running past its end", with(attr(NFTA_SET_ELEM_USERDATA, {1, 9, 1})), true},
      {"broken framing inside the element", with({0xff, 0x00, 0x01, 0x00}), false},
  };
  for (const auto& c : cases) {
    auto bytes = elemMessage(c.elemAttrs);
    std::vector<MessageView> msgs;
    ASSERT_FALSE(SplitMessages(bytes.data(), bytes.size(), msgs)) << c.name;
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    std::vector<NftIntervalElem> out;
    base::Error err = DecodeSetElems(msgs[0], false, out);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Message();
  }
  // The header alone is too short.
  std::vector<uint8_t> bare = elemMessage(key4);
  bare.resize(kHeaderLen + 2);
  base::StoreHost32(bare.data(), static_cast<uint32_t>(bare.size()));
  std::vector<MessageView> msgs;
  ASSERT_FALSE(SplitMessages(bare.data(), bare.size(), msgs));
  std::vector<NftIntervalElem> out;
  EXPECT_TRUE(DecodeSetElems(msgs[0], false, out));
}

TEST(NftSetCodec, GenerationRequestReplyAndTheBatchCheck) {
  Message req = EncodeGetGen();
  EXPECT_EQ(req.Type(), (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN);

  std::vector<uint8_t> reply(kHeaderLen + 4, 0);
  base::StoreHost16(reply.data() + 4, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN);
  auto id = attr(NFTA_GEN_ID, {0, 0, 0x12, 0x34});
  reply.insert(reply.end(), id.begin(), id.end());
  base::StoreHost32(reply.data(), static_cast<uint32_t>(reply.size()));
  std::vector<MessageView> msgs;
  ASSERT_FALSE(SplitMessages(reply.data(), reply.size(), msgs));
  auto g = DecodeGen(msgs[0]);
  ASSERT_TRUE(g) << g.Err().Message();
  EXPECT_EQ(*g, 0x1234u);
  // Without the id, with a short one, or of another type: refused.
  for (size_t cut : {size_t{8}, size_t{2}}) {
    std::vector<uint8_t> shorter(reply.begin(), reply.end() - static_cast<long>(cut));
    base::StoreHost32(shorter.data(), static_cast<uint32_t>(shorter.size()));
    if (cut == 2) base::StoreHost16(shorter.data() + kHeaderLen + 4, 6);
    msgs.clear();
    ASSERT_FALSE(SplitMessages(shorter.data(), shorter.size(), msgs));
    EXPECT_FALSE(DecodeGen(msgs[0])) << cut;
  }
  msgs.clear();
  base::StoreHost16(reply.data() + 4, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM);
  ASSERT_FALSE(SplitMessages(reply.data(), reply.size(), msgs));
  EXPECT_FALSE(DecodeGen(msgs[0]));

  // The batch begin carries the generation it was made for.
  NftSetBatch b(0xabcd);
  b.FlushSet(NFPROTO_INET, "t", "s");
  auto bytes = b.Finish();
  msgs.clear();
  ASSERT_FALSE(SplitMessages(bytes.data(), bytes.size(), msgs));
  AttrTable<NFNL_BATCH_MAX + 1> t;
  ASSERT_FALSE(ParseAttrs(msgs[0].payload + 4, msgs[0].payloadLen - 4, t));
  ASSERT_NE(t.Get(NFNL_BATCH_GENID), nullptr);
  EXPECT_EQ(base::LoadBE32(t.Get(NFNL_BATCH_GENID)->data), 0xabcdu);
}

}  // namespace
}  // namespace vover::netlink
