// Enrolment, logout and certificate rotation against a scripted control plane: the clients each
// operation builds, what is sent, what is saved, which replies are refused, the locks, and the
// rotation schedule on an injected clock. Certificates are real (ssh-keygen), so the checks of
// a reply against the device key run as they do in production.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "cert_maker.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"
#include "wg/keys.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Error;
using namespace std::chrono_literals;
using vover::testing::ReadText;
using vover::testing::TempDir;
using vover::testing::WriteText;

// Control plane address that the daemon must pass to every client it builds.
constexpr char kAddr[] = "https://cp.example.test";
// Device token in every scripted enrolment reply; rotation and logout must send it back.
constexpr char kToken[] = "dtok-1";
// The runtime refusal message, shared by enrolment and rotation cases; rotation prefixes it with
// "validate runtime: ".
const char* const kDockerMessage =
    "vover does not support running inside Docker containers. Install zelkd on the host OS, or "
    "use DaemonSet mode for Kubernetes (set ZELK_K8S_DAEMONSET=true)";

// A FakeClock that counts the sleeps begun, so a test knows when a task waits again.
class CountingClock : public base::FakeClock {
 public:
  // Counts and notifies before delegating, because the base SleepUntil blocks until the clock is
  // advanced. A waiter can thus see that the task has begun to wait.
  bool SleepUntil(const base::Context& ctx, base::SteadyTime t) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      calls_++;
    }
    cv_.notify_all();
    return FakeClock::SleepUntil(ctx, t);
  }
  uint64_t SleepCalls() {
    std::lock_guard<std::mutex> lk(m_);
    return calls_;
  }
  // Waits up to 5 s for the n-th sleep and returns false on timeout, which callers assert on.
  bool WaitForSleepCalls(uint64_t n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, 5s, [&] { return calls_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t calls_ = 0;
};

// True when another thread can take the mutex at this moment.
bool mutexFree(std::mutex& m) {
  // Tries on another thread, because try_lock on a std::mutex by the thread that already owns it
  // is undefined. A successful try is released at once.
  return std::async(std::launch::async,
                    [&m] {
                      if (!m.try_lock()) return false;
                      m.unlock();
                      return true;
                    })
      .get();
}

// The keys and certificates every case uses, made once.
struct Keys {
  TempDir dir{"vover-enroll-keys"};
  LoadedDeviceKey device;
  std::string caKey, hostCAPub, userCAPub;
  std::string certDev1;   // for the device key, device "dev-1"
  std::string certDev1b;  // another one of the same kind
  std::string certDev2;   // for the device key, device "dev-2"
  std::string certOther;  // for another key, device "dev-1"
  std::string plainKey;   // the device's public key: not a certificate
};

// Suite-wide keys, created in SetUpTestSuite and deleted in TearDownTestSuite.
Keys* gKeys = nullptr;

class EnrollTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    gKeys = new Keys();
    Keys& k = *gKeys;
    // Four ed25519 key pairs: user CA, host CA, the device and an unrelated key. Only the public
    // half of the host CA is used.
    vover::testing::NewEd25519Key(k.dir.File("ca"));
    vover::testing::NewEd25519Key(k.dir.File("host_ca"));
    vover::testing::NewEd25519Key(k.dir.File("device"));
    vover::testing::NewEd25519Key(k.dir.File("other"));
    k.caKey = k.dir.File("ca");
    k.hostCAPub = std::string(base::TrimSpace(ReadText(k.dir.File("host_ca.pub"))));
    k.userCAPub = std::string(base::TrimSpace(ReadText(k.dir.File("ca.pub"))));
    // The device key is parsed into the form the real loader returns, so the daemon's certificate
    // checks compare against real key bytes.
    auto parsed = parseEd25519PEM(ReadText(k.dir.File("device")));
    ASSERT_TRUE(parsed) << parsed.Err().Message();
    k.device.key = *parsed;
    k.device.publicKeyText = *sshPubKeyFromEd25519(parsed->publicKey);
    k.certDev1 = vover::testing::SignUserCert(k.caKey, k.dir.File("device.pub"), "dev-1");
    // Same key and device as certDev1 plus an extra extension, so its text differs while it names
    // the same device.
    k.certDev1b = vover::testing::SignUserCert(k.caKey, k.dir.File("device.pub"), "dev-1",
                                               {"mesh-hostname=b"});
    k.certDev2 = vover::testing::SignUserCert(k.caKey, k.dir.File("device.pub"), "dev-2");
    // Signed by the same CA for the same device id but certifying the other key, so only the key
    // check can catch it.
    k.certOther = vover::testing::SignUserCert(k.caKey, k.dir.File("other.pub"), "dev-1");
    // The device's own public key line, trimmed, to be sent where a certificate is expected.
    k.plainKey = std::string(base::TrimSpace(k.device.publicKeyText));
  }
  static void TearDownTestSuite() {
    delete gKeys;
    gKeys = nullptr;
  }

  void SetUp() override {
    // A host as Collect reads it: a hardware identifier and a name, no container marks.
    hostFile("/etc/machine-id", "0123456789abcdef\n");
    hostFile("/proc/sys/kernel/hostname", "Router_1.lan\n");
  }

  void TearDown() override {
    // Background tasks are cancelled before the daemon is destroyed.
    if (bgCancel) bgCancel();
    d.reset();
  }

  void hostFile(const std::string& path, const std::string& text) {
    ASSERT_FALSE(base::MakeDirs(base::DirName(host.Path() + path), 0755));
    WriteText(host.Path() + path, text);
  }

  void make(base::Clock* clk = nullptr, const std::string& stateDir = "") {
    DaemonOptions o;
    // Every component is a fake; the three below are scripted per test through the fixture's
    // fields.
    o.components = world.Components();
    o.components.newControlPlane = cp.Factory();
    // Records each path it is asked for and returns keyErr when set. All access goes through mu
    // because the daemon calls it from its own threads.
    o.components.loadDeviceKey = [this](const std::string& path) -> base::Result<LoadedDeviceKey> {
      std::lock_guard<std::mutex> lk(mu);
      keyPaths.push_back(path);
      if (keyErr) return keyErr;
      return gKeys->device;
    };
    // Deterministic keys: the n-th call fills the private key with byte n and names the public key
    // "wgpub-n". For example, a first enrolment sends "wgpub-1" and stores wgPriv(1).
    o.components.generateWGKeypair = [this]() -> base::Result<wg::WGKeypair> {
      std::lock_guard<std::mutex> lk(mu);
      if (wgErr) return wgErr;
      wg::WGKeypair kp;
      kp.privateKey.fill(static_cast<uint8_t>(++wgCount));
      kp.publicKey = "wgpub-" + std::to_string(wgCount);
      return kp;
    };
    // Null except in RotationTest, which passes its CountingClock.
    o.clock = clk;
    o.hostRoot = host.Path();
    // An empty stateDir means the fixture's state directory.
    d = Daemon::New(stateDir.empty() ? state.Path() : stateDir, std::move(o));
  }

  // Base64 of a key whose bytes all equal n, which is the private key the generator returns on its
  // n-th call.
  static std::string wgPriv(int n) {
    wg::Key k;
    k.fill(static_cast<uint8_t>(n));
    return wg::KeyToBase64(k);
  }

  // A valid enrolment reply for cert with fixed times; the window is 1800086400 − 1800000000 =
  // 86400 s, i.e. 24 h.
  api::MeshEnrolledResult enrolled(const std::string& cert) {
    api::MeshEnrolledResult r;
    r.UserCert = cert;
    r.DeviceToken = kToken;
    r.DeviceTokenExpiresAt = base::Time::FromUnix(1900000000);
    r.HostCAPubKey = gKeys->hostCAPub;
    r.UserCAPubKey = gKeys->userCAPub;
    r.DeviceID = "dev-1";
    r.CertValidAfter = base::Time::FromUnix(1800000000);
    r.CertValidBefore = base::Time::FromUnix(1800086400);
    return r;
  }
  api::MeshDeviceCodePollResult approved(const std::string& cert) {
    // The same reply as a device-code approval, with interval 5.
    api::MeshEnrolledResult e = enrolled(cert);
    api::MeshDeviceCodePollResult r;
    r.Status = "approved";
    r.Interval = 5;
    r.UserCert = e.UserCert;
    r.DeviceToken = e.DeviceToken;
    r.DeviceTokenExpiresAt = e.DeviceTokenExpiresAt;
    r.HostCAPubKey = e.HostCAPubKey;
    r.UserCAPubKey = e.UserCAPubKey;
    r.CertValidAfter = e.CertValidAfter;
    r.CertValidBefore = e.CertValidBefore;
    return r;
  }
  // The record a reply of enrolled(cert) saves.
  MeshEnrollment saved(const std::string& cert, const std::string& wgKey) {
    MeshEnrollment e;
    e.UserCertSSH = cert;
    e.CertValidAfter = base::Time::FromUnix(1800000000);
    e.CertValidBefore = base::Time::FromUnix(1800086400);
    e.DeviceToken = kToken;
    e.DeviceTokenExpiresAt = base::Time::FromUnix(1900000000);
    e.HostCAPubKey = gKeys->hostCAPub;
    e.UserCAPubKey = gKeys->userCAPub;
    e.WGPrivateKey = wgKey;
    return e;
  }

  // Sets memory only, without saving, so the state file stays empty unless the daemon itself
  // saves.
  void setEnrollment(std::optional<MeshEnrollment> e, const std::string& addr = kAddr) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).MeshEnrollment = std::move(e);
    A::persistent(*d).ZelkAddress = addr;
  }
  std::optional<MeshEnrollment> enrollment() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::persistent(*d).MeshEnrollment;
  }
  // The WireGuard private key held between device-code start and approval.
  std::string pending() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::pendingWGPrivKey(*d);
  }
  // Empty while nothing has been saved.
  std::string stateFile() { return ReadText(state.File("vover.state")); }

  TempDir state{"vover-enroll-state"};
  TempDir host{"vover-enroll-host"};
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  std::mutex mu;
  std::vector<std::string> keyPaths;
  // An empty Error means success; a set one makes the matching component fail.
  Error keyErr, wgErr;
  // Number of WireGuard keys generated so far, guarded by mu.
  int wgCount = 0;
  base::CancelFunc bgCancel;
  std::unique_ptr<Daemon> d;
};

