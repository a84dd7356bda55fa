// Enrolment, rotation and logout with the real pieces (the HTTPS client, the device key on
// disk, WireGuard key generation) against the fake control plane, which signs real OpenSSH
// certificates. Each case runs in a fresh network namespace with the fake's test CA as the
// system trust store, and reads the host facts from a fixture tree (these machines have
// /.dockerenv).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "base/build_info.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "cert_maker.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "fixtures/fakecp/fake_cp.hpp"
#include "ssh/keys.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"
#include "vover/enrolment/control_plane_client.hpp"
#include "vover/enrolment/credentials_openssl.hpp"
#include "vover/local_api/routes.hpp"
#include "wg/keys.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Json;
using namespace std::chrono_literals;
using vover::testing::FakeControlPlane;
using vover::testing::ReadText;
using vover::testing::RecordedHeader;
using vover::testing::TempDir;
using vover::testing::WriteText;

// Device token the fake control plane issues on enrolment. The stored enrolment must hold it, and
// later rotate and self-revoke calls must send it in X-Mesh-Device-Token.
constexpr char kToken[] = "dtok-0001";
// Path prefix of every mesh client call the fake records. requests() appends a call name such as
// "enroll" and matches the whole path exactly, so "device_code" does not also pick up
// "device_code/poll".
constexpr char kMeshPrefix[] = "/v1/internal/mesh/client/";

// A response writer that keeps what the handler wrote.
class RecordingWriter : public ipc::ResponseWriter {
 public:
  // Headers are dropped: the tests only look at the status and the body.
  void SetHeader(std::string, std::string) override {}
  // Only the last status set is kept.
  void WriteHeader(int s) override { status = s; }
  // Appends, so a handler that writes in several chunks yields one body. It always reports
  // success, so a handler never sees a failed write here.
  bool Write(std::string_view data) override {
    body.append(data);
    return true;
  }
  bool Flush() override { return true; }
  // Starts at 200 so a handler that writes a body without ever calling WriteHeader reads as
  // success.
  int status = 200;
  std::string body;
};

