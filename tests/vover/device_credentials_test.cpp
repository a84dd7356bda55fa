// The device key and the SSH configuration's checks, cross-checked with ssh-keygen: our key is
// read by ssh-keygen and theirs by us, and certificates signed by ssh-keygen with mesh
// extensions give the extension table.
#include "vover/enrolment/credentials_openssl.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/exec.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "fixtures/log_capture.hpp"
#include "ssh/support.hpp"
#include "support/process.hpp"

namespace vover::daemon {
namespace {

using ssh::testing::Keygen;
using ssh::testing::NewKey;
using vover::testing::ReadText;
using vover::testing::TempDir;
using vover::testing::WriteText;

// "type base64" of an authorized-keys line, without the comment.
std::string keyFields(const std::string& line) {
  auto f = base::Fields(line);
  return f.size() >= 2 ? f[0] + " " + f[1] : line;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

class DeviceKeyTest : public ::testing::Test {
 protected:
  std::string StatePath() const { return dir_.File("vover.state"); }
  std::string KeyPath() const { return dir_.File("mesh/device_key"); }
  TempDir dir_{"vover-devkey"};
};

TEST_F(DeviceKeyTest, GeneratedOnceAndReadBySshKeygen) {
  auto k = loadOrGenerateDeviceKey(StatePath());
  ASSERT_TRUE(k) << k.Err().Message();
  EXPECT_EQ(k->key.seed.size(), 32u);
  EXPECT_EQ(k->publicKeyText.back(), '\n');
  EXPECT_EQ(base::Fields(k->publicKeyText).size(), 2u) << "no comment";

  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.File("mesh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(listDir(dir_.File("mesh")), std::vector<std::string>{"device_key"});
  std::string pem = ReadText(KeyPath());
  EXPECT_EQ(pem.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);

  auto y = base::Exec(base::Context::Background(), {"ssh-keygen", "-y", "-f", KeyPath()});
  ASSERT_FALSE(y.err) << y.OutputExcerpt();
  EXPECT_EQ(keyFields(y.stdoutText), keyFields(k->publicKeyText));

  // Later calls read the same key and leave the file alone.
  auto again = loadOrGenerateDeviceKey(StatePath());
  ASSERT_TRUE(again) << again.Err().Message();
  EXPECT_EQ(again->key.seed, k->key.seed);
  EXPECT_EQ(again->publicKeyText, k->publicKeyText);
  EXPECT_EQ(ReadText(KeyPath()), pem);
}

TEST_F(DeviceKeyTest, KeyWrittenBySshKeygenIsRead) {
  ASSERT_FALSE(base::MakeDirs(dir_.File("mesh"), 0700));
  NewKey(KeyPath());
  auto k = loadOrGenerateDeviceKey(StatePath());
  ASSERT_TRUE(k) << k.Err().Message();
  EXPECT_EQ(keyFields(k->publicKeyText), keyFields(ReadText(KeyPath() + ".pub")));
}

TEST_F(DeviceKeyTest, BadFilesAreNotReplaced) {
  ASSERT_FALSE(base::MakeDirs(dir_.File("mesh"), 0700));
  NewKey(KeyPath(), "rsa");
  std::string rsa = ReadText(KeyPath());
  auto r = loadOrGenerateDeviceKey(StatePath());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "parse device key: unexpected key type ssh-rsa");
  EXPECT_EQ(ReadText(KeyPath()), rsa);

  WriteText(KeyPath(), "not a key\n");
  r = loadOrGenerateDeviceKey(StatePath());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "parse device key: no PEM block");
  EXPECT_EQ(ReadText(KeyPath()), "not a key\n");

  // A folder where the key should be: a read failure, not "missing".
  ::unlink(KeyPath().c_str());
  ASSERT_EQ(::mkdir(KeyPath().c_str(), 0700), 0);
  r = loadOrGenerateDeviceKey(StatePath());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message().rfind("read device key: ", 0), 0u) << r.Err().Message();
}

TEST_F(DeviceKeyTest, EmptyStatePathCreatesNothing) {
  auto r = loadOrGenerateDeviceKey("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "empty state path, cannot locate device key");
  EXPECT_TRUE(listDir(dir_.Path()).empty());
}

TEST_F(DeviceKeyTest, WriteFailureLeavesNoTemporaryFile) {
  // "mesh" is a file: the folder cannot be made.
  WriteText(dir_.File("mesh"), "x");
  auto r = loadOrGenerateDeviceKey(StatePath());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message().rfind("read device key: ", 0), 0u) << r.Err().Message();
  EXPECT_EQ(listDir(dir_.Path()), std::vector<std::string>{"mesh"});
}

TEST_F(DeviceKeyTest, ConcurrentCallersShareOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> pubs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      auto k = loadOrGenerateDeviceKey(StatePath());
      if (k) pubs[static_cast<size_t>(i)] = k->publicKeyText;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : pubs) EXPECT_EQ(p, pubs[0]);
  EXPECT_FALSE(pubs[0].empty());
  EXPECT_EQ(listDir(dir_.File("mesh")), std::vector<std::string>{"device_key"});
}

