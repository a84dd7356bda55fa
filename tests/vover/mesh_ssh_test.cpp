// The mesh SSH configuration against OpenSSH's sshd: a host certificate from the enrolled CA is
// accepted; a plain host key, another CA, an expired certificate and a certificate for another
// host are refused; a banner announcing a node that is not ready reaches the callback. Also a
// full disk while the device key is written.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/file.hpp"
#include "ssh/support.hpp"
#include "support/process.hpp"
#include "vover/enrolment/credentials_openssl.hpp"

namespace vover::daemon {
namespace {

using ssh::testing::Keygen;
using ssh::testing::NewKey;
using vover::testing::ReadText;

// An ssh-keygen validity window relative to now, in seconds.
std::string window(long from, long to) {
  // Both ends of the window are absolute epoch seconds in hex, so it can lie wholly in the past or
  // the future; window(-7200, -3600) gives a certificate that expired an hour ago.
  long now = static_cast<long>(::time(nullptr));
  return fmt::format("0x{:x}:0x{:x}", now + from, now + to);
}

class MeshSSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = ssh::testing::MakeKeys();
    ASSERT_NE(keys_, nullptr);
    // The device key as the daemon makes it, certified by the user CA sshd trusts.
    auto k = loadOrGenerateDeviceKey(keys_->dir.File("state/vover.state"));
    ASSERT_TRUE(k) << k.Err().Message();
    key_ = k->key;
    std::string pub = keys_->dir.File("device.pub");
    vover::testing::WriteText(pub, k->publicKeyText);
    // Signing with the user CA as identity dev-1 for principal root, valid from five minutes ago
    // to an hour ahead, makes ssh-keygen write device-cert.pub beside device.pub; the next line
    // reads that file.
    Keygen({"-s", keys_->userCA, "-I", "dev-1", "-n", "root", "-V", "-5m:+1h", "-O",
            "extension:mesh-device-id=dev-1", pub});
    enrollment_.UserCertSSH = ReadText(keys_->dir.File("device-cert.pub"));
    // The client checks the server's host certificate against this CA public key.
    enrollment_.HostCAPubKey = ReadText(keys_->hostCA + ".pub");
  }

  // A host certificate for the sshd host key with the given options.
  std::string HostCert(const std::string& name, const std::string& ca,
                       const std::string& principals, const std::string& validity) {
    // Copying the host public key under a new name gives each certificate its own name-cert.pub,
    // so the fixture's good host certificate is never overwritten.
    std::string copy = keys_->dir.File(name + ".pub");
    vover::testing::WriteText(copy, ReadText(keys_->hostKey + ".pub"));
    Keygen({"-s", ca, "-h", "-I", name, "-n", principals, "-V", validity, copy});
    return keys_->dir.File(name + "-cert.pub");
  }

  base::Result<std::shared_ptr<ssh::Client>> Dial(const MeshEnrollment& e,
                                                  NotReadyCallback notReady = nullptr) {
    auto cfg = buildMeshSSHConfig(&e, key_, "root", std::move(notReady));
    if (!cfg) return cfg.Err();
    return ssh::testing::Connect(sshd_.Address(), **cfg);
  }

  std::unique_ptr<ssh::testing::Keys> keys_;
  ssh::testing::Sshd sshd_;
  DeviceKey key_;
  MeshEnrollment enrollment_;
};

TEST_F(MeshSSHTest, HostCertificateFromTheEnrolledCA) {
  // The fixture never starts sshd_, so each test starts it with the banner it needs.
  ASSERT_TRUE(sshd_.Start(*keys_)) << sshd_.Log();
  int notReady = 0;
  auto c = Dial(enrollment_, [&](const std::string&, const std::string&) { notReady++; });
  ASSERT_TRUE(c) << c.Err().Message() << "\n" << sshd_.Log();
  // A certificate algorithm here, rather than plain ssh-ed25519, shows the host certificate was
  // used.
  EXPECT_EQ((*c)->Info().hostKeyAlgorithm, "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_EQ(notReady, 0) << "the test banner names no state";
  (*c)->Close();
}

TEST_F(MeshSSHTest, NotReadyBannerReachesTheCallback) {
  // The banner names the BOOTSTRAPPING state; the connection still succeeds, and the callback gets
  // the state in lower case plus the whole banner text.
  ASSERT_TRUE(sshd_.Start(*keys_, {}, "Mesh node state: BOOTSTRAPPING\nPlease retry.\n"))
      << sshd_.Log();
  std::vector<std::pair<std::string, std::string>> calls;
  auto c = Dial(enrollment_,
                [&](const std::string& w, const std::string& b) { calls.emplace_back(w, b); });
  ASSERT_TRUE(c) << c.Err().Message();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "bootstrapping");
  EXPECT_EQ(calls[0].second, "Mesh node state: BOOTSTRAPPING\nPlease retry.\n");
  (*c)->Close();
}