// Runs the real client stack. The base class gives each case a fresh network namespace. SetUp then
// starts the fake there, trusts its CA, writes the host fixture files and builds a daemon on the
// state directory.
class EnrollNetnsTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    // The base setup runs first so the fake control plane starts inside the new namespace.
    FreshNetnsTest::SetUp();
    cp = std::make_unique<FakeControlPlane>();
    ASSERT_TRUE(cp->Start());
    // The fake's test CA becomes the system trust store, which lets the real HTTPS client accept
    // the fake's server certificate.
    trust = std::make_unique<vover::testing::SystemTrustStore>(cp->CA().CertPEM());
    ASSERT_TRUE(trust->Ok());
    // Host facts come from this fixture tree under hostRoot, not the real machine, so no container
    // marker exists unless a case writes one.
    hostFile("/etc/machine-id", "0123456789abcdef\n");
    hostFile("/proc/sys/kernel/hostname", "Router_1.lan\n");
    // A daemon exists before each case starts; cases that need other options call make() again.
    make(state.Path());
  }
  void TearDown() override {
    // The daemon goes first because it uses the fake and the trust store; then the trust store,
    // then the fake.
    d.reset();
    trust.reset();
    cp.reset();
  }

  void hostFile(const std::string& path, const std::string& text) {
    // MakeDirs returns an empty Error on success, hence ASSERT_FALSE. The path is mirrored under
    // the host root, e.g. "/etc/machine-id" becomes host.Path() + "/etc/machine-id".
    ASSERT_FALSE(base::MakeDirs(base::DirName(host.Path() + path), 0755));
    WriteText(host.Path() + path, text);
  }

  void make(const std::string& stateDir) {
    // The old daemon is released before the new one is built, so two daemons never work on the
    // same state directory at once.
    d.reset();
    DaemonOptions o;
    // Fake components from the FakeWorld, with the control-plane client, the device key loader and
    // the WireGuard key generator replaced by the real ones.
    o.components = world.Components();
    o.components.newControlPlane = NewControlPlane;
    o.components.loadDeviceKey = loadOrGenerateDeviceKey;
    o.components.generateWGKeypair = wg::generateWGKeypair;
    o.hostRoot = host.Path();
    // An empty stateDir is accepted here; RefusedBeforeAnyRequestOrKey relies on it to check the
    // refusal without a state path.
    d = Daemon::New(stateDir, std::move(o));
  }

  // Returns a copy of the in-memory enrolment, read under the daemon mutex so it does not race
  // with background tasks.
  std::optional<MeshEnrollment> enrollment() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::persistent(*d).MeshEnrollment;
  }
  // Enrolment generation. rotateCert compares it with the current one when its reply arrives, so a
  // value taken before a re-enrolment marks that reply as stale.
  uint64_t gen() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::enrollmentGen(*d);
  }
  // Where the device key lands on disk; cases check that it exists and check its mode.
  std::string keyPath() { return state.File("mesh/device_key"); }
  std::string devicePublicLine() {
    // The loader is given the state file path, as the daemon passes it, and finds the key from
    // there; after enrolment this is the key the daemon used.
    auto k = loadOrGenerateDeviceKey(state.File("vover.state"));
    EXPECT_TRUE(k) << k.Err().Message();
    // An empty line on failure also makes the caller's comparison fail, in addition to the EXPECT
    // above.
    return k ? k->publicKeyText : "";
  }
  Json stateJson() {
    // A null Json when the text is empty or not JSON, so checks against it fail instead of
    // aborting.
    auto j = base::ParseJson(ReadText(state.File("vover.state")));
    return j ? *j : Json();
  }
  std::vector<Json> requests(const std::string& call) {
    std::vector<Json> out;
    // Each recorded request is a JSON object with "path", "method", "params" and "body", plus the
    // headers that RecordedHeader reads.
    for (auto& r : cp->Requests()) {
      if (r["path"] == std::string(kMeshPrefix) + call) out.push_back(r);
    }
    return out;
  }
  static Json bodyOf(const Json& req) {
    // The fake records the body as text; an absent or non-JSON body gives a null Json.
    auto j = base::ParseJson(req.value("body", ""));
    return j ? *j : Json();
  }

  // The enrolment's certificate certifies the device key on disk, and its "mesh-wg-pubkey" is
  // the public half of the stored WireGuard key.
  void expectConsistent(const MeshEnrollment& e) {
    // checkCertForDeviceKey returns an empty Error when the certificate's subject key equals the
    // given public key. The lambda runs at once and yields an empty string if the key cannot be
    // loaded, which then fails the check.
    EXPECT_FALSE(checkCertForDeviceKey(e.UserCertSSH, [&] {
      auto k = loadOrGenerateDeviceKey(state.File("vover.state"));
      return k ? k->key.publicKey : std::string();
    }()));
    auto ext = parseCertExtensions(e.UserCertSSH);
    ASSERT_TRUE(ext) << ext.Err().Message();
    // Deriving the public half from the stored private key and comparing it with the certificate
    // extension proves that the certificate and the saved WireGuard key belong together.
    auto priv = wg::ParseKey(e.WGPrivateKey);
    ASSERT_TRUE(priv) << "no WireGuard key stored";
    auto pub = wg::PublicKeyOf(*priv);
    ASSERT_TRUE(pub);
    EXPECT_EQ(ext->WGPubKey, wg::KeyToBase64(*pub));
  }

  base::Error enrollHeadless() {
    // A non-empty enrolment key ("ek-1") selects the headless flow; environment and redirect URI
    // stay empty.
    auto r = d->EnrollInit(base::Context::Background(), cp->URL(), "ek-1", "", "");
    // Turns the result into a plain Error that is empty on success, so callers can ASSERT_FALSE on
    // it.
    return r ? base::Error() : r.Err();
  }

  // A certificate from the fake's own user CA, for a key that is not the device's.
  std::string certForAnotherKey() {
    vover::testing::NewEd25519Key(keys.File("other"));
    // Signed by the fake's real user CA with a plausible device id, so the only thing wrong with
    // it is the key it certifies.
    return vover::testing::SignUserCert(cp->UserCAKeyPath(), keys.File("other.pub"), "dev-0001");
  }

  // Held by pointer so SetUp can start it only after the namespace exists, and TearDown can stop
  // it in a chosen order.
  std::unique_ptr<FakeControlPlane> cp;
  std::unique_ptr<vover::testing::SystemTrustStore> trust;
  TempDir state{"vover-enroll-state"};
  TempDir host{"vover-enroll-host"};
  // Scratch keys for certForAnotherKey, kept apart from the state directory so the daemon never
  // sees them.
  TempDir keys{"vover-enroll-keys"};
  fakes::FakeWorld world;
  std::unique_ptr<Daemon> d;
};

