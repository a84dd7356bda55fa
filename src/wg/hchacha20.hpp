#pragma once

// HChaCha20 (the subkey step of XChaCha20): pure, as OpenSSL 3.0 offers no XChaCha20.
#include <array>
#include <cstdint>

namespace vover::wg::crypto {

// The 32-byte subkey of a 32-byte key and the first 16 bytes of a 24-byte nonce.
std::array<uint8_t, 32> HChaCha20(const uint8_t key[32], const uint8_t nonce16[16]);

}  // namespace vover::wg::crypto
