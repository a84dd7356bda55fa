// The exit client in one process with the real router, TUN device, link set-up and mesh client
// against the fake node in a namespace of its own; the clock is real but for a boot time the
// test steps, as a suspend moves it. Covers fail-open across the forced reconnect and the
// node's address in the bypass before the full tunnel goes in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "client/ssh_link.hpp"
#include "core/mesh_proto.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "fixtures/fakecp/fake_cp.hpp"
#include "ssh/support.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tun/linux_device.hpp"
#include "tunlink/iface.hpp"
#include "tunroute/linux_router.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using nlohmann::json;
using vover::testing::MustSh;
using vover::testing::Sh;
using namespace std::chrono_literals;

// Builds the key a fake node script reply is filed under: the bare request name, "@", then
// core::MeshRequestDomain, e.g. "tun-setup@" followed by that domain.
std::string name(std::string_view bare) {
  return std::string(bare) + "@" + std::string(core::MeshRequestDomain);
}

// The real clock, but a boot time that the test can step ahead.
class SteppedBootClock : public base::Clock {
 public:
  // Now, WallNow and Monotonic each read a fresh RealClock, so only Boottime is affected by the
  // test's steps.
  base::SteadyTime Now() const override { return base::RealClock().Now(); }
  base::Time WallNow() const override { return base::RealClock().WallNow(); }
  base::Duration Monotonic() const override { return base::RealClock().Monotonic(); }
  // Boottime is the real boot time plus every step taken so far. After Suspend(30s) it runs 30s
  // ahead of Monotonic while the other readings stay real, which is the gap the test expects to be
  // reported as "wake from sleep detected".
  base::Duration Boottime() const override { return base::RealClock().Boottime() + step_.load(); }
  // Sleeps go by the real steady clock, so stepping the boot time never wakes a sleeper early.
  bool SleepUntil(const base::Context& ctx, base::SteadyTime t) override {
    return base::RealClock().SleepUntil(ctx, t);
  }
  // Steps add up: each call adds d to the offset, and nothing steps it back.
  void Suspend(base::Duration d) { step_.store(step_.load() + d); }

 private:
  // Atomic because Boottime is read from daemon threads while the test thread calls Suspend.
  std::atomic<base::Duration> step_{base::Duration::zero()};
};

// Short mesh timings let backoff and keepalive play out well inside the test's 15s and 20s waits.
// The first retry comes after 100ms, a keepalive every 500ms, and a keepalive timeout after 5s.
client::MeshTiming fast() {
  client::MeshTiming t;
  t.backoffInitial = 100ms;
  t.backoffGrowBelow = 200ms;
  t.keepaliveInterval = 500ms;
  t.keepaliveTimeout = 5s;
  return t;
}

const char* kPeers = R"([{"ip":"100.64.0.9","hostname":"exit-1","is_exit_node":true}])";

class ExitNetnsTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    keys = ssh::testing::MakeKeys();
    ASSERT_NE(keys, nullptr);
    // The node's namespace must exist before the veth, whose far end is placed in it by name.
    nodeNs = std::make_unique<vover::testing::NetNs>("vxn");
    std::string c = vover::testing::UniqueName("xc"), n = vover::testing::UniqueName("xn");
    // The end named c stays in the test's namespace and n goes into the node's; both names are
    // unique so parallel runs do not clash.
    link = std::make_unique<vover::testing::Veth>(c, "", n, nodeNs->Name());
    MustSh("ip addr add 198.51.100.2/24 dev " + c + " && ip link set " + c + " up");
    MustSh("ip route add default via 198.51.100.1");
    // Prefix that runs ip inside the node's namespace.
    std::string ipn = "ip -n " + nodeNs->Name() + " ";
    MustSh(ipn + "addr add 198.51.100.1/24 dev " + n);
    MustSh(ipn + "link set " + n + " up");
    // Kept because the expected route texts in the tests name this device.
    uplink = c;
    // The node is dialled by name; the bypass lookups below never answer for it.
    vover::testing::WriteText(tmp.File("hosts"),
                              "127.0.0.1 localhost\n198.51.100.1 node.e2e.test\n");
    // Mounted over /etc/hosts so that node.e2e.test resolves to the node here only. SetUp stops if
    // the mount fails, since the dial by that name could not resolve without it.
    hosts = std::make_unique<vover::testing::BindMount>(tmp.File("hosts"), "/etc/hosts");
    ASSERT_TRUE(hosts->Ok());

    json tunSetup = {{"client_ip", "100.64.0.2"},
                     {"gateway", "100.64.0.1"},
                     {"subnet", "100.64.0.0/10"},
                     {"mtu", 1400},
                     {"peers", json::parse(kPeers)}};
    // Replies are keyed by request name, each carrying ok and a payload that is itself a JSON
    // string (hence the dump calls). The tun channel is configured with mode "hold".
    json script = {
        {"replies",
         {{name("tun-setup"), {{"ok", true}, {"payload", tunSetup.dump()}}},
          {name("mesh-state-sync"),
           {{"ok", true},
            {"payload", json({{"peers", json::parse(kPeers)}, {"team_active", true}}).dump()}}},
          {name("mesh-peers-list"), {{"ok", true}, {"payload", kPeers}}}}},
        {"channels", {{std::string(core::kMeshChannelTun), {{"mode", "hold"}}}}}};
    // Port 0 lets the kernel pick the listening port inside the node's namespace. The host CA and
    // the user CA's .pub key come from MakeKeys.
    ASSERT_TRUE(node.Start(
        {"-listen", "198.51.100.1:0", "-hostca", keys->hostCA, "-userca", keys->userCA + ".pub"},
        script, nodeNs->Name()));
    port = node.Address().substr(node.Address().rfind(':') + 1);
  }
  // releaseNodes lets any meshNodes call still parked on the gate return before the daemon is
  // destroyed.
  void TearDown() override {
    if (d) d->Shutdown();
    releaseNodes();
    d.reset();
  }

  // Builds a daemon whose router, TUN device, link set-up and mesh client are real, with fakes for
  // the control plane, DNS, keys and host info. It then brings the daemon up with exit
  // "exit-1.zelk" and waits for the full-tunnel default route.
  void start(bool fallback) {
    DaemonOptions o;
    o.components = world.Components();
    o.components.newRouter = [] { return tunroute::New(); };
    o.components.newMeshClient = [](const client::MeshOptions& mo) {
      return client::NewMeshClientWithTiming(mo, fast());
    };
    // The selector shares the stepped clock so it sees the same boot time as the daemon.
    o.components.newNodeSelector = [this] { return std::make_shared<NodeSelector>(clock); };
    o.components.newControlPlane = cp.Factory();
    // An empty device key is enough because buildMeshSSHConfig below ignores it and uses the test
    // keys.
    o.components.loadDeviceKey = [](const std::string&) -> base::Result<LoadedDeviceKey> {
      return LoadedDeviceKey{};
    };
    o.components.buildMeshSSHConfig =
        [this](const MeshEnrollment*, const DeviceKey&, const std::string& user,
               NotReadyCallback) -> base::Result<std::shared_ptr<const ssh::ClientConfig>> {
      return std::make_shared<const ssh::ClientConfig>(ssh::testing::MakeConfig(*keys, user));
    };
    o.components.collectHostInfo = []() -> base::Result<hostinfo::Info> {
      return hostinfo::Info{};
    };
    o.components.openTun = [](const std::string& n, int mtu) { return tun::Open(n, mtu); };
    o.components.removeStaleLink = tunlink::removeNonTunLink;
    o.components.configureTunIP = tunlink::configureTunIP;
    o.components.configureTunIPv6 = tunlink::configureTunIPv6;
    // The DNS manager is a fake that writes to world.log, so resolver settings on the host are
    // left alone.
    o.components.newDNSManager = [this]() -> std::shared_ptr<tundns::Manager> {
      return std::make_shared<fakes::FakeDnsManager>(world.log);
    };
    // The daemon must not outlive the clock; d is declared after clock, so it is destroyed first.
    o.clock = &clock;
    o.upWait = 15s;
    d = Daemon::New(tmp.Path(), std::move(o));

    // Each call counts itself and wakes waiters, then blocks while holdNodes is set. After 20s it
    // returns the list regardless. The list is one active node whose SSH endpoint is node.e2e.test
    // with the fake node's port.
    cp.meshNodes = [this](const ControlPlaneOptions&,
                          const std::vector<std::string>&) -> base::Result<api::MeshNodesResult> {
      {
        std::unique_lock<std::mutex> lk(gateMu);
        nodeCalls++;
        // Notifying before the wait lets waitNodeCalls see the new count even while this call is
        // held.
        gateCv.notify_all();
        gateCv.wait_for(lk, 20s, [&] { return !holdNodes; });
      }
      api::MeshNodesResult r;
      api::MeshNode n;
      n.ID = "node-a";
      n.Hostname = "node-a.test";
      n.SSHEndpointV4 = "node.e2e.test:" + port;
      n.Active = true;
      r.MeshNodes = {n};
      return r;
    };
    // Grants whatever peer IP is asked for, as device "dev-exit" named "exit-1", and never
    // refuses.
    cp.exitAssignment = [](const ControlPlaneOptions&, const api::MeshExitAssignmentOptions& o)
        -> base::Result<std::optional<api::MeshExitAssignmentResult>> {
      api::MeshExitAssignmentResult r;
      r.ExitDeviceID = "dev-exit";
      r.ExitPeerIP = o.ExitPeerIP;
      r.ExitHostname = "exit-1";
      return {r};
    };
    {
      // The enrolment is written straight into persistent state under the daemon's mutex. Its
      // CertValidBefore lies well past any current time.
      std::lock_guard<std::mutex> lk(A::mu(*d));
      MeshEnrollment e;
      e.UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAA";
      e.CertValidBefore = base::Time::FromUnix(4000000000);
      e.DeviceToken = "dtok";
      A::persistent(*d).MeshEnrollment = e;
    }
    UpRequest r;
    r.ZelkAddress = "https://cp.test";
    r.DataPlane = "ssh";
    r.ExitNode = "exit-1.zelk";
    r.FallbackToDirect = fallback;
    // Up must report no error; the exit bind may still be pending when it returns.
    ASSERT_FALSE(d->Up(base::Context::Background(), r));
    // The exit is bound asynchronously, so this polls for the route and prints every table on
    // failure.
    ASSERT_TRUE(waitFor([&] { return hasExitDefault(); })) << routes();
  }

  // Polls every 20ms against the real steady clock. It returns true as soon as pred holds, even on
  // the first call, and false once limit has passed.
  bool waitFor(const std::function<bool()>& pred, base::Duration limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool hasExitDefault() {
    // A text match on ip's output, so it depends on the route being printed as "default dev zelk".
    return Sh("ip route show table 7170").out.find("default dev zelk") != std::string::npos;
  }
  std::string routes() { return Sh("ip route show table all").out; }
  // Asks the kernel which route a packet to ip would take from the client's namespace.
  std::string routeTo(const char* ip) { return Sh(std::string("ip route get ") + ip).out; }
  // From now on every meshNodes call blocks until releaseNodes or its 20s limit.
  void holdNodeList() {
    std::lock_guard<std::mutex> lk(gateMu);
    holdNodes = true;
  }
  void releaseNodes() {
    std::lock_guard<std::mutex> lk(gateMu);
    holdNodes = false;
    // notify_all wakes every held meshNodes call; each one rechecks holdNodes.
    gateCv.notify_all();
  }
  // Returns false if fewer than n calls have arrived within 20s.
  bool waitNodeCalls(int n) {
    std::unique_lock<std::mutex> lk(gateMu);
    return gateCv.wait_for(lk, 20s, [&] { return nodeCalls >= n; });
  }
  int calls() {
    std::lock_guard<std::mutex> lk(gateMu);
    return nodeCalls;
  }

  // Declared first, so it is built before and destroyed after everything that logs.
  fakes::LogCapture logs;
  vover::testing::TempDir tmp;
  std::unique_ptr<ssh::testing::Keys> keys;
  std::unique_ptr<vover::testing::NetNs> nodeNs;
  std::unique_ptr<vover::testing::Veth> link;
  std::unique_ptr<vover::testing::BindMount> hosts;
  std::string uplink, port;
  ssh::testing::FakeNode node;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  SteppedBootClock clock;
  std::unique_ptr<Daemon> d;

  // gateMu guards holdNodes and nodeCalls, which the daemon's meshNodes callback thread and the
  // test thread share.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool holdNodes = false;
  int nodeCalls = 0;
};

