/*
 * Checks Sha256Hex against known digests, and checks that feeding the Sha256 hasher data in pieces
 * through Update gives the same digest as hashing it whole. Also checks that HexEncode gives
 * lowercase output, including for empty input.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vover::base {
namespace {

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths around the padding boundary: 55, 56 and 64 bytes.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  // The failure message prints only the input size, since one input is a million bytes long.
  for (const auto& c : cases) EXPECT_EQ(Sha256Hex(c.in), c.want) << c.in.size();
}

TEST(Sha256Test, ChunkedEqualsOneShot) {
  std::string data;
  // 300 bytes of a varied pattern; the cast wraps values above 127.
  for (int i = 0; i < 300; i++) data.push_back(static_cast<char>(i * 7));
  // The chunk sizes and lengths straddle the 64-byte block and the 55/56-byte point where SHA-256
  // padding spills into a second block.
  for (size_t chunk : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 128u}) {
    for (size_t len : {0u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 300u}) {
      Sha256 h;
      std::string_view v(data.data(), len);
      // substr clamps the last piece, so it may be shorter than chunk.
      for (size_t off = 0; off < len; off += chunk) h.Update(v.substr(off, chunk));
      auto d = h.Finish();
      EXPECT_EQ(HexEncode(std::string(reinterpret_cast<const char*>(d.data()), d.size())),
                Sha256Hex(v))
          << "chunk " << chunk << " len " << len;
    }
  }
}

TEST(Sha256Test, HexEncode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(HexEncode(""), "");
}

}  // namespace
}  // namespace vover::base
