// The handshake's message layout and timestamps: pure byte handling, so it runs on the
// big-endian cross target too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wg/messages.hpp"
#include "wg/tai64n.hpp"

namespace vover::wg {
namespace {

using Bytes = std::span<const uint8_t>;

// Two lowercase digits per byte, high nibble first.
template <class C>
std::string ToHex(const C& c) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : c) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The span points into the vector, so it is valid only while that vector lives and is not resized.
Bytes B(const std::vector<uint8_t>& v) {
  return Bytes(v.data(), v.size());
}

TEST(WGNoiseTest, MessageSizesAndMacOffsets) {
  // Initiation: 4-byte type, 4-byte sender, 32-byte ephemeral, 48-byte sealed static, 28-byte
  // sealed timestamp, then two 16-byte macs. This places mac1 at 116 and mac2 at 132.
  EXPECT_EQ(noise::kInitiationSize, 148u);
  EXPECT_EQ(noise::kResponseSize, 92u);
  EXPECT_EQ(noise::kCookieReplySize, 64u);
  EXPECT_EQ(noise::kKeepaliveSize, 32u);
  EXPECT_EQ(noise::initiation::kMac1, 116u);
  EXPECT_EQ(noise::initiation::kMac2, 132u);
  EXPECT_EQ(noise::response::kMac1, 60u);
  EXPECT_EQ(noise::response::kMac2, 76u);

  noise::InitiationFields f;
  f.sender = 0x04030201;
  f.ephemeral.fill(0xe1);
  f.encryptedStatic.fill(0x5a);
  f.encryptedTimestamp.fill(0x7b);
  auto m = noise::EncodeInitiation(f);
  // Type 1, three zero reserved bytes, then the sender in little-endian order, so 0x04030201 reads
  // 01 02 03 04.
  EXPECT_EQ(ToHex(Bytes(m.data(), 8)), "0100000001020304");
  // The first and last bytes of each filled field pin its bounds: ephemeral 8..39, static 40..87,
  // timestamp 88..115.
  EXPECT_EQ(m[8], 0xe1);
  EXPECT_EQ(m[39], 0xe1);
  EXPECT_EQ(m[40], 0x5a);
  EXPECT_EQ(m[87], 0x5a);
  EXPECT_EQ(m[88], 0x7b);
  EXPECT_EQ(m[115], 0x7b);
  // The encoder leaves both macs zero, and they are filled in later.
  for (size_t i = 116; i < 148; i++) EXPECT_EQ(m[i], 0) << i;

  auto h = noise::EncodeTransportHeader(0x0a0b0c0d, 0x0102030405060708ull);
  // Transport header: type 4 and reserved zeros, receiver 0x0a0b0c0d little-endian, then the
  // 8-byte counter little-endian.
  EXPECT_EQ(ToHex(h), "040000000d0c0b0a0807060504030201");
}

// A reply is classified only when its length matches its type exactly and its three reserved bytes
// are zero. Anything else, including an initiation, is kOther.
TEST(WGNoiseTest, ParseReplyTable) {
  std::vector<uint8_t> resp(noise::kResponseSize, 0x33);
  resp[0] = 2;
  resp[1] = resp[2] = resp[3] = 0;
  std::vector<uint8_t> cookie(noise::kCookieReplySize, 0x44);
  cookie[0] = 3;
  cookie[1] = cookie[2] = cookie[3] = 0;
  // Both helpers take the vector by value, so each case alters a copy and resp and cookie stay
  // intact.
  auto with = [](std::vector<uint8_t> v, size_t at, uint8_t b) {
    v[at] = b;
    return v;
  };
  auto sized = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n, 0);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    noise::ReplyType want;
  } cases[] = {
      {"response", resp, noise::ReplyType::kResponse},
      {"cookie reply", cookie, noise::ReplyType::kCookieReply},
      {"empty", {}, noise::ReplyType::kOther},
      {"three bytes", {2, 0, 0}, noise::ReplyType::kOther},
      {"response truncated", sized(resp, 91), noise::ReplyType::kOther},
      {"response oversized", sized(resp, 93), noise::ReplyType::kOther},
      {"cookie truncated", sized(cookie, 63), noise::ReplyType::kOther},
      {"cookie oversized", sized(cookie, 65), noise::ReplyType::kOther},
      {"response reserved byte", with(resp, 3, 1), noise::ReplyType::kOther},
      {"cookie reserved byte", with(cookie, 1, 1), noise::ReplyType::kOther},
      {"initiation type at response size", with(resp, 0, 1), noise::ReplyType::kOther},
      {"transport type at response size", with(resp, 0, 4), noise::ReplyType::kOther},
      {"cookie type at response size", with(resp, 0, 3), noise::ReplyType::kOther},
      {"response type at cookie size", with(cookie, 0, 2), noise::ReplyType::kOther},
      {"unknown type", with(resp, 0, 9), noise::ReplyType::kOther},
      {"initiation", sized(with(resp, 0, 1), 148), noise::ReplyType::kOther},
  };
  for (const auto& c : cases) {
    auto r = noise::ParseReply(Bytes(c.data.data(), c.data.size()));
    EXPECT_EQ(r.type, c.want) << c.name;
  }
  // Fields come from their offsets, little-endian.
  for (int i = 0; i < 4; i++) {
    resp[4 + i] = static_cast<uint8_t>(0x10 + i);
    resp[8 + i] = static_cast<uint8_t>(0x20 + i);
    cookie[4 + i] = static_cast<uint8_t>(0x30 + i);
  }
  resp[12] = 0xee;
  resp[44] = 0xdd;
  resp[60] = 0xcc;
  cookie[8] = 0xbb;
  cookie[32] = 0xaa;
  auto r = noise::ParseReply(B(resp));
  // Bytes 10 11 12 13 read little-endian as 0x13121110.
  EXPECT_EQ(r.response.sender, 0x13121110u);
  EXPECT_EQ(r.response.receiver, 0x23222120u);
  EXPECT_EQ(r.response.ephemeral[0], 0xee);
  EXPECT_EQ(r.response.encryptedEmpty[0], 0xdd);
  EXPECT_EQ(r.response.mac1[0], 0xcc);
  auto c = noise::ParseReply(B(cookie));
  EXPECT_EQ(c.cookieReply.receiver, 0x33323130u);
  EXPECT_EQ(c.cookieReply.nonce[0], 0xbb);
  EXPECT_EQ(c.cookieReply.encryptedCookie[0], 0xaa);
}

