/*
 * Checks that Base64Encode and Base64Decode agree with a fixed table of padded encodings and
 * round-trip every byte value. It also checks that Base64Decode returns an empty result for
 * malformed text.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace vover::base {
namespace {

TEST(Base64Test, RoundTripsRfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* enc;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.enc);
    auto d = Base64Decode(c.enc);
    ASSERT_TRUE(d) << c.enc;
    EXPECT_EQ(*d, c.plain);
  }
  std::string all;
  // Every byte value from 0 through 255 appears once, so the round trip covers bytes outside
  // printable text.
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
}

TEST(Base64Test, RejectsMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v",
                          "Zh==", "Zm9=", "Zg==Zg==", "====", "Zm9vYg=\x80"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace vover::base
