#include "netutil/ca_pool.hpp"

#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"

namespace vover::netutil {

extern const char kEmbeddedCABundle[];
extern const size_t kEmbeddedCABundleSize;

namespace {

// Where distributions keep their bundle, and their certificate folders (the lists the Go
// runtime and OpenSSL builds use on Linux).
constexpr const char* kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, OpenWrt
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
constexpr size_t kMaxBundleBytes = 8u << 20;

std::mutex gFallbackMu;
std::optional<std::string> gFallbackPEM;  // set only by the test seam
std::shared_ptr<const CertPool> gFallbackPool;

size_t appendFile(CertPool& pool, const std::string& path) {
  auto text = base::ReadFile(path, kMaxBundleBytes);
  if (!text) return 0;
  return pool.AppendPEM(*text);
}

size_t appendDir(CertPool& pool, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  size_t n = 0;
  for (const auto& name : names) n += appendFile(pool, dir + "/" + name);
  return n;
}

}  // namespace

CertPool::~CertPool() {
  for (X509* c : certs_) X509_free(c);
}

size_t CertPool::AppendPEM(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t added = 0;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    std::string_view block = pem.substr(pos, end - pos);
    pos = end;
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio == nullptr) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) continue;
    certs_.push_back(cert);
    added++;
  }
  return added;
}

void CertPool::AddTo(X509_STORE* store) const {
  if (store == nullptr) return;
  for (X509* c : certs_) X509_STORE_add_cert(store, c);
}

std::string_view EmbeddedCABundle() {
  return std::string_view(kEmbeddedCABundle, kEmbeddedCABundleSize);
}

std::shared_ptr<const CertPool> GetFallbackCertPool() {
  std::lock_guard<std::mutex> lk(gFallbackMu);
  if (!gFallbackPool) {
    auto pool = std::make_shared<CertPool>();
    pool->AppendPEM(gFallbackPEM ? std::string_view(*gFallbackPEM) : EmbeddedCABundle());
    gFallbackPool = std::move(pool);
  }
  return gFallbackPool;
}

void SetFallbackBundleForTest(std::string pem) {
  std::lock_guard<std::mutex> lk(gFallbackMu);
  gFallbackPEM = std::move(pem);
  gFallbackPool.reset();
}

base::Result<std::shared_ptr<const CertPool>> SystemCertPool() {
  auto pool = std::make_shared<CertPool>();
  const char* envFile = std::getenv("SSL_CERT_FILE");
  const char* envDir = std::getenv("SSL_CERT_DIR");
  if (envFile != nullptr && *envFile != '\0') {
    appendFile(*pool, envFile);
  } else {
    for (const char* f : kCertFiles) {
      if (appendFile(*pool, f) > 0) break;
    }
  }
  if (envDir != nullptr && *envDir != '\0') {
    for (const auto& d : base::Split(envDir, ':')) {
      if (!d.empty()) appendDir(*pool, d);
    }
  } else if (pool->Size() == 0) {
    // The folders hold the same roots as the bundle file; read only without one.
    for (const char* d : kCertDirs) appendDir(*pool, d);
  }
  if (pool->Size() == 0) return base::Error::New("no system root certificates found");
  return std::shared_ptr<const CertPool>(std::move(pool));
}

TLSConfig TLSConfigWithFallback() {
  TLSConfig cfg;
  cfg.rootCAs = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
  auto fallback = GetFallbackCertPool();
  auto sys = SystemCertPool();
  if (sys) {
    (*sys)->AddTo(cfg.rootCAs.get());
    cfg.systemRoots = true;
    log::Debug("Using combined CA pool (system + embedded)");
  } else {
    log::Debug("System CA pool unavailable, using embedded certificates only");
  }
  fallback->AddTo(cfg.rootCAs.get());
  return cfg;
}

}  // namespace vover::netutil
