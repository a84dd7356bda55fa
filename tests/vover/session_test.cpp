// The session handler and the mesh events on the component fakes: credentials before a dial,
// the "tun-setup" exchange on a scripted connection, peer lists, connect-error hints, forced
// reconnects, the wake watcher on injected clocks, and every mesh event's effect.
#include "vover/session/session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/json_decode.hpp"
#include "base/task.hpp"
#include "core/mesh_proto.hpp"
#include "core/server_error.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Error;
using namespace std::chrono_literals;

// A mesh connection whose replies are scripted by request name (unscripted: refused).
class FakeSSHConn : public client::SSHConn {
 public:
  // One entry per request sent on the connection, kept in send order.
  struct Sent {
    std::string name, payload;
    bool wantReply;
  };
  // Replaces any earlier reply for the name, so a test can change the answer while a loop is
  // running.
  void Script(const std::string& name, base::Result<client::RequestReply> r) {
    std::lock_guard<std::mutex> lk(mu_);
    replies_.insert_or_assign(name, std::move(r));
  }
  // Records every request before the lookup, so refused requests are counted too. An unscripted
  // name gets a plain refusal, not a transport error.
  base::Result<client::RequestReply> SendRequest(std::string_view name, bool wantReply,
                                                 std::string_view payload) override {
    std::lock_guard<std::mutex> lk(mu_);
    sent_.push_back({std::string(name), std::string(payload), wantReply});
    auto it = replies_.find(std::string(name));
    if (it == replies_.end()) return client::RequestReply{false, ""};
    return it->second;
  }
  // Channels always fail. The tests here use only global requests.
  base::Result<std::shared_ptr<client::MeshChannel>> OpenChannel(const base::Context&,
                                                                 std::string_view,
                                                                 std::string_view) override {
    return Error::New("no channels");
  }
  // Only sets a flag. Later requests are still answered, so a test can keep using a closed
  // connection.
  void Close() override { closed_ = true; }
  // Returns a copy taken under the lock, so the caller can read it while other threads keep
  // sending.
  std::vector<Sent> SentRequests() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }
  bool Closed() const { return closed_; }

 private:
  std::mutex mu_;
  std::map<std::string, base::Result<client::RequestReply>> replies_;
  std::vector<Sent> sent_;
  // Atomic, so Closed() can be read without the mutex from any thread.
  std::atomic<bool> closed_{false};
};

// An incoming request that records the ok flag of each reply. An empty replies list means the
// handler never answered.
class FakeRequest : public client::IncomingRequest {
 public:
  FakeRequest(std::string_view type, std::string payload, bool wantReply = true)
      : type_(type), payload_(std::move(payload)), want_(wantReply) {}
  const std::string& Type() const override { return type_; }
  bool WantReply() const override { return want_; }
  const std::string& Payload() const override { return payload_; }
  Error Reply(bool ok, std::string_view) override {
    replies.push_back(ok);
    return Error();
  }
  std::vector<bool> replies;

 private:
  std::string type_, payload_;
  bool want_;
};

// A fake clock that counts the waits begun on it, so a test knows when a loop has gone round
// (its body done, its next wait begun).
class CountingClock : public base::FakeClock {
 public:
  // Counts the wait and wakes any AdvanceRound waiter before sleeping, so the count rises as soon
  // as a loop starts its next wait.
  bool SleepUntil(const base::Context& ctx, base::SteadyTime t) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      waits_++;
    }
    cv_.notify_all();
    return FakeClock::SleepUntil(ctx, t);
  }
  size_t Waits() {
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
  }
  // Advances by d and waits until the loop waiting on the clock begins its next wait.
  bool AdvanceRound(base::Duration d) {
    // The count is read before the clock moves, so a wait begun because of this advance is always
    // seen. If no loop is waiting, this returns false after 5 s.
    size_t n = Waits();
    Advance(d);
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return waits_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t waits_ = 0;
};

// Builds an accepted reply with the given payload.
client::RequestReply accepted(std::string payload) {
  return client::RequestReply{true, std::move(payload)};
}

