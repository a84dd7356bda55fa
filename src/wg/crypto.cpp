/*
 * Implements the handshake primitives on OpenSSL 3. Digests and MACs each run in a one-shot
 * context that a unique_ptr deleter frees. Every AEAD entry point passes a 32-byte key and a
 * 12-byte nonce to sealWith or openWith: the counter form builds its nonce with nonceOf, and the X
 * form derives a subkey with HChaCha20 and uses the last 8 nonce bytes. Kdf is a chain of
 * HmacBlake2s calls. Outside openWith, any failed OpenSSL call aborts the process; openWith
 * returns false on any failed decryption step and wipes what it wrote.
 */
#include "wg/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/byteorder.hpp"
#include "wg/hchacha20.hpp"

namespace vover::wg::crypto {
namespace {

// Deleters that free each OpenSSL context on every return path.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// A primitive that cannot run leaves nothing to fall back on; as in the SSH transport, the
// process stops rather than send unauthenticated or unkeyed data.
[[noreturn]] void fail() {
  std::abort();
}

// The fetched algorithms are shared by all threads and kept for the life of the process.
EVP_MAC* hmacAlgorithm() {
  // A failed fetch leaves the static null for the rest of the process, and mac() then aborts on
  // its first use.
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}
EVP_MAC* blake2sMacAlgorithm() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}

// Runs one MAC over data and requires exactly N bytes out. The params pick the output size for
// BLAKE2SMAC or the digest for HMAC. Empty data skips the update call.
template <size_t N>
std::array<uint8_t, N> mac(EVP_MAC* alg, Bytes key, Bytes data, const OSSL_PARAM* params) {
  if (!alg) fail();
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(alg));
  std::array<uint8_t, N> out{};
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) ||
      EVP_MAC_final(ctx.get(), out.data(), &len, N) != 1 || len != N) {
    fail();
  }
  return out;
}

// The 12-byte nonce of a counter.
std::array<uint8_t, 12> nonceOf(uint64_t counter) {
  // Bytes 0 to 3 stay zero and bytes 4 to 11 hold the counter little-endian, so counter 1 gives 00
  // 00 00 00 01 00 00 00 00 00 00 00.
  std::array<uint8_t, 12> n{};
  base::StoreLE64(n.data() + 4, counter);
  return n;
}

// out must hold plaintext.size() + 16 bytes: the ciphertext, then the tag read after Final at out
// + plaintext.size(). The AD goes in first, through an update with a null output.
void sealWith(const uint8_t key[32], const uint8_t nonce[12], Bytes plaintext, Bytes ad,
              uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key, nonce) != 1 ||
      (!ad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) !=
          1) {
    fail();
  }
}

bool openWith(const uint8_t key[32], const uint8_t nonce[12], Bytes ciphertext, Bytes ad,
              uint8_t* out) {
  // Input shorter than a tag cannot authenticate; exactly 16 bytes is an empty payload with n = 0.
  if (ciphertext.size() < kTagSize) return false;
  size_t n = ciphertext.size() - kTagSize;
  // When the payload is empty, none gives Final a valid pointer if the caller passed null. A null
  // out with a non-empty payload is refused before any decryption.
  uint8_t none[1];
  if (out == nullptr) {
    if (n > 0) return false;
    out = none;  // an empty payload: nothing is written
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail();
  int len = 0;
  // The tag is OpenSSL's to hold until Final; it is not modified.
  void* tag = const_cast<uint8_t*>(ciphertext.data() + n);
  // The tag must be set before Final, which checks it. Any failed step, a bad tag included, gives
  // false instead of aborting.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(),
                                             static_cast<int>(ad.size())) == 1) &&
            (n == 0 || EVP_DecryptUpdate(ctx.get(), out, &len, ciphertext.data(),
                                         static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + n, &len) == 1;
  if (!ok) {
    // Empties the OpenSSL error queue so this rejection is not seen by a later check of the queue.
    ERR_clear_error();
    // Nothing of an unauthenticated plaintext is left for the caller to use.
    if (n > 0) Wipe(out, n);
  }
  return ok;
}

}  // namespace

// Empty parts are skipped, so no parts, or only empty ones, hash the empty message.
Hash Blake2s256(std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) fail();
  for (Bytes p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) fail();
  }
  Hash out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) fail();
  return out;
}

