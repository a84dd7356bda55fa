// The data-plane choice, the interface set-up and relay serving on the component fakes: which
// plane a session gets, switch, reuse and build, the set-up's order and its failures, the
// relay's end rule, and a Down that lands in the middle of any of it.
#include "vover/dataplane/dataplane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Error;
using namespace std::chrono_literals;

// The "tun" channel: the node's side is fed by the test; what the daemon writes is kept.
class FakeChannel : public client::MeshChannel {
 public:
  base::Result<size_t> Read(const base::Context& ctx, void*, size_t) override {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (closed_) return Error::New("channel closed", base::ErrorKind::kClosed);
      if (eof_) return size_t{0};
      if (ctx.Done()) return ctx.Err();
      cv_.wait_for(lk, 5ms);
    }
  }
  Error Write(const base::Context&, const void*, size_t) override { return Error(); }
  Error CloseWrite() override { return Error(); }
  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    closes_++;
    cv_.notify_all();
    return Error();
  }
  // The node ends its data.
  void EndFromNode() {
    std::lock_guard<std::mutex> lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  int Closes() {
    std::lock_guard<std::mutex> lk(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false, eof_ = false;
  int closes_ = 0;
};

// A session that refuses every request and opens the one channel.
class FakeConn : public client::SSHConn {
 public:
  base::Result<client::RequestReply> SendRequest(std::string_view, bool,
                                                 std::string_view) override {
    return client::RequestReply{false, ""};
  }
  base::Result<std::shared_ptr<client::MeshChannel>> OpenChannel(const base::Context&,
                                                                 std::string_view type,
                                                                 std::string_view) override {
    std::lock_guard<std::mutex> lk(mu);
    opened.push_back(std::string(type));
    if (openError) return openError;
    return std::shared_ptr<client::MeshChannel>(channel);
  }
  void Close() override {}

  std::mutex mu;
  std::vector<std::string> opened;
  Error openError;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
};

// The router with a hook into Configure and the last configuration it got.
class HookRouter : public fakes::FakeRouter {
 public:
  using fakes::FakeRouter::FakeRouter;
  Error Configure(const tunroute::Config& cfg) override {
    last = cfg;
    if (onConfigure) onConfigure();
    return fakes::FakeRouter::Configure(cfg);
  }
  std::function<void()> onConfigure;
  tunroute::Config last;
};

class HookDns : public fakes::FakeDnsManager {
 public:
  using fakes::FakeDnsManager::FakeDnsManager;
  Error Configure(const tundns::ManagerConfig& cfg) override {
    last = cfg;
    if (onConfigure) onConfigure();
    return fakes::FakeDnsManager::Configure(cfg);
  }
  std::function<void()> onConfigure;
  tundns::ManagerConfig last;
};

core::TunSetupResponse relayReply() {
  core::TunSetupResponse r;
  r.ClientIP = "100.64.0.2";
  r.Gateway = "100.64.0.1";
  r.Subnet = "100.64.0.0/10";
  r.MTU = 0;
  core::MeshPeerInfo p;
  p.IP = "100.64.0.3";
  p.Hostname = "peer-1";
  r.Peers = {p};
  return r;
}

class DataPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions o;
    o.components = world.Components();
    o.components.openTun = [this](const std::string& name,
                                  int mtu) -> base::Result<std::unique_ptr<tun::Device>> {
      if (Error err = world.log.Record("tun.Open " + name + " " + std::to_string(mtu))) return err;
      return std::unique_ptr<tun::Device>(
          std::make_unique<fakes::FakeTunDevice>(world.log, name, mtu));
    };
    o.components.removeStaleLink = [this](const std::string& name) {
      return world.log.Record("link.RemoveStale " + name);
    };
    o.components.configureTunIP = [this](const std::string& iface, const std::string& ip) {
      if (onConfigureIP) onConfigureIP();
      return world.log.Record("link.ConfigureIP " + iface + " " + ip);
    };
    o.components.configureTunIPv6 = [this](const std::string& iface, const base::Addr& ip,
                                           const base::Prefix& net) {
      return world.log.Record("link.ConfigureIPv6 " + iface + " " + ip.String() + " " +
                              net.String());
    };
    o.components.newDNSManager = [this]() -> std::shared_ptr<tundns::Manager> {
      world.log.Record("dns.New");
      dns = std::make_shared<HookDns>(world.log);
      dns->onConfigure = onConfigureDNS;
      return dns;
    };
    o.components.hostRoutes = [this]() -> base::Result<tunroute::HostRoutes> {
      if (Error err = world.log.Record("host.Routes")) return err;
      return hostRoutes;
    };
    // The recovery probe beside an "auto" relay runs only where a test records a WireGuard
    // path and a failure of it; its waits are short here. The kernel has WireGuard, though no
    // interface can be built.
    o.components.probeWG = probe.Func();
    o.components.wgAvailable = [] { return true; };
    o.components.setupWG = [](const WGSetupConfig&) -> base::Result<std::shared_ptr<wg::Device>> {
      return Error::New("kernel WireGuard is not available on this host");
    };
    o.wgRecoveryOpts.initialWait = 1ms;
    o.wgRecoveryOpts.maxWait = 10ms;
    d = Daemon::New("", std::move(o));
    router = std::make_shared<HookRouter>(world.log);
    std::lock_guard<std::mutex> lk(A::mu(*d));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    A::meshCtx(*d) = ctx;
    A::meshCancel(*d) = cancel;
    A::connGen(*d) = 3;
    A::router(*d) = router;
    A::clientIP(*d) = "100.64.0.2";
    A::subnet(*d) = "100.64.0.0/10";
    A::currentNodeID(*d) = "node-a";
    A::setStateLocked(*d, State::kConnecting);
    conn = A::currentConnLocked(*d);
    std::tie(session, endSession) = base::WithCancel(conn.ctx);
  }
  void TearDown() override {
    endSession();
    if (server.joinable()) server.join();
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      if (A::state(*d) != State::kStopped) A::downLocked(*d);
    }
    A::waitTasks(*d, 5s);
    d.reset();
  }

  DataPlaneSession sessionFor(DataPlaneMode mode, bool hadInterface = false) {
    DataPlaneSession s;
    s.session = session;
    s.conn = sc;
    s.mode = std::move(mode);
    s.hadInterface = hadInterface;
    s.reply = relayReply();
    return s;
  }
  // Serves in a task of its own; its result comes from result().
  void serve(DataPlaneSession s) {
    server = std::thread([this, s = std::move(s)] { served = A::serveDataPlane(*d, conn, s); });
  }
  Error result() {
    server.join();
    return served;
  }
  State state() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::state(*d);
  }
  bool waitState(State want) {
    return waitUntil([&] { return state() == want; });
  }
  // The session is recorded as the active one a moment after "running".
  bool waitActive(const std::shared_ptr<client::SSHConn>& want) {
    return waitUntil([&] {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      return A::activeConn(*d) == want;
    });
  }
  bool waitUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // What a concurrent Down does to the record.
  void down() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::downLocked(*d);
  }
  std::vector<std::string> setupCalls() {
    return world.log.Calls({"link.", "tun.", "router.Configure", "router.Cleanup", "dns.", "wg."});
  }

  fakes::LogCapture logs;
  fakes::FakeWorld world;
  tunroute::HostRoutes hostRoutes;
  fakes::FakeWgProbe probe{world.log};
  std::unique_ptr<Daemon> d;
  std::shared_ptr<HookRouter> router;
  std::shared_ptr<HookDns> dns;
  std::function<void()> onConfigureIP, onConfigureDNS;
  std::shared_ptr<FakeConn> sc = std::make_shared<FakeConn>();
  ConnRef conn;
  base::Context session;
  base::CancelFunc endSession;
  std::thread server;
  Error served;
};