TEST_F(EnrollNetnsTest, HeadlessEnrolmentThroughTheLocalAPI) {
  // Goes through the local API handler, so JSON decoding and routing run along with the enrolment
  // itself.
  ipc::Handler h = Handler(*d);
  ipc::Request req;
  req.method = "POST";
  req.path = "/api/v1/mesh/enroll/init";
  req.peer.known = true;  // root
  // Only zelk_address and enroll_token are sent; the absent environment and redirect URI decode as
  // empty.
  req.body = base::DumpJson(Json{{"zelk_address", cp->URL()}, {"enroll_token", "ek-1"}});
  RecordingWriter w;
  h(req, w);
  // The fake's log is printed on failure, since the cause is often on the server side.
  ASSERT_EQ(w.status, 200) << w.body << "\n" << cp->Log();
  // The headless flow answers with only "flow" and "enrolled"; device-code fields are omitted
  // while empty, and the body ends with a newline.
  EXPECT_EQ(w.body, "{\"flow\":\"headless\",\"enrolled\":true}\n");

  auto sent = requests("enroll");
  ASSERT_EQ(sent.size(), 1u);
  // The enrolment key travels as a header, not in the body.
  EXPECT_EQ(RecordedHeader(sent[0], "X-Mesh-Enroll-Key"), std::vector<std::string>{"ek-1"});
  EXPECT_EQ(RecordedHeader(sent[0], "User-Agent"), std::vector<std::string>{base::UserAgent()});
  // No device token exists before the first enrolment, so none may be sent.
  EXPECT_TRUE(RecordedHeader(sent[0], "X-Mesh-Device-Token").empty());
  Json body = bodyOf(sent[0]);
  EXPECT_EQ(body["public_ssh_key"], devicePublicLine());
  EXPECT_EQ(body["hostinfo"]["hostname"], "Router_1.lan");
  // The runtime is "bare_metal" even though the test machines are containers, because it is judged
  // from the fixture tree, which has no marker file.
  EXPECT_EQ(body["hostinfo"]["runtime"], "bare_metal");

  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  // The private device key is stored readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Json file = stateJson();
  EXPECT_EQ(file["zelk_address"], cp->URL());
  ASSERT_TRUE(file.contains("mesh_enrollment")) << file.dump();
  std::vector<std::string> keysSeen;
  for (auto& [k, v] : file["mesh_enrollment"].items()) keysSeen.push_back(k);
  // The expected order is not alphabetical, so this checks the order in which the fields are
  // written, not only that they exist.
  EXPECT_EQ(keysSeen,
            (std::vector<std::string>{"user_cert_ssh", "cert_valid_after", "cert_valid_before",
                                      "device_token", "device_token_expires_at", "host_ca_pubkey",
                                      "user_ca_pubkey", "wg_private_key"}));
  auto e = enrollment();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->DeviceToken, kToken);
  EXPECT_EQ(e->HostCAPubKey, cp->HostCAPublic());
  EXPECT_EQ(e->UserCAPubKey, cp->UserCAPublic());
  // The parsed validity window is neither empty nor reversed.
  EXPECT_TRUE(e->CertValidBefore.After(e->CertValidAfter));
  expectConsistent(*e);
  EXPECT_TRUE(d->Status().Enrolled);
}

