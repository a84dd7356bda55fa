#pragma once

// The primitives of WireGuard's handshake, on OpenSSL 3: BLAKE2s-256, keyed BLAKE2s-128
// (the MACs), HMAC-BLAKE2s and the Noise KDF chain over it, ChaCha20-Poly1305, and
// XChaCha20-Poly1305 (the cookie reply) as HChaCha20 in front of OpenSSL's ChaCha20-Poly1305.
// X25519 comes from the SSH transport's primitives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace vover::wg::crypto {

using Bytes = std::span<const uint8_t>;
using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;

inline constexpr size_t kTagSize = 16;

// BLAKE2s-256 of the concatenated parts.
Hash Blake2s256(std::initializer_list<Bytes> parts);
// BLAKE2s with a key of 1 to 32 bytes and a 16-byte output.
Mac KeyedBlake2s128(Bytes key, Bytes data);
Hash HmacBlake2s(Bytes key, Bytes data);

// The Noise KDF: out[i] for i < n (1 to 3) from the chaining key and the input.
void Kdf(const Hash& chainingKey, Bytes input, Hash* out1, Hash* out2 = nullptr,
         Hash* out3 = nullptr);

// ChaCha20-Poly1305 with the nonce 32 zero bits then the counter (64 bits, little-endian).
// Seal writes plaintext.size() + 16 bytes to out; Open writes ciphertext.size() - 16 bytes
// and is false when the tag does not authenticate (out may be null for an empty payload).
void AeadSeal(const Hash& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out);
bool AeadOpen(const Hash& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out);
// The same with the whole 12-byte nonce given.
void ChaCha20Poly1305Seal(const Hash& key, const uint8_t nonce[12], Bytes plaintext, Bytes ad,
                          uint8_t* out);
bool ChaCha20Poly1305Open(const Hash& key, const uint8_t nonce[12], Bytes ciphertext, Bytes ad,
                          uint8_t* out);
// XChaCha20-Poly1305 with a 24-byte nonce.
void XAeadSeal(const Hash& key, const uint8_t nonce[24], Bytes plaintext, Bytes ad, uint8_t* out);
bool XAeadOpen(const Hash& key, const uint8_t nonce[24], Bytes ciphertext, Bytes ad, uint8_t* out);

// Equality of secrets or MACs in time independent of where they differ.
bool ConstantTimeEqual(Bytes a, Bytes b);
void Wipe(void* p, size_t len);
template <size_t N>
void Wipe(std::array<uint8_t, N>& a) {
  Wipe(a.data(), N);
}

}  // namespace vover::wg::crypto