// A fresh relay plane: the interface in its order, "configuring" then "running", the session
// recorded as the active one; a session that ends while its connection lives reconnects.
TEST_F(DataPlaneTest, RelayBuildServesThenSessionEndReconnects) {
  auto events = d->Subscribe();
  serve(sessionFor("ssh"));
  ASSERT_TRUE(waitState(State::kRunning));
  EXPECT_TRUE(waitActive(sc));
  EXPECT_EQ(setupCalls(),
            (std::vector<std::string>{"link.RemoveStale zelk", "tun.Open zelk 1400",
                                      "link.ConfigureIP zelk 100.64.0.2", "router.Configure zelk",
                                      "dns.New", "dns.Configure zelk"}));
  EXPECT_EQ(router->last.Subnet.String(), "100.64.0.0/10");
  EXPECT_EQ(dns->last.InitialPeers.size(), 1u);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::tunDevice(*d), "zelk");
    EXPECT_NE(A::dnsManager(*d), nullptr);
  }
  EXPECT_EQ(sc->opened, std::vector<std::string>{std::string(core::kMeshChannelTun)});
  EXPECT_TRUE(logs.Has("mesh connected"));

  // A keepalive time-out ends only the session.
  endSession();
  EXPECT_FALSE(result()) << served.Message();
  EXPECT_EQ(state(), State::kReconnecting);
  EXPECT_EQ(sc->channel->Closes(), 1);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::activeConn(*d), nullptr);
  EXPECT_NE(A::tunDev(*d), nullptr) << "the interface stays for the next session";

  std::vector<std::string> states;
  while (auto ev = events.TryRecv()) {
    if (const auto* c = std::get_if<StateChangedData>(&ev->data)) {
      states.push_back(std::string(StateName(c->to)));
    }
  }
  d->Unsubscribe(events);
  EXPECT_EQ(states, (std::vector<std::string>{"configuring", "running", "reconnecting"}));
}

