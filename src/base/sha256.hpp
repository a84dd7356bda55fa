#pragma once

// SHA-256 (FIPS 180-4) without a crypto library, for the core that builds where OpenSSL does
// not: the host fingerprint needs a digest, not a cipher suite.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vover::base {

class Sha256 {
 public:
  static constexpr size_t kSize = 32;

  Sha256();
  void Update(std::string_view data);
  // The digest; the object must not be updated afterwards.
  std::array<uint8_t, kSize> Finish();

 private:
  void block(const uint8_t* p);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t bufLen_ = 0;
  uint64_t total_ = 0;
};

// The 32-byte digest of data.
std::string Sha256Sum(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// Lower-case hexadecimal text of bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace vover::base
