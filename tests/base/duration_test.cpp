/*
 * Tests FormatDuration and ParseDuration against fixed tables, and checks that formatted output
 * parses back to the same value. It also checks that malformed text is rejected with a quoted
 * message. SaturatingAdd and SaturatingMul are checked to clamp at Duration::max and Duration::min
 * instead of wrapping.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

namespace vover::base {
namespace {

TEST(DurationTest, FormatTable) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration(0), "0s"},
      {std::chrono::nanoseconds(1), "1ns"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {std::chrono::nanoseconds(1500), "1.5\xC2\xB5s"},
      {std::chrono::milliseconds(500), "500ms"},
      {std::chrono::seconds(5), "5s"},
      {std::chrono::seconds(90), "1m30s"},
      {std::chrono::minutes(60), "1h0m0s"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::hours(2) + std::chrono::milliseconds(1), "2h0m0.001s"},
      {-std::chrono::seconds(3), "-3s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  // Units above seconds are spelled out in full, as in 1h0m0s. Sub-second values use the largest
  // unit that keeps an integer part, so 1500 microseconds gives 1.5ms.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(DurationTest, ParseRoundTripsAndRejectsGarbage) {
  struct Case {
    const char* text;
    Duration d;
  } good[] = {{"90s", std::chrono::seconds(90)},
              {"1m30s", std::chrono::seconds(90)},
              {"500ms", std::chrono::milliseconds(500)},
              {"1.5h", std::chrono::minutes(90)},
              {"0", Duration(0)},
              {"-5s", -std::chrono::seconds(5)},
              {"1us", std::chrono::microseconds(1)},
              {"1\xC2\xB5s", std::chrono::microseconds(1)},
              {".5s", std::chrono::milliseconds(500)}};
  for (const auto& c : good) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.Err().Message();
    EXPECT_EQ(*r, c.d) << c.text;
    // Formatting each parsed value and parsing the result again must give the same duration.
    EXPECT_EQ(*ParseDuration(FormatDuration(c.d)), c.d);
  }
  // A bare number other than 0 has no unit and fails. So do leading or trailing spaces, exponents,
  // a lone dot and an hour count that overflows.
  for (const char* bad :
       {"", "5", "s", "5x", "1.s.", "--1s", "9999999999999999999h", " 5s", "5s ", "1e3s", "."}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("5x").Err().Message(), "time: invalid duration \"5x\"");
}

TEST(DurationTest, SaturatingArithmetic) {
  EXPECT_EQ(SaturatingAdd(Duration::max(), std::chrono::seconds(1)), Duration::max());
  EXPECT_EQ(SaturatingAdd(Duration::min(), -std::chrono::seconds(1)), Duration::min());
  // One hour times 2^40 exceeds the range, so the product clamps to max.
  EXPECT_EQ(SaturatingMul(std::chrono::hours(1), int64_t{1} << 40), Duration::max());
  EXPECT_EQ(SaturatingMul(std::chrono::seconds(2), 3), std::chrono::seconds(6));
}

}  // namespace
}  // namespace vover::base
