/*
 * Drives the resolver on raw message bytes. Queries are built with the testutil helpers and handed
 * in through ResolverTestPeer: Ask returns the reply bytes, and Core exposes the handler and its
 * cache. The replies are parsed back so their header, questions and records can be checked. The
 * cases cover header flags, FORMERR and dropped input, forward-mode refusals, the fast and
 * overloaded phases, cache hits under a fake clock, upstream addresses and the peer table.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "dns_test_util.hpp"
#include "tundns/resolver/exchange.hpp"
#include "tundns/resolver/resolver.hpp"

namespace vover::tundns::resolver {
namespace {

namespace t = testutil;
namespace w = wire;
using namespace std::chrono_literals;
using TP = ResolverTestPeer;

// Callers pass only literal addresses; the parse result is dereferenced as is.
base::Addr ip(const char* s) {
  return *base::Addr::Parse(s);
}

TEST(ResolverTest, NewResolverIsSplitAndIdle) {
  auto r = New();
  EXPECT_EQ(r->CurrentMode(), ModeSplit);
  EXPECT_EQ(r->Addr(), "");
  EXPECT_FALSE(r->Stop());
}

// The table pins the worker count. Below 8 CPUs it is one, 0 included. From there it is a quarter
// of the CPUs (12 gives 3), and it stays at 4 above 16 (64 gives 4).
TEST(ResolverTest, UDPWorkersFollowTheHost) {
  struct Case {
    unsigned cpus;
    int want;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 1}, {7, 1}, {8, 2}, {12, 3}, {16, 4}, {64, 4}};
  for (const auto& c : cases) EXPECT_EQ(UDPWorkersFor(c.cpus), c.want) << c.cpus << " CPUs";
}

TEST(ResolverTest, HeaderRules) {
  Resolver r;
  // Makes host.zelk. a mesh name with a local answer, so the header checks see a reply built here.
  r.AddPeer({"host", ip("10.0.0.1"), {}});
  // A standard query: ID, RD and CD copied; RA, TC, AD clear; no OPT record even for an EDNS
  // query.
  auto q = t::Query(
      "host.zelk.", w::kTypeA,
      {.id = 0xABCD, .flags = w::kFlagRD | w::kFlagCD | w::kFlagAD | w::kFlagTC, .ednsSize = 4096});
  auto p = t::Parse(TP::Ask(r, q));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.h.id, 0xABCD);
  EXPECT_TRUE(p.h.QR());
  EXPECT_TRUE(p.h.RD());
  EXPECT_TRUE(p.h.CD());
  EXPECT_FALSE(p.h.RA());
  EXPECT_FALSE(p.h.TC());
  EXPECT_EQ(p.h.flags & w::kFlagAD, 0);
  EXPECT_EQ(p.h.arcount, 0);

  // Another opcode (2, STATUS) is kept, RD and CD are not copied.
  auto s = t::Query("host.zelk.", w::kTypeA, {.flags = (2 << 11) | w::kFlagRD | w::kFlagCD});
  p = t::Parse(TP::Ask(r, s));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.h.Opcode(), 2);
  EXPECT_FALSE(p.h.RD());
  EXPECT_FALSE(p.h.CD());
  // AA stays set for the mesh name even under a non-standard opcode.
  EXPECT_TRUE(p.h.AA());
}

// Three broken queries are tried: a bare header with qdcount 0, a name that points to itself, and
// a question missing its last three bytes. Each gets FORMERR with no question echoed.
TEST(ResolverTest, QueriesWithoutAUsableQuestionGetFormErr) {
  Resolver r;
  auto noQuestion = t::Query("host.zelk.", w::kTypeA);
  noQuestion.resize(12);
  // qdcount is header bytes 4 and 5; with one question, zeroing byte 5 makes it 0.
  noQuestion[5] = 0;  // qdcount 0
  auto loop = t::Query("host.zelk.", w::kTypeA);
  loop.resize(12);
  // 0xC0 0x0C points to offset 12, where this pointer itself sits; type A and class IN follow.
  loop.insert(loop.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  auto cut = t::Query("host.zelk.", w::kTypeA);
  cut.resize(cut.size() - 3);
  for (const auto& q : {noQuestion, loop, cut}) {
    auto p = t::Parse(TP::Ask(r, q));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.h.Rcode(), w::kRcodeFormErr);
    EXPECT_FALSE(p.h.AA());
    EXPECT_EQ(p.h.qdcount, 0);
    // 0x1234 is the ID testutil queries carry when none is given.
    EXPECT_EQ(p.h.id, 0x1234);
  }
}

// Non-queries get no reply, only the dropped flag. 11 bytes cannot hold the 12-byte header, and a
// message with QR set is a reply.
TEST(ResolverTest, NonQueriesAreDropped) {
  Resolver r;
  bool dropped = false;
  EXPECT_TRUE(TP::Ask(r, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, Transport::kUDP, &dropped).empty());
  EXPECT_TRUE(dropped);
  auto reply = t::Query("host.zelk.", w::kTypeA, {.flags = w::kFlagQR});
  EXPECT_TRUE(TP::Ask(r, reply, Transport::kUDP, &dropped).empty());
  EXPECT_TRUE(dropped);
}

// An empty upstream list leaves example.com. nowhere to go, so the reply is a non-authoritative
// SERVFAIL with the question kept.
TEST(ResolverTest, ForwardModeRefusals) {
  Resolver r;
  r.SetMode(ModeForward, {});
  auto p = t::Parse(TP::Ask(r, t::Query("example.com.", w::kTypeA)));
  EXPECT_EQ(p.h.Rcode(), w::kRcodeServFail);
  EXPECT_FALSE(p.h.AA());
  ASSERT_EQ(p.questions.size(), 1u);

  // Not a standard query: never forwarded.
  r.SetMode(ModeForward, {"192.0.2.53:53"});
  // Opcode 4 is answered NOTIMP with the opcode kept, even now that an upstream is set.
  p = t::Parse(TP::Ask(r, t::Query("example.com.", w::kTypeSOA, {.flags = 4 << 11})));
  EXPECT_EQ(p.h.Rcode(), w::kRcodeNotImp);
  EXPECT_EQ(p.h.Opcode(), 4);

  // The mesh zone is answered whatever the mode.
  r.AddPeer({"host", ip("10.0.0.1"), {}});
  p = t::Parse(TP::Ask(r, t::Query("host.zelk.", w::kTypeA)));
  EXPECT_EQ(p.h.Rcode(), w::kRcodeNoError);
  EXPECT_EQ(p.count(0), 1u);
}

// With Phase::kFast, a name that needs an upstream comes back as kSlow. With Phase::kOverloaded,
// the same query is answered at once with SERVFAIL.
TEST(ResolverTest, FastPhaseLeavesMissesToTheForwardersAndOverloadFails) {
  Resolver r;
  r.SetMode(ModeForward, {"192.0.2.53:53"});
  auto q = t::Query("example.com.", w::kTypeA);
  auto& core = TP::Core(r);
  std::vector<uint8_t> out;
  EXPECT_EQ(core.Handle(base::Context::Background(), q.data(), q.size(), Transport::kUDP,
                        Phase::kFast, out),
            Outcome::kSlow);
  EXPECT_EQ(core.Handle(base::Context::Background(), q.data(), q.size(), Transport::kUDP,
                        Phase::kOverloaded, out),
            Outcome::kReply);
  EXPECT_EQ(t::Parse(out).h.Rcode(), w::kRcodeServFail);
}

// The fake clock makes cached TTLs age only through Advance. With one upstream in forward mode,
// every miss would have to go upstream. Replies are planted straight into the core's cache.
class CacheHitTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  Resolver r{Options{.clock = &clock}};
  void SetUp() override { r.SetMode(ModeForward, {"192.0.2.53:53"}); }
  void store(const std::vector<uint8_t>& reply) {
    w::MessageInfo i;
    ASSERT_EQ(w::ReadMessage(reply.data(), reply.size(), &i), w::Status::kOk);
    ASSERT_TRUE(TP::Core(r).cache.Put(i.question, reply.data(), reply.size()));
  }
  // Stored under the key of `query`, flags included.
  void storeFor(const std::vector<uint8_t>& query, const std::vector<uint8_t>& reply) {
    w::MessageInfo i;
    ASSERT_EQ(w::ReadMessage(query.data(), query.size(), &i), w::Status::kOk);
    // The name is lowercased (NameText with true) before keyOfQuery folds in the rest of the
    // query's info.
    std::string key = keyOfQuery(w::NameText(i.question.name, true), i);
    ASSERT_TRUE(TP::Core(r).cache.Put(key, reply.data(), reply.size()));
  }
};

TEST_F(CacheHitTest, HitCarriesThisQueryIDAndSpellingAndAgedTTLs) {
  auto first = t::Query("WWW.example.COM.", w::kTypeA, {.id = 1});
  store(t::ReplyFor(first, {t::A(300), t::OPT(1232, 0x8000)}));
  clock.Advance(7s);
  auto q = t::Query("www.Example.com.", w::kTypeA, {.id = 2});
  // Served without any upstream: 192.0.2.53 is never asked.
  auto p = t::Parse(TP::Ask(r, q));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.h.id, 2);
  ASSERT_EQ(p.questions.size(), 1u);
  EXPECT_EQ(p.questions[0], "www.Example.com.");
  ASSERT_EQ(p.rrs.size(), 2u);
  EXPECT_EQ(p.rrs[0].ttl, 293u);
  EXPECT_EQ(p.rrs[1].ttl, 0x8000u);
}

// A 1500-byte TXT record does not fit a plain UDP client. That client gets TC with the question
// only, while an EDNS client with 4096 bytes, or TCP, gets the record.
TEST_F(CacheHitTest, LargeHitIsTruncatedForSmallUDPClients) {
  auto q = t::Query("big.example.", w::kTypeTXT);
  store(t::ReplyFor(q, {t::TXT(1500)}));
  auto small = t::Parse(TP::Ask(r, q));
  EXPECT_TRUE(small.h.TC());
  EXPECT_EQ(small.questions.size(), 1u);
  EXPECT_TRUE(small.rrs.empty());
  auto edns = t::Parse(TP::Ask(r, t::Query("big.example.", w::kTypeTXT, {.ednsSize = 4096})));
  EXPECT_FALSE(edns.h.TC());
  EXPECT_EQ(edns.rrs.size(), 1u);
  auto tcp = t::Parse(TP::Ask(r, q, Transport::kTCP));
  EXPECT_FALSE(tcp.h.TC());
  EXPECT_EQ(tcp.rrs.size(), 1u);
}

// The entry is keyed for RD plus CD. Each of these misses: a query with neither bit, one adding
// EDNS with 0x8000 in the OPT TTL field, and one with CD but no RD.
TEST_F(CacheHitTest, AHitNeedsTheSameCheckingAndDNSSECBits) {
  auto cd = t::Query("bank.example.", w::kTypeA, {.flags = w::kFlagRD | w::kFlagCD});
  storeFor(cd, t::ReplyFor(cd, {t::A(300)}));
  auto fast = [&](const std::vector<uint8_t>& q) {
    std::vector<uint8_t> out;
    return TP::Core(r).Handle(base::Context::Background(), q.data(), q.size(), Transport::kUDP,
                              Phase::kFast, out);
  };
  EXPECT_EQ(fast(cd), Outcome::kReply);
  // Every other kind of asker misses and would go upstream.
  EXPECT_EQ(fast(t::Query("bank.example.", w::kTypeA)), Outcome::kSlow);
  EXPECT_EQ(fast(t::Query("bank.example.", w::kTypeA,
                          {.flags = w::kFlagRD | w::kFlagCD, .ednsSize = 1232, .ednsTTL = 0x8000})),
            Outcome::kSlow);
  EXPECT_EQ(fast(t::Query("bank.example.", w::kTypeA, {.flags = w::kFlagCD})), Outcome::kSlow);
}

// Setting the same upstream list again keeps the cache, even when the mode changes to split. A
// different list flushes it, and so does the same pair in another order.
TEST_F(CacheHitTest, SetModeFlushesOnlyForAnotherList) {
  auto q = t::Query("example.com.", w::kTypeA);
  store(t::ReplyFor(q, {t::A(300)}));
  r.SetMode(ModeForward, {"192.0.2.53:53"});
  EXPECT_EQ(TP::Core(r).cache.Len(), 1u);
  r.SetMode(ModeSplit, {"192.0.2.53:53"});
  EXPECT_EQ(TP::Core(r).cache.Len(), 1u);
  r.SetMode(ModeForward, {"192.0.2.53:53", "192.0.2.54:53"});
  EXPECT_EQ(TP::Core(r).cache.Len(), 0u);
  store(t::ReplyFor(q, {t::A(300)}));
  r.SetMode(ModeForward, {"192.0.2.54:53", "192.0.2.53:53"});  // reordered
  EXPECT_EQ(TP::Core(r).cache.Len(), 0u);
}

TEST(ResolverTest, IsSelfUpstreamTable) {
  struct Case {
    const char* upstream;
    const char* own;
    bool want;
  };
  std::vector<Case> cases = {
      {"127.0.0.153:53", "", false},
      {"127.0.0.153:53", "127.0.0.153:53", true},
      {"127.0.0.1:53", "127.0.0.153:53", false},  // a local resolver is a real upstream
      {"127.0.1.1:53", "127.0.0.153:53", false},
      {"127.0.0.1:5353", "127.0.0.153:53", false},
      {"10.0.0.1:53", "127.0.0.153:53", false},
      {"[::ffff:127.0.0.153]:53", "127.0.0.153:53", true},
      {"127.0.0.1:53", "0.0.0.0:53", true},
      {"0.0.0.0:53", "0.0.0.0:53", true},
      {"[::1]:53", "[::]:53", true},
      {"127.0.0.1:53", "[::]:53", false},
      {"10.0.0.1:53", "0.0.0.0:53", false},
      {"127.0.0.1:54", "0.0.0.0:53", false},
      {"dns.example:53", "127.0.0.153:53", false},
      {"127.0.0.153", "127.0.0.153:53", false},
      {"[fd00::1]:53", "[fd00:0::1]:53", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSelfUpstream(c.upstream, c.own), c.want) << c.upstream << " vs " << c.own;
  }
}

// ParseSockAddr takes only a literal IP with a port in 0..65535. A numeric IPv6 zone is printed as
// its interface name, here 1 as lo. An unknown zone, or a zone on IPv4, is refused.
TEST(ResolverTest, UpstreamAddresses) {
  struct Case {
    const char* text;
    const char* formatted;  // "" when refused
  };
  std::vector<Case> cases = {
      {"192.0.2.53:53", "192.0.2.53:53"},
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"[fe80::1%lo]:53", "[fe80::1%lo]:53"},
      {"[fe80::1%1]:53", "[fe80::1%lo]:53"},
      {"[::ffff:10.0.0.1]:53", "[::ffff:10.0.0.1]:53"},
      {"192.0.2.53", ""},
      {"dns.example:53", ""},
      {"192.0.2.53:65536", ""},
      {"192.0.2.53:-1", ""},
      {"192.0.2.53:", ""},
      {"[fe80::1%no-such-link]:53", ""},
      {"192.0.2.53%lo:53", ""},
  };
  for (const auto& c : cases) {
    auto sa = ParseSockAddr(c.text);
    if (*c.formatted == 0) {
      EXPECT_FALSE(sa) << c.text;
    } else {
      ASSERT_TRUE(sa) << c.text << ": " << sa.Err().Message();
      EXPECT_EQ(FormatSockAddr(*sa), c.formatted);
    }
  }
}

// UpdatePeers replaces the whole set, while AddPeer and RemovePeer (by IPv4 address) change one
// entry. Name lookups ignore case, so B finds b. The final empty update also drops c.
TEST(ResolverTest, PeerOperations) {
  Resolver r;
  r.UpdatePeers({{"a", ip("10.0.0.1"), {}}, {"b", ip("10.0.0.2"), ip("fd00::2")}});
  r.AddPeer({"c", ip("10.0.0.3"), {}});
  r.RemovePeer(ip("10.0.0.1"));
  EXPECT_FALSE(r.LookupByName("a"));
  EXPECT_EQ(r.LookupV6ByName("B"), ip("fd00::2"));
  EXPECT_EQ(r.LookupByName("c"), ip("10.0.0.3"));
  r.UpdatePeers({});
  EXPECT_FALSE(r.LookupByName("c"));
}

}  // namespace
}  // namespace vover::tundns::resolver