// The relay ends while the session lives (the node closed the channel): an error, so the
// client reconnects, and "reconnecting" unless the daemon is already "stopped" or "error".
TEST_F(DataPlaneTest, RelayEndWhileTheSessionLives) {
  for (State before : {State::kRunning, State::kError}) {
    SCOPED_TRACE(std::string(StateName(before)));
    sc->channel = std::make_shared<FakeChannel>();
    serve(sessionFor("ssh", before == State::kError));
    ASSERT_TRUE(waitState(State::kRunning));
    if (before == State::kError) {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::setStateLocked(*d, State::kError);
    }
    sc->channel->EndFromNode();
    Error err = result();
    EXPECT_TRUE(err.Message().find("read frame from channel") != std::string::npos)
        << err.Message();
    EXPECT_EQ(state(), before == State::kError ? State::kError : State::kReconnecting);
  }
  EXPECT_EQ(logs.Count("mesh session dropped, reconnecting"), 2u);
}

// In "auto" the recovery probe beside the relay finds the last WireGuard path alive five times
// in a row: the fallback is cleared and the relay ends with an error while the session lives,
// so the client reconnects, asking for WireGuard. "ssh" runs no probe.
TEST_F(DataPlaneTest, RecoveryEndsTheRelayInAuto) {
  for (std::string mode : {"ssh", "auto"}) {
    SCOPED_TRACE(mode);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::lastWGEndpoint(*d) = *base::AddrPort::Parse("192.0.2.1:51820");
      A::lastWGServerPubKey(*d) = wg::Key{2};
      A::wgFailStreak(*d) = 2;
      A::wgDisabledUntil(*d) = base::Time::Now().Add(30s);
      MeshEnrollment e;
      e.WGPrivateKey = wg::KeyToBase64(wg::Key{1});
      A::persistent(*d).MeshEnrollment = e;
    }
    probe.Script({true, true, true, true, true});
    sc->channel = std::make_shared<FakeChannel>();
    if (mode == "ssh") {
      serve(sessionFor(mode));
      ASSERT_TRUE(waitState(State::kRunning));
      sc->channel->EndFromNode();
      result();
      EXPECT_TRUE(probe.Calls().empty());
      continue;
    }
    auto events = d->Subscribe();
    serve(sessionFor(mode, true));
    Error err = result();
    EXPECT_EQ(err.Message(), "context canceled");
    std::vector<std::string> states;
    while (auto ev = events.TryRecv()) {
      if (const auto* c = std::get_if<StateChangedData>(&ev->data)) {
        states.push_back(std::string(StateName(c->to)));
      }
    }
    d->Unsubscribe(events);
    EXPECT_EQ(states, (std::vector<std::string>{"running", "reconnecting"}));
    EXPECT_EQ(probe.Calls().size(), 5u);
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::wgFailStreak(*d), 0);
    EXPECT_TRUE(A::wgDisabledUntil(*d).IsZero());
  }
  EXPECT_EQ(logs.Count("wgrecovery: WG path confirmed alive, triggering reconnect into WG mode"),
            1u);
}

// A Down during serving: the session ends, no error whatever the relay said, and the state
// stays "stopped".
TEST_F(DataPlaneTest, DownDuringRelayEndsWithoutErrorAndStaysStopped) {
  serve(sessionFor("ssh"));
  ASSERT_TRUE(waitState(State::kRunning));
  down();
  EXPECT_FALSE(result()) << served.Message();
  EXPECT_EQ(state(), State::kStopped);
  EXPECT_FALSE(logs.Has("mesh session dropped"));
}

