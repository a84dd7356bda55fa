/*
 * Tests the resolver's reply cache: building keys from a question and its flags, choosing how long
 * a reply may stay, and storing replies in dnsCache. Replies are built with the testutil builders,
 * and their TTLs are read back with testutil::Parse. Time comes from a FakeClock that the cache
 * reads, so expiry can be hit to the millisecond. Put keeps a copy of the reply, and Get hands out
 * a copy whose TTLs are reduced by the whole seconds elapsed. The purge test also sleeps in real
 * time, so the background purge thread gets a chance to act.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "dns_test_util.hpp"
#include "tundns/resolver/cache.hpp"

namespace vover::tundns::resolver {
namespace {

namespace t = testutil;
namespace w = wire;
using namespace std::chrono_literals;

// Reads a whole message into MessageInfo. A codec rejection is recorded as a test failure without
// stopping, and whatever ReadMessage filled is still returned.
w::MessageInfo info(const std::vector<uint8_t>& m) {
  w::MessageInfo i;
  EXPECT_EQ(w::ReadMessage(m.data(), m.size(), &i), w::Status::kOk);
  return i;
}

// Collects the TTLs of all records in answer, authority and additional order, to watch ageing.
std::vector<uint32_t> ttls(const std::vector<uint8_t>& m) {
  std::vector<uint32_t> out;
  for (const auto& rr : t::Parse(m).rrs) out.push_back(rr.ttl);
  return out;
}

// keyOf lowercases the name and writes type and class as mnemonics where known (class 3 as CH).
// Otherwise it writes TYPEn and CLASSn, so unknown numbers never share a key.
TEST(CacheTest, KeyOfUsesMnemonicsAndKeepsUnknownNumbersApart) {
  w::Name n;
  w::NameFromText("Example.COM.", &n);
  EXPECT_EQ(keyOf(n, w::kTypeA, w::kClassIN), "example.com.|A|IN");
  EXPECT_EQ(keyOf(n, w::kTypeAAAA, 3), "example.com.|AAAA|CH");
  EXPECT_EQ(keyOf(n, w::kTypeMX, w::kClassIN), "example.com.|MX|IN");
  EXPECT_EQ(keyOf(n, 65280, 7), "example.com.|TYPE65280|CLASS7");
  EXPECT_NE(keyOf(n, 65280, w::kClassIN), keyOf(n, 65281, w::kClassIN));
}

// keyOfQuery appends CD, then DO (top bit 0x8000 of the EDNS TTL field), then NORD when RD is
// clear, in that order. For example, CD alone with DO and no RD gives "|CD|DO|NORD". The EDNS UDP
// size, the ID and AD leave the key unchanged.
TEST(CacheTest, KeyOfQueryKeepsWhatChangesTheAnswer) {
  struct Case {
    t::QueryOpts opts;
    const char* key;
  } cases[] = {
      {{}, "example.com.|A|IN"},
      {{.flags = w::kFlagRD | w::kFlagCD}, "example.com.|A|IN|CD"},
      {{.ednsSize = 1232}, "example.com.|A|IN"},
      {{.ednsSize = 1232, .ednsTTL = 0x8000}, "example.com.|A|IN|DO"},
      {{.flags = w::kFlagCD, .ednsSize = 512, .ednsTTL = 0x8000}, "example.com.|A|IN|CD|DO|NORD"},
      {{.flags = 0}, "example.com.|A|IN|NORD"},
      // The ID and the AD bit ask for nothing different.
      {{.id = 7, .flags = w::kFlagRD | w::kFlagAD}, "example.com.|A|IN"},
  };
  for (const auto& c : cases) {
    auto q = t::Query("Example.COM.", w::kTypeA, c.opts);
    w::MessageInfo i;
    ASSERT_EQ(w::ReadMessage(q.data(), q.size(), &i), w::Status::kOk);
    EXPECT_EQ(keyOfQuery(w::NameText(i.question.name, true), i), c.key);
  }
}

// computeTTL takes the lowest TTL over answer and authority, skipping OPT, and clamps it to
// between 5 and 3600 s. NXDOMAIN is fixed at 30 s. NOERROR without answers, SERVFAIL and REFUSED
// give nullopt, which means the reply is not cached. Example: A 300 and A 20 give 20 s, and A 2
// gives 5 s.
TEST(CacheTest, ComputeTTLTable) {
  auto q = t::Query("example.com.", w::kTypeA);
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    std::optional<base::Duration> want;
  };
  std::vector<Case> cases = {
      {"lowest of answer and authority", t::ReplyFor(q, {t::A(300), t::A(20, 2)}), 20s},
      {"authority counts too", t::ReplyFor(q, {t::A(300), t::SOA(100)}), 100s},
      {"raised to 5 s", t::ReplyFor(q, {t::A(2)}), 5s},
      {"zero raised to 5 s", t::ReplyFor(q, {t::A(0)}), 5s},
      {"lowered to 3600 s", t::ReplyFor(q, {t::A(86400)}), 3600s},
      {"OPT is no TTL", t::ReplyFor(q, {t::A(300), t::OPT(1232, 0)}), 300s},
      {"NXDOMAIN 30 s whatever the SOA says",
       t::ReplyFor(q, {t::SOA(900)}, {.rcode = w::kRcodeNXDomain}), 30s},
      {"NOERROR without answers", t::ReplyFor(q, {t::SOA(900)}), std::nullopt},
      {"SERVFAIL", t::ReplyFor(q, {}, {.rcode = w::kRcodeServFail}), std::nullopt},
      {"REFUSED", t::ReplyFor(q, {}, {.rcode = w::kRcodeRefused}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(computeTTL(info(c.reply)), c.want) << c.what;
}

// Shared fixture: dnsCache reads time from this fake clock, and out is reused across Gets.
class CacheAgeing : public ::testing::Test {
 protected:
  base::FakeClock clock;
  dnsCache cache{clock};
  std::vector<uint8_t> q = t::Query("example.com.", w::kTypeA);
  std::string key = "example.com.|A|IN";
  std::vector<uint8_t> out;
};

// At 7.9 s only 7 s count, so 300 becomes 293 and 20 becomes 13. The entry lives for the lowest
// TTL, 20 s, so at 7.9 + 12.1 = 20 s it misses.
TEST_F(CacheAgeing, HitsAgeTTLsAndExpireAtTheLowest) {
  auto r = t::ReplyFor(q, {t::A(300), t::A(20, 2)});
  ASSERT_TRUE(cache.Put(key, r.data(), r.size()));
  ASSERT_TRUE(cache.Get(key, out));
  EXPECT_EQ(ttls(out), (std::vector<uint32_t>{300, 20}));
  clock.Advance(7900ms);  // whole seconds, rounded down
  ASSERT_TRUE(cache.Get(key, out));
  EXPECT_EQ(ttls(out), (std::vector<uint32_t>{293, 13}));
  clock.Advance(12100ms);  // 20 s after storing
  EXPECT_FALSE(cache.Get(key, out));
}

// The stored TTL of 2 has passed at 3 s, yet the served TTL stops at 1. The entry lasts the
// clamped 5 s: it hits at 4.999 s and misses at exactly 5 s.
TEST_F(CacheAgeing, ShortTTLStaysFiveSecondsAndShowsOne) {
  auto r = t::ReplyFor(q, {t::A(2)});
  ASSERT_TRUE(cache.Put(key, r.data(), r.size()));
  clock.Advance(3s);
  ASSERT_TRUE(cache.Get(key, out));
  EXPECT_EQ(ttls(out), (std::vector<uint32_t>{1}));
  clock.Advance(1999ms);
  EXPECT_TRUE(cache.Get(key, out));
  clock.Advance(1ms);
  EXPECT_FALSE(cache.Get(key, out));
}

// Only the cache's lifetime is clamped to 3600 s; the served record keeps its own 86400 minus the
// elapsed seconds.
TEST_F(CacheAgeing, LongTTLStaysAnHour) {
  auto r = t::ReplyFor(q, {t::A(86400)});
  ASSERT_TRUE(cache.Put(key, r.data(), r.size()));
  clock.Advance(3599s);
  ASSERT_TRUE(cache.Get(key, out));
  EXPECT_EQ(ttls(out), (std::vector<uint32_t>{86400 - 3599}));
  clock.Advance(1s);
  EXPECT_FALSE(cache.Get(key, out));
}

// The entry lasts 30 s although the SOA says 900, while the SOA's served TTL still ages from 900,
// giving 871 at 29 s.
TEST_F(CacheAgeing, NegativeAnswersStayThirtySeconds) {
  auto r = t::ReplyFor(q, {t::SOA(900)}, {.rcode = w::kRcodeNXDomain});
  ASSERT_TRUE(cache.Put(key, r.data(), r.size()));
  clock.Advance(29s);
  ASSERT_TRUE(cache.Get(key, out));
  EXPECT_EQ(ttls(out), (std::vector<uint32_t>{900 - 29}));
  clock.Advance(1s);
  EXPECT_FALSE(cache.Get(key, out));
}

// Replies that computeTTL rejects, bytes that do not parse, and a null or empty buffer are all
// refused, and none of them leaves an entry behind.
TEST_F(CacheAgeing, UncacheableRepliesAreNotStored) {
  for (auto r : {t::ReplyFor(q, {t::SOA(900)}), t::ReplyFor(q, {}, {.rcode = w::kRcodeServFail}),
                 std::vector<uint8_t>{1, 2, 3}}) {
    EXPECT_FALSE(cache.Put(key, r.data(), r.size()));
  }
  EXPECT_FALSE(cache.Put(key, nullptr, 0));
  // A question whose name is a pointer to the answer's owner: a hit could not rewrite it.
  std::vector<uint8_t> pointed = {0,    1,   0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,  //
                                  0xC0, 18,  0,    1,    0, 1,                    // question
                                  3,    'f', 'o',  'o',  0, 0, 1, 0, 1, 0, 0, 0,
                                  9,    0,   4,    1,    2, 3, 4};
  EXPECT_FALSE(cache.Put(key, pointed.data(), pointed.size()));
  EXPECT_EQ(cache.Len(), 0u);
}

// Ageing skips OPT, whose TTL field carries EDNS data. After 100 s the A record goes from 300 to
// 200, while the OPT field and its class (the UDP size 1232) come back as stored.
TEST_F(CacheAgeing, OptRecordIsNeverAged) {
  // Extended RCODE 1, version 0, DO set: aged as a TTL it would turn into other EDNS flags.
  const uint32_t ednsField = 0x01008000;
  auto r = t::ReplyFor(q, {t::A(300), t::OPT(1232, ednsField)});
  ASSERT_TRUE(cache.Put(key, r.data(), r.size()));
  clock.Advance(100s);
  ASSERT_TRUE(cache.Get(key, out));
  auto p = t::Parse(out);
  ASSERT_EQ(p.rrs.size(), 2u);
  EXPECT_EQ(p.rrs[0].ttl, 200u);
  EXPECT_EQ(p.rrs[1].type, w::kTypeOPT);
  EXPECT_EQ(p.rrs[1].ttl, ednsField);
  EXPECT_EQ(p.rrs[1].rclass, 1232);
}

// Put copies the caller's bytes and Get returns a fresh copy. The A record's last rdata octet
// stays 1 despite both buffers being changed, and only the TTL aged: 300 - 50 = 250.
TEST_F(CacheAgeing, StoredCopyNeverChanges) {
  auto r = t::ReplyFor(q, {t::A(300)});
  ASSERT_TRUE(cache.Put(key, r.data(), r.size()));
  r[r.size() - 1] = 99;  // the caller's buffer is not the cache's
  clock.Advance(50s);
  ASSERT_TRUE(cache.Get(key, out));
  out[0] = 0xFF;
  std::vector<uint8_t> again;
  ASSERT_TRUE(cache.Get(key, again));
  EXPECT_EQ(ttls(again), (std::vector<uint32_t>{250}));
  EXPECT_EQ(again.back(), 1);
  EXPECT_NE(again[0], 0xFF);
}

// A second Put under the same key replaces the entry, leaving one entry holding the newer reply
// (last octet 2). Flush zeroes both the count and the byte total.
TEST_F(CacheAgeing, ReplacingAndFlushing) {
  auto r1 = t::ReplyFor(q, {t::A(300, 1)});
  auto r2 = t::ReplyFor(q, {t::A(300, 2)});
  ASSERT_TRUE(cache.Put(key, r1.data(), r1.size()));
  ASSERT_TRUE(cache.Put(key, r2.data(), r2.size()));
  EXPECT_EQ(cache.Len(), 1u);
  ASSERT_TRUE(cache.Get(key, out));
  EXPECT_EQ(out.back(), 2);
  cache.Flush();
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
  EXPECT_FALSE(cache.Get(key, out));
}

// With a cap of three entries, writing k0 to k4 evicts the two inserted first. The 4000-byte cap
// fits only two replies of just over 1500 bytes each, because a third would pass 4000. A reply
// bigger than the whole byte cap is refused.
TEST(CacheTest, EntryAndByteCapsDropTheOldest) {
  base::FakeClock clock;
  dnsCache cache(clock, 3, 1 << 20);
  auto q = t::Query("example.com.", w::kTypeA);
  auto r = t::ReplyFor(q, {t::A(300)});
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(cache.Put("k" + std::to_string(i), r.data(), r.size()));
  }
  EXPECT_EQ(cache.Len(), 3u);
  std::vector<uint8_t> out;
  EXPECT_FALSE(cache.Get("k0", out));
  EXPECT_FALSE(cache.Get("k1", out));
  EXPECT_TRUE(cache.Get("k4", out));

  dnsCache small(clock, 100, 4000);
  auto big = t::ReplyFor(q, {t::TXT(1500)});
  for (int i = 0; i < 4; i++)
    ASSERT_TRUE(small.Put("b" + std::to_string(i), big.data(), big.size()));
  EXPECT_LE(small.Bytes(), 4000u);
  EXPECT_EQ(small.Len(), 2u);
  auto huge = t::ReplyFor(q, {t::TXT(5000)});
  EXPECT_FALSE(small.Put("h", huge.data(), huge.size()));
}

// WaitForSleepers(1) makes sure the purge task is asleep on the fake clock before time moves, or
// the advance could come before it sleeps. At 59 s the 10 s entry has expired but still counts
// until the one-minute tick, and Get already refuses it.
TEST(CacheTest, PurgeTaskDropsExpiredEntriesEveryMinute) {
  base::FakeClock clock;
  dnsCache cache(clock);
  auto q = t::Query("example.com.", w::kTypeA);
  auto shortLived = t::ReplyFor(q, {t::A(10)});
  auto longLived = t::ReplyFor(q, {t::A(3000)});
  ASSERT_TRUE(cache.Put("short", shortLived.data(), shortLived.size()));
  ASSERT_TRUE(cache.Put("long", longLived.data(), longLived.size()));
  cache.StartPurge();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59s);
  // A real-time pause gives the purge thread a chance to act if it woke too early, so Len still
  // being 2 means something.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cache.Len(), 2u);  // expired, not yet purged, never returned
  std::vector<uint8_t> out;
  EXPECT_FALSE(cache.Get("short", out));
  clock.Advance(1s);
  // Polls for up to about 2 s of real time while the purge thread wakes at the 60 s tick and drops
  // the expired entry.
  for (int i = 0; i < 100 && cache.Len() != 1; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_TRUE(cache.Get("long", out));
  // Stops the background task while the cache it purges is still in scope.
  cache.StopPurge();
}

}  // namespace
}  // namespace vover::tundns::resolver
