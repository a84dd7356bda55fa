/*
 * Tests Time: the zero value, RFC 3339 formatting in the local zone with trailing fractional zeros
 * dropped, the other format helpers, strict parsing, and arithmetic. The fixture pins TZ to UTC
 * before each case and restores the earlier setting afterwards, so results don't depend on the
 * machine's zone.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace vover::base {
namespace {

// Runs each case under a fixed zone and puts the old one back.
class TimeTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // tzset makes the C library read TZ again; setenv alone leaves the zone it already loaded.
    tzset();
  }
  void SetUp() override {
    const char* old = getenv("TZ");
    // Records whether TZ was set at all, so TearDown can unset it rather than leave an empty
    // value.
    had_ = old != nullptr;
    if (had_) old_ = old;
    SetZone("UTC");
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(TimeTest, ZeroTime) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  // The zero Time formats as year 1 and parses back to zero.
  EXPECT_EQ(t.Format(), "0001-01-01T00:00:00Z");
  auto p = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
}

TEST_F(TimeTest, FormatDropsTrailingZerosAndUsesLocalZone) {
  Time t = Time::FromUnix(1797207330, 120000000);  // 2026-12-14T00:15:30.12Z
  EXPECT_EQ(t.Format(), "2026-12-14T00:15:30.12Z");
  EXPECT_EQ(Time::FromUnix(1797207330, 1).Format(), "2026-12-14T00:15:30.000000001Z");
  SetZone("EST5EDT");
  // EST5EDT is on standard time at this instant, five hours behind UTC, hence -05:00.
  EXPECT_EQ(t.Format(), "2026-12-13T19:15:30.12-05:00");
  EXPECT_EQ(t.FormatSeconds(), "2026-12-13T19:15:30-05:00");
  EXPECT_EQ(t.FormatClock(), "19:15:30");
  // The file stamp turns colons into dashes and keeps exactly three fractional digits, so .12
  // becomes .120.
  EXPECT_EQ(t.FormatFileStamp(), "2026-12-13T19-15-30.120");
  // UTC whatever the zone.
  EXPECT_EQ(t.FormatUTC(), "2026-12-14T00:15:30.12Z");
  EXPECT_EQ(Time::FromUnix(1797207330).FormatUTC(), "2026-12-14T00:15:30Z");
}

TEST_F(TimeTest, ParseTable) {
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
  } good[] = {
      {"2026-12-14T00:15:30Z", 1797207330, 0},
      {"2026-12-14T00:15:30.5Z", 1797207330, 500000000},
      {"2026-12-14T02:15:30.123456789+02:00", 1797207330, 123456789},
      {"2026-12-13T19:15:30-05:00", 1797207330, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
  };
  for (const auto& c : good) {
    auto r = Time::Parse(c.text);
    ASSERT_TRUE(r) << c.text;
    // The offset is applied during parsing, so the +02:00 and -05:00 forms land on the same Unix
    // second as the Z form.
    EXPECT_EQ(r->Unix(), c.sec) << c.text;
    EXPECT_EQ(r->Nanos(), c.nsec) << c.text;
  }
  for (const char* bad :
       {"", "2026-12-14", "2026-12-14T00:15:30", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
        "2026-12-14T24:00:00Z", "2026-12-14T00:15:30.Z", "2026-12-14T00:15:30Zjunk",
        "2026-12-14 00:15:30Z", "2026-12-14T00:15:30+0200"}) {
    // Refused: a missing time or zone, month 13, a leap day in a non-leap year, hour 24, a dot
    // without digits, trailing text, a space separator, and an offset without a colon.
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

TEST_F(TimeTest, RoundTripAndArithmetic) {
  Time t = Time::FromUnix(1797207330, 987654321);
  // Format keeps all nine fractional digits, so Parse gives back the same Time.
  EXPECT_EQ(*Time::Parse(t.Format()), t);
  EXPECT_EQ(t.Add(std::chrono::milliseconds(13)).Sub(t), std::chrono::milliseconds(13));
  // The zero Time lies so far before t that Sub gives Duration::min.
  EXPECT_EQ(Time().Sub(t), Duration::min());
  EXPECT_TRUE(Time().Before(t));
}

}  // namespace
}  // namespace vover::base