// A Down at any point of the build leaves nothing behind, and "running" never follows it.
TEST_F(DataPlaneTest, DownDuringTheBuildLeaksNothing) {
  enum Point { kAddress, kRoutes, kDNS };
  for (Point p : {kAddress, kRoutes, kDNS}) {
    SCOPED_TRACE(p);
    TearDown();
    world.log.Clear();
    onConfigureIP = nullptr;
    onConfigureDNS = nullptr;
    SetUp();
    if (p == kAddress) onConfigureIP = [this] { down(); };
    if (p == kRoutes) router->onConfigure = [this] { down(); };
    if (p == kDNS) onConfigureDNS = [this] { down(); };
    serve(sessionFor("ssh"));
    Error err = result();
    EXPECT_EQ(err.Message(), "setup TUN: mesh connection ended");
    EXPECT_EQ(state(), State::kStopped);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      EXPECT_EQ(A::tunDev(*d), nullptr);
      EXPECT_EQ(A::dnsManager(*d), nullptr);
      EXPECT_EQ(A::activeConn(*d), nullptr);
    }
    EXPECT_TRUE(world.log.Has("tun.Close"));
    auto calls = setupCalls();
    if (p != kAddress) {
      auto conf = std::find(calls.begin(), calls.end(), "router.Configure zelk");
      EXPECT_NE(std::find(conf, calls.end(), "router.Cleanup"), calls.end());
    }
    if (p == kDNS) {
      EXPECT_TRUE(world.log.Has("dns.Cleanup"));
    }
    EXPECT_TRUE(sc->opened.empty());
  }
}

// Each failing step of the relay build: its error, and no device left open or stored.
TEST_F(DataPlaneTest, RelayBuildFailures) {
  struct Case {
    const char* name;
    std::function<void(core::TunSetupResponse&)> edit;
    const char* fail;  // the call made to fail
    bool noRouter;
    std::string want;
    bool opened;
  } cases[] = {
      {"open", nullptr, "tun.Open zelk 1400", false, "setup TUN: creating TUN device: boom", false},
      {"subnet", [](core::TunSetupResponse& r) { r.Subnet = "nope"; }, nullptr, false,
       "setup TUN: invalid subnet \"nope\": ", true},
      {"address", nullptr, "link.ConfigureIP zelk 100.64.0.2", false,
       "setup TUN: configuring IP on TUN: boom", true},
      {"no router", nullptr, nullptr, true, "setup TUN: router not initialized (Up() not called?)",
       true},
      {"routes", nullptr, "router.Configure zelk", false, "setup TUN: configuring routes: boom",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.log.Clear();
    world.log.ClearFailures();
    if (c.fail != nullptr) world.log.FailOn(c.fail, Error::New("boom"));
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::router(*d) = c.noRouter ? nullptr : router;
    }
    DataPlaneSession s = sessionFor("ssh");
    if (c.edit) c.edit(s.reply);
    Error err = A::serveDataPlane(*d, conn, s);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << err.Message();
    EXPECT_EQ(world.log.Has("tun.Close"), c.opened);
    EXPECT_EQ(state(), State::kConfiguring);
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::tunDev(*d), nullptr);
    EXPECT_EQ(A::tunDevice(*d), "");
  }
  EXPECT_TRUE(sc->opened.empty());
}

