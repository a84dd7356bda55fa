/*
 * Tests ParseFirstJson, which parses the first JSON value of a text and ignores whatever follows
 * it. Also tests FirstJsonValueLength, which counts the bytes up to the end of that value, leading
 * space included. A malformed first value and nesting past kMaxJsonDepth still fail, even when
 * valid text follows.
 */
#include "base/json_first.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vover::base {
namespace {

TEST(ParseFirstJsonTest, TakesTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{}", "{}"},
      {"  {\"a\":1}\n", R"({"a":1})"},
      {R"({"a":"}"} trailing garbage)", R"({"a":"}"})"},
      {R"({"a":"\"}"}{"b":2})", R"({"a":"\"}"})"},
      {R"([1,[2,{"x":[]}]] [9])", R"([1,[2,{"x":[]}]])"},
      {"\"a\\\\\"x", "\"a\\\\\""},
      {"12 34", "12"},
      {"-1.5e3,", "-1500.0"},
      {"true false", "true"},
      {"null}", "null"},
  };
  for (const auto& c : cases) {
    auto j = ParseFirstJson(c.text);
    ASSERT_TRUE(j) << c.text << ": " << j.Err().Message();
    EXPECT_EQ(DumpJson(*j), c.want) << c.text;
  }
}

TEST(ParseFirstJsonTest, MalformedFirstValues) {
  const char* cases[] = {
      "",  "   \n", "{",     "{\"a\":", "[1,2",       "\"unterminated", "{\"a\" 1}", "{]",
      "}", "tru",   "nul x", "01",      "{\"a\":1,}", "\"\xff\"",       "x{}",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseFirstJson(c)) << c;
  }
}

TEST(ParseFirstJsonTest, DepthLimitStillApplies) {
  // kMaxJsonDepth + 5 balanced brackets exceed the limit even though the value is otherwise
  // complete.
  std::string deep(kMaxJsonDepth + 5, '[');
  deep += std::string(kMaxJsonDepth + 5, ']');
  auto j = ParseFirstJson(deep + " rest");
  ASSERT_FALSE(j);
  EXPECT_NE(j.Err().Message().find("nested deeper"), std::string::npos);
}

TEST(ParseFirstJsonTest, ValueLength) {
  // Two spaces plus "{}" give 4; the trailing " x" is not counted.
  EXPECT_EQ(FirstJsonValueLength("  {} x"), 4u);
  EXPECT_EQ(FirstJsonValueLength("\"a\\"), 3u);  // a trailing backslash runs to the end
  EXPECT_EQ(FirstJsonValueLength("[\"\\"), 3u);
  EXPECT_EQ(FirstJsonValueLength(""), 0u);
}

}  // namespace
}  // namespace vover::base
