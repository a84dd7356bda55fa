/*
 * Provides packet protection behind the PacketCipher interface: a pass-through cipher, OpenSSH's
 * ChaCha20-Poly1305, and AES-GCM, the last two built on OpenSSL EVP contexts. A packet is a 4-byte
 * length, then the body, then for the AEAD ciphers a 16-byte tag. A sender seals the whole packet
 * in place. A receiver calls DecryptLength on the first four bytes to learn how much to read, then
 * Open to check the tag and decrypt the body in place.
 */
#include "ssh/cipher.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "base/byteorder.hpp"
#include "ssh/algorithms.hpp"

namespace vover::ssh {
namespace {

class NoneCipher : public PacketCipher {
 public:
  const char* Name() const override { return "none"; }
  size_t BlockSize() const override { return 8; }
  size_t TagSize() const override { return 0; }
  bool LengthInBlocks() const override { return true; }
  void Seal(uint32_t, uint8_t*, size_t) override {}
  uint32_t DecryptLength(uint32_t, const uint8_t* p) override { return base::LoadBE32(p); }
  bool Open(uint32_t, uint8_t*, size_t) override { return true; }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A failure of an initialised EVP context on a valid packet is a broken library, not bad
// input: continuing would send or accept unprotected data.
void must(int rc) {
  if (rc != 1) std::abort();
}

void update(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t len) {
  // EVP takes int lengths; packets are far below that bound.
  int outl = 0;
  must(EVP_EncryptUpdate(c, out, &outl, in, static_cast<int>(len)));
}

EVP_MAC* poly1305() {
  // The MAC is fetched once, on first use, and kept for the life of the process. A null result
  // means OpenSSL has no Poly1305, and New then fails.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// OpenSSH's construction: K_2 (the first 32 key bytes) encrypts the payload with the block
// counter starting at 1, its block 0 keys Poly1305; K_1 encrypts the length field. The nonce
// is the 64-bit sequence number. OpenSSL's ChaCha20 takes a 16-byte IV of a 32-bit
// little-endian counter then 96 bits of nonce, which covers OpenSSH's 64-bit counter (high
// half always zero here) and 64-bit nonce.
class ChaChaPoly : public PacketCipher {
 public:
  static base::Result<std::unique_ptr<PacketCipher>> New(std::string_view key) {
    auto c = std::unique_ptr<ChaChaPoly>(new ChaChaPoly());
    c->main_.reset(EVP_CIPHER_CTX_new());
    c->header_.reset(EVP_CIPHER_CTX_new());
    if (!poly1305()) return base::Errorf("ssh: Poly1305 is not available in OpenSSL");
    c->mac_.reset(EVP_MAC_CTX_new(poly1305()));
    uint8_t iv[16] = {};
    auto k = reinterpret_cast<const uint8_t*>(key.data());
    // The key's first 32 bytes key the payload context and its last 32 key the length context, so
    // 64 bytes are required; NewPacketCipher checks this.
    if (!c->main_ || !c->header_ || !c->mac_ ||
        EVP_EncryptInit_ex(c->main_.get(), EVP_chacha20(), nullptr, k, iv) != 1 ||
        EVP_EncryptInit_ex(c->header_.get(), EVP_chacha20(), nullptr, k + 32, iv) != 1) {
      ERR_clear_error();
      return base::Errorf("ssh: cannot set up chacha20-poly1305");
    }
    return std::unique_ptr<PacketCipher>(std::move(c));
  }

  const char* Name() const override { return kCipherChaCha20Poly1305; }
  size_t BlockSize() const override { return 8; }
  size_t TagSize() const override { return 16; }
  bool LengthInBlocks() const override { return false; }

  void Seal(uint32_t seq, uint8_t* p, size_t bodyLen) override {
    // The order matters: first the length is encrypted, then block 0 yields the Poly1305 key, then
    // the body is encrypted from block 1. The tag covers the encrypted length and body and is
    // written right after the body.
    setIV(header_.get(), seq, 0);
    update(header_.get(), p, p, 4);
    uint8_t polyKey[32];
    makePolyKey(seq, polyKey);
    setIV(main_.get(), seq, 1);
    update(main_.get(), p + 4, p + 4, bodyLen);
    mac(polyKey, p, 4 + bodyLen, p + 4 + bodyLen);
    OPENSSL_cleanse(polyKey, sizeof(polyKey));
  }

  void SealFrom(uint32_t seq, uint8_t* p, size_t bodyLen, size_t off, const uint8_t* src,
                size_t n) override {
    setIV(header_.get(), seq, 0);
    update(header_.get(), p, p, 4);
    uint8_t polyKey[32];
    makePolyKey(seq, polyKey);
    setIV(main_.get(), seq, 1);
    uint8_t* b = p + 4;
    // A stream cipher: the pieces continue one key stream.
    if (off) update(main_.get(), b, b, off);
    if (n) update(main_.get(), b + off, src, n);
    // With bodyLen 100, off 5 and n 80, the body is encrypted as three pieces: 5 bytes in place,
    // 80 bytes taken from src, and the remaining 15 in place.
    if (bodyLen > off + n) update(main_.get(), b + off + n, b + off + n, bodyLen - off - n);
    mac(polyKey, p, 4 + bodyLen, p + 4 + bodyLen);
    OPENSSL_cleanse(polyKey, sizeof(polyKey));
  }

  uint32_t DecryptLength(uint32_t seq, const uint8_t* p) override {
    uint8_t len[4];
    setIV(header_.get(), seq, 0);
    // Only a copy of the length is decrypted, so the packet keeps its encrypted length for the tag
    // check in Open.
    update(header_.get(), len, p, 4);
    return base::LoadBE32(len);
  }

  bool Open(uint32_t seq, uint8_t* p, size_t bodyLen) override {
    uint8_t polyKey[32], tag[16];
    makePolyKey(seq, polyKey);
    // The tag is checked over the still-encrypted length and body before anything is decrypted, so
    // a rejected packet's body is left untouched. CRYPTO_memcmp takes the same time wherever the
    // bytes differ.
    mac(polyKey, p, 4 + bodyLen, tag);
    OPENSSL_cleanse(polyKey, sizeof(polyKey));
    if (CRYPTO_memcmp(tag, p + 4 + bodyLen, 16) != 0) return false;
    setIV(main_.get(), seq, 1);
    update(main_.get(), p + 4, p + 4, bodyLen);
    return true;
  }

 private:
  ChaChaPoly() = default;

  static void setIV(EVP_CIPHER_CTX* c, uint32_t seq, uint32_t counter) {
    uint8_t iv[16] = {};
    // Bytes 0-3 hold the block counter in little-endian order, and bytes 8-15 hold the sequence
    // number in big-endian order; bytes 4-7 stay zero. For sequence 3 and counter 1, the IV starts
    // 01 00 00 00 and ends 00 00 00 00 00 00 00 03.
    base::StoreLE32(iv, counter);
    base::StoreBE64(iv + 8, seq);
    must(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv));
  }

  void makePolyKey(uint32_t seq, uint8_t* key) {
    static const uint8_t zeros[32] = {};
    setIV(main_.get(), seq, 0);
    // Encrypting 32 zero bytes at counter 0 yields the first 32 bytes of key-stream block 0, which
    // become the one-time Poly1305 key.
    update(main_.get(), key, zeros, 32);
  }

  void mac(const uint8_t* key, const uint8_t* data, size_t len, uint8_t* out) {
    size_t outl = 0;
    must(EVP_MAC_init(mac_.get(), key, 32, nullptr));
    must(EVP_MAC_update(mac_.get(), data, len));
    must(EVP_MAC_final(mac_.get(), out, &outl, 16));
  }

  CipherCtx main_, header_;
  MacCtx mac_;
};

// The length field travels in the clear as additional data; the 12-byte nonce is a fixed
// 4-byte field and a 64-bit invocation counter that grows by one per packet.
class AesGcm : public PacketCipher {
 public:
  static base::Result<std::unique_ptr<PacketCipher>> New(const char* name, std::string_view key,
                                                         std::string_view iv, bool seal) {
    auto c = std::unique_ptr<AesGcm>(new AesGcm(name));
    // The key length selects AES-256 or AES-128; NewPacketCipher has already matched the length to
    // the name.
    const EVP_CIPHER* kind = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    c->ctx_.reset(EVP_CIPHER_CTX_new());
    std::memcpy(c->iv_, iv.data(), 12);
    auto k = reinterpret_cast<const uint8_t*>(key.data());
    // The context is fixed to one direction at setup: a sealing cipher encrypts and an opening one
    // decrypts.
    int rc = seal ? EVP_EncryptInit_ex(c->ctx_.get(), kind, nullptr, k, c->iv_)
                  : EVP_DecryptInit_ex(c->ctx_.get(), kind, nullptr, k, c->iv_);
    if (!c->ctx_ || rc != 1) {
      ERR_clear_error();
      return base::Errorf("ssh: cannot set up {}", name);
    }
    return std::unique_ptr<PacketCipher>(std::move(c));
  }