// A reply whose mesh subnet would take the host's own way out is refused on either plane
// before anything is made; a subnet of the mesh's own is built.
TEST_F(DataPlaneTest, MeshSubnetsThatTakeTheHostsWayOutAreRefused) {
  hostRoutes.defaultGateways = {*base::Addr::Parse("192.168.1.1")};
  hostRoutes.connected = {{*base::Prefix::Parse("192.168.1.0/24"), "eth0"}};
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::currentCorvdIP(*d) = *base::Addr::Parse("203.0.113.7");
  }
  std::string key = wg::KeyToBase64(wg::Key{1});
  struct Case {
    std::string subnet, ip6, net6, endpoint, want;
  } cases[] = {
      {"0.0.0.0/0", "", "", "", "tun-setup: mesh subnet 0.0.0.0/0 covers the default route"},
      {"192.168.1.0/24", "", "", "",
       "tun-setup: mesh subnet 192.168.1.0/24 covers the default gateway 192.168.1.1"},
      {"192.168.1.128/25", "", "", "",
       "tun-setup: mesh subnet 192.168.1.128/25 covers part of the connected route "
       "192.168.1.0/24 of eth0"},
      {"203.0.113.0/24", "", "", "",
       "tun-setup: mesh subnet 203.0.113.0/24 covers the mesh node 203.0.113.7"},
      {"100.64.0.0/10", "fd00::2", "::/0", "",
       "tun-setup: mesh subnet ::/0 covers the default route"},
      {"0.0.0.0/1", "", "", "", "tun-setup: mesh subnet 0.0.0.0/1 covers more than a mesh"},
      // Only the WireGuard plane reaches the node at its endpoint.
      {"100.64.0.0/10", "", "", "100.127.0.1:51820",
       "tun-setup: mesh subnet 100.64.0.0/10 covers the node's WireGuard endpoint 100.127.0.1"},
  };
  for (const auto& c : cases) {
    for (bool wgPlane : {false, true}) {
      if (!c.endpoint.empty() && !wgPlane) continue;
      SCOPED_TRACE(c.subnet + " " + c.net6 + (wgPlane ? " wg" : " relay"));
      world.log.Clear();
      core::TunSetupResponse r = relayReply();
      r.Subnet = c.subnet;
      r.ClientIPv6 = c.ip6;
      r.IPv6Subnet = c.net6;
      Error err;
      if (wgPlane) {
        r.WGEndpoint = c.endpoint.empty() ? "192.0.2.1:51820" : c.endpoint;
        r.WGServerPubKey = wg::KeyToBase64(wg::Key{2});
        err = A::setupWGAndRoutes(*d, conn, r, key);
      } else {
        err = A::setupTUNAndRoutes(*d, conn, r);
      }
      EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << err.Message();
      EXPECT_EQ(setupCalls(), std::vector<std::string>{}) << "nothing is made";
      EXPECT_EQ(state(), State::kConfiguring);
    }
  }
  // The mesh's own subnets are built, the host's routes read first.
  world.log.Clear();
  core::TunSetupResponse ok = relayReply();
  ok.ClientIPv6 = "fd00::2";
  ok.IPv6Subnet = "fd00::/64";
  ASSERT_FALSE(A::setupTUNAndRoutes(*d, conn, ok));
  auto calls = world.log.Calls({"host.", "tun."});
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "host.Routes");
  EXPECT_EQ(calls[1], "tun.Open zelk 1400");
  // Without main's view nothing is admitted.
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::tunDev(*d) = nullptr;
  }
  world.log.Clear();
  world.log.FailOn("host.Routes", Error::New("netlink down"));
  EXPECT_EQ(A::setupTUNAndRoutes(*d, conn, relayReply()).Message(),
            "tun-setup: mesh subnet check: netlink down");
  EXPECT_FALSE(world.log.Has("tun.Open zelk 1400"));
}

// A DNS failure is only a warning; the plane comes up without mesh DNS.
TEST_F(DataPlaneTest, DnsFailureDoesNotFailTheBuild) {
  world.log.FailOn("dns.Configure zelk", Error::New("no backend"));
  EXPECT_FALSE(A::setupTUNAndRoutes(*d, conn, relayReply()));
  EXPECT_TRUE(logs.Has("failed to configure mesh DNS"));
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_NE(A::tunDev(*d), nullptr);
  EXPECT_EQ(A::dnsManager(*d), nullptr);
}

// IPv6 goes on the interface, the routes and DNS only when both texts parse and the address
// could be added; otherwise the plane is IPv4-only.
TEST_F(DataPlaneTest, OverlayIPv6OnTheRelayPath) {
  struct Case {
    std::string ip6, net6;
    bool fail;
    bool configured;  // configureTunIPv6 called
    bool kept;        // IPv6 in the router and DNS records
  } cases[] = {
      {"fd00::2", "fd00::1/64", false, true, true},
      {"fd00::2", "fd00::1/64", true, true, false},
      {"fd00::2", "", false, false, false},
      {"100.64.0.9", "fd00::/64", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip6 + " " + c.net6);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::tunDev(*d) = nullptr;
    }
    world.log.Clear();
    world.log.ClearFailures();
    std::string call = "link.ConfigureIPv6 zelk fd00::2 fd00::/64";
    if (c.fail) world.log.FailOn(call, Error::New("v6 refused"));
    core::TunSetupResponse r = relayReply();
    r.ClientIPv6 = c.ip6;
    r.IPv6Subnet = c.net6;
    ASSERT_FALSE(A::setupTUNAndRoutes(*d, conn, r));
    EXPECT_EQ(world.log.Has(call), c.configured);
    EXPECT_EQ(router->last.ClientIPv6.has_value(), c.kept);
    EXPECT_EQ(router->last.IPv6Subnet.has_value(), c.kept);
    EXPECT_EQ(dns->last.ClientIPv6.Valid(), c.kept);
    if (c.kept) {
      EXPECT_EQ(router->last.IPv6Subnet->String(), "fd00::/64");
    }
  }
  EXPECT_EQ(logs.Count("failed to configure IPv6 on TUN (continuing v4-only)"), 1u);
}