class SessionTest : public ::testing::Test {
 protected:
  // Resets the errors and the node list because some tests call TearDown and SetUp again inside
  // one test. The fake wall clock sits between the certificate ends used below: 1600000000 is
  // before it, 1800000000 after.
  void SetUp() override {
    log::SetLevel(log::Level::kDebug);
    keyError = Error();
    nodesError = Error();
    nodes = api::MeshNodesResult();
    clock.SetWall(base::Time::FromUnix(1700000000));
    DaemonOptions o;
    o.components = world.Components();
    // Keeps the selector the daemon creates, so tests can check candidates and failure marks. It
    // runs on the fake clock with the fixed 5 ms probe.
    o.components.newNodeSelector = [this] {
      selector = std::make_shared<NodeSelector>(clock, probe());
      return selector;
    };
    o.components.newControlPlane = cp.Factory();
    // Returns keyError when a test sets one. Otherwise it returns a key made of two 32-byte
    // strings.
    o.components.loadDeviceKey = [this](const std::string&) -> base::Result<LoadedDeviceKey> {
      if (keyError) return keyError;
      return LoadedDeviceKey{DeviceKey(std::string(32, 's'), std::string(32, 'p')),
                             "ssh-ed25519 x"};
    };
    // Records the SSH user and the not-ready callback for the tests. The config returned is empty
    // because no real dial happens here.
    o.components.buildMeshSSHConfig =
        [this](
            const MeshEnrollment*, const DeviceKey&, const std::string& user,
            NotReadyCallback notReady) -> base::Result<std::shared_ptr<const ssh::ClientConfig>> {
      sshUser = user;
      this->notReady = std::move(notReady);
      return std::shared_ptr<const ssh::ClientConfig>();
    };
    o.components.collectHostInfo = []() -> base::Result<hostinfo::Info> {
      hostinfo::Info i;
      i.HardwareID = "hw-1";
      return i;
    };
    o.clock = &clock;
    d = Daemon::New(tmp.Path(), std::move(o));
    // Records each session and returns the "served" error, so handleMeshChannel returns at once
    // with that message.
    A::serveDataPlaneFn(*d) = [this](const ConnRef&, const DataPlaneSession& s) {
      served.push_back(s);
      return Error::New("served");
    };
    // Reads nodes and nodesError at call time, so a test can change them after SetUp.
    cp.meshNodes = [this](const ControlPlaneOptions&,
                          const std::vector<std::string>&) -> base::Result<api::MeshNodesResult> {
      if (nodesError) return nodesError;
      return nodes;
    };
    api::MeshNode n;
    n.ID = "n1";
    n.Hostname = "node-1.test";
    n.SSHEndpointV4 = "192.0.2.10:22";
    n.Active = true;
    nodes.MeshNodes = {n};
    nodes.TeamName = "Team";
    nodes.UserEmail = "u@example.test";
    std::lock_guard<std::mutex> lk(A::mu(*d));
    MeshEnrollment e;
    e.UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAA";
    e.CertValidBefore = base::Time::FromUnix(1800000000);
    e.DeviceToken = "dtok";
    A::persistent(*d).MeshEnrollment = e;
    A::persistent(*d).ZelkAddress = "https://cp.test";
    // Gives the daemon a cancellable mesh context and connection generation 7. conn is the current
    // connection reference; tests copy it with generation 6 to act as a stale connection.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    A::meshCtx(*d) = ctx;
    A::meshCancel(*d) = cancel;
    A::connGen(*d) = 7;
    conn = A::currentConnLocked(*d);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      // The mesh context is cancelled under the mutex before the daemon is destroyed.
      if (A::meshCancel(*d)) A::meshCancel (*d)();
    }
    d.reset();
    log::SetLevel(log::Level::kInfo);
  }
  // Every probe reports 5 ms. That value appears as rtt_ms 5 in the node listing.
  ProbeRTTFunc probe() {
    return [](const base::Context&, const std::string&) -> base::Result<base::Duration> {
      return base::Duration(5ms);
    };
  }
  void setState(State s) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, s);
  }
  State state() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::state(*d);
  }
  std::string errMsg() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::errMsg(*d);
  }
  // The session serving: a live connection, the state "running" and a DNS manager.
  std::shared_ptr<FakeSSHConn> serving() {
    auto sc = std::make_shared<FakeSSHConn>();
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::activeConn(*d) = sc;
    A::dnsManager(*d) = std::make_shared<fakes::FakeDnsManager>(world.log);
    A::clientIP(*d) = "100.100.1.2";
    A::setStateLocked(*d, State::kRunning);
    return sc;
  }
  // Hands a request to the daemon's global request handler and returns whether it was handled. If
  // asked, it copies the replies the handler sent.
  bool dispatch(std::string_view name, const std::string& payload, bool wantReply = true,
                std::vector<bool>* replies = nullptr) {
    auto r = std::make_shared<FakeRequest>(name, payload, wantReply);
    bool handled = A::handleMeshGlobalRequest(*d, conn, r);
    if (replies != nullptr) *replies = r->replies;
    return handled;
  }
  std::vector<Peer> peers() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::peers(*d);
  }

  fakes::LogCapture logs;
  vover::testing::TempDir tmp;
  CountingClock clock;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  std::shared_ptr<NodeSelector> selector;
  api::MeshNodesResult nodes;
  Error nodesError, keyError;
  std::string sshUser;
  NotReadyCallback notReady;
  std::vector<DataPlaneSession> served;
  std::unique_ptr<Daemon> d;
  ConnRef conn;
};

// --- credentials before each dial ---

TEST_F(SessionTest, CredentialsPickTheNodeAndRecordIt) {
  {
    // An empty host name override means the selector picks the node itself.
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::lastReq(*d).MeshNodeHostname = "";
  }
  auto c = A::refreshMeshCredentials(*d, conn, base::Context::Background());
  ASSERT_TRUE(c) << c.Err().Message();
  EXPECT_EQ(c->Address, "192.0.2.10:22");
  // The SSH user the credentials are built for is "zelk".
  EXPECT_EQ(sshUser, "zelk");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::sshAddr(*d), "192.0.2.10:22");
    EXPECT_EQ(A::nodeHostname(*d), "node-1.test");
    EXPECT_EQ(A::currentNodeID(*d), "n1");
    // The node IP is the host part of the chosen IPv4 endpoint.
    EXPECT_EQ(A::currentCorvdIP(*d), base::Addr::Parse("192.0.2.10").Value());
    EXPECT_EQ(A::teamName(*d), "Team");
    EXPECT_EQ(A::userEmail(*d), "u@example.test");
  }
  EXPECT_EQ(selector->CurrentNodeID(), "n1");
  auto calls = cp.Calls("MeshNodes");
  ASSERT_EQ(calls.size(), 1u);
  // A dial asks the control plane for nodes with the body ["ready"]. The listing in Nodes asks
  // with ["all"].
  EXPECT_EQ(calls[0].body, base::Json::array({"ready"}));
  EXPECT_EQ(calls[0].opts.address, "https://cp.test");
  EXPECT_EQ(calls[0].opts.headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-Mesh-Device-Token", "dtok"}}));
  EXPECT_EQ(logs.Count("msg=\"mesh node picked\" hostname=node-1.test node_id=n1"), 1u);

  // The not-ready banner callback marks the picked node failed for 2 min.
  ASSERT_TRUE(notReady);
  // The banner callback marks the picked node failed until the fake clock's now plus 2 minutes.
  notReady("draining", "node is draining");
  EXPECT_TRUE(selector->Candidates()[0].Failed);
  EXPECT_EQ(selector->Candidates()[0].FailedUntil, clock.Now() + 2min);
  EXPECT_EQ(logs.Count("mesh node not ready, marked failed for failover"), 1u);
}