  const char* Name() const override { return name_; }
  size_t BlockSize() const override { return 16; }
  size_t TagSize() const override { return 16; }
  bool LengthInBlocks() const override { return false; }

  void Seal(uint32_t, uint8_t* p, size_t bodyLen) override {
    EVP_CIPHER_CTX* c = ctx_.get();
    int outl = 0;
    must(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv_));
    // A null output buffer feeds the 4-byte length in as additional data, so it is authenticated
    // but left in the clear.
    must(EVP_EncryptUpdate(c, nullptr, &outl, p, 4));
    must(EVP_EncryptUpdate(c, p + 4, &outl, p + 4, static_cast<int>(bodyLen)));
    must(EVP_EncryptFinal_ex(c, p + 4 + bodyLen, &outl));
    must(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, p + 4 + bodyLen));
    // Each sealed packet advances the invocation counter, so a nonce is not reused from one packet
    // to the next.
    next();
  }

  void SealFrom(uint32_t, uint8_t* p, size_t bodyLen, size_t off, const uint8_t* src,
                size_t n) override {
    EVP_CIPHER_CTX* c = ctx_.get();
    int outl = 0;
    uint8_t* b = p + 4;
    must(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv_));
    must(EVP_EncryptUpdate(c, nullptr, &outl, p, 4));
    // GCM is a stream mode in OpenSSL's hands: pieces of any length continue one another.
    if (off) must(EVP_EncryptUpdate(c, b, &outl, b, static_cast<int>(off)));
    if (n) must(EVP_EncryptUpdate(c, b + off, &outl, src, static_cast<int>(n)));
    if (bodyLen > off + n) {
      must(EVP_EncryptUpdate(c, b + off + n, &outl, b + off + n,
                             static_cast<int>(bodyLen - off - n)));
    }
    must(EVP_EncryptFinal_ex(c, b + bodyLen, &outl));
    must(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, b + bodyLen));
    next();
  }

  // With GCM the length is not encrypted, so it is read directly; it is only authenticated later,
  // when Open checks the tag.
  uint32_t DecryptLength(uint32_t, const uint8_t* p) override { return base::LoadBE32(p); }

  bool Open(uint32_t, uint8_t* p, size_t bodyLen) override {
    EVP_CIPHER_CTX* c = ctx_.get();
    int outl = 0;
    must(EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv_));
    must(EVP_DecryptUpdate(c, nullptr, &outl, p, 4));
    // The body is decrypted in place before the tag is checked below, so after a false result the
    // buffer holds unauthenticated plaintext.
    must(EVP_DecryptUpdate(c, p + 4, &outl, p + 4, static_cast<int>(bodyLen)));
    must(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, p + 4 + bodyLen));
    // A tag mismatch is an ordinary outcome here, so the OpenSSL error it queues is cleared rather
    // than left for unrelated code to find.
    bool ok = EVP_DecryptFinal_ex(c, p + 4 + bodyLen, &outl) == 1;
    ERR_clear_error();
    next();
    return ok;
  }

  ~AesGcm() override { OPENSSL_cleanse(iv_, sizeof(iv_)); }

 private:
  explicit AesGcm(const char* name) : name_(name) {}

  // Bytes 4-11 are the 64-bit invocation counter in big-endian order, incremented by one, so ...00
  // 07 becomes ...00 08. Bytes 0-3 stay fixed.
  void next() { base::StoreBE64(iv_ + 4, base::LoadBE64(iv_ + 4) + 1); }

  const char* name_;
  CipherCtx ctx_;
  uint8_t iv_[12];
};

}  // namespace