// ---- enrolment ----

TEST_F(EnrollTest, HeadlessEnrolmentSendsTheKeysAndSavesTheReply) {
  make();
  bool callFree = false;
  // The script runs on the calling thread, inside EnrollInit.
  cp.headlessEnroll =
      [&](const ControlPlaneOptions&,
          const api::MeshHeadlessEnrollOptions&) -> base::Result<api::MeshEnrolledResult> {
    // No control-plane call of enrolment runs under the daemon mutex.
    callFree = mutexFree(A::mu(*d));
    return enrolled(gKeys->certDev1);
  };
  // The headless flow does not use the redirect URI and must not send it.
  auto r = d->EnrollInit(base::Context::Background(), kAddr, "ek-1", "prod", "https://ignored");
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(base::DumpJson(ToJson(*r)), R"({"flow":"headless","enrolled":true})");
  EXPECT_TRUE(callFree);

  auto calls = cp.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "HeadlessEnroll");
  EXPECT_EQ(calls[0].opts.address, kAddr);
  EXPECT_EQ(calls[0].opts.timeout, kEnrollCallTimeout);
  using H = std::vector<std::pair<std::string, std::string>>;
  // Only the enrolment key is sent as a header.
  EXPECT_EQ(calls[0].opts.headers, (H{{"X-Mesh-Enroll-Key", "ek-1"}}));
  const base::Json& body = calls[0].body;
  EXPECT_EQ(body["public_ssh_key"], gKeys->device.publicKeyText);
  // The WireGuard public key of the first generated pair.
  EXPECT_EQ(body["public_wg_key"], "wgpub-1");
  EXPECT_EQ(body["environment"], "prod");
  EXPECT_FALSE(body.contains("redirect_uri"));
  EXPECT_EQ(body["hostinfo"]["hostname"], "Router_1.lan");
  EXPECT_EQ(body["hostinfo"]["runtime"], "bare_metal");
  // A 64-character hardware id, so not the 16-character machine-id as written.
  EXPECT_EQ(body["hostinfo"]["hardware_id"].get<std::string>().size(), 64u);
  // The key loader was asked exactly once, with the state file path.
  EXPECT_EQ(keyPaths, std::vector<std::string>{state.File("vover.state")});

  // The stored record matches the reply, with the first generated private key.
  EXPECT_EQ(enrollment(), saved(gKeys->certDev1, wgPriv(1)));
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::persistent(*d).ZelkAddress, kAddr);
  }
  std::string file = stateFile();
  for (const char* key :
       {"user_cert_ssh", "cert_valid_after", "cert_valid_before", "device_token",
        "device_token_expires_at", "host_ca_pubkey", "user_ca_pubkey", "wg_private_key"}) {
    // Every field name of the record appears quoted in the saved file.
    EXPECT_NE(file.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  EXPECT_EQ(d->Status().Enrolled, true);
}

TEST_F(EnrollTest, EnrolmentFailuresLeaveTheOldEnrolment) {
  // Defaults: the headless flow against kAddr, with the control plane expected to be reached.
  struct Case {
    std::string name;
    std::string address = kAddr;
    std::string key = "ek-1";  // "" for the device-code flow
    std::function<void(EnrollTest&)> script;
    std::string want;
    bool reachesCP = true;
  };
  // Failures before any call (no address, container marker, device key, WireGuard key) and
  // refusals by the control plane. Each message is prefixed with the failing step.
  std::vector<Case> cases = {
      {"no address", "", "ek-1", nullptr, "zelk_address required", false},
      {"docker", kAddr, "ek-1", [](EnrollTest& t) { t.hostFile("/.dockerenv", ""); },
       kDockerMessage, false},
      {"docker, device code", kAddr, "", [](EnrollTest& t) { t.hostFile("/.dockerenv", ""); },
       kDockerMessage, false},
      {"device key", kAddr, "ek-1", [](EnrollTest& t) { t.keyErr = Error::New("boom"); },
       "device key: boom", false},
      {"wg key", kAddr, "ek-1", [](EnrollTest& t) { t.wgErr = Error::New("no entropy"); },
       "generate wg keypair: no entropy", false},
      {"refused", kAddr, "ek-1",
       [](EnrollTest& t) {
         t.cp.headlessEnroll = [](auto&, auto&) -> base::Result<api::MeshEnrolledResult> {
           return Error::New("invalid enrollment key\n  Code: Unauthorized");
         };
       },
       "headless enroll: invalid enrollment key\n  Code: Unauthorized"},
      {"device code refused", kAddr, "",
       [](EnrollTest& t) {
         t.cp.deviceCodeInit = [](auto&, auto&) -> base::Result<api::MeshDeviceCodeInitResult> {
           return Error::New("failed: 502 Bad Gateway");
         };
       },
       "device_code init: failed: 502 Bad Gateway"},
  };
  // Replies that would break the enrolment.
  struct Bad {
    std::string name;
    std::function<void(api::MeshEnrolledResult&)> edit;
    std::string want;
  };
  std::vector<Bad> bad = {
      {"no cert", [](auto& r) { r.UserCert.clear(); }, "empty user cert in enroll response"},
      {"cert for another key", [](auto& r) { r.UserCert = gKeys->certOther; },
       "invalid user cert in enroll response: user cert is issued for another key"},
      {"plain key", [](auto& r) { r.UserCert = gKeys->plainKey; },
       "invalid user cert in enroll response: expected an SSH certificate, got key type "
       "ssh-ed25519"},
      {"garbage cert", [](auto& r) { r.UserCert = "ssh-ed25519-cert-v01@openssh.com AAAA"; },
       "invalid user cert in enroll response: parse user cert: "},
      {"no host CA", [](auto& r) { r.HostCAPubKey.clear(); },
       "host_ca_pubkey missing in enroll response"},
      {"bad host CA", [](auto& r) { r.HostCAPubKey = "not a key"; },
       "invalid host_ca_pubkey in enroll response: "},
      {"no token", [](auto& r) { r.DeviceToken.clear(); },
       "device_token missing in enroll response"},
  };
  // Each bad reply becomes a headless case whose script installs the edited reply.
  for (const auto& b : bad) {
    cases.push_back({"reply: " + b.name, kAddr, "ek-1",
                     [this, edit = b.edit](EnrollTest& t) {
                       t.cp.headlessEnroll = [this, edit](auto&, auto&) {
                         auto r = enrolled(gKeys->certDev2);
                         edit(r);
                         return base::Result<api::MeshEnrolledResult>(r);
                       };
                     },
                     b.want});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((host.Path() + "/.dockerenv").c_str());
    // Clears the component errors and recorded paths left by the previous case.
    keyErr = wgErr = Error();
    keyPaths.clear();
    // Each case starts with a fake that has recorded no calls, which the reachesCP check relies
    // on.
    cp.Reset();
    make();
    // A prior enrolment and address that every failure must leave as they are.
    MeshEnrollment old = saved(gKeys->certDev1, wgPriv(9));
    setEnrollment(old, "https://old.example.test");
    if (c.script) c.script(*this);
    auto r = d->EnrollInit(base::Context::Background(), c.address, c.key, "", "");
    ASSERT_FALSE(r);
    // A want ending in a space is a prefix; the rest comes from the key parser.
    if (c.want.back() == ' ') {
      EXPECT_EQ(r.Err().Message().rfind(c.want, 0), 0u) << r.Err().Message();
    } else {
      EXPECT_EQ(r.Err().Message(), c.want);
    }
    EXPECT_EQ(!cp.Calls().empty(), c.reachesCP);
    // The runtime check comes before the device key is loaded.
    if (c.name.rfind("docker", 0) == 0) {
      EXPECT_TRUE(keyPaths.empty());
    }
    EXPECT_EQ(enrollment(), old);
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::persistent(*d).ZelkAddress, "https://old.example.test");
    // No WireGuard key is left pending after a failed start.
    EXPECT_EQ(A::pendingWGPrivKey(*d), "");
  }
  // setEnrollment only sets memory and no case saved anything, so the file was never written.
  EXPECT_EQ(stateFile(), "");
}