TEST_F(EnrollNetnsTest, DeviceCodeStartPendingApprovalAndASecondApproval) {
  // An empty enrolment key selects the device-code flow; the redirect URI is passed on to the
  // control plane.
  auto init = d->EnrollInit(base::Context::Background(), cp->URL(), "", "", "https://back");
  ASSERT_TRUE(init) << init.Err().Message() << "\n" << cp->Log();
  EXPECT_EQ(init->Flow, "device");
  // dc-1, ABCD-2345 and an interval of 1 are what the fake hands out.
  EXPECT_EQ(init->DeviceCode, "dc-1");
  EXPECT_EQ(init->UserCode, "ABCD-2345");
  EXPECT_EQ(init->Interval, 1);
  EXPECT_EQ(bodyOf(requests("device_code")[0])["redirect_uri"], "https://back");
  EXPECT_FALSE(enrollment());
  // Nothing is saved until approval, so the state file stays empty.
  EXPECT_EQ(ReadText(state.File("vover.state")), "");
  // The device key exists already; nothing else is saved.
  EXPECT_TRUE(base::PathExists(keyPath()));

  // The fake answers the first poll of a code with "pending" and the next one with "approved".
  auto pending = d->EnrollPoll(base::Context::Background(), cp->URL(), "dc-1");
  ASSERT_TRUE(pending) << pending.Err().Message();
  EXPECT_EQ(pending->Status, "pending");
  EXPECT_EQ(pending->Interval, 1);
  EXPECT_FALSE(enrollment());
  EXPECT_EQ(ReadText(state.File("vover.state")), "");

  // Approval saves the enrolment with the WireGuard key made at device-code start, together with
  // the control plane address.
  auto approved = d->EnrollPoll(base::Context::Background(), cp->URL(), "dc-1");
  ASSERT_TRUE(approved) << approved.Err().Message();
  EXPECT_EQ(approved->Status, "approved");
  auto first = enrollment();
  ASSERT_TRUE(first);
  expectConsistent(*first);
  EXPECT_EQ(stateJson()["mesh_enrollment"]["wg_private_key"], first->WGPrivateKey);
  EXPECT_EQ(stateJson()["zelk_address"], cp->URL());
  // Polls authenticate with the device code alone: neither a device token nor an enrolment key is
  // sent.
  for (auto& r : requests("device_code/poll")) {
    EXPECT_TRUE(RecordedHeader(r, "X-Mesh-Device-Token").empty());
    EXPECT_TRUE(RecordedHeader(r, "X-Mesh-Enroll-Key").empty());
  }

  // The code is approved again: a new certificate for the same device and WireGuard key,
  // which stays.
  auto again = d->EnrollPoll(base::Context::Background(), cp->URL(), "dc-1");
  ASSERT_TRUE(again) << again.Err().Message();
  auto second = enrollment();
  ASSERT_TRUE(second);
  // A second approval brings a certificate whose text differs from the first.
  EXPECT_NE(second->UserCertSSH, first->UserCertSSH);
  EXPECT_EQ(second->WGPrivateKey, first->WGPrivateKey);
  expectConsistent(*second);
}

// Refusals that must happen before any network call and before the device key is created.
TEST_F(EnrollNetnsTest, RefusedBeforeAnyRequestOrKey) {
  struct Case {
    const char* name;
    bool docker;
    std::string stateDir;
    std::string want;
  } cases[] = {
      {"docker", true, state.Path(),
       "vover does not support running inside Docker containers. Install zelkd on the host OS, "
       "or use DaemonSet mode for Kubernetes (set ZELK_K8S_DAEMONSET=true)"},
      {"no state file", false, "", "device key: empty state path, cannot locate device key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The container marker under the host root makes the runtime check refuse.
    if (c.docker) hostFile("/.dockerenv", "");
    // An empty state directory leaves the daemon without a state path, so locating the device key
    // fails.
    make(c.stateDir);
    // Both the headless ("ek-1") and the device-code ("") flow are refused with the same message.
    for (const char* key : {"ek-1", ""}) {
      auto r = d->EnrollInit(base::Context::Background(), cp->URL(), key, "", "");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.Err().Message(), c.want);
    }
    EXPECT_TRUE(cp->Requests().empty());
    // No key file either; the marker is removed after this check so the next case starts without
    // it.
    EXPECT_FALSE(base::PathExists(keyPath()));
    ::unlink((host.Path() + "/.dockerenv").c_str());
  }
}

