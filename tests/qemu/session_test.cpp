// The daemon on the kernel WireGuard plane: Up with the real mesh client against the Go fake
// node in "node", which offers the node's WireGuard (set up with `ip` and `wg` alone); the
// daemon in "client" with the real interface, router, health watch and gateway-loss probe, as
// the process wires them. Only the control plane and the DNS manager are fakes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/ssh_link.hpp"
#include "cmd/vover/wg_plane.hpp"
#include "core/mesh_proto.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "qemu/guest_lab.hpp"
#include "ssh/support.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tunroute/linux_router.hpp"
#include "vover/daemon.hpp"

namespace vover::qemutest {
namespace {

using A = daemon::DaemonTestAccess;
using base::Error;
using daemon::State;
using nlohmann::json;
using namespace std::chrono_literals;

client::MeshTiming fast() {
  client::MeshTiming t;
  t.backoffInitial = 100ms;
  t.backoffGrowBelow = 200ms;
  t.keepaliveInterval = 500ms;
  // Generous: the emulator is slow and the node is a Go program.
  t.keepaliveTimeout = 10s;
  return t;
}

std::string endpointText() {
  return std::string(kNodeVeth) + ":" + std::to_string(kNodePort);
}

// The value of `key=` in a text log line; empty when the value is.
std::optional<std::string> field(const std::string& line, const std::string& key) {
  auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::nullopt;
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// Every dial asks the control plane for the node list. The first `allowed` dials pass, later
// ones wait until allowed, so that a test can look at the daemon between two sessions.
class DialGate {
 public:
  void Allow(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    allowed_ = n;
    cv_.notify_all();
  }
  void Open() { Allow(INT_MAX); }
  void Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    int me = ++calls_;
    cv_.notify_all();
    cv_.wait_for(lk, 120s, [&] { return me <= allowed_; });
  }
  // Waits until the n-th dial has come (passed or waiting).
  bool WaitCalls(int n, base::Duration limit = 90s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int allowed_ = INT_MAX;
  int calls_ = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!InGuest()) return;
    // The guest holds the fake node beside the other programs, not in a build tree.
    ::setenv("VOVER_FAKENODE", "/usr/sbin/fakenode", 1);
    keys_ = ssh::testing::MakeKeys().release();
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    if (!InGuest()) GTEST_SKIP() << "runs only in the qemu guest";
    ASSERT_NE(keys_, nullptr);
    lab_ = std::make_unique<Lab>();
    // The daemon's threads, started from here, all live in "client".
    lab_->EnterClient();
  }
  void TearDown() override {
    if (d_) {
      d_->Down();
      gate_.Open();
      d_->Shutdown();
      d_.reset();
    }
    gate_.Open();
    node_.reset();
    if (lab_) {
      EXPECT_TRUE(noZelk()) << "a \"zelk\" was left behind";
      lab_.reset();
    }
  }

  // The daemon's options with the real kernel WireGuard plane and router; echoes of the loss
  // probe are counted on their way.
  daemon::DaemonOptions options() {
    daemon::DaemonOptions o;
    o.components = world_.Components();
    o.components.newRouter = [] { return tunroute::New(); };
    o.components.newMeshClient = [](const client::MeshOptions& mo) {
      return client::NewMeshClientWithTiming(mo, fast());
    };
    o.components.newNodeSelector = [] { return std::make_shared<daemon::NodeSelector>(); };
    o.components.newControlPlane = cp_.Factory();
    o.components.loadDeviceKey = [](const std::string&) -> base::Result<daemon::LoadedDeviceKey> {
      return daemon::LoadedDeviceKey{};
    };
    o.components.buildMeshSSHConfig =
        [](const daemon::MeshEnrollment*, const daemon::DeviceKey&, const std::string& user,
           daemon::NotReadyCallback) -> base::Result<std::shared_ptr<const ssh::ClientConfig>> {
      return std::make_shared<const ssh::ClientConfig>(ssh::testing::MakeConfig(*keys_, user));
    };
    o.components.collectHostInfo = []() -> base::Result<hostinfo::Info> {
      hostinfo::Info i;
      i.HardwareID = "hw-qemu";
      return i;
    };
    o.components.newDNSManager = [this]() -> std::shared_ptr<tundns::Manager> {
      return std::make_shared<fakes::FakeDnsManager>(world_.log);
    };
    entry::AddKernelWireGuard(o.components);
    auto echo = o.components.pingOnce;
    o.components.pingOnce = [this, echo](const base::Context& ctx, const base::Addr& ip,
                                         base::Duration limit) {
      auto rtt = echo(ctx, ip, limit);
      (rtt ? answered_ : lost_)++;
      return rtt;
    };
    o.upWait = 60s;
    o.shutdownJoinLimit = 15s;
    return o;
  }