TEST_F(EnrollTest, SaveFailureKeepsTheEnrolmentInMemory) {
  // A regular file where the state directory should be: the save fails.
  WriteText(state.File("blocker"), "x");
  // The state directory path names a regular file, so writing the state file under it fails.
  make(nullptr, state.File("blocker"));
  cp.headlessEnroll = [this](auto&, auto&) {
    return base::Result<api::MeshEnrolledResult>(enrolled(gKeys->certDev1));
  };
  auto r = d->EnrollInit(base::Context::Background(), kAddr, "ek-1", "", "");
  ASSERT_FALSE(r);
  // The save error names the path.
  EXPECT_NE(r.Err().Message().find("blocker"), std::string::npos) << r.Err().Message();
  // The enrolment is still held in memory after the save fails.
  EXPECT_EQ(enrollment(), saved(gKeys->certDev1, wgPriv(1)));
}

TEST_F(EnrollTest, DeviceCodeStartPollAndApproval) {
  make();
  fakes::LogCapture logs;
  cp.deviceCodeInit = [](auto&, auto&) {
    api::MeshDeviceCodeInitResult r;
    r.DeviceCode = "dc-1";
    r.UserCode = "ABCD-2345";
    r.VerificationURI = "https://cp.test/activate";
    r.VerificationURIComplete = "https://cp.test/activate?code=ABCD-2345";
    r.ExpiresIn = 600;
    r.Interval = 5;
    return base::Result<api::MeshDeviceCodeInitResult>(r);
  };
  // Replies in order: two that are not approvals, then two approvals.
  std::vector<std::string> statuses = {"pending", "slow_down", "approved", "approved"};
  size_t polls = 0;
  cp.deviceCodePoll = [&](auto&, const api::MeshDeviceCodePollOptions& o) {
    EXPECT_EQ(o.DeviceCode, "dc-1");
    // Replies that are not approvals carry interval 10, which must reach the caller.
    if (statuses[polls++] != "approved") {
      api::MeshDeviceCodePollResult r;
      r.Status = statuses[polls - 1];
      r.Interval = 10;
      return base::Result<api::MeshDeviceCodePollResult>(r);
    }
    return base::Result<api::MeshDeviceCodePollResult>(approved(gKeys->certDev1));
  };

  // An empty enrolment key selects the device-code flow.
  auto r = d->EnrollInit(base::Context::Background(), kAddr, "", "lab", "https://back");
  ASSERT_TRUE(r) << r.Err().Message();
  // No "enrolled" key: it is false until approval and so is omitted.
  EXPECT_EQ(base::DumpJson(ToJson(*r)),
            R"({"flow":"device","device_code":"dc-1","user_code":"ABCD-2345",)"
            R"("verification_uri":"https://cp.test/activate",)"
            R"("verification_uri_complete":"https://cp.test/activate?code=ABCD-2345",)"
            R"("expires_in":600,"interval":5})");
  // The generated private key waits as pending, while its public half "wgpub-1" was sent.
  EXPECT_EQ(pending(), wgPriv(1));
  EXPECT_FALSE(enrollment());
  EXPECT_EQ(stateFile(), "");
  EXPECT_TRUE(logs.Has("mesh enroll: waiting for browser approval"));
  EXPECT_TRUE(logs.Has("user_code=ABCD-2345"));
  auto init = cp.Calls("DeviceCodeInit");
  ASSERT_EQ(init.size(), 1u);
  // Device-code start sends no enrolment key header.
  EXPECT_TRUE(init[0].opts.headers.empty());
  EXPECT_EQ(init[0].opts.timeout, kEnrollCallTimeout);
  EXPECT_EQ(init[0].body["redirect_uri"], "https://back");
  EXPECT_EQ(init[0].body["environment"], "lab");
  EXPECT_EQ(init[0].body["public_wg_key"], "wgpub-1");

  // Polls that are not approved change nothing.
  for (const char* want : {"pending", "slow_down"}) {
    auto p = d->EnrollPoll(base::Context::Background(), kAddr, "dc-1");
    ASSERT_TRUE(p) << p.Err().Message();
    EXPECT_EQ(base::DumpJson(ToJson(*p)),
              std::string(R"({"status":")") + want + R"(","interval":10})");
    EXPECT_EQ(pending(), wgPriv(1));
    EXPECT_FALSE(enrollment());
  }
  EXPECT_EQ(stateFile(), "");

  auto p = d->EnrollPoll(base::Context::Background(), kAddr, "dc-1");
  ASSERT_TRUE(p) << p.Err().Message();
  // The interval is 5, taken from the approval reply.
  EXPECT_EQ(base::DumpJson(ToJson(*p)), R"({"status":"approved","interval":5})");
  // Approval stores the pending key and then clears it.
  EXPECT_EQ(enrollment(), saved(gKeys->certDev1, wgPriv(1)));
  EXPECT_EQ(pending(), "");
  EXPECT_NE(stateFile().find("\"wg_private_key\""), std::string::npos);
  auto poll = cp.Calls("DeviceCodePoll");
  // Three polls so far: pending, slow_down, approved.
  ASSERT_EQ(poll.size(), 3u);
  EXPECT_TRUE(poll[2].opts.headers.empty());
  EXPECT_EQ(poll[2].opts.timeout, kEnrollCallTimeout);

  // A second approval finds no pending key: the enrolled one, which the control plane was
  // told about, stays.
  p = d->EnrollPoll(base::Context::Background(), kAddr, "dc-1");
  ASSERT_TRUE(p) << p.Err().Message();
  EXPECT_EQ(enrollment(), saved(gKeys->certDev1, wgPriv(1)));
  EXPECT_TRUE(logs.Has("no pending WireGuard key, keeping the enrolled one"));
}

// Approvals that reach a fresh daemon, which has no pending key.
TEST_F(EnrollTest, ApprovalWithoutPendingKey) {
  struct Case {
    const char* name;
    std::optional<MeshEnrollment> before;
    std::string cert;  // of the approval
    std::string wantKey;
  } cases[] = {
      {"not enrolled", std::nullopt, gKeys->certDev1, ""},
      {"same device", saved(gKeys->certDev1, wgPriv(7)), gKeys->certDev1b, wgPriv(7)},
      {"another device", saved(gKeys->certDev1, wgPriv(7)), gKeys->certDev2, ""},
      {"same device, no key", saved(gKeys->certDev1, ""), gKeys->certDev1b, ""},
  };
  // The stored key is kept only when the approval's certificate names the same device as the
  // stored enrolment ("dev-1" in both certDev1 and certDev1b). Otherwise the record gets no key
  // and a warning is logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh daemon per case, so no pending key from another case remains.
    make();
    setEnrollment(c.before);
    cp.deviceCodePoll = [&](auto&, auto&) {
      return base::Result<api::MeshDeviceCodePollResult>(approved(c.cert));
    };
    fakes::LogCapture logs;
    auto p = d->EnrollPoll(base::Context::Background(), kAddr, "dc-1");
    ASSERT_TRUE(p) << p.Err().Message();
    EXPECT_EQ(enrollment(), saved(c.cert, c.wantKey));
    if (c.wantKey.empty()) {
      EXPECT_EQ(logs.Count(log::Level::kWarn, "approved without a pending WireGuard key"), 1u);
    }
    // An empty key is left out of the saved file.
    EXPECT_EQ(stateFile().find("\"wg_private_key\"") != std::string::npos, !c.wantKey.empty());
  }
}

