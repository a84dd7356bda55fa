#pragma once

// WireGuard keys: 32-byte Curve25519 values that travel as standard base64 (44 characters, the
// last one "="). Parsing and text form are pure and build everywhere; generation needs X25519
// and lives in keygen.cpp (target vover_wg_keygen, OpenSSL).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vover::wg {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kKeyBase64Len = 44;

using Key = std::array<uint8_t, kKeyLen>;

// Clamps a private key the WireGuard way: byte 0 &= 248, byte 31 &= 127 then |= 64.
void ClampPrivateKey(Key& key);
std::string KeyToBase64(const Key& key);
// Exactly 44 characters of standard base64 (padding included) holding exactly 32 bytes. The
// error never quotes the text: it may be a private key.
base::Result<Key> ParseKey(std::string_view text);

// The enrolled private key: nullopt for the empty text (no key stored); otherwise the key as
// stored, not clamped again, or "parse wg privkey: %w".
base::Result<std::optional<Key>> parseWGPrivateKey(std::string_view text);

struct WGKeypair {
  Key privateKey{};
  std::string publicKey;  // standard base64
};

// A new clamped private key from the kernel's random source and its public key (X25519 of the
// base point); "generate wg privkey: %w" when the random source fails. In vover_wg_keygen.
base::Result<WGKeypair> generateWGKeypair();
// The public key of a private key. In vover_wg_keygen.
base::Result<Key> PublicKeyOf(const Key& privateKey);

}  // namespace vover::wg
