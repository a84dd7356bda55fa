#include "netutil/ca_pool.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "fixtures/fakecp/fake_cp.hpp"
#include "fixtures/log_capture.hpp"
#include "support/process.hpp"

namespace vover::netutil {
namespace {

size_t countBlocks(std::string_view pem) {
  size_t n = 0, pos = 0;
  while ((pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string_view::npos) {
    n++;
    pos++;
  }
  return n;
}

bool hasSubject(const CertPool& pool, const std::string& cn) {
  for (X509* c : pool.Certs()) {
    char buf[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
    if (cn == buf) return true;
  }
  return false;
}

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CAPoolTest, EmbeddedBundleParsesWhole) {
  auto pool = GetFallbackCertPool();
  size_t blocks = countBlocks(EmbeddedCABundle());
  EXPECT_GE(blocks, 100u);
  EXPECT_EQ(pool->Size(), blocks);
  EXPECT_TRUE(hasSubject(*pool, "ISRG Root X1"));
  // Built once per process.
  EXPECT_EQ(GetFallbackCertPool().get(), pool.get());
}

TEST(CAPoolTest, BlocksThatDoNotParseAreSkipped) {
  vover::testing::TempDir tmp;
  vover::testing::TestCA ca(tmp.Path());
  ASSERT_TRUE(ca.Ok());
  std::string good = ca.CertPEM();
  std::string text =
      "junk before\n" + good +
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
      good + "-----BEGIN CERTIFICATE-----\nMIIB (no end)";
  CertPool pool;
  EXPECT_EQ(pool.AppendPEM(text), 2u);
  EXPECT_EQ(pool.AppendPEM(""), 0u);
}

TEST(CAPoolTest, SystemPoolFromEnvironmentOrMissing) {
  vover::testing::TempDir tmp;
  vover::testing::TestCA ca(tmp.Path());
  ASSERT_TRUE(ca.Ok());
  {
    ScopedEnv f("SSL_CERT_FILE", ca.CertPath().c_str());
    ScopedEnv d("SSL_CERT_DIR", nullptr);
    auto pool = SystemCertPool();
    ASSERT_TRUE(pool) << pool.Err().Message();
    EXPECT_EQ((*pool)->Size(), 1u);

    vover::testing::LogCapture logs;
    TLSConfig cfg = TLSConfigWithFallback();
    EXPECT_TRUE(cfg.systemRoots);
    ASSERT_NE(cfg.rootCAs, nullptr);
    EXPECT_EQ(logs.Count("Using combined CA pool (system + embedded)"), 1) << logs.All();
    // The system root and every embedded root are trusted.
    size_t n = static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(cfg.rootCAs.get())));
    EXPECT_EQ(n, GetFallbackCertPool()->Size() + 1);
  }
  {
    ScopedEnv f("SSL_CERT_FILE", tmp.File("missing.pem").c_str());
    ScopedEnv d("SSL_CERT_DIR", tmp.File("missing-dir").c_str());
    auto pool = SystemCertPool();
    ASSERT_FALSE(pool);
    vover::testing::LogCapture logs;
    TLSConfig cfg = TLSConfigWithFallback();
    EXPECT_FALSE(cfg.systemRoots);
    EXPECT_EQ(logs.Count("System CA pool unavailable, using embedded certificates only"), 1)
        << logs.All();
  }
}

}  // namespace
}  // namespace vover::netutil
