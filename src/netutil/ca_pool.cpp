/*
 * Loads trusted root certificates into CertPool objects, which own parsed X509 certificates and
 * add them to an OpenSSL store on request. Two pools are cached: the compiled-in bundle, parsed
 * once under gFallbackMu, and the system pool. The system pool is rebuilt under gSystemMu only
 * when the stat stamps of its candidate paths or the SSL_CERT_FILE and SSL_CERT_DIR values change.
 * TLSConfigWithFallback merges both pools into a new store.
 */
#include "netutil/ca_pool.hpp"

#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"

namespace vover::netutil {

// The compiled-in PEM text and its length in bytes, wrapped by EmbeddedCABundle.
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
// Read limit for each file: 8 MiB (8 << 20 bytes).
constexpr size_t kMaxBundleBytes = 8u << 20;

std::mutex gFallbackMu;
std::optional<std::string> gFallbackPEM;  // set only by the test seam
std::shared_ptr<const CertPool> gFallbackPool;

// What the system pool was read from: parsing a bundle costs tens of milliseconds (far more
// on a router), so the pool is parsed again only when one of its sources changed.
struct PathStamp {
  std::string path;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const PathStamp&) const = default;
};

// A path that stat cannot reach keeps exists false and every other field zero, so it equals its
// earlier missing stamp, and its later appearance changes the comparison.
PathStamp stamp(const std::string& path) {
  PathStamp p;
  p.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    p.exists = true;
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.size = st.st_size;
    p.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return p;
}

std::mutex gSystemMu;
// Tells a never-built pool apart from a cached empty one, which is kept until a stamp changes.
bool gSystemCached = false;
std::vector<PathStamp> gSystemStamps;
std::shared_ptr<const CertPool> gSystemPool;  // empty pool: none found

size_t appendFile(CertPool& pool, const std::string& path) {
  auto text = base::ReadFile(path, kMaxBundleBytes);
  if (!text) return 0;
  return pool.AppendPEM(*text);
}

// Reads every entry except . and .., in name order so the pool order does not depend on readdir.
// It does not recurse, and an entry that cannot be read adds nothing.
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

// The pool owns its certificates, which is why copying is deleted.
CertPool::~CertPool() {
  for (X509* c : certs_) X509_free(c);
}

size_t CertPool::AppendPEM(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t added = 0;
  size_t pos = 0;
  // Each BEGIN..END block is parsed on its own, so a bad block skips only itself. A BEGIN with no
  // END after it stops the scan, and text between blocks is ignored.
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
    // A PEM set by the test seam replaces the embedded bundle.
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
  const char* envFileC = std::getenv("SSL_CERT_FILE");
  const char* envDirC = std::getenv("SSL_CERT_DIR");
  std::string envFile = envFileC != nullptr ? envFileC : "";
  std::string envDir = envDirC != nullptr ? envDirC : "";
  std::vector<std::string> files, dirs;
  if (!envFile.empty()) {
    files.push_back(envFile);
  } else {
    files.assign(std::begin(kCertFiles), std::end(kCertFiles));
  }
  if (!envDir.empty()) {
    for (const auto& d : base::Split(envDir, ':')) {
      if (!d.empty()) dirs.push_back(d);
    }
  } else {
    dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  }
  std::vector<PathStamp> stamps;
  // The variables' values are stamped as entries of their own (exists false), so changing either
  // one invalidates the cache even when every path stats the same.
  stamps.push_back(PathStamp{"SSL_CERT_FILE=" + envFile});
  stamps.push_back(PathStamp{"SSL_CERT_DIR=" + envDir});
  // Stat runs before the lock is taken. The folders are stamped even when a bundle file leaves
  // them unread, so a change in them still forces a reparse.
  for (const auto& f : files) stamps.push_back(stamp(f));
  for (const auto& d : dirs) stamps.push_back(stamp(d));

  std::lock_guard<std::mutex> lk(gSystemMu);
  if (!gSystemCached || stamps != gSystemStamps) {
    auto pool = std::make_shared<CertPool>();
    for (const auto& f : files) {
      // The first file that yields at least one certificate wins; an unreadable or empty one falls
      // through to the next.
      if (appendFile(*pool, f) > 0) break;
    }
    // The folders hold the same roots as the bundle file: read them only without one, or
    // when named explicitly.
    if (!envDir.empty() || pool->Size() == 0) {
      for (const auto& d : dirs) appendDir(*pool, d);
    }
    gSystemPool = std::move(pool);
    gSystemStamps = std::move(stamps);
    gSystemCached = true;
  }
  // Every call returns this error while the cached pool is empty.
  if (gSystemPool->Size() == 0) return base::Error::New("no system root certificates found");
  return gSystemPool;
}

TLSConfig TLSConfigWithFallback() {
  TLSConfig cfg;
  // A new store is built on each call. The system roots are added first, then every compiled-in
  // root, and AddTo skips a null store.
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