void PacketCipher::SealFrom(uint32_t seq, uint8_t* p, size_t bodyLen, size_t off,
                            const uint8_t* src, size_t n) {
  // This default, for ciphers with no piecewise path, copies src into the body and then seals the
  // whole packet.
  if (n) std::memcpy(p + 4 + off, src, n);
  Seal(seq, p, bodyLen);
}

std::unique_ptr<PacketCipher> NewNoneCipher() {
  return std::make_unique<NoneCipher>();
}

size_t CipherKeyLength(const std::string& name) {
  if (name == kCipherChaCha20Poly1305) return 64;
  if (name == kCipherAES256GCM) return 32;
  if (name == kCipherAES128GCM) return 16;
  return 0;
}

size_t CipherIVLength(const std::string& name) {
  if (name == kCipherAES256GCM || name == kCipherAES128GCM) return 12;
  return 0;
}

base::Result<std::unique_ptr<PacketCipher>> NewPacketCipher(const std::string& name,
                                                            std::string_view key,
                                                            std::string_view iv, bool seal) {
  if (key.size() != CipherKeyLength(name) || iv.size() != CipherIVLength(name) ||
      CipherKeyLength(name) == 0)
    return base::Errorf("ssh: unsupported cipher {}", name);
  if (name == kCipherChaCha20Poly1305) return ChaChaPoly::New(key);
  // The name is mapped to one of the constant strings because AesGcm keeps the pointer, not a copy
  // of the text.
  return AesGcm::New(name == kCipherAES256GCM ? kCipherAES256GCM : kCipherAES128GCM, key, iv, seal);
}

}  // namespace vover::ssh
