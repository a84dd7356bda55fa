#include "base/checksum.hpp"

#include <bit>
#include <cstring>

namespace vover::base {

uint32_t ChecksumAdd(const uint8_t* p, size_t n, uint32_t sum) {
  // A ones'-complement sum does not depend on byte order (RFC 1071): the words are added as
  // the host loads them, 32-bit halves of 64-bit loads into two 64-bit sums (no carry is lost
  // for any packet size, and the two chains run side by side), and the folded result is
  // swapped once on a little-endian host. About four times the speed of a word-by-word
  // big-endian sum, which cost a tenth of the relay's time.
  uint64_t a = 0, b = 0;
  while (n >= 16) {
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + 8, 8);
    a += (x & 0xffffffffu) + (x >> 32);
    b += (y & 0xffffffffu) + (y >> 32);
    p += 16;
    n -= 16;
  }
  a += b;
  if (n >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    a += (x & 0xffffffffu) + (x >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t x;
    std::memcpy(&x, p, 4);
    a += x;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t x;
    std::memcpy(&x, p, 2);
    a += x;
    p += 2;
    n -= 2;
  }
  // An odd last byte is the first byte of a word padded with zero.
  if (n) {
    uint8_t pad[2] = {p[0], 0};
    uint16_t x;
    std::memcpy(&x, pad, 2);
    a += x;
  }
  while (a >> 16) a = (a & 0xffff) + (a >> 16);
  auto folded = static_cast<uint16_t>(a);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<uint16_t>((folded << 8) | (folded >> 8));
  }
  uint32_t r = ChecksumFold(sum) + uint32_t{folded};
  return r;
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace vover::base
