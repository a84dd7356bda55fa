#pragma once

// Signing keys for user authentication and the verification of host and certificate
// signatures.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ssh/keys.hpp"

namespace vover::ssh {

class Signer {
 public:
  virtual ~Signer() = default;
  // The key the server sees: a plain key or a certificate.
  virtual const PublicKey& Key() const = 0;
  // The public-key algorithm name sent with the signature.
  virtual const std::string& Algorithm() const = 0;
  // The signature blob (format name and signature) over data.
  virtual base::Result<std::string> Sign(std::string_view data) const = 0;
};

// An Ed25519 signer over a 32-byte seed.
base::Result<std::shared_ptr<const Signer>> NewEd25519Signer(std::string_view seed);
// Presents `cert` and signs with `signer`, whose key the certificate must certify.
base::Result<std::shared_ptr<const Signer>> NewCertSigner(const PublicKey& cert,
                                                          std::shared_ptr<const Signer> signer);

// Verifies a signature blob over data with a plain key. Accepted formats: "ssh-ed25519" for
// Ed25519 keys, "rsa-sha2-256" and "rsa-sha2-512" for RSA keys (SHA-1 "ssh-rsa" is refused).
base::Error VerifySignature(const PublicKey& key, std::string_view data, const Signature& sig);
// The authority's signature over the certificate.
base::Error VerifyCertificateSignature(const Certificate& cert);

}  // namespace vover::ssh