TEST_F(SessionTest, CredentialFailures) {
  // Each case arranges one fault on a freshly built fixture and gives the exact error expected
  // from the credential refresh.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"not enrolled",
       [&] {
         std::lock_guard<std::mutex> lk(A::mu(*d));
         A::persistent(*d).MeshEnrollment->UserCertSSH.clear();
       },
       "mesh not enrolled (run `zelk mesh enroll`)"},
      {"expired",
       [&] {
         std::lock_guard<std::mutex> lk(A::mu(*d));
         A::persistent(*d).MeshEnrollment->CertValidBefore = base::Time::FromUnix(1600000000);
       },
       "user cert expired, re-enrollment required"},
      {"key", [&] { keyError = Error::New("disk full"); }, "load device key: disk full"},
      {"list", [&] { nodesError = Error::New("failed: 502"); }, "fetch mesh nodes: failed: 502"},
      {"no nodes", [&] { nodes.MeshNodes.clear(); }, "pick mesh node: no mesh nodes available"},
      {"saturated",
       [&] {
         nodes.MeshNodes.clear();
         nodes.AllSaturated = true;
       },
       "all mesh nodes at capacity, retry later"},
      {"override",
       [&] {
         std::lock_guard<std::mutex> lk(A::mu(*d));
         A::lastReq(*d).MeshNodeHostname = "other.test";
       },
       "pick mesh node: mesh node \"other.test\" not found in active pool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the daemon and conn, so each case starts from a valid enrollment and node list.
    TearDown();
    SetUp();
    c.arrange();
    auto r = A::refreshMeshCredentials(*d, conn, base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Err().Message(), c.want);
    // The state stays at its initial stopped value and the connection is not cancelled, because
    // none of these errors is permanent.
    EXPECT_EQ(state(), State::kStopped) << "only a permanent code changes the state";
    EXPECT_FALSE(conn.ctx.Done());
  }
}

TEST_F(SessionTest, PermanentNodeListErrorEndsOnlyItsOwnConnection) {
  // A "Forbidden" server error counts as permanent, as the rest of this test shows.
  core::ServerError se;
  se.ErrorCode = "Forbidden";
  se.ErrorDescription = "team suspended";
  nodesError = se.AsError();
  // A task of an older connection sees it: the current connection goes on.
  ConnRef old = conn;
  old.gen = 6;
  // From generation 6, the permanent error is still returned, but neither the connection nor the
  // state changes.
  auto r = A::refreshMeshCredentials(*d, old, base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_FALSE(conn.ctx.Done());
  EXPECT_EQ(state(), State::kStopped);

  r = A::refreshMeshCredentials(*d, conn, base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message().rfind("fetch mesh nodes: ", 0), 0u) << r.Err().Message();
  // For the current connection, the permanent error cancels it, sets the error state and stores
  // the message without its "fetch mesh nodes: " prefix.
  EXPECT_TRUE(conn.ctx.Done());
  EXPECT_EQ(state(), State::kError);
  EXPECT_EQ(errMsg(), r.Err().Message().substr(strlen("fetch mesh nodes: ")));
}

// --- session start ---

TEST_F(SessionTest, TunSetupRequestAndRecordedReply) {
  {
    // Sets the last Up request's exit node and route fields to see which of them reach the
    // tun-setup payload.
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::lastReq(*d).AdvertiseExitNode = true;
    A::lastReq(*d).AdvertiseRoutes = {"10.1.0.0/16"};
    A::lastReq(*d).ExitNode = "exit-1";
    A::lastReq(*d).ExitNodeCountryInclude = {"de"};
  }
  auto sc = std::make_shared<FakeSSHConn>();
  sc->Script(
      std::string(core::kMeshRequestTunSetup),
      accepted(
          R"({"client_ip":"100.100.1.2","gateway":"100.100.0.1","subnet":"100.100.0.0/16",)"
          R"("mtu":1380,"client_ipv6":"fd7a:656c:6b00:100::6464:102",)"
          R"("peers":[{"ip":"100.100.1.3","hostname":"a"},{"ip":"100.100.1.2","hostname":"me"},)"
          R"({"ip":"100.100.1.3","hostname":"","ipv6":"fd7a:656c:6b00:100::6464:103"}]})"));
  // Returns the error from serve, so "served" shows the reply was accepted and handed on.
  Error err = A::handleMeshChannel(*d, conn, base::Context::Background(), sc);
  EXPECT_EQ(err.Message(), "served");
  auto sent = sc->SentRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, core::kMeshRequestTunSetup);
  EXPECT_TRUE(sent[0].wantReply);
  auto j = nlohmann::json::parse(sent[0].payload);
  EXPECT_EQ(j["mode"], "mesh");
  EXPECT_EQ(j["hardware_id"], "hw-1");
  EXPECT_EQ(j["hostname"], localHostname());
  EXPECT_EQ(j.value("wg_preferred", false), false) << "no WireGuard key enrolled";
  EXPECT_EQ(j["advertise_exit_node"], true);
  EXPECT_EQ(j["advertise_routes"], nlohmann::json::array({"10.1.0.0/16"}));
  EXPECT_EQ(j["exit_node"], "exit-1");
  // desired_ip is left out because no interface exists yet. The country include list is also
  // absent even though the request set it.
  EXPECT_FALSE(j.contains("desired_ip"));
  EXPECT_FALSE(j.contains("exit_node_country_include"));

  ASSERT_EQ(served.size(), 1u);
  // With no data plane requested, the session mode is "auto".
  EXPECT_EQ(served[0].mode, "auto");
  EXPECT_EQ(served[0].reply.MTU, 1380);
  EXPECT_FALSE(served[0].hadInterface);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::clientIP(*d), "100.100.1.2");
  EXPECT_EQ(A::gateway(*d), "100.100.0.1");
  EXPECT_EQ(A::clientIPv6(*d), "fd7a:656c:6b00:100::6464:102");
  ASSERT_EQ(A::peers(*d).size(), 1u);
  EXPECT_EQ(A::peers(*d)[0].Hostname, "") << "the later entry's empty host name wins";
  EXPECT_EQ(A::peers(*d)[0].IPv6, "fd7a:656c:6b00:100::6464:103");
}

TEST_F(SessionTest, ReconnectWithAnInterfaceKeepsTheClientIP) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::clientIP(*d) = "100.100.1.2";
    A::tunDev(*d) = std::make_shared<fakes::FakeTunDevice>(world.log);
  }
  auto sc = std::make_shared<FakeSSHConn>();
  sc->Script(std::string(core::kMeshRequestTunSetup),
             accepted(R"({"client_ip":"100.100.1.9","gateway":"100.100.0.1"})"));
  A::handleMeshChannel(*d, conn, base::Context::Background(), sc);
  // With an existing interface, the client asks to keep its current address.
  EXPECT_EQ(nlohmann::json::parse(sc->SentRequests()[0].payload)["desired_ip"], "100.100.1.2");
  EXPECT_EQ(logs.Count("client IP changed after reconnect, keeping existing TUN config"), 1u);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::clientIP(*d), "100.100.1.2");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].hadInterface);
}

