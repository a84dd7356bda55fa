/*
 * Checks how a WireGuard private key is read from base64 text, how a key is written back, how
 * malformed text is refused, and how the scalar is clamped. parseWGPrivateKey gives a result
 * holding an optional key, so there are three outcomes: an error, success with no key, or success
 * with a key. A key read from text comes back exactly as stored, and KeyToBase64 turns it back
 * into the same text.
 */
#include "wg/keys.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace vover::wg {
namespace {

TEST(WGKeysTest, ParsePrivateKey) {
  // Empty text is not an error; it gives success with an empty optional.
  auto none = parseWGPrivateKey("");
  ASSERT_TRUE(none) << none.Err().Message();
  EXPECT_FALSE(none->has_value()) << "empty text: no key, no error";

  std::string raw(32, '\0');
  // Byte i holds i*9+1, so byte 0 is 1 and byte 31 is 280 mod 256 = 24. Clamping would clear bit 0
  // of the first and set bit 6 of the last, so a match below shows the bytes were left as stored.
  for (int i = 0; i < 32; i++) raw[static_cast<size_t>(i)] = static_cast<char>(i * 9 + 1);
  std::string text = base::Base64Encode(raw);
  ASSERT_EQ(text.size(), 44u);
  auto k = parseWGPrivateKey(text);
  ASSERT_TRUE(k) << k.Err().Message();
  ASSERT_TRUE(k->has_value());
  // Not clamped again: byte 0 and byte 31 come back as stored.
  EXPECT_EQ((**k)[0], 1);
  EXPECT_EQ((**k)[31], static_cast<uint8_t>(31 * 9 + 1));
  EXPECT_EQ(KeyToBase64(**k), text);
}

// Each case must fail with the fixed prefix. For texts longer than 8 characters, the message must
// not contain the first 8 characters of the input.
TEST(WGKeysTest, MalformedKeysFailWithoutQuotingThem) {
  std::string good = base::Base64Encode(std::string(32, 'k'));
  // In "unused bits set", index 42 is the last data character, and 'l' sets one of its two low
  // bits that lie past the 256 key bits.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"31 bytes", base::Base64Encode(std::string(31, 'k'))},
      {"33 bytes", base::Base64Encode(std::string(33, 'k'))},
      {"no padding", good.substr(0, 43)},
      {"trailing newline", good + "\n"},
      {"leading blank", " " + good.substr(1)},
      {"url alphabet", std::string(good).replace(0, 1, "-")},
      {"inner blank", std::string(good).replace(10, 1, " ")},
      {"two pad", std::string(good).replace(42, 1, "=")},
      {"unused bits set", std::string(good).replace(42, 1, "l")},
      {"44 letters without pad", std::string(44, 'A')},
      {"NUL inside", std::string(good).replace(5, 1, std::string(1, '\0'))},
  };
  for (const auto& c : cases) {
    auto k = parseWGPrivateKey(c.text);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.Err().Message().rfind("parse wg privkey: ", 0), 0u) << k.Err().Message();
    if (c.text.size() > 8) {
      EXPECT_EQ(k.Err().Message().find(c.text.substr(0, 8)), std::string::npos)
          << c.name << ": " << k.Err().Message();
    }
  }
}

TEST(WGKeysTest, Clamp) {
  Key k;
  k.fill(0xff);
  ClampPrivateKey(k);
  // All ones clamps to 248 in byte 0 (the low three bits are cleared) and 127 in byte 31 (the top
  // bit is cleared and bit 6 stays set), while middle bytes are untouched.
  EXPECT_EQ(k[0], 248);
  EXPECT_EQ(k[31], 127);
  EXPECT_EQ(k[15], 0xff);
  k.fill(0);
  ClampPrivateKey(k);
  EXPECT_EQ(k[0], 0);
  // An all-zero byte 31 gains bit 6, giving 64.
  EXPECT_EQ(k[31], 64);
}

}  // namespace
}  // namespace vover::wg