  // The fake node offering the node's WireGuard, the daemon enrolled with the client's key,
  // and Up in `mode`.
  void start(const std::string& mode, daemon::DaemonOptions o) {
    json tunSetup = {{"client_ip", kClientTunIP},
                     {"gateway", kNodeTunIP},
                     {"subnet", kSubnet},
                     {"mtu", 1380},
                     {"peers", json::array({{{"ip", kClientTunIP}, {"hostname", "me"}}})},
                     {"wg_endpoint", endpointText()},
                     {"wg_server_pubkey", lab_->node().pubText}};
    json script = {
        {"replies",
         {{std::string(core::kMeshRequestTunSetup), {{"ok", true}, {"payload", tunSetup.dump()}}},
          {std::string(core::kMeshRequestStateSync),
           {{"ok", true}, {"payload", R"({"peers":[],"team_active":true})"}}},
          {std::string(core::kMeshRequestPeersList), {{"ok", true}, {"payload", "[]"}}}}}};
    node_ = std::make_unique<ssh::testing::FakeNode>();
    ASSERT_TRUE(node_->Start({"-listen", std::string(kNodeVeth) + ":0", "-hostca", keys_->hostCA,
                              "-userca", keys_->userCA + ".pub"},
                             script, "node"));

    d_ = daemon::Daemon::New(tmp_.Path(), std::move(o));
    A::collectInfraBypassFn(*d_) = [](const base::Context&, const std::string&,
                                      const std::vector<std::string>&) {
      return std::vector<base::Addr>{};
    };
    cp_.meshNodes = [this](const daemon::ControlPlaneOptions&,
                           const std::vector<std::string>&) -> base::Result<api::MeshNodesResult> {
      gate_.Pass();
      api::MeshNodesResult r;
      api::MeshNode n;
      n.ID = "node-a";
      n.Hostname = "node-a.test";
      n.SSHEndpointV4 = node_->Address();
      n.Active = true;
      r.MeshNodes = {n};
      return r;
    };
    {
      std::lock_guard<std::mutex> lk(A::mu(*d_));
      daemon::MeshEnrollment e;
      e.UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAA";
      e.CertValidBefore = base::Time::FromUnix(4000000000);
      e.DeviceToken = "dtok";
      e.WGPrivateKey = lab_->client().privText;
      A::persistent(*d_).MeshEnrollment = e;
    }
    ASSERT_NO_FATAL_FAILURE(up(mode));
  }
  void up(const std::string& mode) {
    daemon::UpRequest r;
    r.ZelkAddress = "https://cp.test";
    r.DataPlane = mode;
    Error err = d_->Up(base::Context::Background(), r);
    ASSERT_FALSE(err) << err.Message() << "\n" << logs_.All();
  }

