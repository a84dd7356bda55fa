#pragma once

// OpenSSH key formats: public-key wire blobs, certificates (PROTOCOL.certkeys), signature
// blobs, authorized-keys lines, PEM and the unencrypted "openssh-key-v1" private key.
// Pure byte handling: parsing checks structure; signatures are verified elsewhere.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vover::ssh {

struct Certificate;

struct PublicKey {
  // The type name at the front of the blob ("ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com").
  std::string type;
  // The whole wire encoding; keys compare by it.
  std::string wire;
  std::string ed25519;     // 32 bytes
  std::string rsaE, rsaN;  // big-endian magnitudes
  std::string ecdsaCurve, ecdsaPoint;
  // Set for certificate types; the certified key is cert->key.
  std::shared_ptr<const Certificate> cert;

  bool IsCertificate() const { return cert != nullptr; }
};

struct Signature {
  std::string format;  // "ssh-ed25519", "rsa-sha2-256", ...
  std::string blob;
};

inline constexpr uint32_t kUserCert = 1;
inline constexpr uint32_t kHostCert = 2;
inline constexpr uint64_t kCertTimeInfinity = ~uint64_t{0};

struct Certificate {
  std::string nonce;
  PublicKey key;  // the certified plain key
  uint64_t serial = 0;
  uint32_t certType = 0;
  std::string keyId;
  std::vector<std::string> principals;
  uint64_t validAfter = 0;
  uint64_t validBefore = 0;
  // Names with their values, unwrapped from the inner SSH string ("" for a flag).
  std::vector<std::pair<std::string, std::string>> criticalOptions;
  std::vector<std::pair<std::string, std::string>> extensions;
  std::string reserved;
  PublicKey signatureKey;
  Signature signature;
  // The bytes the authority signed: the blob up to and including the signature key.
  std::string signedData;

  // The value of an extension, or nullopt when absent.
  std::optional<std::string> Extension(std::string_view name) const;
};

// The plain key type a certificate type certifies ("ssh-ed25519" for
// "ssh-ed25519-cert-v01@openssh.com"); "" for a type that is not a certificate.
std::string CertifiedKeyType(std::string_view certType);

base::Result<PublicKey> ParsePublicKey(std::string_view wire);
PublicKey MakeEd25519PublicKey(std::string_view raw32);

bool ParseSignature(std::string_view wire, Signature* sig);
std::string MarshalSignature(const Signature& sig);

// One authorized-keys entry: optional options, key type, base64 blob, optional comment.
// Blank and "#" lines before the entry are skipped.
struct AuthorizedKey {
  PublicKey key;
  std::string options;
  std::string comment;
};
base::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);
// "type base64\n", without a comment.
std::string MarshalAuthorizedKey(const PublicKey& key);

struct PemBlock {
  std::string type;   // "OPENSSH PRIVATE KEY"
  std::string bytes;  // decoded body
};
// The first PEM block in the text; nullopt when there is none or its body is not base64.
std::optional<PemBlock> DecodePem(std::string_view text);
std::string EncodePem(std::string_view type, std::string_view bytes, size_t lineLength = 70);

// An unencrypted "openssh-key-v1" private key. Keys other than Ed25519 are recognised by
// type only.
struct OpenSSHPrivateKey {
  std::string keyType;
  PublicKey publicKey;
  std::string ed25519Seed;  // 32 bytes, Ed25519 only
  std::string comment;
};
base::Result<OpenSSHPrivateKey> ParseOpenSSHPrivateKey(std::string_view pemText);
// The PEM text of an Ed25519 key: cipher and KDF "none", one key, the check integer twice.
std::string MarshalOpenSSHEd25519(std::string_view seed, std::string_view publicKey,
                                  std::string_view comment, uint32_t checkInt);

}  // namespace vover::ssh
