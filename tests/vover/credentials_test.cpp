// The pure parts of the device credentials: key location and encoding, certificate
// extensions from hand-made certificates, the renewal test and the not-ready banner words.
#include "vover/enrolment/credentials.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "ssh/keys.hpp"
#include "ssh/wire.hpp"
#include "support/process.hpp"

namespace vover::daemon {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

TEST(DeviceKeyPathTest, BesideTheStateFile) {
  EXPECT_EQ(deviceKeyDir("/var/lib/zelk/vover.state"), "/var/lib/zelk/mesh");
  EXPECT_EQ(deviceKeyPath("/var/lib/zelk/vover.state"), "/var/lib/zelk/mesh/device_key");
  EXPECT_EQ(deviceKeyPath("/vover.state"), "/mesh/device_key");
  EXPECT_EQ(deviceKeyPath("vover.state"), "./mesh/device_key");
  EXPECT_EQ(deviceKeyDir(""), "");
  EXPECT_EQ(deviceKeyPath(""), "");
}

TEST(DeviceKeyCodecTest, PemRoundTripAndPublicText) {
  std::string seed(32, '\x11'), pub(32, '\x22');
  auto pem = marshalEd25519PEM(DeviceKey(seed, pub));
  ASSERT_TRUE(pem) << pem.Err().Message();
  EXPECT_EQ(pem->rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  auto back = parseEd25519PEM(*pem);
  ASSERT_TRUE(back) << back.Err().Message();
  EXPECT_EQ(back->seed, seed);
  EXPECT_EQ(back->publicKey, pub);
  auto parsed = ssh::ParseOpenSSHPrivateKey(*pem);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->comment, "") << "the file carries no comment";

  auto text = sshPubKeyFromEd25519(pub);
  ASSERT_TRUE(text);
  std::string wire;
  ssh::Writer(&wire).String("ssh-ed25519").String(pub);
  EXPECT_EQ(*text, "ssh-ed25519 " + base::Base64Encode(wire) + "\n");

  EXPECT_EQ(
      sshPubKeyFromEd25519(std::string(31, 'x')).Err().Message().rfind("wrap ssh public key: ", 0),
      0u);
  EXPECT_EQ(
      marshalEd25519PEM(DeviceKey()).Err().Message().rfind("marshal OpenSSH private key: ", 0), 0u);
}

TEST(DeviceKeyCodecTest, ParseFailures) {
  EXPECT_EQ(parseEd25519PEM("just text\n").Err().Message(), "no PEM block");
  EXPECT_EQ(parseEd25519PEM("").Err().Message(), "no PEM block");
  // A PEM block of another kind: the parser's own error passes through.
  std::string other = ssh::EncodePem("RSA PRIVATE KEY", "abc");
  auto r = parseEd25519PEM(other);
  ASSERT_FALSE(r);
  EXPECT_NE(r.Err().Message().find("unsupported key type"), std::string::npos) << r.Err().Message();
  // A truncated OpenSSH key.
  std::string pem = *marshalEd25519PEM(DeviceKey(std::string(32, '\1'), std::string(32, '\2')));
  auto block = ssh::DecodePem(pem);
  ASSERT_TRUE(block);
  auto cut = parseEd25519PEM(
      ssh::EncodePem("OPENSSH PRIVATE KEY", block->bytes.substr(0, block->bytes.size() / 2)));
  EXPECT_FALSE(cut);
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

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicWriteSecretTest, ModesAndNoLeftovers) {
  vover::testing::TempDir tmp("vover-secret");
  std::string dir = tmp.File("state/mesh");
  std::string path = dir + "/device_key";
  ASSERT_FALSE(atomicWriteSecret(path, "one"));
  EXPECT_EQ(vover::testing::ReadText(path), "one");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"device_key"});

  // An existing folder keeps its mode.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_FALSE(atomicWriteSecret(path, "two"));
  EXPECT_EQ(vover::testing::ReadText(path), "two");
  EXPECT_EQ(modeOf(dir), 0750u);

  // The rename fails (the target is a folder): the error comes back, no temporary file stays.
  std::string blocked = dir + "/blocked";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((blocked + "/x").c_str(), 0700), 0);
  EXPECT_TRUE(atomicWriteSecret(blocked, "three"));
  auto names = listDir(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "device_key"}));
}

// An OpenSSH user certificate over a made-up key with the given extensions, unsigned: the
// extension reader does not verify signatures.
std::string certText(const std::vector<std::pair<std::string, std::string>>& ext) {
  std::string blob;
  ssh::Writer w(&blob);
  w.String("ssh-ed25519-cert-v01@openssh.com").String(std::string(32, 'n'));
  w.String(std::string(32, 'k'));  // the certified Ed25519 key
  w.U64(1).U32(ssh::kUserCert).String("device");
  std::string principals;
  ssh::Writer(&principals).String("zelk");
  w.String(principals).U64(0).U64(~uint64_t{0}).String("");  // no critical options
  std::string exts;
  ssh::Writer ew(&exts);
  for (const auto& [name, value] : ext) {
    std::string inner;
    if (!value.empty()) ssh::Writer(&inner).String(value);
    ew.String(name).String(inner);
  }
  w.String(exts).String("");
  std::string caKey;
  ssh::Writer(&caKey).String("ssh-ed25519").String(std::string(32, 'c'));
  w.String(caKey);
  std::string sig;
  ssh::Writer(&sig).String("ssh-ed25519").String(std::string(64, 's'));
  w.String(sig);
  return "ssh-ed25519-cert-v01@openssh.com " + base::Base64Encode(blob) + " comment\n";
}