  bool waitFor(const std::function<bool()>& pred, base::Duration limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  State state() {
    std::lock_guard<std::mutex> lk(A::mu(*d_));
    return A::state(*d_);
  }
  std::string errMsg() {
    std::lock_guard<std::mutex> lk(A::mu(*d_));
    return A::errMsg(*d_);
  }
  int streak() {
    std::lock_guard<std::mutex> lk(A::mu(*d_));
    return A::wgFailStreak(*d_);
  }
  base::Time cooldownUntil() {
    std::lock_guard<std::mutex> lk(A::mu(*d_));
    return A::wgDisabledUntil(*d_);
  }
  // A cooldown that started just now lasts about 30 s more.
  void expectFreshCooldown() {
    base::Time until = cooldownUntil();
    ASSERT_FALSE(until.IsZero()) << "no cooldown";
    base::Duration left = until.Sub(base::Time::Now());
    EXPECT_GT(left, 15s) << base::FormatDuration(left);
    EXPECT_LE(left, 30s) << base::FormatDuration(left);
  }
  // The kernel interface saw the peer's first handshake (once per session that waited).
  size_t handshakes() { return logs_.Count("wgdata: first handshake complete"); }
  // The payloads of the "tun-setup" requests the node got, in order.
  std::vector<json> tunSetups() {
    std::vector<json> out;
    for (const auto& e : node_->Events()) {
      if (e.value("event", "") == "request" &&
          e.value("name", "") == std::string(core::kMeshRequestTunSetup)) {
        out.push_back(json::parse(e.value("payload", "{}"), nullptr, false));
      }
    }
    return out;
  }
  static bool asksForWG(const json& p) { return p.is_object() && p.value("wg_preferred", false); }
  // Log lines holding `text`, in order.
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(logs_.All());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool noZelk() { return lab_->Client("ip link show zelk").status != 0; }
  bool pingGateway() {
    return lab_->Client("ping -c 1 -W 5 " + std::string(kNodeTunIP)).status == 0;
  }
  // The node's echoes stop; its WireGuard goes on.
  void dropNodeEchoes() {
    testing::WriteText("/tmp/vover-drop-echo.nft",
                       "table inet vloss {\n"
                       "  chain in {\n"
                       "    type filter hook input priority 0; policy accept;\n"
                       "    iifname \"zelk\" icmp type echo-request drop\n"
                       "  }\n"
                       "}\n");
    lab_->MustNode("nft -f /tmp/vover-drop-echo.nft");
  }
  // Down ends everything of the connection: the interface goes.
  void down() {
    EXPECT_FALSE(d_->Down());
    EXPECT_EQ(state(), State::kStopped);
    EXPECT_TRUE(noZelk()) << lab_->Client("ip -d link show zelk").out;
  }

  static ssh::testing::Keys* keys_;
  fakes::LogCapture logs_;
  testing::TempDir tmp_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<ssh::testing::FakeNode> node_;
  fakes::FakeWorld world_;
  fakes::FakeControlPlaneAPI cp_;
  DialGate gate_;
  std::atomic<int> answered_{0}, lost_{0};
  std::unique_ptr<daemon::Daemon> d_;
};

ssh::testing::Keys* SessionTest::keys_ = nullptr;

class SessionUpTest : public SessionTest, public ::testing::WithParamInterface<const char*> {};

// Up on WireGuard: "running" on "zelk", the node's key and endpoint as its one peer, and the
// gateway answers through it.
TEST_P(SessionUpTest, RunsOnWireGuardAndPingsTheGateway) {
  lab_->AddClientOnNode();
  ASSERT_NO_FATAL_FAILURE(start(GetParam(), options()));
  EXPECT_EQ(state(), State::kRunning);
  daemon::StatusResponse st = d_->Status();
  EXPECT_EQ(st.DataPlane, "wg");
  EXPECT_EQ(st.DataPlaneMode, GetParam());
  ASSERT_TRUE(waitFor([&] { return handshakes() >= 1; })) << logs_.All();
  EXPECT_GT(NodeHandshakeWith(lab_->client().pubText), 0);

  DumpResult dump = WgDump("client");
  ASSERT_TRUE(dump.ok) << dump.raw;
  ASSERT_EQ(dump.dump.peers.size(), 1u) << dump.raw;
  EXPECT_EQ(dump.dump.peers[0].publicKey, lab_->node().pubText);
  EXPECT_EQ(dump.dump.peers[0].endpoint, endpointText());
  EXPECT_EQ(dump.dump.peers[0].allowedIPs, (std::set<std::string>{kSubnet}));
  EXPECT_EQ(dump.dump.publicKey, lab_->client().pubText);
  std::string routes = lab_->MustClient("ip route show table 7170");
  EXPECT_NE(routes.find(std::string(kSubnet) + " dev zelk"), std::string::npos) << routes;

  EXPECT_TRUE(pingGateway());
  auto asked = tunSetups();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asksForWG(asked[0])) << asked[0].dump();
  EXPECT_EQ(streak(), 0);
  down();
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionUpTest, ::testing::Values("wg", "auto"));

// The node drops the SSH session: the next session keeps the interface, points its peer at
// the reply again and waits for a new handshake; the state never goes "configuring".
TEST_F(SessionTest, ReconnectReusesTheInterface) {
  lab_->AddClientOnNode();
  ASSERT_NO_FATAL_FAILURE(start("auto", options()));
  ASSERT_TRUE(waitFor([&] { return handshakes() >= 1; })) << logs_.All();
  ASSERT_TRUE(pingGateway());
  std::string ifindex = lab_->MustClient("cat /sys/class/net/zelk/ifindex");
  auto events = d_->Subscribe();

  json closed = node_->Command({{"cmd", "close"}});
  ASSERT_FALSE(closed.is_null());
  ASSERT_TRUE(waitFor([&] { return tunSetups().size() >= 2 && handshakes() >= 2; })) << logs_.All();
  EXPECT_EQ(state(), State::kRunning);
  std::vector<std::string> states;
  while (auto ev = events.TryRecv()) {
    if (ev->type != daemon::kEventStateChanged) continue;
    states.push_back(
        std::string(daemon::StateName(std::get<daemon::StateChangedData>(ev->data).to)));
  }
  d_->Unsubscribe(events);
  for (const auto& s : states) EXPECT_NE(s, "configuring");

  // One interface, built once; still one peer, the node's.
  EXPECT_EQ(lab_->MustClient("cat /sys/class/net/zelk/ifindex"), ifindex);
  EXPECT_EQ(logs_.Count("wgdata: zelk up as kernel WireGuard"), 1u);
  DumpResult dump = WgDump("client");
  ASSERT_EQ(dump.dump.peers.size(), 1u) << dump.raw;
  EXPECT_EQ(dump.dump.peers[0].publicKey, lab_->node().pubText);
  EXPECT_GT(dump.dump.peers[0].latestHandshake, 0);
  auto asked = tunSetups();
  EXPECT_TRUE(asksForWG(asked[1])) << asked[1].dump();
  EXPECT_TRUE(pingGateway());
  EXPECT_EQ(streak(), 0);
  down();
}

// The gateway stops answering after it did: the session ends "reconnecting", and in "auto"
// the streak rises and a cooldown starts at once, so the next "tun-setup" asks for the relay.
TEST_F(SessionTest, GatewayLossEndsTheSessionWithACooldown) {
  lab_->AddClientOnNode();
  daemon::DaemonOptions o = options();
  o.wgLossProbeOpts.interval = 200ms;
  o.wgLossProbeOpts.timeout = 500ms;
  o.wgLossProbeOpts.window = 10;
  o.wgLossProbeOpts.fails = 3;
  gate_.Allow(1);
  ASSERT_NO_FATAL_FAILURE(start("auto", std::move(o)));
  ASSERT_TRUE(waitFor([&] { return handshakes() >= 1; })) << logs_.All();
  ASSERT_TRUE(waitFor([&] { return answered_ >= 12; })) << "answered " << answered_;
  EXPECT_EQ(state(), State::kRunning);
  EXPECT_EQ(streak(), 0);

  dropNodeEchoes();
  ASSERT_TRUE(gate_.WaitCalls(2)) << logs_.All();
  EXPECT_EQ(state(), State::kReconnecting);
  EXPECT_EQ(errMsg(), "wg gateway loss exceeded threshold");
  EXPECT_EQ(logs_.Count("wg gateway loss exceeded threshold, reconnecting (auto → SSH fallback)"),
            1u);
  EXPECT_EQ(logs_.Count("wg gateway loss probe: WG degraded, signalling SSH fallback"), 1u);
  EXPECT_EQ(streak(), 1);
  expectFreshCooldown();
  EXPECT_FALSE(noZelk()) << "the interface stays for the next session";

  gate_.Open();
  ASSERT_TRUE(waitFor([&] { return tunSetups().size() >= 2; })) << logs_.All();
  EXPECT_FALSE(asksForWG(tunSetups()[1])) << tunSetups()[1].dump();
  down();
}

// The node does not know the client's key: two handshake waits in "auto" miss, the second
// starts the cooldown, and the next "tun-setup" asks for the relay.
TEST_F(SessionTest, TwoMissedHandshakesStartTheCooldown) {
  daemon::DaemonOptions o = options();
  o.wgHandshakeTimeout = 3s;
  gate_.Allow(2);
  ASSERT_NO_FATAL_FAILURE(start("auto", std::move(o)));
  ASSERT_TRUE(gate_.WaitCalls(3)) << logs_.All();
  EXPECT_EQ(streak(), 2);
  expectFreshCooldown();
  EXPECT_EQ(errMsg(), "wg handshake: wgdata: no handshake within 3s");
  auto misses = lines("wg handshake timed out, falling back to reconnect");
  ASSERT_EQ(misses.size(), 2u) << logs_.All();
  EXPECT_EQ(field(misses[0], "fail_streak"), "1");
  EXPECT_EQ(field(misses[0], "fallback_until"), "");
  EXPECT_EQ(field(misses[1], "fail_streak"), "2");
  EXPECT_NE(field(misses[1], "fallback_until").value_or(""), "");
  EXPECT_EQ(handshakes(), 0u);
  auto asked = tunSetups();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asksForWG(asked[0]));
  EXPECT_TRUE(asksForWG(asked[1])) << "the cooldown starts only after the second miss";

