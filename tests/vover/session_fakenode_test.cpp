// The session handler and the mesh events end to end: Up with the real mesh client and SSH
// transport against the Go fake mesh node, the control plane's node list scripted, and a data
// plane stand-in that serves each session as the data plane does (state "running", the active
// connection, a DNS manager, the state sync and the peer resync).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/task.hpp"
#include "client/ssh_link.hpp"
#include "core/mesh_proto.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "ssh/support.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Error;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds the full request name the fake node is scripted and queried with: the bare name, "@" and
// the mesh request domain, so name("tun-setup") gives "tun-setup@" followed by that domain.
std::string name(std::string_view bare) {
  return std::string(bare) + "@" + std::string(core::MeshRequestDomain);
}

// Short back-off and keepalive timings, so a refused tun-setup is retried soon enough for the
// retry test to see a second request.
client::MeshTiming fast() {
  client::MeshTiming t;
  t.backoffInitial = 100ms;
  t.backoffGrowBelow = 200ms;
  t.keepaliveInterval = 200ms;
  t.keepaliveTimeout = 2s;
  return t;
}

const char* kTunSetupReply =
    R"({"client_ip":"100.100.1.2","gateway":"100.100.0.1","subnet":"100.100.0.0/16","mtu":1380,)"
    R"("peers":[{"ip":"100.100.1.3","hostname":"laptop"},{"ip":"100.100.1.2","hostname":"me"}]})";