TEST_F(SessionTest, TunSetupFailuresLeaveTheStateAlone) {
  // Refusal texts are trimmed, have control bytes escaped and are cut to kMaxNodeText bytes with a
  // count of the rest: 5000 − 4744 leaves 256 shown. Transport errors get the "tun-setup request:
  // " prefix. Undecodable JSON or a client_ip that is not an address gets "invalid tun-setup
  // response: ".
  struct Case {
    base::Result<client::RequestReply> reply;
    std::string want;
  } cases[] = {
      {client::RequestReply{false, "  pool exhausted\n"}, "tun-setup rejected: pool exhausted"},
      {client::RequestReply{false, " \t\n"}, "tun-setup rejected: no details (check corvd logs)"},
      {client::RequestReply{false, "a\x1b[31mb"}, "tun-setup rejected: a\\x1b[31mb"},
      {client::RequestReply{false, std::string(5000, 'x')},
       "tun-setup rejected: " + std::string(kMaxNodeText, 'x') + "... (4744 more bytes)"},
      {Error::New("connection closed"), "tun-setup request: connection closed"},
      {accepted("not json"), ""},
      {accepted(R"({"client_ip":"100.100.1.2; rm -rf /"})"), ""},
  };
  // Starts from connecting so the test can show that no failure moves the state.
  setState(State::kConnecting);
  for (const auto& c : cases) {
    auto sc = std::make_shared<FakeSSHConn>();
    sc->Script(std::string(core::kMeshRequestTunSetup), c.reply);
    Error err = A::handleMeshChannel(*d, conn, base::Context::Background(), sc);
    ASSERT_TRUE(err);
    if (c.want.empty()) {
      EXPECT_EQ(err.Message().rfind("invalid tun-setup response: ", 0), 0u) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
  EXPECT_TRUE(served.empty());
  EXPECT_EQ(state(), State::kConnecting);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::clientIP(*d), "");
}

TEST_F(SessionTest, WireGuardPreferenceAndItsError) {
  auto sc = std::make_shared<FakeSSHConn>();
  sc->Script(std::string(core::kMeshRequestTunSetup), accepted(R"({"client_ip":"100.100.1.2"})"));
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // Asking for "wg" without an enrolled WireGuard key fails before anything is sent.
    A::lastReq(*d).DataPlane = "wg";
  }
  Error err = A::handleMeshChannel(*d, conn, base::Context::Background(), sc);
  EXPECT_EQ(err.Message(), kErrWGWithoutKey);
  EXPECT_TRUE(sc->SentRequests().empty()) << "nothing is sent";
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).MeshEnrollment->WGPrivateKey = "key";
    A::lastReq(*d).DataPlane = "";
  }
  // This host has no WireGuard plane: "auto" asks for and uses the relay, whatever the key.
  A::handleMeshChannel(*d, conn, base::Context::Background(), sc);
  // The same scripted connection is reused, so the request count keeps growing across the three
  // calls.
  ASSERT_EQ(sc->SentRequests().size(), 1u);
  EXPECT_FALSE(nlohmann::json::parse(sc->SentRequests()[0].payload).value("wg_preferred", false));
  ASSERT_EQ(served.size(), 1u);
  EXPECT_FALSE(served[0].keyPresent);
  // "wg" is asked for as demanded; its set-up then fails plainly.
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::lastReq(*d).DataPlane = "wg";
  }
  A::handleMeshChannel(*d, conn, base::Context::Background(), sc);
  ASSERT_EQ(sc->SentRequests().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sc->SentRequests()[1].payload)["wg_preferred"], true);
  ASSERT_EQ(served.size(), 2u);
  // keyPresent follows the enrolled key when "wg" is requested.
  EXPECT_TRUE(served[1].keyPresent);
}

TEST_F(SessionTest, StaleConnectionStoresNothing) {
  // Generation 6 is older than the fixture's 7, so every entry point below must treat it as stale.
  ConnRef old = conn;
  old.gen = 6;
  auto sc = std::make_shared<FakeSSHConn>();
  sc->Script(std::string(core::kMeshRequestTunSetup), accepted(R"({"client_ip":"100.100.1.2"})"));
  // A stale channel still returns an error, but nothing is served.
  EXPECT_TRUE(A::handleMeshChannel(*d, old, base::Context::Background(), sc));
  A::handleMeshConnectError(*d, old, Error::New("cert expired"));
  A::handleSessionTerminate(*d, old, "session_limit");
  A::onMeshConnected(*d, old, "192.0.2.1:22");
  EXPECT_TRUE(served.empty());
  EXPECT_EQ(state(), State::kStopped);
  EXPECT_EQ(errMsg(), "");
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::clientIP(*d), "");
  // No node address is recorded for a stale connection either.
  EXPECT_FALSE(A::currentCorvdIP(*d));
}

// --- peers ---

TEST(ConvertPeersTest, MergesRepeatsAndSkipsTheOwnAddress) {
  std::vector<core::MeshPeerInfo> in = {
      {"100.100.1.3", "", "laptop", "n1", "node-1", false, {"10.0.0.0/8"}},
      {"100.100.1.4", "", "b", "", "", false, {}},
      {"100.100.1.3", "fd7a::3", "", "n2", "node-2", true, {}},
      {"100.100.1.2", "", "me", "", "", false, {}},
      {"100.100.1.3", "", "laptop2", "", "", false, {"192.168.0.0/24"}},
  };
  // Repeats of one address merge at the position where it first appears, and the own address is
  // skipped. The expectations show the host name and subnets taken from the last repeat, IPv6 from
  // the repeat that has it, node ID and node host name from the first, and the exit flag set once
  // any repeat sets it.
  auto out = convertPeers(in, "100.100.1.2");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].IP, "100.100.1.3");
  EXPECT_EQ(out[0].Hostname, "laptop2");
  EXPECT_EQ(out[0].IPv6, "fd7a::3");
  EXPECT_EQ(out[0].NodeID, "n1");
  EXPECT_EQ(out[0].NodeHostname, "node-1");
  EXPECT_TRUE(out[0].IsExitNode);
  EXPECT_EQ(out[0].AdvertisedSubnets, std::vector<std::string>{"192.168.0.0/24"});
  EXPECT_EQ(out[1].IP, "100.100.1.4");
  EXPECT_TRUE(convertPeers({}, "x").empty());

  // samePeers compares the lists entry by entry. A changed name or a different length differs, but
  // subnets are ignored.
  EXPECT_TRUE(samePeers(out, out));
  auto renamed = out;
  renamed[1].Hostname = "c";
  EXPECT_FALSE(samePeers(renamed, out));
  auto subnets = out;
  subnets[0].AdvertisedSubnets.clear();
  EXPECT_TRUE(samePeers(subnets, out)) << "only addresses and names count";
  EXPECT_FALSE(samePeers({out[0]}, out));
}