// Reconnect on the same plane: nothing rebuilt, no "configuring", the peers replaced.
TEST_F(DataPlaneTest, ReuseOnTheSamePlane) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::tunDev(*d) = std::make_shared<fakes::FakeTunDevice>(world.log);
    A::tunDevice(*d) = "zelk";
    A::dnsManager(*d) = std::make_shared<fakes::FakeDnsManager>(world.log);
    A::setStateLocked(*d, State::kReconnecting);
  }
  auto events = d->Subscribe();
  serve(sessionFor("auto", true));
  ASSERT_TRUE(waitState(State::kRunning));
  EXPECT_EQ(setupCalls(), std::vector<std::string>{"dns.UpdatePeers 1"});
  std::vector<std::string> states;
  while (auto ev = events.TryRecv()) {
    if (const auto* c = std::get_if<StateChangedData>(&ev->data)) {
      states.push_back(std::string(StateName(c->to)));
    }
  }
  d->Unsubscribe(events);
  EXPECT_EQ(states, std::vector<std::string>{"running"});
}

// A WireGuard interface left from an earlier session, and the relay chosen now: a switch.
TEST_F(DataPlaneTest, SwitchFromWireGuardToTheRelay) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::wgDev(*d) = std::make_shared<fakes::FakeWgDevice>(world.log);
    A::tunDevice(*d) = "zelk";
  }
  serve(sessionFor("ssh", true));
  ASSERT_TRUE(waitState(State::kRunning));
  auto calls = setupCalls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "wg.Destroy");
  EXPECT_EQ(calls[1], "link.RemoveStale zelk");
  EXPECT_EQ(calls[2], "tun.Open zelk 1400");
  EXPECT_EQ(logs.Count("data plane mode switch, tearing down current interface"), 1u);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::wgDev(*d), nullptr);
}

// A reconnect to another node drops the exit bound through the old one; the same node keeps it.
TEST_F(DataPlaneTest, ExitReassertOnlyWhenTheNodeChanged) {
  for (bool sameNode : {true, false}) {
    SCOPED_TRACE(sameNode);
    auto peer = std::make_shared<ExitPeerInfo>();
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::tunDev(*d) = std::make_shared<fakes::FakeTunDevice>(world.log);
      A::activeExitPeer(*d) = peer;
      A::exitBindAttempted(*d) = true;
      A::exitAppliedNodeID(*d) = sameNode ? "node-a" : "node-old";
    }
    sc->channel = std::make_shared<FakeChannel>();
    serve(sessionFor("ssh", true));
    ASSERT_TRUE(waitState(State::kRunning));
    sc->channel->EndFromNode();
    result();
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::activeExitPeer(*d) != nullptr, sameNode);
    EXPECT_EQ(A::exitBindAttempted(*d), sameNode);
    A::setStateLocked(*d, State::kConnecting);
  }
  EXPECT_EQ(logs.Count("mesh node changed under active exit, re-asserting exit assignment"), 1u);
}