// Certificates made by ssh-keygen for a device key.
class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NewKey(dir_.File("user_ca"));
    NewKey(dir_.File("host_ca"));
    auto k = loadOrGenerateDeviceKey(dir_.File("vover.state"));
    ASSERT_TRUE(k) << k.Err().Message();
    key_ = k->key;
    WriteText(dir_.File("device.pub"), k->publicKeyText);
  }
  // Signs the device key with the user CA and the given -O options.
  std::string Sign(const std::vector<std::string>& opts, const std::string& key = "") {
    std::string pub = key.empty() ? dir_.File("device.pub") : key;
    std::vector<std::string> args = {
        "-s", dir_.File("user_ca"), "-I", "dev", "-n", "zelk", "-V", "-5m:+1h"};
    for (const auto& o : opts) args.insert(args.end(), {"-O", o});
    args.push_back(pub);
    Keygen(args);
    std::string certPath = pub.substr(0, pub.size() - 4) + "-cert.pub";
    std::string text = ReadText(certPath);
    ::unlink(certPath.c_str());
    return text;
  }
  MeshEnrollment Enrollment(const std::string& cert) {
    MeshEnrollment e;
    e.UserCertSSH = cert;
    e.HostCAPubKey = ReadText(dir_.File("host_ca.pub"));
    return e;
  }

  TempDir dir_{"vover-certs"};
  DeviceKey key_;
};

TEST_F(CertTest, ExtensionsFromSshKeygen) {
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    MeshCertExtensions want;
    const char* err;
  } cases[] = {
      {"all six",
       {"extension:mesh-device-id=dev-42", "extension:mesh-team-id=9000000000",
        "extension:mesh-team-vni=4294967295", "extension:mesh-client-ip=100.64.3.4",
        "extension:mesh-wg-pubkey=AAAAC3NzaC1lZDI1NTE5AAAAIGv+ZQ/k0=",
        "extension:mesh-hostname=web-1"},
       {"dev-42", 9000000000LL, 4294967295u, "100.64.3.4",
        "AAAAC3NzaC1lZDI1NTE5AAAAIGv+ZQ/k0=", "web-1"},
       ""},
      {"no mesh extensions", {}, {}, ""},
      {"flags without values", {"extension:mesh-team-id", "extension:mesh-hostname"}, {}, ""},
      {"team id not decimal",
       {"extension:mesh-team-id=12ab"},
       {},
       "parse team_id extension \"12ab\": invalid syntax"},
      {"team vni too large",
       {"extension:mesh-team-vni=4294967296"},
       {},
       "parse team_vni extension \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    std::string cert = Sign(c.opts);
    ASSERT_FALSE(cert.empty()) << c.name;
    auto r = parseCertExtensions(cert);
    if (*c.err == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.Err().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.Err().Message(), c.err) << c.name;
    }
  }
}

