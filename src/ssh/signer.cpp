/*
 * Implements signing keys behind the Signer interface and the checks of signatures made by others.
 * An Ed25519 signer holds a seed and the public key derived from it. A certificate signer presents
 * a certificate and leaves the signing to the signer of the certified key. VerifySignature
 * dispatches on the key type and accepts only the signature formats that fit it.
 */
#include "ssh/signer.hpp"

#include "ssh/algorithms.hpp"
#include "ssh/crypto.hpp"

namespace vover::ssh {
namespace {

class Ed25519Signer : public Signer {
 public:
  Ed25519Signer(std::string seed, PublicKey key) : seed_(std::move(seed)), key_(std::move(key)) {}
  ~Ed25519Signer() override { crypto::Wipe(&seed_); }
  const PublicKey& Key() const override { return key_; }
  const std::string& Algorithm() const override { return key_.type; }
  base::Result<std::string> Sign(std::string_view data) const override {
    auto sig = crypto::Ed25519Sign(seed_, data);
    if (!sig) return sig.Err();
    return MarshalSignature(Signature{kKeyEd25519, std::move(*sig)});
  }

 private:
  std::string seed_;
  PublicKey key_;
};

class CertSigner : public Signer {
 public:
  CertSigner(PublicKey cert, std::shared_ptr<const Signer> inner)
      : cert_(std::move(cert)), inner_(std::move(inner)) {}
  const PublicKey& Key() const override { return cert_; }
  const std::string& Algorithm() const override { return cert_.type; }
  // The signature comes from the inner signer and so carries that key's format, while Key and
  // Algorithm report the certificate.
  base::Result<std::string> Sign(std::string_view data) const override {
    return inner_->Sign(data);
  }

 private:
  PublicKey cert_;
  std::shared_ptr<const Signer> inner_;
};

}  // namespace

base::Result<std::shared_ptr<const Signer>> NewEd25519Signer(std::string_view seed) {
  // The public key is derived first, so a seed the crypto layer rejects fails here rather than at
  // the first Sign.
  auto pub = crypto::Ed25519PublicFromSeed(seed);
  if (!pub) return pub.Err();
  return std::shared_ptr<const Signer>(
      std::make_shared<Ed25519Signer>(std::string(seed), MakeEd25519PublicKey(*pub)));
}

base::Result<std::shared_ptr<const Signer>> NewCertSigner(const PublicKey& cert,
                                                          std::shared_ptr<const Signer> signer) {
  if (!cert.cert) return base::Errorf("ssh: {} is not a certificate", cert.type);
  if (!signer) return base::Errorf("ssh: no signer for the certificate");
  // Only the wire encodings are compared: the certificate must certify exactly the key the inner
  // signer reports.
  if (cert.cert->key.wire != signer->Key().wire)
    return base::Errorf("ssh: signer and cert have different public key");
  return std::shared_ptr<const Signer>(std::make_shared<CertSigner>(cert, std::move(signer)));
}

base::Error VerifySignature(const PublicKey& key, std::string_view data, const Signature& sig) {
  // Certificate keys are refused here; VerifyCertificateSignature passes the certificate's
  // signatureKey instead, and that key must itself be plain.
  if (key.cert) return base::Errorf("ssh: a certificate cannot verify a signature by itself");
  if (key.type == kKeyEd25519) {
    if (sig.format != kKeyEd25519)
      return base::Errorf("ssh: signature format {} does not fit an {} key", sig.format, key.type);
    if (!crypto::Ed25519Verify(key.ed25519, data, sig.blob))
      return base::Error::New("ssh: ed25519 signature does not verify", base::ErrorKind::kInvalid);
    return {};
  }
  if (key.type == kKeyRSA) {
    if (sig.format != kSigRSASHA256 && sig.format != kSigRSASHA512)
      return base::Errorf("ssh: signature format {} is not accepted for RSA keys", sig.format);
    // The format picks the hash: rsa-sha2-512 sets the flag and rsa-sha2-256 clears it.
    return crypto::RSAVerify(key.rsaE, key.rsaN, sig.format == kSigRSASHA512, data, sig.blob);
  }
  return base::Error::New("ssh: signatures of " + key.type + " keys are not supported",
                          base::ErrorKind::kUnsupported);
}

base::Error VerifyCertificateSignature(const Certificate& cert) {
  return VerifySignature(cert.signatureKey, cert.signedData, cert.signature);
}

}  // namespace vover::ssh
