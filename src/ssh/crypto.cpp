/*
 * Wraps OpenSSL's EVP interface for the transport's random bytes, SHA-2 digests, X25519 agreement,
 * Ed25519 keys and signatures, and RSA signature checks. Every OpenSSL object is held in a
 * unique_ptr with a matching free functor, so each early return releases it. Random and digest
 * failures abort the process. Key and signature failures return errors built by sslError from the
 * OpenSSL error queue, or plain invalid-input errors when lengths are wrong. Temporary copies of
 * secrets are cleansed before they go out of scope.
 */
#include "ssh/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <memory>

#include "base/byteorder.hpp"

namespace vover::ssh::crypto {
namespace {

// The deleters let unique_ptr call the matching EVP free function on every exit path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reports only the oldest queued OpenSSL error and clears the rest, so stale entries cannot show
// up in a later message. An empty queue (code 0) gives "failed".
base::Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return base::Errorf("{}: {}", what, code ? buf : "failed");
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest that cannot be computed means the library is unusable, so the process aborts rather
  // than returning a wrong hash.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) std::abort();
  std::string s(reinterpret_cast<char*>(out), len);
  // Digests of key material are key material: none is left on the stack.
  OPENSSL_cleanse(out, sizeof out);
  return s;
}

// X25519 and Ed25519 public keys are both 32 bytes. Any other reported length counts as failure,
// even if the call succeeded.
bool rawPublic(EVP_PKEY* key, std::string* out) {
  size_t len = 32;
  out->assign(32, '\0');
  return EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out->data()), &len) ==
             1 &&
         len == 32;
}

}  // namespace

void Random(void* buf, size_t len) {
  if (len == 0) return;
  // Zero-length requests return before RAND_bytes. Any generator failure aborts.
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) != 1) std::abort();
}

uint32_t RandomU32() {
  uint8_t b[4];
  Random(b, 4);
  // The four random bytes are read as big-endian; any byte order would be equally random.
  return base::LoadBE32(b);
}

std::string SHA256(std::string_view data) {
  return digest(EVP_sha256(), data);
}
std::string SHA512(std::string_view data) {
  return digest(EVP_sha512(), data);
}

void SHA256To(std::string_view data, void* out) {
  unsigned int len = 0;
  // Writes straight into the caller's 32-byte buffer, so no intermediate string holds the digest.
  if (EVP_Digest(data.data(), data.size(), static_cast<unsigned char*>(out), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != kSHA256Len) {
    std::abort();
  }
}

void Cleanse(void* p, size_t len) {
  if (len > 0) OPENSSL_cleanse(p, len);
}

// Cleanses the bytes before clear(), because clear() keeps the buffer and its old contents.
void Wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

base::Result<X25519Pair> X25519Generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return sslError("x25519 keygen");
  Pkey key(raw);
  X25519Pair p;
  // The raw private key is read into a pre-sized string, so its bytes land in one buffer.
  p.privateKey.assign(32, '\0');
  size_t len = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(p.privateKey.data()),
                                   &len) != 1 ||
      len != 32 || !rawPublic(key.get(), &p.publicKey))
    return sslError("x25519 keygen");
  return p;
}

base::Result<std::string> X25519Public(std::string_view privateKey) {
  if (privateKey.size() != 32)
    return base::Error::New("ssh: bad curve25519 private key length", base::ErrorKind::kInvalid);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(privateKey), 32));
  std::string pub;
  if (!key || !rawPublic(key.get(), &pub)) return sslError("x25519 key");
  return pub;
}

base::Result<std::string> X25519Shared(std::string_view privateKey, std::string_view peerPublic) {
  if (privateKey.size() != 32 || peerPublic.size() != 32)
    return base::Error::New("ssh: bad curve25519 public key length", base::ErrorKind::kInvalid);
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(privateKey), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peerPublic), 32));
  if (!mine || !peer) return sslError("x25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::string out(32, '\0');
  size_t len = 32;
  // Each step may leave entries on the OpenSSL error queue. They are cleared here because this
  // failure is reported with its own message.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != 32) {
    ERR_clear_error();
    return base::Error::New("ssh: curve25519 key agreement failed", base::ErrorKind::kInvalid);
  }
  // ORs every byte rather than stopping at the first nonzero one, so the check always reads all 32
  // bytes. Only a secret that is entirely zero is rejected.
  unsigned char acc = 0;
  for (char c : out) acc |= static_cast<unsigned char>(c);
  if (acc == 0) {
    return base::Error::New("ssh: curve25519 shared secret is zero", base::ErrorKind::kInvalid);
  }
  return out;
}