TEST_F(EnrollTest, PollFailures) {
  make();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // A pending key that must survive every failed poll.
    A::pendingWGPrivKey(*d) = wgPriv(3);
  }
  MeshEnrollment old = saved(gKeys->certDev1, wgPriv(9));
  setEnrollment(old);
  struct Case {
    const char* name;
    std::string address, code;
    std::function<base::Result<api::MeshDeviceCodePollResult>()> reply;
    std::string want;
  };
  // Builds a reply script: an approval with the given cert and token.
  auto approvedWith = [this](std::string cert, std::string token) {
    return [this, cert, token] {
      auto r = approved(cert);
      r.DeviceToken = token;
      return base::Result<api::MeshDeviceCodePollResult>(r);
    };
  };
  // The first two cases fail before any call; the others fail on the reply.
  std::vector<Case> cases = {
      {"no address", "", "dc-1", nullptr, "zelk_address and device_code required"},
      {"no code", kAddr, "", nullptr, "zelk_address and device_code required"},
      {"refused", kAddr, "dc-1",
       [] {
         return base::Result<api::MeshDeviceCodePollResult>(
             Error::New("unknown device code\n  Code: NotFound"));
       },
       "device_code poll: unknown device code\n  Code: NotFound"},
      {"cert for another key", kAddr, "dc-1", approvedWith(gKeys->certOther, kToken),
       "invalid user cert in enroll response: user cert is issued for another key"},
      {"no token", kAddr, "dc-1", approvedWith(gKeys->certDev2, ""),
       "device_token missing in enroll response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cp.deviceCodePoll = [&](auto&, auto&) { return c.reply(); };
    auto p = d->EnrollPoll(base::Context::Background(), c.address, c.code);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.Err().Message(), c.want);
  }
  // The pending key waits for a good approval; the enrolment is untouched.
  EXPECT_EQ(pending(), wgPriv(3));
  EXPECT_EQ(enrollment(), old);
  // Only the three cases with a reply reach the control plane.
  EXPECT_EQ(cp.Calls("DeviceCodePoll").size(), 3u);
}

