/*
 * Converts WireGuard keys between 32 raw bytes and 44-character base64, and clamps private keys.
 * ParseKey checks the text length before decoding and the byte count after.
 */
#include "wg/keys.hpp"

#include "base/base64.hpp"

namespace vover::wg {

void ClampPrivateKey(Key& key) {
  key[0] &= 248;
  key[31] &= 127;
  key[31] |= 64;
}

std::string KeyToBase64(const Key& key) {
  return base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

base::Result<Key> ParseKey(std::string_view text) {
  if (text.size() != kKeyBase64Len) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "key is {} characters, want {}", text.size(),
                            kKeyBase64Len);
  }
  auto raw = base::Base64Decode(text);
  if (!raw) return base::Error::New("key is not standard base64", base::ErrorKind::kInvalid);
  // 44 characters decode to 33 bytes with no padding and to 31 with "==", so only text ending in
  // one "=" passes.
  if (raw->size() != kKeyLen) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "key is {} bytes, want {}", raw->size(),
                            kKeyLen);
  }
  Key k;
  for (size_t i = 0; i < kKeyLen; i++) k[i] = static_cast<uint8_t>((*raw)[i]);
  return k;
}

base::Result<std::optional<Key>> parseWGPrivateKey(std::string_view text) {
  // Empty text is not an error; it just yields no key.
  if (text.empty()) return std::optional<Key>();
  auto k = ParseKey(text);
  if (!k) return k.Err().Wrap("parse wg privkey");
  return std::optional<Key>(*k);
}

}  // namespace vover::wg