base::Error Ed25519Generate(std::string* seed, std::string* publicKey) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return sslError("ed25519 keygen");
  Pkey key(raw);
  seed->assign(32, '\0');
  size_t len = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed->data()),
                                   &len) != 1 ||
      len != 32 || !rawPublic(key.get(), publicKey))
    return sslError("ed25519 keygen");
  return {};
}

base::Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != 32)
    return base::Error::New("ssh: bad ed25519 seed length", base::ErrorKind::kInvalid);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), 32));
  std::string pub;
  if (!key || !rawPublic(key.get(), &pub)) return sslError("ed25519 key");
  return pub;
}

base::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view data) {
  if (seed.size() != 32)
    return base::Error::New("ssh: bad ed25519 seed length", base::ErrorKind::kInvalid);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), 32));
  MdCtx md(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = 64;
  // Ed25519 signs the message in one pass with no separate digest, which is why EVP_DigestSignInit
  // gets a null digest.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(data),
                     data.size()) != 1 ||
      len != 64)
    return sslError("ed25519 sign");
  return sig;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view data, std::string_view sig) {
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(publicKey), 32));
  MdCtx md(EVP_MD_CTX_new());
  bool ok = key && md &&
            EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), u8(sig), sig.size(), u8(data), data.size()) == 1;
  // A failed verification leaves errors queued, and this function reports only a bool. Clearing
  // them keeps the queue empty for later sslError calls.
  ERR_clear_error();
  return ok;
}

base::Error RSAVerify(std::string_view e, std::string_view n, bool sha512, std::string_view data,
                      std::string_view sig) {
  // Bits of the modulus, leading zero bytes already dropped by the parser.
  size_t bits = n.empty() ? 0 : (n.size() - 1) * 8;
  if (!n.empty()) {
    for (unsigned v = static_cast<uint8_t>(n[0]); v; v >>= 1) bits++;
  }
  // Moduli below 1024 bits or above 16384 bits are refused before any key object is built.
  if (bits < 1024) return base::Errorf("ssh: RSA key of {} bits is too small", bits);
  if (bits > 16384) return base::Errorf("ssh: RSA key of {} bits is too large", bits);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      BN_bin2bn(u8(n), static_cast<int>(n.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> be(
      BN_bin2bn(u8(e), static_cast<int>(e.size()), nullptr), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  // n and e become big-endian BIGNUMs and are passed as key parameters to build a public-only RSA
  // key.
  if (!bn || !be || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return sslError("rsa key");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  PkeyCtx kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) != 1 ||
      EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return sslError("rsa key");
  Pkey key(raw);
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The digest follows the sha512 flag, and PKCS#1 v1.5 padding is set on the key context that
  // EVP_DigestVerifyInit returns. That context belongs to md, so it is not freed here.
  if (!md ||
      EVP_DigestVerifyInit(md.get(), &pctx, sha512 ? EVP_sha512() : EVP_sha256(), nullptr,
                           key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return sslError("rsa verify");
  // Some signers drop leading zero bytes of the signature; OpenSSL wants the modulus length.
  std::string padded;
  // For example, a 255-byte signature against a 256-byte modulus gets one zero byte prepended. A
  // signature longer than the modulus fails the size check below.
  if (sig.size() < n.size()) {
    padded.assign(n.size() - sig.size(), '\0');
    padded.append(sig);
    sig = padded;
  }
  bool ok = sig.size() == n.size() &&
            EVP_DigestVerify(md.get(), u8(sig), sig.size(), u8(data), data.size()) == 1;
  ERR_clear_error();
  if (!ok) return base::Error::New("ssh: RSA signature does not verify", base::ErrorKind::kInvalid);
  return {};
}

}  // namespace vover::ssh::crypto