// ---- logout ----

TEST_F(EnrollTest, LogoutRevokesUnderTheMutexThenForgets) {
  make();
  setEnrollment(saved(gKeys->certDev1, wgPriv(1)));
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // An owner and a persisted "up" mark, to see which of them logout clears.
    A::persistent(*d).OwnerUID = 1000;
    A::persistent(*d).State = "up";
    // A connection in progress.
    A::setStateLocked(*d, State::kConnecting);
  }
  std::promise<void> entered, release;
  State stateAtRevoke = State::kError;
  // Blocks inside the call until released, so the test can inspect the mutex in the meantime.
  cp.selfRevoke = [&](const ControlPlaneOptions&) {
    // On the logout's own thread, which holds the mutex.
    stateAtRevoke = A::state(*d);
    entered.set_value();
    release.get_future().wait();
    return Error();
  };
  // Logout runs on its own thread, because it blocks in the scripted call.
  auto done = std::async(std::launch::async, [&] { return d->Logout(); });
  entered.get_future().wait();
  // Nothing else of the daemon runs while the logout is in its control-plane call.
  EXPECT_FALSE(mutexFree(A::mu(*d)));
  release.set_value();
  ASSERT_FALSE(done.get());

  // The connection in progress was stopped before the revoke call.
  EXPECT_EQ(stateAtRevoke, State::kStopped);
  auto calls = cp.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "SelfRevoke");
  EXPECT_EQ(calls[0].opts.address, kAddr);
  // Self-revoke gets an 8 s timeout.
  EXPECT_EQ(calls[0].opts.timeout, 8s);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(calls[0].opts.headers, (H{{"X-Mesh-Device-Token", kToken}}));
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    const PersistentState& p = A::persistent(*d);
    EXPECT_FALSE(p.MeshEnrollment);
    EXPECT_FALSE(p.OwnerUID);
    EXPECT_EQ(p.ZelkAddress, kAddr);
    // Logout is not Down: the persisted mark stays.
    EXPECT_EQ(p.State, "up");
  }
  std::string file = stateFile();
  EXPECT_EQ(file.find("mesh_enrollment"), std::string::npos) << file;
  EXPECT_EQ(file.find("owner_uid"), std::string::npos) << file;
  // The saved file is pretty-printed, with ": " between key and value.
  EXPECT_NE(file.find("\"zelk_address\": \"https://cp.example.test\""), std::string::npos);
  // Status reports the stopped state.
  EXPECT_EQ(d->Status().State, "stopped");
}

