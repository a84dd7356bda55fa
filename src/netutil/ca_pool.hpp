#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vover::netutil {

// A set of X.509 certificates used as trusted roots. Immutable once shared.
class CertPool {
 public:
  CertPool() = default;
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every "CERTIFICATE" block of a PEM text; blocks that do not parse are skipped.
  // Returns the number added.
  size_t AppendPEM(std::string_view pem);
  size_t Size() const { return certs_.size(); }
  const std::vector<X509*>& Certs() const { return certs_; }
  // Adds every certificate to the store (duplicates are ignored by OpenSSL).
  void AddTo(X509_STORE* store) const;

 private:
  std::vector<X509*> certs_;
};

// The PEM text of the public roots compiled into the program.
std::string_view EmbeddedCABundle();

// The pool of the compiled-in bundle, parsed once per process on the first call.
std::shared_ptr<const CertPool> GetFallbackCertPool();

// The system's trusted roots: the file and folder named by SSL_CERT_FILE and SSL_CERT_DIR,
// else the first bundle file of the usual distribution paths
// (/etc/ssl/certs/ca-certificates.crt, ...), else the certificate folders. Parsed again only
// when one of those paths changed (inode, size or time). An error when no certificate could be
// read.
base::Result<std::shared_ptr<const CertPool>> SystemCertPool();

// The TLS client settings of the control-plane client: only the trusted roots are set, every
// other setting stays at the library's default (peer and name verification on).
struct TLSConfig {
  std::shared_ptr<X509_STORE> rootCAs;
  // False when the system pool was unavailable and the compiled-in roots stand alone.
  bool systemRoots = false;
};

// Trusted roots: the system pool with every compiled-in root added; the compiled-in roots
// alone when the system pool is missing. Each call builds a fresh store.
TLSConfig TLSConfigWithFallback();

// Test seam: the PEM text GetFallbackCertPool parses from now on (the cached pool is dropped).
void SetFallbackBundleForTest(std::string pem);

}  // namespace vover::netutil
