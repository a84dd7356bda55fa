#pragma once

// curve25519-sha256 (RFC 8731): the exchange hash and the key derivation of RFC 4253
// section 7.2.
#include <cstddef>
#include <string>
#include <string_view>

namespace vover::ssh {

struct ExchangeInputs {
  std::string_view clientVersion, serverVersion;  // without CR LF
  std::string_view clientKexInit, serverKexInit;  // whole payloads
  std::string_view hostKey;                       // K_S, the host key blob
  std::string_view clientPublic, serverPublic;    // Q_C, Q_S
  std::string_view sharedSecret;                  // X25519 output, taken as a big-endian number
};

// The shared secret encoded as an mpint, as both the hash and the derivation use it.
std::string SharedSecretMpint(std::string_view sharedSecret);
// H = SHA-256 of the inputs.
std::string ExchangeHash(const ExchangeInputs& in);
// HASH(K || H || letter || session_id), extended by HASH(K || H || K1 || ...) to `len` bytes.
std::string DeriveKey(std::string_view kMpint, std::string_view h, char letter,
                      std::string_view sessionId, size_t len);

}  // namespace vover::ssh