TEST_F(EnrollTest, LogoutCases) {
  struct Case {
    const char* name;
    std::optional<MeshEnrollment> enrollment;
    std::string address;
    Error revokeErr;
    bool wantCall;
  };
  MeshEnrollment noToken = saved(gKeys->certDev1, "");
  noToken.DeviceToken.clear();
  // Without an enrolment, a token or an address there is nothing to revoke and no call is made. A
  // failed call only logs a warning.
  std::vector<Case> cases = {
      {"not enrolled", std::nullopt, kAddr, Error(), false},
      {"no token", noToken, kAddr, Error(), false},
      {"no address", saved(gKeys->certDev1, ""), "", Error(), false},
      {"control plane down", saved(gKeys->certDev1, ""), kAddr,
       Error::New("Connection refused", base::ErrorKind::kClosed), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cp.Reset();
    make();
    setEnrollment(c.enrollment, c.address);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      // Every case starts with an owner, which logout must drop.
      A::persistent(*d).OwnerUID = 1000;
    }
    cp.selfRevoke = [&](auto&) { return c.revokeErr; };
    fakes::LogCapture logs;
    ASSERT_FALSE(d->Logout());
    EXPECT_EQ(cp.Calls().size(), c.wantCall ? 1u : 0u);
    EXPECT_EQ(logs.Count(log::Level::kWarn,
                         "logout: self-revoke on control plane failed, clearing local "
                         "enrollment anyway"),
              c.revokeErr ? 1u : 0u);
    EXPECT_FALSE(enrollment());
    std::string file = stateFile();
    // The state is saved even when no call was made.
    EXPECT_NE(file, "");
    EXPECT_EQ(file.find("owner_uid"), std::string::npos);
    EXPECT_EQ(file.find("mesh_enrollment"), std::string::npos);
  }
}

TEST_F(EnrollTest, LogoutSaveFailureIsTheResult) {
  WriteText(state.File("blocker"), "x");
  make(nullptr, state.File("blocker"));
  setEnrollment(saved(gKeys->certDev1, ""));
  cp.selfRevoke = [](auto&) { return Error(); };
  // The save failure is logout's result, yet memory is cleared anyway.
  Error err = d->Logout();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("blocker"), std::string::npos) << err.Message();
  EXPECT_FALSE(enrollment());
}

// ---- rotation ----

class RotationTest : public EnrollTest {
 public:
  void SetUp() override {
    EnrollTest::SetUp();
    // The daemon runs on the counting clock, so the rotation schedule only moves when the test
    // advances it.
    make(&clock);
    t0 = clock.Now();
    // Records each attempt's time since t0. The first rotateFailures attempts are refused; later
    // ones get certDev1b, valid for 24 h from now.
    cp.certRotate =
        [this](const ControlPlaneOptions&,
               const api::MeshCertRotateOptions&) -> base::Result<api::MeshCertRotateResult> {
      std::lock_guard<std::mutex> lk(mu);
      rotateAt.push_back(clock.Now() - t0);
      if (rotateFailures > 0) {
        rotateFailures--;
        return Error::New("invalid or revoked device token\n  Code: Unauthorized");
      }
      api::MeshCertRotateResult r;
      r.UserCert = gKeys->certDev1b;
      r.CertValidAfter = clock.WallNow();
      r.CertValidBefore = clock.WallNow().Add(24h);
      return r;
    };
  }