TEST_F(SessionTest, PeerResyncEvery30sAndStateSync) {
  auto sc = serving();
  // The list includes the own address, which the resync drops before storing.
  sc->Script(std::string(core::kMeshRequestPeersList),
             accepted(R"([{"ip":"100.100.1.3","hostname":"a"},{"ip":"100.100.1.2"}])"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task t = base::Task::Start("resync", [&, c = ctx] { A::runPeerResync(*d, conn, c, sc); });
  // Waits until the resync loop is waiting on the clock, so the advance below triggers exactly one
  // round.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(sc->SentRequests().empty()) << "the first exchange is 30 s after the start";
  ASSERT_TRUE(clock.AdvanceRound(30s));
  // The DNS manager hears both decoded entries, while the stored peers keep only the one that is
  // not the client itself.
  EXPECT_EQ(world.log.Count("dns.UpdatePeers 2"), 1u);
  EXPECT_EQ(peers().size(), 1u);
  EXPECT_EQ(logs.Count("mesh peers resynced"), 1u);
  // Same addresses and names again: no line, but the DNS manager hears every decoded list.
  ASSERT_TRUE(clock.AdvanceRound(30s));
  // The unchanged list is sent to DNS again, but "resynced" is logged only when the list changes.
  EXPECT_EQ(world.log.Count("dns.UpdatePeers 2"), 2u);
  EXPECT_EQ(logs.Count("mesh peers resynced"), 1u);
  // A bad payload changes nothing.
  sc->Script(std::string(core::kMeshRequestPeersList), accepted("{"));
  // The payload "{" does not decode, so this round changes neither DNS nor peers, though the
  // request was still sent.
  ASSERT_TRUE(clock.AdvanceRound(30s));
  EXPECT_EQ(world.log.Count("dns.UpdatePeers 2"), 2u);
  EXPECT_EQ(peers().size(), 1u);
  // Three requests in total: one per 30 s round.
  EXPECT_EQ(sc->SentRequests().size(), 3u);
  cancel();
  t.Join();
  for (const auto& s : sc->SentRequests()) {
    EXPECT_EQ(s.name, core::kMeshRequestPeersList);
    EXPECT_EQ(s.payload, "");
    EXPECT_TRUE(s.wantReply);
  }

  sc->Script(std::string(core::kMeshRequestStateSync),
             accepted(R"({"peers":[{"ip":"100.100.1.5","hostname":"e"}],"team_active":true})"));
  // Runs synchronously, replacing the peers with the sync's list and keeping the running state.
  A::runStateSync(*d, conn, sc);
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_EQ(peers()[0].IP, "100.100.1.5");
  EXPECT_EQ(state(), State::kRunning);
}

TEST_F(SessionTest, StateSyncWithoutAnActiveTeamTerminates) {
  // Both an explicit false and a missing team_active end the session as team_deactivated.
  for (const char* reply : {R"({"peers":[],"team_active":false})", R"({"peers":[]})"}) {
    SCOPED_TRACE(reply);
    TearDown();
    SetUp();
    auto sub = d->Subscribe();
    auto sc = serving();
    sc->Script(std::string(core::kMeshRequestStateSync), accepted(reply));
    A::runStateSync(*d, conn, sc);
    EXPECT_EQ(state(), State::kStopped);
    EXPECT_EQ(errMsg(), "session terminated: team_deactivated");
    EXPECT_NE(vover::testing::ReadText(tmp.File("vover.state")).find("\"state\": \"down\""),
              std::string::npos);
    bool sawTerminated = false;
    // TryRecv is enough here because runStateSync returns only after publishing its events.
    while (auto ev = sub.TryRecv()) {
      if (ev->type != kEventSessionTerminated) continue;
      sawTerminated = true;
      EXPECT_EQ(std::get<SessionTerminatedData>(ev->data).reason, "team_deactivated");
    }
    EXPECT_TRUE(sawTerminated);
    d->Unsubscribe(sub);
  }
}

// --- connect errors ---

TEST_F(SessionTest, ConnectErrorHints) {
  // For each connect error text, the case gives whether it is permanent and the start of the hint
  // shown to the user.
  struct Case {
    std::string text, hintStart;
    bool permanent;
  } cases[] = {
      {"ssh: cert was issued for a different host", "mesh connect: hardware fingerprint", true},
      {"x509: certificate expired", "mesh connect: certificate expired", true},
      {"user cert expired, re-enrollment required", "mesh connect: certificate expired", true},
      {"hardware_id required", "mesh connect: server requires hardware_id", true},
      {"invalid mesh device credentials", "mesh connect: cert or device revoked", true},
      {"mesh device deleted", "mesh connect: cert or device revoked", true},
      {"AuthorizationRequired", "mesh connect: cert or device revoked", true},
      {"Unknown token", "mesh connect: cert or device revoked", true},
      {"mesh not enrolled (run `zelk mesh enroll`)", "", false},
      {"dial tcp: connection refused", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isMeshConnectPermanent(c.text), c.permanent);
    EXPECT_EQ(meshConnectHint(c.text).rfind(c.hintStart, 0), 0u) << meshConnectHint(c.text);
    setState(State::kConnecting);
    // The error text is stored as the message. Only permanent errors move the state from
    // connecting to error.
    A::handleMeshConnectError(*d, conn, Error::New(c.text));
    EXPECT_EQ(errMsg(), c.text);
    EXPECT_EQ(state(), c.permanent ? State::kError : State::kConnecting);
  }
  // An empty error keeps the last stored message.
  A::handleMeshConnectError(*d, conn, Error());
  EXPECT_EQ(errMsg(), "dial tcp: connection refused");
}

TEST(NodeAddressTest, EndpointsAndRemoteAddresses) {
  // IPv4 and IPv6 literals parse with or without a port (IPv6 with a port needs brackets). Host
  // names, out-of-range octets and the empty string give nothing, and ipFromAddr agrees on which
  // give a result.
  struct Case {
    std::string text;
    std::optional<std::string> ip;
  } cases[] = {
      {"", std::nullopt},
      {"192.0.2.1:22", "192.0.2.1"},
      {"[2001:db8::1]:22", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"192.0.2.1", "192.0.2.1"},
      {"node.example.test:22", std::nullopt},
      {"999.1.1.1:22", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ip = parseCorvdNodeIP(c.text);
    EXPECT_EQ(ip ? std::optional<std::string>(ip->String()) : std::nullopt, c.ip) << c.text;
    auto ip2 = ipFromAddr(c.text);
    EXPECT_EQ(ip2.has_value(), c.ip.has_value()) << c.text;
  }
}

TEST_F(SessionTest, ConnectedAddressReplacesANameEndpoint) {
  nodes.MeshNodes[0].SSHEndpointV4.clear();
  nodes.MeshNodes[0].SSHEndpointDNS = "node-1.test:22";
  // A name-only endpoint leaves the node address unset until a connection reports its remote
  // address.
  ASSERT_TRUE(A::refreshMeshCredentials(*d, conn, base::Context::Background()));
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_FALSE(A::currentCorvdIP(*d));
  }
  // The connected remote address replaces the missing node address.
  A::onMeshConnected(*d, conn, "198.51.100.4:22");
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::currentCorvdIP(*d), base::Addr::Parse("198.51.100.4").Value());
}

// --- forced reconnects and the wake watcher ---

TEST_F(SessionTest, ForceReconnectOnlyWhileServing) {
  setState(State::kConnecting);
  // In connecting, only the pending fail-open flag (the third argument) is kept. Nothing is closed
  // and nothing is logged.
  A::forceReconnect(*d, "wake from sleep", true);
  EXPECT_TRUE(A::failOpenPending(*d).load()) << "remembered even when nothing else happens";
  EXPECT_FALSE(A::switchoverPending(*d).load());
  EXPECT_EQ(logs.Count("forcing mesh reconnect"), 0u);
  auto sc = serving();
  A::failOpenPending(*d) = false;
  // While serving, the active connection is closed and a switchover is marked pending, with the
  // reason logged.
  A::forceReconnect(*d, "test", false);
  EXPECT_TRUE(sc->Closed());
  EXPECT_TRUE(A::switchoverPending(*d).load());
  EXPECT_FALSE(A::failOpenPending(*d).load());
  EXPECT_EQ(logs.Count("msg=\"forcing mesh reconnect\" reason=test"), 1u);
}

TEST_F(SessionTest, WakeWatcherSeesSuspendsNotWallClockSteps) {
  std::atomic<int> wakes{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The watcher runs on the counting clock, so each tick below finishes exactly one of its 2 s
  // waits.
  base::Task t =
      base::Task::Start("wake", [&, c = ctx] { A::watchWakeFromSleep(*d, c, [&] { wakes++; }); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Applies the change during the wait, then advances 2 s and waits for the watcher's next round.
  auto tick = [&](std::function<void()> during) {
    during();
    ASSERT_TRUE(clock.AdvanceRound(2s));
  };
  // 12 s in all across one 2 s wait: not yet.
  tick([&] { clock.Suspend(10s); });
  // 10 s suspended plus the 2 s wait gives a 12 s gap, which is not counted as a wake.
  EXPECT_EQ(wakes, 0);
  // 13 s: a wake.
  tick([&] { clock.Suspend(11s); });
  // 11 s plus 2 s gives 13 s, which counts as a wake and is logged with that gap.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(logs.Count("msg=\"wake from sleep detected (wall-clock jump)\" gap=13s"), 1u);
  // An NTP step of an hour, forwards or back, is no sleep.
  tick([&] { clock.StepWall(1h); });
  // Wall-clock steps of an hour in either direction do not count as a wake.
  tick([&] { clock.StepWall(-1h); });
  EXPECT_EQ(wakes, 1);
  cancel();
  t.Join();
}

// --- mesh events ---

TEST_F(SessionTest, UnknownRequestIsNotHandled) {
  // A known event name under another domain, or an unknown name, is left unhandled.
  EXPECT_FALSE(dispatch("mesh-peer-joined@other.test", "{}"));
  EXPECT_FALSE(dispatch("keepalive@zelk", ""));
}

TEST_F(SessionTest, PeerJoinedAndLeft) {
  auto sc = serving();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // Starts with one known peer that is marked as an exit node.
    A::peers(*d) = {Peer{.IP = "100.100.1.3", .Hostname = "a", .IsExitNode = true}};
  }
  auto sub = d->Subscribe();
  std::vector<bool> replies;
  // A known IP with an empty host name blanks it; exit flag and subnets stay.
  EXPECT_TRUE(dispatch(core::kMeshEventPeerJoined, R"({"ip":"100.100.1.3","node_id":"n2"})", true,
                       &replies));
  // The join for a known address replaced its host name with the empty one and its node ID, and
  // answered ok.
  EXPECT_EQ(replies, std::vector<bool>{true});
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_EQ(peers()[0].Hostname, "");
  EXPECT_EQ(peers()[0].NodeID, "n2");
  EXPECT_TRUE(peers()[0].IsExitNode);
  // A new one is appended; the own IP changes no peer but still reaches DNS and the bus.
  EXPECT_TRUE(dispatch(core::kMeshEventPeerJoined, R"({"ip":"100.100.1.4","hostname":"b"})"));
  // The client's own address adds no peer, but it still reaches DNS, the event bus and the log.
  EXPECT_TRUE(dispatch(core::kMeshEventPeerJoined, R"({"ip":"100.100.1.2","hostname":"me"})"));
  ASSERT_EQ(peers().size(), 2u);
  EXPECT_EQ(peers()[1].Hostname, "b");
  EXPECT_EQ(world.log.Count("dns.AddPeer 100.100.1.2"), 1u);
  EXPECT_EQ(logs.Count("msg=\"mesh peer joined\" hostname=me ip=100.100.1.2"), 1u);
  EXPECT_EQ(logs.Count("msg=\"mesh peer joined\" hostname= ip=100.100.1.3 node_id=n2"), 1u);

  // Left: the first match goes; an unknown IP still reaches DNS and the bus.
  EXPECT_TRUE(dispatch(core::kMeshEventPeerLeft, R"({"ip":"100.100.1.3"})", true, &replies));
  EXPECT_EQ(replies, std::vector<bool>{true});
  // An unknown address is still handled and passed to DNS. No reply is sent because none was
  // wanted.
  EXPECT_TRUE(dispatch(core::kMeshEventPeerLeft, R"({"ip":"100.100.9.9"})", false, &replies));
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_EQ(peers()[0].IP, "100.100.1.4");
  EXPECT_EQ(world.log.Count("dns.RemovePeer 100.100.9.9"), 1u);

  // Undecodable payloads are refused and change nothing.
  for (auto name : {core::kMeshEventPeerJoined, core::kMeshEventPeerLeft}) {
    // Empty, array, bad-address and spaced-host-name payloads are all handled, but answered with
    // ok false.
    for (const char* bad :
         {"", "[]", R"({"ip":"not-an-ip"})", R"({"ip":"100.100.1.9","hostname":"a b"})"}) {
      EXPECT_TRUE(dispatch(name, bad, true, &replies));
      EXPECT_EQ(replies, std::vector<bool>{false}) << name << " " << bad;
    }
  }
  EXPECT_EQ(peers().size(), 1u);

  std::vector<std::string> seen;
  while (auto ev = sub.TryRecv()) {
    if (ev->type == kEventPeerJoined || ev->type == kEventPeerLeft) {
      // Events carry the pushed payload text unchanged. Refused payloads publish no events.
      seen.push_back(ev->type + " " + std::get<RawEventData>(ev->data).json);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(peer_joined {"ip":"100.100.1.3","node_id":"n2"})",
                      R"(peer_joined {"ip":"100.100.1.4","hostname":"b"})",
                      R"(peer_joined {"ip":"100.100.1.2","hostname":"me"})",
                      R"(peer_left {"ip":"100.100.1.3"})",
                      R"(peer_left {"ip":"100.100.9.9"})",
                  }));
  d->Unsubscribe(sub);
}

TEST_F(SessionTest, NodeDrainingMarksTheNodeAndSwitches) {
  // The expected marks are the larger of 60 s and the grace period plus 15 s, so 45 gives 60 s and
  // 100 gives 115 s. The largest value saturates at the maximum duration.
  struct Case {
    const char* payload;
    base::Duration mark;
  } cases[] = {
      {R"({"grace_period_sec":45})", 60s},
      {R"({"grace_period_sec":0})", 60s},
      {R"({"grace_period_sec":-5})", 60s},
      {R"({"grace_period_sec":100})", 115s},
      {R"({"grace_period_sec":9223372036854775807})", base::Duration::max()},
  };
  // Creates the selector with n1 as its only candidate, the node that draining marks.
  ASSERT_TRUE(A::refreshMeshCredentials(*d, conn, base::Context::Background()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto sc = serving();
    A::switchoverPending(*d) = false;
    selector->RecordSuccess();
    std::vector<bool> replies;
    // Drain events are never answered, even when a reply is wanted.
    EXPECT_TRUE(dispatch(core::kMeshEventNodeDraining, c.payload, true, &replies));
    EXPECT_TRUE(replies.empty()) << "never answered";
    auto cand = selector->Candidates()[0];
    EXPECT_TRUE(cand.Failed);
    ASSERT_TRUE(cand.FailedUntil);
    if (c.mark == base::Duration::max()) {
      EXPECT_GT(*cand.FailedUntil, clock.Now() + 24h * 365 * 100);
    } else {
      EXPECT_EQ(*cand.FailedUntil - clock.Now(), c.mark);
    }
    // Each drain sets the switchover flag, moves the state to switching node and closes the active
    // connection.
    EXPECT_TRUE(A::switchoverPending(*d).load());
    EXPECT_EQ(state(), State::kSwitchingNode);
    EXPECT_TRUE(sc->Closed());
  }
  // While reconnecting: marked and flagged, the state stays.
  setState(State::kReconnecting);
  // While reconnecting, the node is still marked and the switchover flagged, but the state is not
  // changed.
  EXPECT_TRUE(dispatch(core::kMeshEventNodeDraining, R"({"grace_period_sec":1})"));
  EXPECT_EQ(state(), State::kReconnecting);
  // A bad payload does nothing.
  A::switchoverPending(*d) = false;
  // A non-numeric grace period is ignored: the flag stays unset.
  EXPECT_TRUE(dispatch(core::kMeshEventNodeDraining, R"({"grace_period_sec":"x"})"));
  EXPECT_FALSE(A::switchoverPending(*d).load());
}

TEST_F(SessionTest, SessionRevoked) {
  auto sc = serving();
  // An unparsable payload is logged and leaves the session running.
  EXPECT_TRUE(dispatch(core::kMeshEventSessionRevoked, "not json"));
  EXPECT_EQ(state(), State::kRunning);
  EXPECT_EQ(logs.Count("failed to parse session-revoked payload"), 1u);
  // An empty object terminates with the default reason "revoked" and cleans up DNS.
  EXPECT_TRUE(dispatch(core::kMeshEventSessionRevoked, "{}"));
  EXPECT_EQ(state(), State::kStopped);
  EXPECT_EQ(errMsg(), "session terminated: revoked");
  EXPECT_EQ(world.log.Count("dns.Cleanup"), 1u);
}

TEST_F(SessionTest, TopologyConfigAndCertEvents) {
  ASSERT_TRUE(A::refreshMeshCredentials(*d, conn, base::Context::Background()));
  // An empty node list leaves the current candidates in place.
  EXPECT_TRUE(dispatch(core::kMeshEventTopologyUpdate, R"({"nodes":[]})"));
  EXPECT_EQ(selector->Candidates().size(), 1u);
  // A non-empty list replaces the candidates. n8, which has no endpoint, is not kept but is
  // counted in nodes_count.
  EXPECT_TRUE(dispatch(core::kMeshEventTopologyUpdate,
                       R"({"nodes":[{"node_id":"n7","ssh_endpoint_v4":"192.0.2.7:22"},)"
                       R"({"node_id":"n8"}]})"));
  ASSERT_EQ(selector->Candidates().size(), 1u);
  EXPECT_EQ(selector->Candidates()[0].ID, "n7");
  EXPECT_EQ(logs.Count("msg=\"mesh topology update applied\" nodes_count=2"), 1u);

  // Before the session serves, no state sync; once it serves, one in a task of its own.
  std::vector<bool> replies;
  EXPECT_TRUE(dispatch(core::kMeshEventConfigUpdated, "", true, &replies));
  // Before the session serves, no state sync is started and no reply is sent.
  EXPECT_TRUE(replies.empty());
  auto sc = serving();
  sc->Script(std::string(core::kMeshRequestStateSync),
             accepted(R"({"peers":[{"ip":"100.100.1.6"}],"team_active":true})"));
  // Once serving, the payload is ignored and a state sync runs in its own task, so the test waits
  // for its DNS update.
  EXPECT_TRUE(dispatch(core::kMeshEventConfigUpdated, "ignored"));
  ASSERT_TRUE(world.log.WaitFor("dns.UpdatePeers 1"));
  EXPECT_EQ(sc->SentRequests().size(), 1u);

  EXPECT_TRUE(dispatch(core::kMeshEventCertRevoked, R"({"serial":"42","reason":"key\nleak"})"));
  // The newline in the reason is escaped in the log line, and the state is unchanged.
  EXPECT_EQ(logs.Count("msg=\"mesh host cert revoked\" reason=\"key\\\\nleak\" serial=42"), 1u);
  EXPECT_EQ(state(), State::kRunning);
}

// --- queries ---

TEST_F(SessionTest, QueriesNeedAnEnrolmentAndAnAddress) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).ZelkAddress.clear();
  }
  // Countries needs a control plane address before anything else.
  EXPECT_EQ(d->Countries(base::Context::Background()).Err().Message(),
            "zelk_address is not set (run `zelk mesh enroll` first)");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).MeshEnrollment.reset();
  }
  // Without an enrollment, every query fails the same way.
  for (auto err : {d->Nodes(base::Context::Background(), true).Err(),
                   d->Countries(base::Context::Background()).Err(),
                   d->TeamDevices(base::Context::Background()).Err()}) {
    EXPECT_EQ(err.Message(), "mesh not enrolled (run `zelk mesh enroll`)");
  }
  // No control plane call is made when a query fails these checks.
  EXPECT_TRUE(cp.Calls().empty());
}