TEST_F(MeshSSHTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool otherCA;
    const char* why;  // part of the handshake error
  };
  // The unrelated key is made once, before the case table, because the first case certifies it.
  NewKey(keys_->dir.File("unrelated"));
  Case cases[] = {
      // sshd skips a certificate that certifies none of its keys and offers the plain key.
      {"plain host key",
       [&] {
         // The certificate is valid but certifies a key sshd does not hold.
         Keygen({"-s", keys_->hostCA, "-h", "-I", "u", "-n", "127.0.0.1", "-V", "-5m:+1h",
                 keys_->dir.File("unrelated.pub")});
         keys_->hostCert = keys_->dir.File("unrelated-cert.pub");
       },
       false, "no common algorithm for host key"},
      {"another CA", [&] {}, true, "not signed by the enrolled host authority"},
      {"expired",
       [&] {
         keys_->hostCert = HostCert("expired", keys_->hostCA, "127.0.0.1", window(-7200, -3600));
       },
       false, "has expired"},
      {"not yet valid",
       [&] {
         keys_->hostCert = HostCert("future", keys_->hostCA, "127.0.0.1", window(3600, 7200));
       },
       false, "not yet valid"},
      {"principal mismatch",
       [&] { keys_->hostCert = HostCert("elsewhere", keys_->hostCA, "node-9.mesh", "-5m:+1h"); },
       false, "not among the principals"},
      {"signed by the user CA",
       [&] { keys_->hostCert = HostCert("usersigned", keys_->userCA, "127.0.0.1", "-5m:+1h"); },
       false, "not signed by the enrolled host authority"},
  };
  // Each case's prepare step overwrites keys_->hostCert, so the good path is kept to restore it
  // before the next case.
  std::string goodCert = keys_->hostCert;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys_->hostCert = goodCert;
    c.prepare();
    // A fresh sshd per case reads the changed certificate path; the fixture's sshd_ is not used
    // here.
    ssh::testing::Sshd sshd;
    ASSERT_TRUE(sshd.Start(*keys_)) << sshd.Log();
    // A copy keeps the other-CA change confined to its own case.
    MeshEnrollment e = enrollment_;
    if (c.otherCA) e.HostCAPubKey = ReadText(keys_->otherCA + ".pub");
    auto cfg = buildMeshSSHConfig(&e, key_, "root", nullptr);
    ASSERT_TRUE(cfg) << cfg.Err().Message();
    auto conn = ssh::testing::Connect(sshd.Address(), **cfg);
    ASSERT_FALSE(conn) << "connected\n" << sshd.Log();
    // The handshake error must contain the case's reason as a substring.
    EXPECT_NE(conn.Err().Message().find(c.why), std::string::npos) << conn.Err().Message();
  }
}

TEST(DeviceKeyDiskTest, FullDiskLeavesNoTemporaryFile) {
  vover::testing::TempDir dir("vover-devkey-full");
  std::string mnt = dir.File("fs");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  // Mounting needs the privilege to create a tmpfs; its 8 KiB limit is what makes the key write
  // run out of space.
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string p;
    // A lazy detach on scope exit unmounts even when an ASSERT returns early.
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ASSERT_EQ(::mkdir((mnt + "/mesh").c_str(), 0700), 0);
  // Fill the file system.
  std::string filler(64 << 10, 'x');
  // The 64 KiB content exceeds the 8 KiB file system, and the result is ignored.
  base::WriteFileAtomic(mnt + "/filler", filler, base::AtomicWriteOptions{.sync = false});
  {
    // Writing 4096-byte chunks until write returns 0 or -1 takes whatever space the first write
    // left.
    int fd = ::open((mnt + "/filler2").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    while (::write(fd, filler.data(), 4096) > 0) {
    }
    ::close(fd);
  }
  auto r = loadOrGenerateDeviceKey(mnt + "/vover.state");
  ASSERT_FALSE(r);
  // rfind with position 0 returning 0 means the message starts with the prefix.
  EXPECT_EQ(r.Err().Message().rfind("write device key: ", 0), 0u) << r.Err().Message();
  DIR* d = ::opendir((mnt + "/mesh").c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  // Any entry other than "." and ".." counts as a leftover and is reported by name.
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") {
      entries++;
      ADD_FAILURE() << "left behind: " << n;
    }
  }
  ::closedir(d);
  EXPECT_EQ(entries, 0);
}

}  // namespace
}  // namespace vover::daemon