// --- Timestamps ----------------------------------------------------------------------------

TEST(WGTimestampTest, KernelForm) {
  // TAI64N is an 8-byte big-endian label (2^62 plus 10 plus the Unix seconds) and then 4
  // big-endian nanosecond bytes. For example, 1700000000 is 0x6553f100, and adding 10 gives
  // ...f10a.
  EXPECT_EQ(ToHex(noise::EncodeTAI64N(0, 0)), "400000000000000a00000000");
  EXPECT_EQ(ToHex(noise::EncodeTAI64N(1700000000, 0x01000000)), "400000006553f10a01000000");
}

// The timestamp the kernel writes at a wall time.
noise::Timestamp kernelStamp(int64_t sec, int32_t nsec) {
  // The nanoseconds are rounded down to a multiple of kKernelTimestampGranule.
  return noise::EncodeTAI64N(sec,
                             static_cast<uint32_t>(nsec) & ~(noise::kKernelTimestampGranule - 1));
}

TEST(WGTimestampTest, BelowTheKernelsSlotAndIncreasing) {
  // Next returns one nanosecond below the start of the wall time's slot, and never a value at or
  // below its previous result.
  noise::TimestampClock clock;
  // 123456789 ns lies in the slot starting at 7 * 2^24 = 117440512 ns.
  auto t1 = clock.Next(base::Time::FromUnix(1700000000, 123456789));
  // 123456789 ns falls in slot 7, which starts at 117440512, so the result is one below that
  // start.
  EXPECT_EQ(t1, noise::EncodeTAI64N(1700000000, 117440511));
  // A kernel initiation at that same instant, or any later one, is greater.
  EXPECT_LT(t1, kernelStamp(1700000000, 123456789));
  EXPECT_LT(t1, kernelStamp(1700000000, 117440512));
  // The same instant again: one nanosecond on.
  auto t2 = clock.Next(base::Time::FromUnix(1700000000, 123456789));
  // The previous result was 117440511, so a repeat moves on by one.
  EXPECT_EQ(t2, noise::EncodeTAI64N(1700000000, 117440512));
  // A clock that stepped back does not take the timestamps back.
  auto t3 = clock.Next(base::Time::FromUnix(1699999000, 0));
  // The earlier wall time would give a smaller value, so the last value plus one is used.
  EXPECT_EQ(t3, noise::EncodeTAI64N(1700000000, 117440513));
  // The start of a second borrows from the second before.
  noise::TimestampClock fresh;
  // Nanosecond 5 is in slot 0, and one below its start is 999999999 ns of the second before.
  EXPECT_EQ(fresh.Next(base::Time::FromUnix(1700000001, 5)),
            noise::EncodeTAI64N(1700000000, 999999999));
  // Later wall time: taken as it is, rounded.
  auto t4 = clock.Next(base::Time::FromUnix(1700000002, 999999999));
  // 999999999 ns lies in slot 59, which starts at 989855744, so the result is one below that
  // start.
  EXPECT_EQ(t4, noise::EncodeTAI64N(1700000002, 59 * (1u << 24) - 1));
  EXPECT_LT(t3, t4);
  // The process-wide clock follows the real one and never repeats.
  auto now = base::Time::Now();
  // NextTimestamp shares one clock across the process, so the same instant twice still gives
  // increasing values.
  auto p1 = noise::NextTimestamp(now);
  auto p2 = noise::NextTimestamp(now);
  EXPECT_LT(p1, p2);
  EXPECT_LT(p1, kernelStamp(now.Unix(), now.Nanos()));
}

}  // namespace
}  // namespace vover::wg