TEST_F(EnrollNetnsTest, RotationRenewsTheCertificateAndTheWireGuardKey) {
  // An enrolment with 1 hour left of 21: due.
  cp->SetMesh({{"cert_valid_after_s", -72000}, {"cert_valid_before_s", 3600}});
  ASSERT_FALSE(enrollHeadless());
  auto before = enrollment();
  ASSERT_TRUE(before);
  // Back to the fake's defaults, so the rotated certificate gets an ordinary window.
  cp->SetMesh(Json::object());

  fakes::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts the background tasks, including the rotation check, under a cancellable context.
  d->StartBackground(ctx);
  bool rotated = false;
  // Polls the log every 20 ms for up to 500 rounds, about 10 seconds in all.
  for (int i = 0; i < 500 && !rotated; i++) {
    rotated = logs.Has("mesh user cert rotated successfully");
    if (!rotated) std::this_thread::sleep_for(20ms);
  }
  // Cancelled before the assertion, so the background tasks stop even when no rotation happened.
  cancel();
  ASSERT_TRUE(rotated) << logs.All() << cp->Log();

  auto sent = requests("certificate/rotate");
  ASSERT_EQ(sent.size(), 1u);
  // Rotation authenticates with the device token from enrolment.
  EXPECT_EQ(RecordedHeader(sent[0], "X-Mesh-Device-Token"), std::vector<std::string>{kToken});
  EXPECT_EQ(RecordedHeader(sent[0], "User-Agent"), std::vector<std::string>{base::UserAgent()});
  Json body = bodyOf(sent[0]);
  EXPECT_EQ(body["public_ssh_key"], devicePublicLine());

  auto after = enrollment();
  ASSERT_TRUE(after);
  // Both the certificate and the WireGuard key are renewed, while the host CA key and the device
  // token carry over.
  EXPECT_NE(after->UserCertSSH, before->UserCertSSH);
  EXPECT_NE(after->WGPrivateKey, before->WGPrivateKey);
  // The old certificate ended 1 h after enrolment; a new end more than 20 h later shows that the
  // short window was replaced.
  EXPECT_GT(after->CertValidBefore.Sub(before->CertValidBefore), 20h);
  EXPECT_EQ(after->HostCAPubKey, before->HostCAPubKey);
  EXPECT_EQ(after->DeviceToken, before->DeviceToken);
  expectConsistent(*after);
  // The public key sent is the one the new certificate carries.
  EXPECT_EQ(body["public_wg_key"], parseCertExtensions(after->UserCertSSH)->WGPubKey);
  EXPECT_EQ(stateJson()["mesh_enrollment"]["wg_private_key"], after->WGPrivateKey);
}