Mac KeyedBlake2s128(Bytes key, Bytes data) {
  // A key that is empty or longer than 32 bytes aborts instead of returning an error, so callers
  // must pass 1 to 32 bytes.
  if (key.empty() || key.size() > 32) fail();
  // OSSL_MAC_PARAM_SIZE makes BLAKE2SMAC produce 16 bytes, and mac<16> then checks that length.
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  return mac<16>(blake2sMacAlgorithm(), key, data, params);
}

Hash HmacBlake2s(Bytes key, Bytes data) {
  // A writable array because the param constructor takes char*; the size 0 makes it take the
  // string's length.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return mac<32>(hmacAlgorithm(), key, data, params);
}

// t0 = HMAC(ck, input), t1 = HMAC(t0, 0x01), t2 = HMAC(t0, t1 || 0x02), t3 = HMAC(t0, t2 || 0x03).
// t2 and t3 are computed only when a later output asks for them. out1 is always written, so it
// must not be null.
void Kdf(const Hash& chainingKey, Bytes input, Hash* out1, Hash* out2, Hash* out3) {
  Hash t0 = HmacBlake2s(chainingKey, input);
  uint8_t one = 1;
  Hash t1 = HmacBlake2s(t0, Bytes(&one, 1));
  Hash t2{}, t3{};
  // Holds the previous output followed by the one-byte index, 33 bytes in all.
  uint8_t buf[33];
  if (out2 || out3) {
    std::memcpy(buf, t1.data(), 32);
    buf[32] = 2;
    t2 = HmacBlake2s(t0, Bytes(buf, 33));
  }
  if (out3) {
    std::memcpy(buf, t2.data(), 32);
    buf[32] = 3;
    t3 = HmacBlake2s(t0, Bytes(buf, 33));
  }
  *out1 = t1;
  if (out2) *out2 = t2;
  if (out3) *out3 = t3;
  // The intermediate keys and the buffer are wiped before return, t2 and t3 even when they were
  // never computed.
  Wipe(t0);
  Wipe(t1);
  Wipe(t2);
  Wipe(t3);
  Wipe(buf, sizeof buf);
}

void AeadSeal(const Hash& key, uint64_t counter, Bytes plaintext, Bytes ad, uint8_t* out) {
  auto nonce = nonceOf(counter);
  sealWith(key.data(), nonce.data(), plaintext, ad, out);
}

bool AeadOpen(const Hash& key, uint64_t counter, Bytes ciphertext, Bytes ad, uint8_t* out) {
  auto nonce = nonceOf(counter);
  return openWith(key.data(), nonce.data(), ciphertext, ad, out);
}

void ChaCha20Poly1305Seal(const Hash& key, const uint8_t nonce[12], Bytes plaintext, Bytes ad,
                          uint8_t* out) {
  sealWith(key.data(), nonce, plaintext, ad, out);
}

bool ChaCha20Poly1305Open(const Hash& key, const uint8_t nonce[12], Bytes ciphertext, Bytes ad,
                          uint8_t* out) {
  return openWith(key.data(), nonce, ciphertext, ad, out);
}

void XAeadSeal(const Hash& key, const uint8_t nonce[24], Bytes plaintext, Bytes ad, uint8_t* out) {
  auto sub = HChaCha20(key.data(), nonce);
  uint8_t n12[12] = {};
  // The inner 12-byte nonce is four zero bytes followed by the last 8 bytes of the 24-byte nonce.
  std::memcpy(n12 + 4, nonce + 16, 8);
  sealWith(sub.data(), n12, plaintext, ad, out);
  // The derived subkey is wiped as soon as the seal is done.
  Wipe(sub);
}

bool XAeadOpen(const Hash& key, const uint8_t nonce[24], Bytes ciphertext, Bytes ad, uint8_t* out) {
  auto sub = HChaCha20(key.data(), nonce);
  uint8_t n12[12] = {};
  std::memcpy(n12 + 4, nonce + 16, 8);
  bool ok = openWith(sub.data(), n12, ciphertext, ad, out);
  Wipe(sub);
  return ok;
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(void* p, size_t len) {
  // A zero length skips the call, so p may then be null.
  if (len > 0) OPENSSL_cleanse(p, len);
}

}  // namespace vover::wg::crypto