// Each test builds the daemon in start() on top of the namespace set up by FreshNetnsTest::SetUp.
// The test CA keys made here sign both the fake node's host certificate and the client
// certificate.
class SessionFakeNodeTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    keys = ssh::testing::MakeKeys();
    ASSERT_NE(keys, nullptr);
  }
  void TearDown() override {
    // Shutdown ends the session first, so serve() returns and the state-sync tasks can finish.
    // Only then is the daemon destroyed, because those tasks hold a raw pointer to it.
    if (d) d->Shutdown();
    tasks.Wait(5s);
    d.reset();
  }

  // Must run before up(). It starts the fake node with the host CA and the user CA's public key,
  // plus the reply script, then swaps the daemon's mesh client, control plane, key loading, SSH
  // config and host info for test versions.
  void start(json script, base::Duration upWait = 10s) {
    ASSERT_TRUE(node.Start({"-hostca", keys->hostCA, "-userca", keys->userCA + ".pub"}, script));
    DaemonOptions o;
    o.components = world.Components();
    o.components.newMeshClient = [](const client::MeshOptions& mo) {
      return client::NewMeshClientWithTiming(mo, fast());
    };
    o.components.newNodeSelector = [] { return std::make_shared<NodeSelector>(); };
    o.components.newControlPlane = cp.Factory();
    // The device key stays empty because the SSH config below ignores it and signs with the test
    // keys instead.
    o.components.loadDeviceKey = [](const std::string&) -> base::Result<LoadedDeviceKey> {
      return LoadedDeviceKey{};
    };
    o.components.buildMeshSSHConfig =
        [this](const MeshEnrollment*, const DeviceKey&, const std::string& user,
               NotReadyCallback) -> base::Result<std::shared_ptr<const ssh::ClientConfig>> {
      return std::make_shared<const ssh::ClientConfig>(ssh::testing::MakeConfig(*keys, user));
    };
    o.components.collectHostInfo = []() -> base::Result<hostinfo::Info> {
      hostinfo::Info i;
      i.HardwareID = "hw-test";
      return i;
    };
    o.upWait = upWait;
    d = Daemon::New(tmp.Path(), std::move(o));
    // No infrastructure bypass addresses are returned, so nothing outside the session is routed.
    A::collectInfraBypassFn(*d) = [](const base::Context&, const std::string&,
                                     const std::vector<std::string>&) {
      return std::vector<base::Addr>{};
    };
    A::serveDataPlaneFn(*d) = [this](const ConnRef& conn, const DataPlaneSession& s) {
      return serve(conn, s);
    };
    // The only node offered is the fake node's own IPv4 endpoint, so the selector has exactly one
    // choice, including after a drain.
    cp.meshNodes = [this](const ControlPlaneOptions&,
                          const std::vector<std::string>&) -> base::Result<api::MeshNodesResult> {
      api::MeshNodesResult r;
      api::MeshNode n;
      n.ID = "node-a";
      n.Hostname = "node-a.test";
      n.SSHEndpointV4 = node.Address();
      n.Active = true;
      r.MeshNodes = {n};
      return r;
    };
    // Writes the enrollment and control plane address straight into the persistent state under the
    // daemon mutex, so the credential refresh finds an enrolled device and does not stop with
    // "mesh not enrolled".
    std::lock_guard<std::mutex> lk(A::mu(*d));
    MeshEnrollment e;
    e.UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAA";
    e.CertValidBefore = base::Time::FromUnix(4000000000);
    e.DeviceToken = "dtok";
    A::persistent(*d).MeshEnrollment = e;
    A::persistent(*d).ZelkAddress = "https://cp.test";
  }

  // What the data plane does with a session: serve it until it ends.
  Error serve(const ConnRef& conn, const DataPlaneSession& s) {
    // Each session gets a fresh DNS manager that logs into world.log. The "dns.*" lines the tests
    // wait for come from it.
    auto dns = std::make_shared<fakes::FakeDnsManager>(world.log);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      // A session from a connection that a newer generation has replaced stores nothing and
      // returns "stale". This keeps an old session from overwriting the current connection.
      if (A::connGen(*d) != conn.gen) return Error::New("stale");
      A::activeConn(*d) = s.conn;
      A::dnsManager(*d) = dns;
      // Setting the state to running here is what lets a waiting Up return without error.
      A::setStateLocked(*d, State::kRunning);
    }
    // Tests wait on this line. A second "served" for the same address shows that the client
    // reconnected after a drain.
    world.log.Record("served " + s.reply.ClientIP);
    Daemon* dp = d.get();
    // The state sync runs on the test's task group, so TearDown can wait for it. It captures the
    // raw daemon pointer because d itself stays owned by the fixture.
    tasks.Go("state-sync", [dp, conn, c = s.conn] { A::runStateSync(*dp, conn, c); });
    // Blocks until the session ends, whether through terminate, revoke, team deactivation or a
    // drain that closes the connection.
    s.session.Wait();
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // Clears the active connection only if no newer generation has taken over, so a reconnected
    // session keeps its own connection.
    if (A::connGen(*d) == conn.gen) A::activeConn(*d) = nullptr;
    return Error();
  }

  Error up(UpRequest r = {}) { return d->Up(base::Context::Background(), std::move(r)); }
  State state() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::state(*d);
  }
  std::string errMsg() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::errMsg(*d);
  }
  // Polls the state under the mutex every 10 ms and returns false once the limit passes without a
  // match.
  bool waitState(State s, base::Duration limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (state() != s) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Asks the fake node to send a global request to the daemon and returns the node's JSON report.
  // With wantReply false, no answer is awaited.
  json push(std::string_view n, const std::string& payload, bool wantReply = true) {
    return node.Command(
        {{"cmd", "push"}, {"name", n}, {"want_reply", wantReply}, {"payload", payload}});
  }
  std::string stateFile() { return vover::testing::ReadText(tmp.File("vover.state")); }

  // Declared first so the log capture is destroyed last, after the daemon that writes to it.
  fakes::LogCapture logs;
  vover::testing::TempDir tmp;
  std::unique_ptr<ssh::testing::Keys> keys;
  ssh::testing::FakeNode node;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  base::TaskGroup tasks;
  std::unique_ptr<Daemon> d;
};

