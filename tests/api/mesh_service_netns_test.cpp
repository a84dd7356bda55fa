// Every mesh-client call against the fake control plane (its built-in endpoints issue real
// OpenSSH certificates with ssh-keygen), each case in a fresh network namespace with the fake's
// test CA as the system trust store.
#include "api/mesh_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/build_info.hpp"
#include "base/exec.hpp"
#include "core/server_error.hpp"
#include "fixtures/fakecp/fake_cp.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "vover/enrolment/credentials.hpp"

namespace vover::api {
namespace {

using namespace std::chrono_literals;
using base::Json;
using vover::testing::FakeControlPlane;
using vover::testing::RecordedHeader;

// The device token the fake hands out on enrolment and accepts on token-authenticated calls.
// TokenClient sends it, and the tests expect it back in enrolment and poll replies.
constexpr char kToken[] = "dtok-0001";

// Each test runs inside a fresh network namespace from FreshNetnsTest, with its own fake control
// plane, a system trust store holding the fake's CA, and a new ed25519 key pair.
class MeshServiceTest : public vover::testing::FreshNetnsTest {
 protected:
  // The base SetUp runs first so everything after it belongs to the fresh namespace. The trust
  // store is built after Start because the CA certificate comes from the running fake.
  void SetUp() override {
    FreshNetnsTest::SetUp();
    cp_ = std::make_unique<FakeControlPlane>();
    ASSERT_TRUE(cp_->Start());
    trust_ = std::make_unique<vover::testing::SystemTrustStore>(cp_->CA().CertPEM());
    ASSERT_TRUE(trust_->Ok());
    // A real key for the certificates the fake signs.
    auto r = base::Exec(base::Context::Background(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                                      "-C", "", "-f", keys_.File("device")});
    ASSERT_FALSE(r.err) << r.OutputExcerpt();
    // The ssh-keygen call above writes an unencrypted key with an empty comment into keys_. Its
    // public half is what the tests send as public_ssh_key, and the fake signs its certificates
    // for that key.
    pub_ = vover::testing::ReadText(keys_.File("device.pub"));
    ASSERT_FALSE(pub_.empty());
  }
  // The trust store is released before the fake control plane, the reverse of the order they were
  // created in.
  void TearDown() override {
    trust_.reset();
    cp_.reset();
  }

  // Builds a client aimed at the fake with the build's user agent and a 20 s timeout. When a
  // header name is given, it is set on the client so it goes with the requests; tests use it for
  // the enrolment key or the device token.
  Client NewClient(const std::string& header = "", const std::string& value = "") {
    Client c = New(cp_->URL(), {WithUserAgent(base::UserAgent()), WithTimeout(20s)});
    if (!header.empty()) c.WithHeader(header, value);
    return c;
  }
  Client TokenClient() { return NewClient("X-Mesh-Device-Token", kToken); }

  // The mixed-case hostname with an underscore and a dot lets tests check the mesh hostname the
  // fake puts in the certificate: "Router_1.lan" comes back as "router-1-lan".
  MeshHostInfo HostInfo() const {
    MeshHostInfo h;
    h.Hostname = "Router_1.lan";
    h.HardwareID = "hw";
    h.OS = "linux";
    h.Arch = "amd64";
    h.Runtime = "bare_metal";
    return h;
  }
  // Returns the most recent request the fake recorded, or a null Json when none was recorded.
  Json LastRequest() const {
    auto reqs = cp_->Requests();
    return reqs.empty() ? Json() : reqs.back();
  }
  // Parses the recorded body of the last request, giving a null Json when the body is missing or
  // is not JSON.
  Json LastBody() const {
    auto j = base::ParseJson(LastRequest().value("body", ""));
    return j ? *j : Json();
  }