TEST_F(ExitNetnsTest, FailOpenDropsTheExitDuringTheForcedReconnect) {
  vover::testing::HelperProcess monitor;
  // Every route change is recorded to a file so the order of inserts can be checked afterwards.
  ASSERT_TRUE(monitor.Start({"ip", "monitor", "route"}, tmp.File("routes.log")));
  // Gives the monitor time to subscribe before start() installs any route.
  std::this_thread::sleep_for(200ms);
  start(true);
  EXPECT_NE(routeTo("203.0.113.10").find("dev zelk"), std::string::npos) << routeTo("203.0.113.10");
  // Exactly one assignment so far: the one Up made.
  EXPECT_EQ(cp.Calls("ExitAssignment").size(), 1u);

  // The node was dialled by a name the bypass lookups never resolved: its connected address
  // went into table 7173 before the full tunnel into 7170.
  std::this_thread::sleep_for(200ms);
  monitor.Stop();
  std::string log = monitor.Log();
  // The node's address routed via itself on the uplink in table 7173, matched as ip monitor prints
  // it.
  size_t bypass = log.find("198.51.100.1 via 198.51.100.1 dev " + uplink + " table 7173");
  size_t tunnel = log.find("default dev zelk table 7170");
  ASSERT_NE(bypass, std::string::npos) << log;
  ASSERT_NE(tunnel, std::string::npos) << log;
  // Offsets in the log give the order: the bypass entry must come first.
  EXPECT_LT(bypass, tunnel) << log;

  // A suspend: the watcher forces a reconnect with fail-open, which drops the exit before the
  // node list is fetched; the traffic goes out directly meanwhile.
  holdNodeList();
  // The count before the suspend, so the wait below detects the reconnect's node-list call.
  int before = calls();
  clock.Suspend(30s);
  // That call is held, so the checks below see the state between dropping the exit and fetching
  // the node list.
  ASSERT_TRUE(waitNodeCalls(before + 1));
  EXPECT_TRUE(logs.Has("wake from sleep detected"));
  EXPECT_FALSE(hasExitDefault()) << routes();
  // With the exit dropped, the outside address goes via the uplink gateway.
  EXPECT_NE(routeTo("203.0.113.10").find("via 198.51.100.1 dev " + uplink), std::string::npos)
      << routeTo("203.0.113.10");
  EXPECT_TRUE(logs.Has("fail-open: dropping exit default-split"));

  // The session is back on the same interface; the state sync binds the exit again.
  releaseNodes();
  ASSERT_TRUE(waitFor([&] { return hasExitDefault(); })) << routes() << logs.All();
  // The reconnect asked for the exit again, making two assignments.
  EXPECT_EQ(cp.Calls("ExitAssignment").size(), 2u);
  // The lock is held to the end of the test while the active exit peer is read.
  std::lock_guard<std::mutex> lk(A::mu(*d));
  ASSERT_TRUE(A::activeExitPeer(*d));
  EXPECT_EQ(A::activeExitPeer(*d)->ClientIP, "100.64.0.9");
}

TEST_F(ExitNetnsTest, WithoutFallbackAWakeLeavesTheExit) {
  // Without fallback, the same held reconnect must leave the exit's routes in place.
  start(false);
  holdNodeList();
  int before = calls();
  clock.Suspend(30s);
  ASSERT_TRUE(waitNodeCalls(before + 1));
  EXPECT_TRUE(hasExitDefault()) << routes();
  EXPECT_NE(routeTo("203.0.113.10").find("dev zelk"), std::string::npos);
  releaseNodes();
  // Waits for the reconnect to finish and the daemon to return to kRunning.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::state(*d) == State::kRunning;
  }));
  // A grace period in which a late removal of the route would show.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(hasExitDefault());
  // The test requires that the reconnect asked no new assignment and logged no fail-open line.
  EXPECT_EQ(cp.Calls("ExitAssignment").size(), 1u);
  EXPECT_FALSE(logs.Has("fail-open:"));
}

}  // namespace
}  // namespace vover::daemon