  gate_.Open();
  ASSERT_TRUE(waitFor([&] { return tunSetups().size() >= 3; })) << logs_.All();
  EXPECT_FALSE(asksForWG(tunSetups()[2])) << tunSetups()[2].dump();
  down();
}

// Down while the session waits for its first handshake: the wait ends with the session, no
// miss is counted and nothing is left. Twice, and the next Up still asks for WireGuard.
TEST_F(SessionTest, DownDuringTheHandshakeWaitCountsNoMiss) {
  daemon::DaemonOptions o = options();
  o.wgHandshakeTimeout = 60s;
  ASSERT_NO_FATAL_FAILURE(start("auto", std::move(o)));
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 1) {
      ASSERT_NO_FATAL_FAILURE(up("auto"));
    }
    ASSERT_TRUE(waitFor([&] { return lines("mesh connected").size() >= size_t(round); }))
        << logs_.All();
    EXPECT_EQ(state(), State::kRunning);
    auto began = std::chrono::steady_clock::now();
    down();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(A::waitTasks(*d_, 30s)) << "the session's tasks did not end";
    EXPECT_EQ(streak(), 0);
    EXPECT_TRUE(cooldownUntil().IsZero());
    EXPECT_TRUE(errMsg().empty()) << errMsg();
  }
  EXPECT_FALSE(logs_.Has("wg handshake timed out"));
  EXPECT_EQ(handshakes(), 0u);

  ASSERT_NO_FATAL_FAILURE(up("auto"));
  auto asked = tunSetups();
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& p : asked) EXPECT_TRUE(asksForWG(p)) << p.dump();
  down();
}

