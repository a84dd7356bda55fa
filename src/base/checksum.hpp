#pragma once

#include <cstddef>
#include <cstdint>

namespace vover::base {

// The Internet checksum: ChecksumAdd sums n bytes as big-endian 16-bit words onto sum (an odd
// last byte is padded with zero; n odd only for the last piece); ChecksumFold folds the sum to
// 16 bits (not complemented). One implementation for the relay's packets and the ICMP echo.
uint32_t ChecksumAdd(const uint8_t* p, size_t n, uint32_t sum);
uint16_t ChecksumFold(uint32_t sum);

}  // namespace vover::base