TEST_F(EnrollNetnsTest, CertificateForAnotherKeyIsRefused) {
  ASSERT_FALSE(enrollHeadless());
  auto before = enrollment();
  ASSERT_TRUE(before);
  // Raw bytes of the state file, to prove the refused enrolment writes nothing.
  std::string stateBefore = ReadText(state.File("vover.state"));
  std::string other = certForAnotherKey();

  // A rotation answered with it.
  cp->Route("POST", std::string(kMeshPrefix) + "certificate/rotate",
            {{"status", 200},
             {"json",
              {{"user_cert", other},
               {"cert_valid_after", "2030-01-01T00:00:00Z"},
               {"cert_valid_before", "2030-01-02T00:00:00Z"}}}});
  // Calls the rotation directly with the current generation, so only the reply check can refuse
  // it.
  base::Error err = A::rotateCert(*d, cp->URL(), kToken, gen());
  EXPECT_EQ(err.Message(),
            "invalid user cert in rotate response: user cert is issued for another key");
  // The refused rotation leaves the enrolment as it was.
  EXPECT_EQ(enrollment(), before);

  // An enrolment answered with it.
  Json reply = {{"user_cert", other},
                {"device_token", "dtok-9"},
                {"host_ca_pubkey", cp->HostCAPublic()},
                {"user_ca_pubkey", cp->UserCAPublic()}};
  // The same certificate, sent as a headless enrolment reply whose other fields are valid.
  cp->Route("POST", std::string(kMeshPrefix) + "enroll", {{"status", 200}, {"json", reply}});
  err = enrollHeadless();
  EXPECT_EQ(err.Message(),
            "invalid user cert in enroll response: user cert is issued for another key");
  EXPECT_EQ(enrollment(), before);
  // The state file is byte for byte the same.
  EXPECT_EQ(ReadText(state.File("vover.state")), stateBefore);
}

TEST_F(EnrollNetnsTest, LateRotationReplyIsDroppedAfterAReEnrolment) {
  ASSERT_FALSE(enrollHeadless());
  // The rotate reply is held back 2 s, and any enrolment from now on is for "dev-0002", so the two
  // enrolments can be told apart.
  cp->SetMesh({{"delays_ms", {{"certificate/rotate", 2000}}}, {"device_id", "dev-0002"}});
  // Generation of the first enrolment, taken before the rotation starts.
  uint64_t g = gen();
  auto rotation =
      std::async(std::launch::async, [&] { return A::rotateCert(*d, cp->URL(), kToken, g); });
  // Two requests are recorded, the enrolment and the rotation, so the rotation is now waiting on
  // its delayed reply.
  ASSERT_TRUE(cp->WaitForRequests(2));
  // While the rotation waits for its reply, the device enrols again.
  ASSERT_FALSE(enrollHeadless());
  auto reenrolled = enrollment();
  // Waits for the delayed reply, which finds a newer generation.
  base::Error err = rotation.get();
  EXPECT_EQ(err.Message(), "enrollment replaced during rotation, rotated cert dropped");
  EXPECT_EQ(enrollment(), reenrolled);
  // The stored certificate belongs to the re-enrolment, not to the rotation.
  EXPECT_EQ(parseCertExtensions(reenrolled->UserCertSSH)->DeviceID, "dev-0002");
  EXPECT_EQ(stateJson()["mesh_enrollment"]["user_cert_ssh"], reenrolled->UserCertSSH);
}

TEST_F(EnrollNetnsTest, LogoutRevokesAndForgets) {
  ASSERT_FALSE(enrollHeadless());
  // Gives the daemon an owner (uid 1000), so the test can check that logout drops owner_uid.
  ASSERT_TRUE(d->authorizeIPCPeer(1000, true));
  ASSERT_FALSE(d->Logout());
  // Self-revoke is a DELETE on ".../self" that carries the device token.
  auto sent = requests("self");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "DELETE");
  EXPECT_EQ(RecordedHeader(sent[0], "X-Mesh-Device-Token"), std::vector<std::string>{kToken});
  EXPECT_FALSE(enrollment());
  Json file = stateJson();
  EXPECT_FALSE(file.contains("mesh_enrollment")) << file.dump();
  EXPECT_FALSE(file.contains("owner_uid"));
  // The control plane address survives logout; only the enrolment and the owner go.
  EXPECT_EQ(file["zelk_address"], cp->URL());
  // The device key stays for the next enrolment.
  EXPECT_TRUE(base::PathExists(keyPath()));
  EXPECT_FALSE(d->Status().Enrolled);
}