// The node drops the SSH session during the wait: the connection lives on, but a wait cut
// short by its session's end says nothing about WireGuard either.
TEST_F(SessionTest, SessionEndDuringTheHandshakeWaitCountsNoMiss) {
  daemon::DaemonOptions o = options();
  o.wgHandshakeTimeout = 60s;
  ASSERT_NO_FATAL_FAILURE(start("auto", std::move(o)));
  ASSERT_TRUE(waitFor([&] { return lines("mesh connected").size() >= 1; })) << logs_.All();
  ASSERT_FALSE(node_->Command({{"cmd", "close"}}).is_null());
  // The next session, on the same interface, waits again.
  ASSERT_TRUE(waitFor([&] { return lines("mesh connected").size() >= 2; })) << logs_.All();
  EXPECT_EQ(streak(), 0);
  EXPECT_TRUE(cooldownUntil().IsZero());
  EXPECT_FALSE(logs_.Has("wg handshake timed out"));
  EXPECT_EQ(logs_.Count("wgdata: zelk up as kernel WireGuard"), 1u);
  auto asked = tunSetups();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asksForWG(asked[1])) << asked[1].dump();
  down();
}

// The node's WireGuard goes away after a good start: the health watch (short periods here)
// finds the peer silent and ends the session "reconnecting", leaving the sticky fields.
TEST_F(SessionTest, SilentPeerDegradesHealth) {
  lab_->AddClientOnNode();
  daemon::DaemonOptions o = options();
  o.wgMonitorOpts.Interval = 500ms;
  o.wgMonitorOpts.DeadHandshakeAfter = 2s;
  o.wgMonitorOpts.BytesIdleWindow = 2s;
  o.wgMonitorOpts.FreshHandshakeWindow = 500ms;
  // Echoes keep bytes arriving while the node is there; the loss probe's window never fills
  // within the test, so health alone judges.
  o.wgLossProbeOpts.interval = 300ms;
  o.wgLossProbeOpts.timeout = 500ms;
  o.wgLossProbeOpts.window = 1000;
  gate_.Allow(1);
  ASSERT_NO_FATAL_FAILURE(start("auto", std::move(o)));
  ASSERT_TRUE(waitFor([&] { return handshakes() >= 1; })) << logs_.All();
  // Past the dead age, healthy while the echoes answer.
  ASSERT_TRUE(waitFor([&] { return answered_ >= 12; })) << "answered " << answered_;
  EXPECT_EQ(state(), State::kRunning);
  EXPECT_FALSE(logs_.Has("wg health degraded"));

  lab_->MustNode("ip link del zelk");
  ASSERT_TRUE(gate_.WaitCalls(2)) << logs_.All();
  EXPECT_EQ(state(), State::kReconnecting);
  EXPECT_EQ(errMsg(), "wg health: 2");
  auto degraded = lines("wg health degraded, triggering reconnect");
  ASSERT_EQ(degraded.size(), 1u) << logs_.All();
  EXPECT_EQ(field(degraded[0], "status"), "2");
  EXPECT_EQ(logs_.Count("wgdata: peer unhealthy, signalling fallback"), 1u);
  EXPECT_FALSE(logs_.Has("wg gateway loss exceeded threshold"));
  EXPECT_EQ(streak(), 0);
  EXPECT_TRUE(cooldownUntil().IsZero());
  down();
}

}  // namespace
}  // namespace vover::qemutest