TEST_F(CertTest, BuildConfigChecksInOrder) {
  std::string cert = Sign({"extension:mesh-device-id=dev-1"});
  NewKey(dir_.File("other"));
  std::string otherCert = Sign({}, dir_.File("other.pub"));
  std::string devicePub = ReadText(dir_.File("device.pub"));

  MeshEnrollment good = Enrollment(cert);
  auto ok = buildMeshSSHConfig(&good, key_, "zelk", nullptr);
  ASSERT_TRUE(ok) << ok.Err().Message();
  EXPECT_EQ((*ok)->user, "zelk");
  EXPECT_EQ((*ok)->timeout, std::chrono::seconds(30));
  ASSERT_TRUE((*ok)->signer);
  EXPECT_TRUE((*ok)->signer->Key().IsCertificate());
  EXPECT_TRUE((*ok)->hostKeyCallback);
  EXPECT_TRUE((*ok)->bannerCallback);

  auto with = [&](auto change) {
    MeshEnrollment e = good;
    change(e);
    return e;
  };
  DeviceKey badSeed(std::string(31, 'x'), key_.publicKey);
  struct Case {
    const char* name;
    std::optional<MeshEnrollment> e;
    DeviceKey key;
    std::string want;  // the whole error, or its beginning when it ends with ": "
  } cases[] = {
      {"nil enrolment", std::nullopt, key_, "mesh enrollment is nil"},
      {"no cert before no key", with([](MeshEnrollment& e) { e.UserCertSSH.clear(); }), DeviceKey(),
       "user cert missing in enrollment"},
      {"no host CA", with([](MeshEnrollment& e) { e.HostCAPubKey.clear(); }), DeviceKey(),
       "host CA pubkey missing in enrollment"},
      {"no key", good, DeviceKey(), "device private key missing"},
      {"cert does not parse", with([](MeshEnrollment& e) { e.UserCertSSH = "garbage"; }), key_,
       "parse user cert: "},
      {"plain key", with([&](MeshEnrollment& e) { e.UserCertSSH = devicePub; }), key_,
       "expected an SSH certificate, got key type ssh-ed25519"},
      {"bad seed", good, badSeed, "new signer from ed25519: "},
      {"cert for another key", with([&](MeshEnrollment& e) { e.UserCertSSH = otherCert; }), key_,
       "new cert signer: "},
      {"host CA does not parse", with([](MeshEnrollment& e) { e.HostCAPubKey = "ssh-ed25519 !"; }),
       key_, "parse host CA pubkey: "},
  };
  for (const auto& c : cases) {
    auto r = buildMeshSSHConfig(c.e ? &*c.e : nullptr, c.key, "zelk", nullptr);
    ASSERT_FALSE(r) << c.name;
    if (c.want.size() > 2 && c.want.substr(c.want.size() - 2) == ": ") {
      EXPECT_EQ(r.Err().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.Err().Message();
    } else {
      EXPECT_EQ(r.Err().Message(), c.want) << c.name;
    }
    // No error names the private key.
    EXPECT_EQ(r.Err().Message().find(key_.seed), std::string::npos);
  }
}

TEST(BannerCallbackTest, LogsAndReportsNotReady) {
  vover::testing::LogCapture logs;
  std::vector<std::pair<std::string, std::string>> calls;
  auto cb = meshBannerCallback(
      [&](const std::string& w, const std::string& b) { calls.emplace_back(w, b); });
  cb("");
  EXPECT_EQ(logs.Count("mesh SSH server banner"), 0) << "an empty banner is ignored";
  cb("Welcome\n");
  cb("This node is BOOTSTRAPPING\n");
  log::Flush();
  EXPECT_EQ(logs.Count("mesh SSH server banner"), 2) << logs.All();
  EXPECT_EQ(logs.Count("BOOTSTRAPPING"), 1) << logs.All();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "bootstrapping");
  EXPECT_EQ(calls[0].second, "This node is BOOTSTRAPPING\n");
  // Without a not-ready callback the banner is only logged.
  meshBannerCallback(nullptr)("draining");
}

}  // namespace
}  // namespace vover::daemon