TEST_F(EnrollNetnsTest, LogoutCompletesWhenTheControlPlaneIsDown) {
  // Logout must finish and clear local state whether the control plane hangs or refuses
  // connections.
  struct Case {
    const char* name;
    bool hang;  // accepts and never answers; otherwise stopped
    base::Duration atLeast, atMost;
  } cases[] = {
      {"never answers", true, 7500ms, 12s},
      {"stopped", false, 0s, 5s},
  };
  // The hanging case runs first, because once the fake is stopped the next case could not enrol
  // against it. A hanging revoke is cut off by the logout's call timeout, so its wait lies between
  // 7.5 s and 12 s. A stopped fake refuses at once, so that case must finish within 5 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case enrols again, since the previous logout cleared the enrolment.
    ASSERT_FALSE(enrollHeadless());
    if (c.hang) {
      // The fake accepts the DELETE and never answers.
      cp->Route("DELETE", std::string(kMeshPrefix) + "self", {{"hang", true}});
    } else {
      cp->Stop();
    }
    fakes::LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(d->Logout());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    // Exactly one warning in both cases, and the local enrolment is still cleared.
    EXPECT_EQ(logs.Count(log::Level::kWarn,
                         "logout: self-revoke on control plane failed, "
                         "clearing local enrollment anyway"),
              1u);
    EXPECT_FALSE(enrollment());
    Json file = stateJson();
    EXPECT_FALSE(file.contains("mesh_enrollment"));
    EXPECT_EQ(file["zelk_address"], cp->URL());
  }
}

// A TCP listener on host:0 (or a bound socket that refuses connections), as a mesh node's SSH
// endpoint for the probe.
class Endpoint {
 public:
  // Port 0 lets the kernel choose a free port; getsockname reads it back for the "host:port" text.
  explicit Endpoint(const std::string& host, bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // A socket that is bound but never listens makes connections to it fail, which the probe must
    // report as a failed node.
    if (listening) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    }
    text_ = host + ":" + std::to_string(ntohs(sa.sin_port));
  }
  // Closing the socket ends the listener, or frees the port, when the case ends.
  ~Endpoint() { ::close(fd_); }
  const std::string& Text() const { return text_; }

 private:
  int fd_ = -1;
  std::string text_;
};