// Which plane: "wg" demands WireGuard and fails plainly on a host or reply without it; the
// relay serves every other case.
TEST_F(DataPlaneTest, PlaneChoice) {
  struct Case {
    DataPlaneMode mode;
    bool key;
    bool endpoint;
    std::string want;  // empty: the relay serves
  } cases[] = {
      {"wg", true, false, std::string(kErrWGWithoutEndpoint)},
      {"wg", false, true, std::string(kErrWGWithoutEndpoint)},
      {"wg", true, true, "setup WG: wgdata.Setup: kernel WireGuard is not available on this host"},
      {"ssh", true, true, ""},
      {"auto", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.key ? " key" : "") + (c.endpoint ? " endpoint" : ""));
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::tunDev(*d) = nullptr;
      A::setStateLocked(*d, State::kConnecting);
    }
    sc->opened.clear();
    sc->channel = std::make_shared<FakeChannel>();
    DataPlaneSession s = sessionFor(c.mode);
    s.keyPresent = c.key;
    s.wgPrivateKey = c.key ? wg::KeyToBase64(wg::Key{1}) : "";
    if (c.endpoint) {
      s.reply.WGEndpoint = "192.0.2.1:51820";
      s.reply.WGServerPubKey = wg::KeyToBase64(wg::Key{2});
    }
    if (!c.want.empty()) {
      EXPECT_EQ(A::serveDataPlane(*d, conn, s).Message(), c.want);
      EXPECT_TRUE(sc->opened.empty());
      continue;
    }
    serve(s);
    ASSERT_TRUE(waitState(State::kRunning));
    sc->channel->EndFromNode();
    result();
    EXPECT_EQ(sc->opened.size(), 1u);
  }
}

// The WireGuard builder's checks of the reply come before anything is made.
TEST_F(DataPlaneTest, WireGuardSetupInputErrors) {
  std::string key = wg::KeyToBase64(wg::Key{1});
  struct Case {
    std::string key, pub, endpoint, subnet, ip, want;
  } cases[] = {
      {"", "P", "192.0.2.1:51820", "100.64.0.0/10", "100.64.0.2",
       "wg privkey missing in persistent state"},
      {"short", "P", "192.0.2.1:51820", "100.64.0.0/10", "100.64.0.2", "wg privkey in state: "},
      {key, "bad", "192.0.2.1:51820", "100.64.0.0/10", "100.64.0.2", "wg server pubkey: "},
      {key, "P", "nowhere", "100.64.0.0/10", "100.64.0.2", "resolve wg endpoint \"nowhere\": "},
      {key, "P", "192.0.2.1:51820", "x", "100.64.0.2", "invalid subnet \"x\": "},
      {key, "P", "192.0.2.1:51820", "100.64.0.0/10", "fd00::2", "invalid client IP \"fd00::2\""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.want);
    if (c.pub == "P") c.pub = wg::KeyToBase64(wg::Key{2});
    core::TunSetupResponse r = relayReply();
    r.WGServerPubKey = c.pub;
    r.WGEndpoint = c.endpoint;
    r.Subnet = c.subnet;
    r.ClientIP = c.ip;
    Error err = A::setupWGAndRoutes(*d, conn, r, c.key);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << err.Message();
    EXPECT_EQ(err.Message().find(key), std::string::npos) << "the key is never shown";
  }
  EXPECT_TRUE(setupCalls().empty());
}

TEST(OverlayTest, ClampOverlayMTU) {
  struct Case {
    int mtu, def, want;
  } cases[] = {{0, 1280, 1280},    {0, 1400, 1400},    {-5, 1400, 1400},
               {1000, 1280, 1280}, {1000, 1400, 1280}, {1279, 1400, 1280},
               {1280, 1400, 1280}, {9000, 1400, 9000}, {70000, 1400, 70000}};
  for (const auto& c : cases) {
    EXPECT_EQ(clampOverlayMTU(c.mtu, c.def), c.want) << c.mtu << " " << c.def;
  }
}

TEST(OverlayTest, ParseOverlayV6) {
  struct Case {
    std::string ip, net, wantIP, wantNet;  // empty: none
  } cases[] = {
      {"fd00::2", "fd00::1/64", "fd00::2", "fd00::/64"},
      {"fd00::2", "", "", ""},
      {"", "fd00::/64", "", ""},
      {"100.64.0.2", "fd00::/64", "", ""},
      {"::ffff:100.64.0.2", "fd00::/64", "", ""},
      {"fd00::2", "fd00::", "", ""},
      {"not-an-ip", "fd00::/64", "", ""},
  };
  for (const auto& c : cases) {
    core::TunSetupResponse r;
    r.ClientIPv6 = c.ip;
    r.IPv6Subnet = c.net;
    auto [ip, net] = parseOverlayV6(r);
    EXPECT_EQ(ip ? ip->String() : "", c.wantIP) << c.ip << " " << c.net;
    EXPECT_EQ(net ? net->String() : "", c.wantNet) << c.ip << " " << c.net;
  }
}

}  // namespace
}  // namespace vover::daemon