  std::unique_ptr<FakeControlPlane> cp_;
  std::unique_ptr<vover::testing::SystemTrustStore> trust_;
  vover::testing::TempDir keys_{"vover-mesh-keys"};
  std::string pub_;
};

// Checks the decoded credentials, the mesh extensions in the signed certificate, the exact request
// sent, and the refusal when no enrolment key is given.
TEST_F(MeshServiceTest, HeadlessEnrollIssuesACertificateWithTheMeshExtensions) {
  Client c = NewClient("X-Mesh-Enroll-Key", "ek-1");
  MeshInternalClientService svc(c);
  auto r = svc.HeadlessEnroll({pub_, "d2dwdWI=", HostInfo(), ""});
  ASSERT_TRUE(r) << r.Err().Message() << "\n" << cp_->Log();
  EXPECT_EQ(r->DeviceToken, kToken);
  EXPECT_EQ(r->DeviceID, "dev-0001");
  EXPECT_EQ(r->TeamID, 42);
  EXPECT_EQ(r->TeamVNI, 7001u);
  EXPECT_EQ(r->HostCAPubKey, cp_->HostCAPublic());
  EXPECT_EQ(r->UserCAPubKey, cp_->UserCAPublic());
  ASSERT_EQ(r->MeshNodes.size(), 1u);
  EXPECT_EQ(r->MeshNodes[0].ID, "node-1");
  EXPECT_TRUE(r->CertValidBefore.After(r->CertValidAfter));
  EXPECT_FALSE(r->DeviceTokenExpiresAt.IsZero());

  // The expected extensions are the device id, team id, VNI, assigned IP, the WireGuard key sent
  // in the request, and the hostname derived from HostInfo().
  auto ext = daemon::parseCertExtensions(r->UserCert);
  ASSERT_TRUE(ext) << ext.Err().Message();
  EXPECT_EQ(*ext, (daemon::MeshCertExtensions{"dev-0001", 42, 7001, "100.64.0.2",
                                              "d2dwdWI=", "router-1-lan"}));

  Json req = LastRequest();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/v1/internal/mesh/client/enroll");
  EXPECT_EQ(RecordedHeader(req, "X-Mesh-Enroll-Key"), std::vector<std::string>{"ek-1"});
  EXPECT_EQ(RecordedHeader(req, "User-Agent"), std::vector<std::string>{base::UserAgent()});
  EXPECT_EQ(RecordedHeader(req, "Content-Type"), std::vector<std::string>{"application/json"});
  Json body = LastBody();
  // Headless options have no redirect field. The empty environment and the unset kernel_arch are
  // omitted from the body, not sent as empty strings.
  EXPECT_FALSE(body.contains("redirect_uri"));
  EXPECT_FALSE(body.contains("environment"));
  EXPECT_EQ(body["public_ssh_key"], pub_);
  EXPECT_EQ(body["hostinfo"]["hostname"], "Router_1.lan");
  EXPECT_FALSE(body["hostinfo"].contains("kernel_arch"));

  // Without the enrolment key the control plane refuses, permanently.
  Client bare = NewClient();
  auto refused = MeshInternalClientService(bare).HeadlessEnroll({pub_, "", HostInfo(), ""});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::IsPermanentError(refused.Err())) << refused.Err().Message();
  // The refusal message is the control plane's error text followed by its code on an indented
  // second line.
  EXPECT_EQ(refused.Err().Message(), "invalid enrollment key\n  Code: Unauthorized");
}

// The fake answers the first poll for a device code with pending and the second with approved. An
// interval of 1 keeps the flow short.
TEST_F(MeshServiceTest, DeviceCodeStartPendingThenApproved) {
  Client c = NewClient();
  MeshInternalClientService svc(c);
  auto init = svc.DeviceCodeInit({pub_, "", HostInfo(), "", ""});
  ASSERT_TRUE(init) << init.Err().Message();
  EXPECT_EQ(init->DeviceCode, "dc-1");
  EXPECT_EQ(init->UserCode, "ABCD-2345");
  EXPECT_EQ(init->VerificationURIComplete, "https://cp.test/activate?code=ABCD-2345");
  EXPECT_EQ(init->ExpiresIn, 600);
  EXPECT_EQ(init->Interval, 1);
  Json body = LastBody();
  EXPECT_FALSE(body.contains("redirect_uri")) << body.dump();
  EXPECT_FALSE(body.contains("environment"));
  // The empty WireGuard key is left out of the body. Device-code init runs before any token
  // exists, so no token header may be sent.
  EXPECT_FALSE(body.contains("public_wg_key"));
  EXPECT_TRUE(RecordedHeader(LastRequest(), "X-Mesh-Device-Token").empty());

  auto pending = svc.DeviceCodePoll({init->DeviceCode});
  ASSERT_TRUE(pending) << pending.Err().Message();
  EXPECT_EQ(pending->Status, "pending");
  EXPECT_TRUE(pending->UserCert.empty());
  EXPECT_TRUE(pending->CertValidBefore.IsZero());
  EXPECT_EQ(LastBody(), (Json{{"device_code", "dc-1"}}));

  auto approved = svc.DeviceCodePoll({init->DeviceCode});
  ASSERT_TRUE(approved) << approved.Err().Message();
  EXPECT_EQ(approved->Status, "approved");
  EXPECT_EQ(approved->DeviceToken, kToken);
  auto ext = daemon::parseCertExtensions(approved->UserCert);
  ASSERT_TRUE(ext) << ext.Err().Message();
  EXPECT_EQ(ext->DeviceID, "dev-0001");

  // An unknown device code is a permanent refusal, so a caller would stop polling instead of
  // retrying.
  auto unknown = svc.DeviceCodePoll({"nope"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::IsPermanentError(unknown.Err()));
}

TEST_F(MeshServiceTest, RotateThenRevokeEndsTheToken) {
  // Configures the fake so rotation returns the new token dtok-0002 and signs a certificate whose
  // mesh-hostname extension is "cfg".
  cp_->SetMesh({{"rotate_device_token", "dtok-0002"}, {"extensions", {{"mesh-hostname", "cfg"}}}});
  Client c = TokenClient();
  MeshInternalClientService svc(c);
  auto r = svc.CertRotate({pub_, "", HostInfo()});
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(r->DeviceToken, "dtok-0002");
  EXPECT_FALSE(r->DeviceTokenExpiresAt.IsZero());
  EXPECT_EQ(RecordedHeader(LastRequest(), "X-Mesh-Device-Token"), std::vector<std::string>{kToken});
  auto ext = daemon::parseCertExtensions(r->UserCert);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->Hostname, "cfg");

  // Self-revoke is a DELETE to the self path with an empty body. After it, the next
  // token-authenticated call must be refused permanently.
  ASSERT_FALSE(svc.SelfRevoke());
  Json req = LastRequest();
  EXPECT_EQ(req["method"], "DELETE");
  EXPECT_EQ(req["path"], "/v1/internal/mesh/client/self");
  EXPECT_EQ(req["body"], "");

  auto after = svc.MeshNodes({"ready"});
  ASSERT_FALSE(after);
  EXPECT_TRUE(core::IsPermanentError(after.Err()));
}

// Empty status strings are dropped, and several statuses are joined with a comma that is
// URL-encoded as %2C. No statuses, or only empty ones, send no query, and the fake then returns
// all three nodes. "all" is passed through as written.
TEST_F(MeshServiceTest, MeshNodesStatusQuery) {
  cp_->SetMesh({{"mesh_nodes",
                 {{{"id", "n1"}, {"active", true}, {"status", "ready"}},
                  {{"id", "n2"}, {"active", true}, {"status", "draining"}},
                  {{"id", "n3"}, {"active", false}, {"status", "stopped"}}}}});
  Client c = TokenClient();
  MeshInternalClientService svc(c);
  struct Case {
    std::vector<std::string> statuses;
    const char* query;
    size_t nodes;
  } cases[] = {
      {{"", "ready"}, "status=ready", 1},
      {{"ready", "draining"}, "status=ready%2Cdraining", 2},
      {{"all"}, "status=all", 3},
      {{}, "", 3},
      {{"", ""}, "", 3},
  };
  for (const auto& k : cases) {
    auto r = svc.MeshNodes(k.statuses);
    ASSERT_TRUE(r) << r.Err().Message();
    EXPECT_EQ(r->MeshNodes.size(), k.nodes) << k.query;
    EXPECT_EQ(LastRequest()["query"], k.query);
    EXPECT_EQ(r->TeamName, "test team");
    EXPECT_EQ(r->TeamVNI, 7001u);
  }
}

TEST_F(MeshServiceTest, DevicesRoutesACLAndExit) {
  Client c = TokenClient();
  MeshInternalClientService svc(c);

  auto devs = svc.TeamDevices();
  ASSERT_TRUE(devs) << devs.Err().Message();
  ASSERT_EQ(devs->size(), 1u);
  EXPECT_EQ((*devs)[0].ID, "dev-0001");
  EXPECT_TRUE((*devs)[0].IsOnline);
  EXPECT_FALSE((*devs)[0].CreatedAt.IsZero());
  EXPECT_TRUE((*devs)[0].RevokedAt.IsZero());
  EXPECT_EQ(LastRequest()["path"], "/v1/internal/mesh/client/team-devices");

  // This advertises the exit node without v6 and one route. The false v6 flag is left out of the
  // body, and the fake replies with the route plus an exit-v4 item.
  auto items = svc.RouteAdvertise({true, false, {"10.1.0.0/16"}});
  ASSERT_TRUE(items) << items.Err().Message();
  EXPECT_EQ(*items, (std::vector<MeshRouteAdvertiseItem>{{"route-1", "10.1.0.0/16", false},
                                                         {"exit-v4", "0.0.0.0/0", true}}));
  EXPECT_EQ(LastBody(),
            (Json{{"advertise_exit_node", true}, {"advertise_routes", {"10.1.0.0/16"}}}));
  // Default options serialise to {} and withdraw everything, so the reply list is empty.
  auto withdrawn = svc.RouteAdvertise({});
  ASSERT_TRUE(withdrawn);
  EXPECT_TRUE(withdrawn->empty());
  EXPECT_EQ(LastBody(), Json::object());

  // Only src_ip, dst_ip and proto are set. The body must hold exactly those three keys, so the
  // empty selectors and the zero port are left out.
  MeshTeamACLSimulateOptions o;
  o.SrcIP = "100.64.0.2";
  o.DstIP = "100.64.0.3";
  o.Proto = "icmp";
  auto acl = svc.ACLSimulate(o);
  ASSERT_TRUE(acl) << acl.Err().Message();
  EXPECT_EQ(acl->Result, "allow");
  EXPECT_EQ(acl->MatchedPriority, 100);
  EXPECT_EQ(acl->SrcLabel, "100.64.0.2");
  EXPECT_EQ(LastBody(),
            (Json{{"src_ip", "100.64.0.2"}, {"dst_ip", "100.64.0.3"}, {"proto", "icmp"}}));

  // ExitAssignment yields an optional: a result when an exit peer is assigned, and no value when
  // the assignment is cleared.
  auto ea = svc.ExitAssignment({"100.64.0.9", "", false});
  ASSERT_TRUE(ea) << ea.Err().Message();
  ASSERT_TRUE(ea->has_value());
  EXPECT_EQ(**ea, (MeshExitAssignmentResult{"assign-1", "dev-exit", "100.64.0.9", "exit-1"}));

  auto cleared = svc.ExitAssignment({"", "", true});
  ASSERT_TRUE(cleared) << cleared.Err().Message();
  EXPECT_FALSE(cleared->has_value());
  EXPECT_EQ(LastBody(), (Json{{"clear", true}}));

  // Clearing succeeds on any 2xx, whatever the body; without clearing that body fails.
  cp_->Route("POST", "/v1/internal/mesh/client/exit-assignment",
             {{"status", 200}, {"body", "not json"}});
  auto odd = svc.ExitAssignment({"", "", true});
  ASSERT_TRUE(odd) << odd.Err().Message();
  EXPECT_FALSE(odd->has_value());
  EXPECT_FALSE(svc.ExitAssignment({"100.64.0.9", "", false}));
}

TEST_F(MeshServiceTest, CountryPresets) {
  Client c = TokenClient();
  MeshInternalClientService svc(c);
  auto list = svc.CountryPresetsList();
  ASSERT_TRUE(list) << list.Err().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].CountryCode, "de");
  EXPECT_EQ((*list)[0].Version, 3);
  EXPECT_EQ((*list)[0].SizeV4, 1);
  EXPECT_EQ((*list)[0].UpdatedAt, "2024-01-02T03:04:05Z");

  auto ctx = base::Context::Background();
  // An empty etag sends no If-None-Match. The fresh detail carries the ETag the fake sends, with
  // its quotes kept.
  auto fresh = svc.CountryPresetGet(ctx, "de", "");
  ASSERT_TRUE(fresh) << fresh.Err().Message();
  EXPECT_FALSE(fresh->notModified);
  ASSERT_TRUE(fresh->detail);
  EXPECT_EQ(fresh->detail->CIDRsV4, std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(fresh->detail->CIDRsV6, std::vector<std::string>{"2001:db8::/32"});
  EXPECT_EQ(fresh->etag, "\"de-v3\"");
  EXPECT_TRUE(RecordedHeader(LastRequest(), "If-None-Match").empty());
  EXPECT_EQ(RecordedHeader(LastRequest(), "X-Mesh-Device-Token"), std::vector<std::string>{kToken});

  // Sending back the current ETag gets a 304: notModified is set, no detail is returned, and the
  // same ETag is reported.
  auto same = svc.CountryPresetGet(ctx, "de", fresh->etag);
  ASSERT_TRUE(same) << same.Err().Message();
  EXPECT_TRUE(same->notModified);
  EXPECT_FALSE(same->detail);
  EXPECT_EQ(same->etag, "\"de-v3\"");
  EXPECT_EQ(RecordedHeader(LastRequest(), "If-None-Match"), std::vector<std::string>{"\"de-v3\""});

  // An outdated ETag does not match, so the full detail is fetched again.
  auto stale = svc.CountryPresetGet(ctx, "de", "\"de-v2\"");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->notModified);
  EXPECT_TRUE(stale->detail);

  // Refusals are plain errors, not the control plane's error record.
  auto missing = svc.CountryPresetGet(ctx, "xx", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Err().Message(), "country preset get \"xx\": http 404");
  // A 404 is reported only as the HTTP status, and unlike the token refusals it is not marked
  // permanent.
  EXPECT_FALSE(core::IsPermanentError(missing.Err()));

  // A 304 without an ETag gives an empty one.
  cp_->Route("GET", "/v1/internal/mesh/client/country_presets/fr", {{"status", 304}});
  auto bare304 = svc.CountryPresetGet(ctx, "fr", "\"x\"");
  ASSERT_TRUE(bare304) << bare304.Err().Message();
  EXPECT_TRUE(bare304->notModified);
  EXPECT_EQ(bare304->etag, "");

  // A 200 with a non-integer version fails with a decode error. The message starts with the
  // country code and then the field path from the JSON decoder.
  cp_->Route("GET", "/v1/internal/mesh/client/country_presets/it",
             {{"status", 200}, {"body", "{\"version\":\"x\"}"}, {"etag", "\"it\""}});
  auto bad = svc.CountryPresetGet(ctx, "it", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Message().rfind("decode country preset \"it\": json: field \"version\"", 0),
            0u)
      << bad.Err().Message();

  // Even with a JSON error record in the body, a 500 is reported only as the HTTP status.
  cp_->Route("GET", "/v1/internal/mesh/client/country_presets/es",
             {{"status", 500}, {"json", {{"code", "Internal"}, {"error", "boom"}}}});
  auto refused = svc.CountryPresetGet(ctx, "es", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Err().Message(), "country preset get \"es\": http 500");

  // The caller's deadline bounds the exchange.
  cp_->Route("GET", "/v1/internal/mesh/client/country_presets/pt", {{"hang", true}});
  auto [dctx, cancel] = base::WithTimeout(ctx, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto hung = svc.CountryPresetGet(dctx, "pt", "");
  cancel();
  ASSERT_FALSE(hung);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(MeshServiceTest, RefusalsAndUndecodableReplies) {
  Client c = TokenClient();
  MeshInternalClientService svc(c);
  // The fake's token check: a wrong token is a permanent refusal.
  Client wrong = NewClient("X-Mesh-Device-Token", "other");
  // The fake checks the device token, so a client sending any other value is refused permanently.
  auto r = MeshInternalClientService(wrong).TeamDevices();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::IsPermanentError(r.Err()));

  // Each reply is served for mesh_nodes in turn. Decode failures and the 502 must not be
  // permanent, and the 502 message must include the body after "failed: ".
  struct Case {
    Json reply;
    const char* want;
  } cases[] = {
      {{{"status", 200}, {"json", {{"team_vni", -5}}}}, "json: field \"team_vni\""},
      {{{"status", 200}, {"body", ""}}, "unexpected end of JSON input"},
      {{{"status", 200}, {"json", Json::array()}}, "json: cannot unmarshal array into object"},
      {{{"status", 502}, {"body", "<html>bad gateway</html>"}}, "failed: <html>bad gateway</html>"},
  };
  for (const auto& k : cases) {
    cp_->Route("GET", "/v1/internal/mesh/client/mesh_nodes", k.reply);
    auto n = svc.MeshNodes({"ready"});
    ASSERT_FALSE(n) << k.want;
    EXPECT_NE(n.Err().Message().find(k.want), std::string::npos) << n.Err().Message();
    EXPECT_FALSE(core::IsPermanentError(n.Err()));
    // Removing the override means the next case, and every call after the loop, gets the fake's
    // built-in endpoint again.
    cp_->SetRoutes({{"routes", Json::array()}});
  }

  // A broken enrolment reply never shows its token in the error.
  cp_->Route("POST", "/v1/internal/mesh/client/enroll",
             {{"status", 200}, {"body", "{\"device_token\":\"tok-SECRET\" \"x\":1}"}});
  Client ek = NewClient("X-Mesh-Enroll-Key", "ek");
  auto e = MeshInternalClientService(ek).HeadlessEnroll({pub_, "", HostInfo(), ""});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.Err().Message().find("SECRET"), std::string::npos) << e.Err().Message();
}

}  // namespace
}  // namespace vover::api
