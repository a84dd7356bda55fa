#pragma once

// The primitives the transport needs, all from OpenSSL 3 (EVP): X25519, Ed25519, RSA
// PKCS#1 v1.5 verification, SHA-2, random bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vover::ssh::crypto {

// Fills buf from OpenSSL's generator; aborts when it cannot (a transport without
// randomness must not run).
void Random(void* buf, size_t len);
uint32_t RandomU32();

std::string SHA256(std::string_view data);
std::string SHA512(std::string_view data);
inline constexpr size_t kSHA256Len = 32;
// SHA-256 straight into out (32 bytes), for digests that are secrets: no copy is made.
void SHA256To(std::string_view data, void* out);

// Zeroes a secret in place.
void Wipe(std::string* s);
void Cleanse(void* p, size_t len);

struct X25519Pair {
  std::string privateKey;  // 32 bytes
  std::string publicKey;   // 32 bytes
};
base::Result<X25519Pair> X25519Generate();
// The public key of a 32-byte private key (WireGuard keys are X25519 keys too).
base::Result<std::string> X25519Public(std::string_view privateKey);
// The shared secret; an all-zero result (a low-order peer point) is an error.
base::Result<std::string> X25519Shared(std::string_view privateKey, std::string_view peerPublic);

// A new Ed25519 key: the 32-byte seed and the 32-byte public key.
base::Error Ed25519Generate(std::string* seed, std::string* publicKey);
base::Result<std::string> Ed25519PublicFromSeed(std::string_view seed);
base::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view data);
bool Ed25519Verify(std::string_view publicKey, std::string_view data, std::string_view sig);

// PKCS#1 v1.5 with SHA-256 (sha512 false) or SHA-512; the modulus must be 1024 bits or more.
base::Error RSAVerify(std::string_view e, std::string_view n, bool sha512, std::string_view data,
                      std::string_view sig);

}  // namespace vover::ssh::crypto