  // A certificate valid from `sinceStart` before now for `lifetime`.
  MeshEnrollment validFor(base::Duration age, base::Duration lifetime) {
    MeshEnrollment e = saved(gKeys->certDev1, wgPriv(9));
    // For example, validFor(23h, 24h) gives a certificate with 1 h left.
    e.CertValidAfter = clock.WallNow().Add(-age);
    e.CertValidBefore = e.CertValidAfter.Add(lifetime);
    return e;
  }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The cancel is kept so TearDown can stop the task.
    bgCancel = cancel;
    d->StartBackground(ctx);
    // Returns once the task has made its first check and gone to sleep.
    ASSERT_TRUE(clock.WaitForSleepCalls(1));
  }
  // Moves the clock to the task's next wake-up and waits until it sleeps again.
  void advance(base::Duration dur) {
    // The count is read before the move, so an earlier sleep is not taken for the next one.
    uint64_t n = clock.SleepCalls();
    clock.Advance(dur);
    ASSERT_TRUE(clock.WaitForSleepCalls(n + 1));
  }
  std::vector<base::Duration> rotations() {
    std::lock_guard<std::mutex> lk(mu);
    return rotateAt;
  }

  CountingClock clock;
  base::SteadyTime t0;
  std::vector<base::Duration> rotateAt;
  int rotateFailures = 0;
};

TEST_F(RotationTest, RotatesOnceLessThanAThirdOfTheLifetimeRemains) {
  setEnrollment(validFor(0s, 24h));
  fakes::LogCapture logs;
  start();
  // Ticks every 30 minutes for 20 hours: at 16 h exactly 8 h remain, not yet less.
  for (int i = 0; i < 40; i++) advance(30min);
  // Rotation happens at 16 h 30 min, the first tick with 7 h 30 min left, which is less than a
  // third of 24 h (8 h).
  ASSERT_EQ(rotations(), std::vector<base::Duration>{16h + 30min});
  EXPECT_EQ(logs.Count("mesh user cert approaching expiry, rotating"), 1u);
  EXPECT_EQ(logs.Count("mesh user cert rotated successfully"), 1u);

  auto calls = cp.Calls("CertRotate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].opts.address, kAddr);
  // Rotation calls get a 30 s timeout.
  EXPECT_EQ(calls[0].opts.timeout, 30s);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(calls[0].opts.headers, (H{{"X-Mesh-Device-Token", kToken}}));
  EXPECT_EQ(calls[0].body["public_ssh_key"], gKeys->device.publicKeyText);
  // Rotation sends a newly generated WireGuard key, the first one made in this case.
  EXPECT_EQ(calls[0].body["public_wg_key"], "wgpub-1");
  EXPECT_EQ(calls[0].body["hostinfo"]["hostname"], "Router_1.lan");

  // The new certificate and WireGuard key; the token and the CA keys stay.
  auto e = enrollment();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->UserCertSSH, gKeys->certDev1b);
  EXPECT_EQ(e->WGPrivateKey, wgPriv(1));
  EXPECT_EQ(e->DeviceToken, kToken);
  EXPECT_EQ(e->HostCAPubKey, gKeys->hostCAPub);
  // The 24 h window comes from the fake's reply.
  EXPECT_EQ(e->CertValidBefore.Sub(e->CertValidAfter), 24h);
  EXPECT_NE(stateFile().find(wgPriv(1)), std::string::npos);
}

TEST_F(RotationTest, FailedRotationRetriesAtTheNextTick) {
  MeshEnrollment due = validFor(23h, 24h);
  setEnrollment(due);
  rotateFailures = 2;
  fakes::LogCapture logs;
  start();  // the first attempt fails and waits 5 minutes
  EXPECT_EQ(enrollment(), due);
  advance(5min);   // the ticker starts: next tick at 35 min
  advance(30min);  // fails again, waits
  advance(5min);
  EXPECT_EQ(enrollment(), due);
  advance(25min);  // the tick 30 minutes after the failed one succeeds
  advance(30min);  // and the next one has nothing to do
  // Ticks are anchored at 5 min, so they fall at 35, 65 and 95 min; the 5-minute wait after each
  // failure does not shift them. Attempts: 0 fails, 35 fails, 65 succeeds, 95 finds nothing due.
  EXPECT_EQ(rotations(), (std::vector<base::Duration>{0s, 35min, 65min}));
  EXPECT_EQ(logs.Count(log::Level::kWarn, "mesh user cert rotation failed, will retry"), 2u);
  // The control plane's error text goes into the warning.
  EXPECT_TRUE(logs.Has("Code: Unauthorized"));
  EXPECT_EQ(enrollment()->UserCertSSH, gKeys->certDev1b);
  // Each attempt came with a WireGuard key of its own; the stored one is the last.
  EXPECT_EQ(enrollment()->WGPrivateKey, wgPriv(3));
}

TEST_F(RotationTest, NothingToDoWithoutEnrolmentOrAddress) {
  start();
  advance(30min);
  // An enrolment that is due but has no address is skipped.
  setEnrollment(validFor(23h, 24h), "");
  advance(30min);
  setEnrollment(MeshEnrollment{}, kAddr);  // an enrolment without a certificate
  advance(30min);
  EXPECT_TRUE(rotations().empty());
  EXPECT_TRUE(cp.Calls().empty());
}