TEST(CertExtensionsTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ext;
    MeshCertExtensions want;
    const char* err;  // "" for success
  } cases[] = {
      {"all",
       {{"mesh-client-ip", "100.64.0.2"},
        {"mesh-device-id", "dev-1"},
        {"mesh-hostname", "web"},
        {"mesh-team-id", "-9223372036854775808"},
        {"mesh-team-vni", "4294967295"},
        {"mesh-wg-pubkey", "wg="},
        {"permit-pty", ""}},
       {"dev-1", std::numeric_limits<int64_t>::min(), 4294967295u, "100.64.0.2", "wg=", "web"},
       ""},
      {"none", {{"permit-pty", ""}}, {}, ""},
      {"empty numbers", {{"mesh-team-id", ""}, {"mesh-team-vni", ""}}, {}, ""},
      {"plus sign", {{"mesh-team-id", "+7"}}, {"", 7, 0, "", "", ""}, ""},
      {"team id text",
       {{"mesh-team-id", "abc"}},
       {},
       "parse team_id extension \"abc\": invalid syntax"},
      {"team id over 64 bits",
       {{"mesh-team-id", "9223372036854775808"}},
       {},
       "parse team_id extension \"9223372036854775808\": value out of range"},
      {"team id with blank",
       {{"mesh-team-id", " 7"}},
       {},
       "parse team_id extension \" 7\": invalid syntax"},
      {"team id hex",
       {{"mesh-team-id", "0x10"}},
       {},
       "parse team_id extension \"0x10\": invalid syntax"},
      {"team id +-",
       {{"mesh-team-id", "+-1"}},
       {},
       "parse team_id extension \"+-1\": invalid syntax"},
      {"vni negative",
       {{"mesh-team-vni", "-1"}},
       {},
       "parse team_vni extension \"-1\": invalid syntax"},
      {"vni over 32 bits",
       {{"mesh-team-vni", "4294967296"}},
       {},
       "parse team_vni extension \"4294967296\": value out of range"},
      {"vni quoted with escapes",
       {{"mesh-team-vni", "1\n"}},
       {},
       "parse team_vni extension \"1\\n\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = parseCertExtensions(certText(c.ext));
    if (*c.err == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.Err().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.Err().Message(), c.err) << c.name;
    }
  }
}

TEST(CertExtensionsTest, NotACertificate) {
  EXPECT_EQ(parseCertExtensions("").Err().Message(), "empty user cert");
  auto garbage = parseCertExtensions("ssh-ed25519-cert-v01@openssh.com AAAA\n");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.Err().Message().rfind("parse user cert: ", 0), 0u) << garbage.Err().Message();
  std::string plain = ssh::MarshalAuthorizedKey(ssh::MakeEd25519PublicKey(std::string(32, 'p')));
  EXPECT_EQ(parseCertExtensions(plain).Err().Message(),
            "expected an SSH certificate, got key type ssh-ed25519");
}

base::Time at(int64_t unix, int64_t nsec = 0) {
  return base::Time::FromUnix(unix, nsec);
}

TEST(ShouldRotateTest, Table) {
  const int64_t t0 = 1700000000;
  const int64_t h = 3600;
  auto enr = [](base::Time after, base::Time before, std::string cert = "cert") {
    MeshEnrollment e;
    e.UserCertSSH = std::move(cert);
    e.CertValidAfter = after;
    e.CertValidBefore = before;
    return e;
  };
  MeshEnrollment day = enr(at(t0), at(t0 + 24 * h));
  struct Case {
    const char* name;
    const MeshEnrollment* e;
    base::Time now;
    bool want;
  };
  MeshEnrollment noCert = enr(at(t0), at(t0 + 24 * h), "");
  MeshEnrollment zero = enr(base::Time(), base::Time());
  MeshEnrollment backwards = enr(at(t0 + h), at(t0));
  MeshEnrollment instant = enr(at(t0), at(t0));
  // Spans wider than the duration type can hold saturate instead of wrapping.
  MeshEnrollment huge = enr(base::Time(), at(253402300799));  // year 1 to year 9999
  Case cases[] = {
      {"no enrolment", nullptr, at(t0), false},
      {"no certificate", &noCert, at(t0 + 23 * h), false},
      {"fresh", &day, at(t0 + h), false},
      {"exactly 8 h left", &day, at(t0 + 16 * h), false},
      {"8 h minus 1 ns left", &day, at(t0 + 16 * h, 1), true},
      {"expired", &day, at(t0 + 48 * h), true},
      {"before validity", &day, at(t0 - h), false},
      {"zero times", &zero, at(t0), true},
      {"negative lifetime", &backwards, at(t0), true},
      {"zero lifetime", &instant, at(t0 - h), true},
      {"saturated spans", &huge, at(t0), false},
      {"saturated spans near the end", &huge, at(253402300799 - 10), true},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldRotate(c.e, c.now), c.want) << c.name;
}

TEST(NotReadyBannerTest, Words) {
  struct Case {
    const char* banner;
    const char* want;
  } cases[] = {
      {"", ""},
      {"Welcome to node-1\n", ""},
      {"NODE IS BOOTSTRAPPING, try another\n", "bootstrapping"},
      {"state: maintenance; draining sessions", "draining"},
      {"Maintenance window", "maintenance"},
      {"cordoned and stopped", "cordoned"},
      {"ERROR", "error"},
      {"restarting", "starting"},  // a substring anywhere counts
      {"node is enrolling", "enrolling"},
      {"StOpPeD", "stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectMeshNotReadyBanner(c.banner), c.want) << c.banner;
  EXPECT_EQ(meshNotReadyWords.size(), 8u);
  EXPECT_EQ(meshNotReadyWords.front(), "cordoned");
  EXPECT_EQ(meshNotReadyWords.back(), "starting");
}

}  // namespace
}  // namespace vover::daemon