TEST_F(SessionFakeNodeTest, TunSetupRecordedStateSyncedThenSessionLimitStops) {
  start({{"replies",
          {{name("tun-setup"), {{"ok", true}, {"payload", kTunSetupReply}}},
           {name("mesh-state-sync"),
            {{"ok", true},
             {"payload",
              R"({"peers":[{"ip":"100.100.1.3","hostname":"laptop"},{"ip":"100.100.1.4"}],)"
              R"("team_active":true})"}}}}}});
  UpRequest r;
  r.ZelkAddress = "https://cp.test";
  r.AdvertiseRoutes = {"10.9.0.0/16"};
  // An Error converts to true only when set, so this asserts that Up succeeded.
  ASSERT_FALSE(up(r));
  EXPECT_EQ(state(), State::kRunning);

  // Waits for the node's record of the tun-setup request, then checks the payload the client sent.
  auto ts = node.WaitEvent([](const json& e) {
    return e.value("event", "") == "request" && e.value("name", "") == name("tun-setup");
  });
  ASSERT_FALSE(ts.is_null()) << node.Log();
  EXPECT_TRUE(ts.value("want_reply", false));
  auto p = json::parse(ts.value("payload", "{}"));
  EXPECT_EQ(p["mode"], "mesh");
  EXPECT_EQ(p["hardware_id"], "hw-test");
  EXPECT_EQ(p["advertise_routes"], json::array({"10.9.0.0/16"}));
  // "dns.UpdatePeers 2" shows that the state sync's two peers reached the DNS manager. Without
  // this wait, the fields checked below could still hold the tun-setup values.
  EXPECT_TRUE(world.log.WaitFor("served 100.100.1.2"));
  ASSERT_TRUE(world.log.WaitFor("dns.UpdatePeers 2"));
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::clientIP(*d), "100.100.1.2");
    EXPECT_EQ(A::gateway(*d), "100.100.0.1");
    EXPECT_EQ(A::sshAddr(*d), node.Address());
    EXPECT_EQ(A::nodeHostname(*d), "node-a.test");
    // The tun-setup list has one peer after the own address is dropped. Two peers here means the
    // state sync list replaced it.
    ASSERT_EQ(A::peers(*d).size(), 2u) << "the state sync's list";
    // The node address is taken from the fake node's IPv4 endpoint, which the test expects on
    // 127.0.0.1.
    EXPECT_EQ(A::currentCorvdIP(*d), base::Addr::Parse("127.0.0.1").Value());
  }

  // Subscribes before the push so the termination event cannot be missed.
  auto sub = d->Subscribe();
  // This request name carries a literal "@zelk" suffix and is not built with name().
  json rep = push("tunnel-terminate@zelk", R"({"reason":"session_limit"})");
  EXPECT_EQ(rep.value("ok", false), true) << rep.dump();
  ASSERT_TRUE(waitState(State::kStopped));
  EXPECT_EQ(errMsg(), "session terminated: session_limit");
  EXPECT_NE(stateFile().find("\"state\": \"down\""), std::string::npos);
  bool terminated = false;
  // Drains events until 100 ms pass with none, then checks that a session termination was among
  // them.
  while (auto ev = sub.RecvFor(base::Context::Background(), 100ms)) {
    if (ev->type == kEventSessionTerminated) terminated = true;
  }
  EXPECT_TRUE(terminated);
  d->Unsubscribe(sub);
}

TEST_F(SessionFakeNodeTest, RefusedTunSetupKeepsRetrying) {
  // A refusal with surrounding whitespace in its text and a 1.5 s Up wait. The expected message
  // shows the text trimmed and the wait written as "1.5s".
  start({{"replies", {{name("tun-setup"), {{"ok", false}, {"payload", " pool exhausted \n"}}}}}},
        1500ms);
  Error err = up();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mesh did not come up in 1.5s: tun-setup rejected: pool exhausted");
  // A refused tun-setup is not permanent: the daemon keeps connecting instead of stopping or
  // failing.
  EXPECT_EQ(state(), State::kConnecting);
  // The client tries again after its back-off.
  EXPECT_FALSE(node.WaitEvent([&](const json&) {
                     // Counts every tun-setup the node has seen. Two or more means the client
                     // retried after its back-off.
                     size_t n = 0;
                     for (const auto& e : node.Events()) {
                       if (e.value("name", "") == name("tun-setup")) n++;
                     }
                     return n >= 2;
                   })
                   .is_null());
  EXPECT_FALSE(world.log.Has("served 100.100.1.2"));
}