TEST_F(SessionTest, CountriesAndTeamDevices) {
  cp.countryPresetsList =
      [](const ControlPlaneOptions&) -> base::Result<std::vector<api::MeshCountryPresetSummary>> {
    api::MeshCountryPresetSummary de, fr;
    de.CountryCode = "de";
    de.SizeV4 = 10;
    de.SizeV6 = 2;
    fr.CountryCode = "fr";
    fr.Name = "France";
    fr.UpdatedAt = "2026-01-02T03:04:05Z";
    return std::vector<api::MeshCountryPresetSummary>{de, fr};
  };
  // Missing route counts are written as 0. updated_at comes from a preset that has one.
  auto c = d->Countries(base::Context::Background());
  ASSERT_TRUE(c) << c.Err().Message();
  EXPECT_EQ(base::DumpJson(ToJson(*c)),
            R"({"countries":[{"code":"de","routes_v4":10,"routes_v6":2},)"
            R"({"code":"fr","name":"France","routes_v4":0,"routes_v6":0}],)"
            R"("updated_at":"2026-01-02T03:04:05Z"})");
  // An empty country list is written as null, while an empty device list below is written as [].
  EXPECT_EQ(base::DumpJson(ToJson(CountriesResponse{})), R"({"countries":null})");

  // The certificate does not parse: the devices are listed, none as this one.
  cp.teamDevices =
      [](const ControlPlaneOptions&) -> base::Result<std::vector<api::MeshDeviceSummary>> {
    // The single device is listed without being marked as this one.
    api::MeshDeviceSummary a;
    a.ID = "dev-1";
    a.Hostname = "router";
    a.IsOnline = false;
    a.AdvertiseExitNode = true;
    a.AdvertiseSubnets = {"10.0.0.0/8"};
    return std::vector<api::MeshDeviceSummary>{a};
  };
  auto t = d->TeamDevices(base::Context::Background());
  ASSERT_TRUE(t) << t.Err().Message();
  EXPECT_EQ(base::DumpJson(ToJson(*t)),
            R"({"devices":[{"device_id":"dev-1","hostname":"router","is_online":false,)"
            R"("is_exit_node":true,"advertised_subnets":["10.0.0.0/8"]}]})");
  EXPECT_EQ(base::DumpJson(ToJson(MeshDevicesResponse{})), R"({"devices":[]})");

  cp.teamDevices =
      [](const ControlPlaneOptions&) -> base::Result<std::vector<api::MeshDeviceSummary>> {
    return Error::New("failed: 502");
  };
  // Device listing errors carry the "fetch team devices: " prefix.
  EXPECT_EQ(d->TeamDevices(base::Context::Background()).Err().Message(),
            "fetch team devices: failed: 502");
  // Every control plane call in this test carried the device token header.
  for (const auto& call : cp.Calls()) {
    EXPECT_EQ(call.opts.headers,
              (std::vector<std::pair<std::string, std::string>>{{"X-Mesh-Device-Token", "dtok"}}));
  }
}