TEST_F(RotationTest, StopsWithShutdownEvenWhenItsContextLives) {
  start();
  // Shutdown alone must end the task; its context is left alive.
  d->Shutdown();
  // waitTasks returns true when the background tasks end within 2 s.
  EXPECT_TRUE(A::waitTasks(*d, 2s));
}

TEST_F(RotationTest, RotateErrors) {
  struct Case {
    const char* name;
    std::string token = kToken;
    std::function<void(RotationTest&)> script;
    std::string want;
    bool reachesCP = true;
  };
  // Builds a script whose rotate reply carries only the given certificate.
  auto reply = [](std::string cert) {
    return [cert](RotationTest& t) {
      t.cp.certRotate = [cert](auto&, auto&) {
        api::MeshCertRotateResult r;
        r.UserCert = cert;
        return base::Result<api::MeshCertRotateResult>(r);
      };
    };
  };
  // Failures before the call (token, device key, WireGuard key, runtime) and refused or unusable
  // replies. Each message is prefixed with the failing step.
  std::vector<Case> cases = {
      {"no token", "", nullptr, "device_token missing in enrollment", false},
      {"device key", kToken, [](RotationTest& t) { t.keyErr = Error::New("unreadable"); },
       "load device key: unreadable", false},
      {"wg key", kToken, [](RotationTest& t) { t.wgErr = Error::New("no entropy"); },
       "generate wg keypair for rotate: no entropy", false},
      {"docker", kToken, [](RotationTest& t) { t.hostFile("/.dockerenv", ""); },
       std::string("validate runtime: ") + kDockerMessage, false},
      {"refused", kToken,
       [](RotationTest& t) {
         t.cp.certRotate = [](auto&, auto&) -> base::Result<api::MeshCertRotateResult> {
           return Error::New("device revoked\n  Code: Forbidden");
         };
       },
       "cert rotate request: device revoked\n  Code: Forbidden"},
      {"empty cert", kToken, reply(""), "empty user cert in rotate response"},
      {"cert for another key", kToken, reply(gKeys->certOther),
       "invalid user cert in rotate response: user cert is issued for another key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((host.Path() + "/.dockerenv").c_str());
    keyErr = wgErr = Error();
    MeshEnrollment old = validFor(23h, 24h);
    setEnrollment(old);
    cp.Clear();
    if (c.script) c.script(*this);
    // The current generation, so only the case's failure can stop the rotation.
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      gen = A::enrollmentGen(*d);
    }
    Error err = A::rotateCert(*d, kAddr, c.token, gen);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(!cp.Calls().empty(), c.reachesCP);
    // No failure touches the enrolment.
    EXPECT_EQ(enrollment(), old);
  }
  // No failure writes the file either.
  EXPECT_EQ(stateFile(), "");
}

TEST_F(RotationTest, LateReplyForAReplacedEnrolmentIsDropped) {
  struct Case {
    const char* name;
    std::function<void(RotationTest&)> during;
    std::optional<MeshEnrollment> want;
    std::string warning;
  };
  // A replacement enrolment with a different device and key.
  MeshEnrollment fresh = saved(gKeys->certDev2, wgPriv(5));
  std::vector<Case> cases = {
      {"re-enrolment",
       [&](RotationTest& t) { ASSERT_FALSE(A::saveEnrollmentFromResult(*t.d, "", fresh)); }, fresh,
       "enrollment replaced during rotation, rotated cert dropped"},
      {"logout", [](RotationTest& t) { ASSERT_FALSE(t.d->Logout()); }, std::nullopt,
       "enrollment disappeared during rotation (logout?)"},
      {"logout and enrolment",
       [&](RotationTest& t) {
         ASSERT_FALSE(t.d->Logout());
         ASSERT_FALSE(A::saveEnrollmentFromResult(*t.d, "", fresh));
       },
       fresh, "enrollment replaced during rotation, rotated cert dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setEnrollment(validFor(23h, 24h));
    std::promise<void> entered, release;
    // Blocks until released, then replies with a valid certificate that must still be dropped.
    cp.certRotate = [&](auto&, auto&) {
      entered.set_value();
      release.get_future().wait();
      api::MeshCertRotateResult r;
      r.UserCert = gKeys->certDev1b;
      return base::Result<api::MeshCertRotateResult>(r);
    };
    // Logout's revoke succeeds.
    cp.selfRevoke = [](auto&) { return Error(); };
    fakes::LogCapture logs;
    // A context that has ended: the wait after the failure returns at once.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    // tryRotateCert runs the whole attempt, including the warning, on its own thread.
    auto rotation = std::async(std::launch::async, [&, ctx = ctx] { A::tryRotateCert(*d, ctx); });
    entered.get_future().wait();
    c.during(*this);
    release.set_value();
    rotation.get();
    // The enrolment is whatever happened during the call, never the rotated one.
    EXPECT_EQ(enrollment(), c.want);
    EXPECT_EQ(logs.Count(log::Level::kWarn, c.warning), 1u) << logs.All();
  }
}

// ---- records ----

TEST(HostInfoToAPITest, CopiesTheTenFacts) {
  hostinfo::Info i{"host",  "hw",     "linux", "mips",  "openwrt",
                   "23.05", "5.15.0", "kvm",   "guest", "vm"};
  api::MeshHostInfo h = hostInfoToAPI(i);
  // The API record has eleven fields: the eighth stays empty, and the last three take the
  // remaining facts in order.
  EXPECT_EQ(h, (api::MeshHostInfo{"host", "hw", "linux", "mips", "openwrt", "23.05", "5.15.0", "",
                                  "kvm", "guest", "vm"}));
}

}  // namespace
}  // namespace vover::daemon