TEST_F(SessionFakeNodeTest, InactiveTeamEndsTheSession) {
  start({{"replies",
          {{name("tun-setup"), {{"ok", true}, {"payload", kTunSetupReply}}},
           {name("mesh-state-sync"),
            {{"ok", true}, {"payload", R"({"peers":[],"team_active":false})"}}}}}});
  // Up sees "running", then the state sync ends the connection.
  EXPECT_FALSE(up());
  ASSERT_TRUE(waitState(State::kStopped));
  EXPECT_EQ(errMsg(), "session terminated: team_deactivated");
  // The termination must be logged exactly once, even though the connection then closes and the
  // session ends.
  EXPECT_EQ(logs.Count("mesh-state-sync reports team not active, terminating session"), 1u);
  EXPECT_NE(stateFile().find("\"state\": \"down\""), std::string::npos);
  // The node observes the connection closing, which shows the client ended it.
  EXPECT_FALSE(node.WaitEvent("conn_closed").is_null());
}

TEST_F(SessionFakeNodeTest, PushedEventsChangeTheDaemon) {
  start({{"replies",
          {{name("tun-setup"), {{"ok", true}, {"payload", kTunSetupReply}}},
           {name("mesh-state-sync"),
            {{"ok", true},
             {"payload", R"({"peers":[{"ip":"100.100.1.3","hostname":"laptop"}],)"
                         R"("team_active":true})"}}}}}});
  ASSERT_FALSE(up());
  // The state sync's single peer reached the DNS manager, so the session is fully up before any
  // events are pushed.
  ASSERT_TRUE(world.log.WaitFor("dns.UpdatePeers 1"));
  auto sub = d->Subscribe();

  json rep = push(name("mesh-peer-joined"), R"({"ip":"100.100.1.7","hostname":"new"})");
  EXPECT_EQ(rep.value("ok", false), true);
  // An address that does not parse is answered with ok false.
  rep = push(name("mesh-peer-joined"), R"({"ip":"nonsense"})");
  EXPECT_EQ(rep.value("ok", true), false);
  rep = push(name("mesh-peer-left"), R"({"ip":"100.100.1.3"})");
  EXPECT_EQ(rep.value("ok", false), true);
  rep = push(name("no-such-event"), "{}");
  EXPECT_EQ(rep.value("ok", true), false) << "unknown requests are refused";
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    ASSERT_EQ(A::peers(*d).size(), 1u);
    EXPECT_EQ(A::peers(*d)[0].IP, "100.100.1.7");
  }
  EXPECT_TRUE(world.log.Has("dns.AddPeer 100.100.1.7"));
  EXPECT_TRUE(world.log.Has("dns.RemovePeer 100.100.1.3"));
  std::vector<std::string> types;
  // Keeps only non-state events. The refused and unknown pushes add none, so just one join and one
  // leave appear, in order.
  while (auto ev = sub.RecvFor(base::Context::Background(), 100ms)) {
    if (ev->type != kEventStateChanged) types.push_back(ev->type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"peer_joined", "peer_left"}));

  // A configuration change asks for another state sync.
  push(name("mesh-config-updated"), "", false);
  // The second "dns.UpdatePeers 1" line comes from the state sync triggered by the configuration
  // change.
  ASSERT_TRUE(world.log.WaitFor("dns.UpdatePeers 1", 2));

  // A draining node: marked, the state switches and the session is closed; the client comes
  // back without its back-off and, the only node, picks it again.
  push(name("node-draining"), R"({"grace_period_sec":30})", false);
  // A second "served" line means the draining node was dropped, then picked again and served.
  ASSERT_TRUE(world.log.WaitFor("served 100.100.1.2", 2));
  EXPECT_EQ(logs.Count("mesh node draining, switching over"), 1u);

  // The control plane revokes the session.
  push(name("session-revoked"), R"({"reason":"admin"})", false);
  // The revocation's reason "admin" becomes the error message, and the daemon stops.
  ASSERT_TRUE(waitState(State::kStopped));
  EXPECT_EQ(errMsg(), "session terminated: admin");
  d->Unsubscribe(sub);
}

}  // namespace
}  // namespace vover::daemon