TEST_F(SessionTest, NodesWithoutProbeShowTheLastMeasurements) {
  ASSERT_TRUE(A::refreshMeshCredentials(*d, conn, base::Context::Background()));
  api::MeshNode off;
  off.ID = "n2";
  off.Hostname = "node-2.test";
  nodes.MeshNodes.push_back(off);
  // Without a probe, the listing asks for all nodes and uses the last measurements. The current
  // node shows its 5 ms RTT and "current", while the inactive node has no endpoint or RTT.
  auto r = d->Nodes(base::Context::Background(), false);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(base::DumpJson(ToJson(*r)),
            R"({"nodes":[{"id":"n1","hostname":"node-1.test","region":"",)"
            R"("ssh_endpoint_v4":"192.0.2.10:22","active":true,"rtt_ms":5,"current":true},)"
            R"({"id":"n2","hostname":"node-2.test","region":"","active":false}]})");
  EXPECT_EQ(cp.Calls("MeshNodes").back().body, base::Json::array({"all"}));
  // A listing without a probe adds no candidates to the selector.
  EXPECT_EQ(selector->Candidates().size(), 1u) << "no probe, no new candidates";
  nodes.MeshNodes.clear();
  r = d->Nodes(base::Context::Background(), true);
  ASSERT_TRUE(r);
  // An empty node list is written as null.
  EXPECT_EQ(base::DumpJson(ToJson(*r)), R"({"nodes":null})");
}

}  // namespace
}  // namespace vover::daemon