// The node list through the local API, probed on request: the control plane's whole list in
// order, RTTs only for the active nodes that answered, the current node marked; and the team's
// devices with this one marked.
TEST_F(EnrollNetnsTest, NodesWithProbeAndTeamDevicesThroughTheLocalAPI) {
  // Requests go through the local API handler as a known (root) peer.
  ipc::Handler h = Handler(*d);
  auto call = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> q) {
    ipc::Request req;
    req.method = "GET";
    req.path = path;
    req.query = std::move(q);
    req.peer.known = true;
    RecordingWriter w;
    h(req, w);
    return std::make_pair(w.status, w.body);
  };
  // Before enrolment the route fails with 500 and must not contact the control plane.
  auto [status, body] = call("/api/v1/mesh/nodes", {{"probe", "1"}});
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, "{\"error\":\"mesh not enrolled (run `zelk mesh enroll`)\"}\n");
  EXPECT_TRUE(requests("mesh_nodes").empty()) << "no network call before enrolment";

  auto enrolled = d->EnrollInit(base::Context::Background(), cp->URL(), "ek-1", "", "");
  ASSERT_TRUE(enrolled) << enrolled.Err().Message() << cp->Log();
  // Three loopback addresses, one per node: listening, listening but inactive, and refused.
  Endpoint fast("127.0.0.2"), other("127.0.0.3"), refused("127.0.0.4", false);
  // The fake returns this list in this order, and the "all_saturated" flag must reach the answer
  // unchanged.
  cp->SetMesh({{"mesh_nodes", Json::array({
                                  {{"id", "n-fast"},
                                   {"hostname", "fast.test"},
                                   {"region", "eu"},
                                   {"ssh_endpoint_v4", fast.Text()},
                                   {"active", true},
                                   {"status", "ready"},
                                   {"version", "1.2.3"}},
                                  {{"id", "n-off"},
                                   {"hostname", "off.test"},
                                   {"region", "eu"},
                                   {"ssh_endpoint_v4", other.Text()},
                                   {"active", false},
                                   {"status", "draining"}},
                                  {{"id", "n-down"},
                                   {"hostname", "down.test"},
                                   {"region", "us"},
                                   {"ssh_endpoint_v4", refused.Text()},
                                   {"active", true},
                                   {"status", "ready"}},
                              })},
               {"all_saturated", true}});
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // The current node is the refused one, to show that "current" and "failed" are marked
    // independently.
    A::currentNodeID(*d) = "n-down";
  }

  std::tie(status, body) = call("/api/v1/mesh/nodes", {{"probe", "1"}});
  ASSERT_EQ(status, 200) << body << cp->Log();
  auto j = base::ParseJson(body);
  ASSERT_TRUE(j);
  auto& nodes = (*j)["nodes"];
  ASSERT_EQ(nodes.size(), 3u) << body;
  // The answer keeps the control plane's order.
  EXPECT_EQ(nodes[0]["id"], "n-fast");
  EXPECT_EQ(nodes[0]["version"], "1.2.3");
  EXPECT_FALSE(nodes[0].contains("failed"));
  EXPECT_FALSE(nodes[0].contains("current"));
  EXPECT_EQ(nodes[1]["id"], "n-off");
  EXPECT_EQ(nodes[1]["active"], false);
  // Inactive nodes are listed but never probed.
  EXPECT_FALSE(nodes[1].contains("rtt_ms")) << "inactive nodes are not probed";
  // The refused endpoint is marked failed and gets no RTT.
  EXPECT_EQ(nodes[2]["failed"], true);
  EXPECT_EQ(nodes[2]["current"], true);
  EXPECT_FALSE(nodes[2].contains("rtt_ms"));
  EXPECT_EQ((*j)["all_saturated"], true);
  auto sent = requests("mesh_nodes");
  ASSERT_EQ(sent.size(), 1u);
  // The list is fetched with status "all", which is why the inactive node appears in it.
  EXPECT_EQ(sent[0]["params"]["status"], Json::array({"all"})) << sent[0].dump();
  EXPECT_EQ(RecordedHeader(sent[0], "X-Mesh-Device-Token"), std::vector<std::string>{kToken});
  // The selector's snapshot holds the probe results by node id.
  auto snap = [&] {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::nodeSelector(*d)->SnapshotByID();
  }();
  ASSERT_EQ(snap.size(), 2u) << "the active nodes with an endpoint";
  EXPECT_GT(snap["n-fast"].RTT, base::Duration::zero());
  // Whole milliseconds, truncated; a loopback connect usually takes less, and 0 is left out.
  int64_t ms = base::Milliseconds(snap["n-fast"].RTT);
  // The node's "rtt_ms" equals the snapshot RTT in whole milliseconds, or 0 when the key is
  // absent.
  EXPECT_EQ(nodes[0].value("rtt_ms", int64_t{0}), ms);
  EXPECT_EQ(nodes[0].contains("rtt_ms"), ms != 0);

  // The team devices list comes from the fake, with this device marked as self.
  std::tie(status, body) = call("/api/v1/mesh/team-devices", {});
  ASSERT_EQ(status, 200) << body;
  j = base::ParseJson(body);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["devices"].size(), 1u) << body;
  EXPECT_EQ((*j)["devices"][0]["device_id"], "dev-0001");
  EXPECT_EQ((*j)["devices"][0]["is_self"], true);
  EXPECT_EQ((*j)["devices"][0]["is_online"], true);

  // A failing list changes nothing and says why.
  cp->Route("GET", std::string(kMeshPrefix) + "mesh_nodes",
            Json{{"status", 503}, {"json", {{"code", "Unavailable"}, {"error", "busy"}}}});
  // A 503 from the control plane becomes a 500 whose error names the operation and carries the
  // control plane's message.
  std::tie(status, body) = call("/api/v1/mesh/nodes", {{"probe", "1"}});
  EXPECT_EQ(status, 500);
  // rfind(..., 0) == 0 checks for a prefix.
  EXPECT_EQ(body.rfind("{\"error\":\"fetch mesh nodes: busy", 0), 0u) << body;
}

}  // namespace
}  // namespace vover::daemon
