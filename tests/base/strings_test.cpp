/*
 * Covers the string helpers: Quote's escaping, EscapeControl, Truncate on character boundaries,
 * and Split, Fields, TrimRight, TrimSpace and EqualFold.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace vover::base {
namespace {

TEST(StringsTest, QuoteLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\x7f", "\"\\x7f\""},
      {"\xC2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(StringsTest, EscapeControlLeavesQuotes) {
  EXPECT_EQ(EscapeControl("name\x1b[31m\"x\""), "name\\x1b[31m\"x\"");
}

TEST(StringsTest, TruncateOnRuneBoundary) {
  EXPECT_EQ(Truncate("short", 10), "short");
  EXPECT_EQ(Truncate("abcdef", 3), "abc... (3 more bytes)");
  // A cut at 2 would split the two-byte é, so only "a" is kept and the 3 remaining bytes are
  // counted.
  EXPECT_EQ(Truncate("a\xC3\xA9z", 2), "a... (3 more bytes)");
}

TEST(StringsTest, SplitFieldsTrim) {
  // Split keeps the empty piece between separators, while Fields drops runs of whitespace.
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  reno cubic\tbbr\n"), (std::vector<std::string>{"reno", "cubic", "bbr"}));
  EXPECT_EQ(TrimRight("cert\r\n  ", "\r\n "), "cert");
  EXPECT_EQ(TrimSpace("\t x \n"), "x");
  EXPECT_TRUE(EqualFold("WaRn", "warn"));
}

}  // namespace
}  // namespace vover::base
