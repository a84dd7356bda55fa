// Router changes that a teardown overtook, against the real router, TUN device and link set-up
// in a fresh network namespace per case; the mesh client, the node selector, the monitor, the
// preset fetcher and the control plane are fakes. Each race is held open at a seam (a lookup,
// a download, the router call) until the teardown has run; afterwards the kernel holds what
// the teardown left, and the daemon's record says what the kernel holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "core/mesh_proto.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "net_snapshot.hpp"
#include "netutil/resolver.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tun/linux_device.hpp"
#include "tunlink/iface.hpp"
#include "tunroute/linux_router.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using vover::testing::MustSh;
using vover::testing::NetSnapshot;
using vover::testing::SameNetState;
using vover::testing::Sh;
using namespace std::chrono_literals;

constexpr char kNodeIP[] = "198.51.100.1";
constexpr char kExitIP[] = "100.64.0.9";

// The real router, with a hook that runs once before its next SetCountrySplit: inside the
// router call, after the daemon decided to make it.
class HookedRouter : public tunroute::Router {
 public:
  explicit HookedRouter(std::shared_ptr<tunroute::Router> inner) : inner_(std::move(inner)) {}

  void BeforeCountrySplit(std::function<void()> f) {
    std::lock_guard<std::mutex> lk(mu_);
    beforeSplit_ = std::move(f);
  }

  base::Error ApplySubnetRoutes(const std::vector<std::string>& p) override {
    return inner_->ApplySubnetRoutes(p);
  }
  std::vector<std::string> InstalledSubnetRoutes() override {
    return inner_->InstalledSubnetRoutes();
  }
  base::Error Cleanup() override { return inner_->Cleanup(); }
  base::Error ClearCountrySplit() override { return inner_->ClearCountrySplit(); }
  base::Error ClearExitNode() override { return inner_->ClearExitNode(); }
  base::Error ClearInfraBypass() override { return inner_->ClearInfraBypass(); }
  base::Error ClearSubnetRoutes() override { return inner_->ClearSubnetRoutes(); }
  base::Error Configure(const tunroute::Config& c) override { return inner_->Configure(c); }
  base::Error PurgeStaleState() override { return inner_->PurgeStaleState(); }
  base::Error SetCountrySplit(tunroute::CountrySplitMode mode,
                              const std::vector<std::string>& prefixes,
                              std::optional<base::Addr> exitPeerIP) override {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lk(mu_);
      f = std::exchange(beforeSplit_, nullptr);
    }
    if (f) f();
    return inner_->SetCountrySplit(mode, prefixes, exitPeerIP);
  }
  base::Error SetExitNode(const base::Addr& ip) override { return inner_->SetExitNode(ip); }
  base::Error SetInfraBypass(const std::vector<base::Addr>& a) override {
    return inner_->SetInfraBypass(a);
  }

 private:
  std::shared_ptr<tunroute::Router> inner_;
  std::mutex mu_;
  std::function<void()> beforeSplit_;
};

// The host's resolver: every name is 203.0.113.7; a hook runs once inside the first lookup.
class HookedResolver : public netutil::Resolver {
 public:
  void OnFirstLookup(std::function<void()> f) {
    std::lock_guard<std::mutex> lk(mu_);
    hook_ = std::move(f);
  }
  base::Result<std::vector<base::Addr>> LookupIP(const base::Context&, std::string_view,
                                                 netutil::IPFamily) override {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lk(mu_);
      f = std::exchange(hook_, nullptr);
    }
    if (f) f();
    return std::vector<base::Addr>{*base::Addr::Parse("203.0.113.7")};
  }

 private:
  std::mutex mu_;
  std::function<void()> hook_;
};

class RouteFenceNetnsTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    // No address of the links stays tentative: the snapshots compare them before and after.
    MustSh(
        "echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad && "
        "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad");
    MustSh(
        "ip link add eth0 type veth peer name eth0-p && ip link set eth0-p up && "
        "ip link set eth0 up && ip addr add 192.0.2.2/24 dev eth0 && "
        "ip route add default via 192.0.2.1 dev eth0");
    tunroute::runNft = tunroute::ExecNft;
    cp.exitAssignment = [](const ControlPlaneOptions&, const api::MeshExitAssignmentOptions& o)
        -> base::Result<std::optional<api::MeshExitAssignmentResult>> {
      api::MeshExitAssignmentResult r;
      r.ExitDeviceID = "dev-exit";
      r.ExitPeerIP = o.ExitPeerIP;
      r.ExitHostname = "exit-1";
      return {r};
    };
  }
  void TearDown() override { end(); }

  // A fresh daemon (the previous one shut down) whose connections use the real router.
  void make() {
    end();
    DaemonOptions o;
    o.components = world.Components();
    o.components.newRouter = [this]() -> std::shared_ptr<tunroute::Router> {
      auto r = std::make_shared<HookedRouter>(tunroute::New());
      std::lock_guard<std::mutex> lk(mu);
      router = r;
      return r;
    };
    o.components.newControlPlane = cp.Factory();
    o.components.systemResolver = [this] { return resolver; };
    o.components.openTun = [](const std::string& n, int mtu) { return tun::Open(n, mtu); };
    o.components.removeStaleLink = tunlink::removeNonTunLink;
    o.components.configureTunIP = tunlink::configureTunIP;
    o.components.configureTunIPv6 = tunlink::configureTunIPv6;
    o.components.newDNSManager = [this]() -> std::shared_ptr<tundns::Manager> {
      return std::make_shared<fakes::FakeDnsManager>(world.log);
    };
    // Up answers while the connection is still connecting; the test brings it to running.
    o.upWait = 1ms;
    d = Daemon::New("", std::move(o));
    A::withdrawAdvertisedFn(*d) = [] {};
    A::collectInfraBypassFn(*d) = [this](const base::Context&, const std::string&,
                                         const std::vector<std::string>&) {
      std::lock_guard<std::mutex> lk(mu);
      return upBypass;
    };
  }
  void end() {
    if (!d) return;
    d->Shutdown();
    d.reset();
  }

  // Up with these options, then the session as the data plane leaves it: running on the node
  // (already bypassed), the exit listed, the TUN interface and its routes set up.
  void up(UpRequest r) {
    r.ZelkAddress = "https://cp.example.test";
    ASSERT_FALSE(d->Up(base::Context::Background(), r));
    ConnRef c;
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      MeshEnrollment e;
      e.DeviceToken = "dtok";
      A::persistent(*d).MeshEnrollment = e;
      A::currentCorvdIP(*d) = *base::Addr::Parse(kNodeIP);
      A::currentNodeID(*d) = "node-a";
      A::lastInfraBypass(*d) = {*base::Addr::Parse(kNodeIP)};
      Peer p;
      p.IP = kExitIP;
      p.Hostname = "exit-1";
      p.IsExitNode = true;
      A::peers(*d) = {p};
      c = A::currentConnLocked(*d);
    }
    core::TunSetupResponse reply;
    reply.ClientIP = "100.64.0.2";
    reply.Subnet = "100.64.0.0/10";
    reply.MTU = 1400;
    ASSERT_FALSE(A::setupTUNAndRoutes(*d, c, reply));
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, State::kRunning);
  }
  ConnRef conn() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::currentConnLocked(*d);
  }
  core::AssignedExitPeer exitPeer(const char* ip = kExitIP) {
    core::AssignedExitPeer p;
    p.DeviceID = std::string("dev-") + ip;
    p.ClientIP = ip;
    p.Hostname = "exit-1";
    return p;
  }
  void push(const nlohmann::json& ev) {
    auto req = std::make_shared<fakes::FakeIncomingRequest>(
        std::string(core::kMeshEventExitAssignment), false, ev.dump());
    A::handleMeshGlobalRequest(*d, conn(), req);
  }
  std::string activeExit() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::activeExitPeer(*d) ? A::activeExitPeer(*d)->ClientIP : std::string();
  }
  bool exitDefault() {
    return MustSh("ip route show table 7170").find("default dev zelk") != std::string::npos;
  }
  static NetSnapshot snapshot() { return NetSnapshot::Take("", "/etc/resolv.conf"); }
  // The bypass as the kernel holds it: its rules and table 7173.
  static std::string bypassState() {
    // A table that does not exist lists nothing.
    return Sh("ip -4 rule show priority 2018; ip -6 rule show priority 2018; "
              "ip -4 route show table 7173 2>/dev/null; ip -6 route show table 7173 2>/dev/null")
        .out;
  }
  bool waitFor(const std::function<bool()>& pred, base::Duration limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // No country refresh runs or waits.
  bool countryIdle() {
    return waitFor([&] {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      return !A::countryRefreshRunning(*d) && !A::countryRefreshPending(*d);
    });
  }

  fakes::LogCapture logs;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  std::shared_ptr<HookedResolver> resolver = std::make_shared<HookedResolver>();
  std::mutex mu;
  std::shared_ptr<HookedRouter> router;
  std::vector<base::Addr> upBypass;
  std::unique_ptr<Daemon> d;
};

// The bypass refresh after a node choice resolves names while Down (or Down and a new Up)
// runs: what it resolved goes nowhere, and the kernel keeps what the teardown left.
TEST_F(RouteFenceNetnsTest, BypassRefreshOvertakenByATeardownChangesNothing) {
  for (bool upAgain : {false, true}) {
    SCOPED_TRACE(upAgain ? "down and up again" : "down");
    make();
    {
      std::lock_guard<std::mutex> lk(mu);
      upBypass.clear();
    }
    NetSnapshot before = snapshot();
    up(UpRequest());
    std::string afterTeardown;
    resolver->OnFirstLookup([&] {
      ASSERT_FALSE(d->Down());
      if (upAgain) {
        {
          std::lock_guard<std::mutex> lk(mu);
          upBypass = {*base::Addr::Parse("198.51.100.77")};
        }
        UpRequest r;
        r.ZelkAddress = "https://cp.example.test";
        ASSERT_FALSE(d->Up(base::Context::Background(), r));
      }
      afterTeardown = bypassState();
    });
    A::applyInfraBypass(*d, base::Context::Background(), "https://cp.example.test");
    ASSERT_FALSE(afterTeardown.empty()) << "the lookup ran the teardown";
    EXPECT_EQ(bypassState(), afterTeardown);
    if (upAgain) {
      EXPECT_NE(afterTeardown.find("198.51.100.77"), std::string::npos) << afterTeardown;
      EXPECT_EQ(afterTeardown.find("203.0.113.7"), std::string::npos) << afterTeardown;
      ASSERT_FALSE(d->Down());
    }
    EXPECT_TRUE(SameNetState(before, snapshot())) << "the last teardown leaves nothing";
  }
}

// The country split of an exit decided before the exit was cleared (an unbind, the fallback's
// trigger, fail-open), held at the download or inside the router call until the clear ran:
// once everything settled the kernel holds no split, as before the exit.
TEST_F(RouteFenceNetnsTest, CountrySplitOfAClearedExitIsNotInstalled) {
  enum class Seam { kDownload, kRouterCall };
  struct Clear {
    const char* name;
    std::function<void()> run;
  };
  std::vector<Clear> clears = {
      {"unbind",
       [&] {
         push({{"action", "unbind"}});
       }},
      {"fallback trigger", [&] { world.Monitors().back()->config.OnTrigger(); }},
      {"fail-open", [&] { A::failOpenExit(*d); }},
  };
  for (Seam seam : {Seam::kDownload, Seam::kRouterCall}) {
    for (const Clear& clear : clears) {
      SCOPED_TRACE(std::string(seam == Seam::kDownload ? "download, " : "router call, ") +
                   clear.name);
      make();
      UpRequest r;
      r.ExitNode = "exit-1";
      r.FallbackToDirect = true;
      r.ExitNodeCountryInclude = {"de"};
      up(r);
      {
        std::lock_guard<std::mutex> lk(world.Fetcher()->mu);
        world.Fetcher()->prefixes = {"203.0.113.0/24"};
      }
      NetSnapshot before = snapshot();
      // The clear inside the router call runs on a thread of its own, as a push or the
      // monitor would: the refresh that called the router is still in that call.
      std::thread clearing;
      struct Joiner {
        std::thread& t;
        ~Joiner() {
          if (t.joinable()) t.join();
        }
      } joiner{clearing};
      base::Signal clearStarted;
      if (seam == Seam::kDownload) {
        world.Fetcher()->Hold();
      } else {
        std::shared_ptr<HookedRouter> hooked;
        {
          std::lock_guard<std::mutex> lk(mu);
          hooked = router;
        }
        hooked->BeforeCountrySplit([&] {
          clearing = std::thread(clear.run);
          clearStarted.Fire();
          EXPECT_TRUE(waitFor([&] { return activeExit().empty(); })) << "the clear ran";
        });
      }
      size_t fetches = world.log.Count("presets.FetchMany de");
      ASSERT_TRUE(A::applyExitPeer(*d, conn(), exitPeer(), A::ExitSource::kPush));
      if (seam == Seam::kDownload) {
        ASSERT_TRUE(world.log.WaitFor("presets.FetchMany de", fetches + 1));
        clear.run();
        EXPECT_EQ(activeExit(), "");
        world.Fetcher()->Release();
      } else {
        ASSERT_TRUE(clearStarted.Wait(base::Context::Background(), 20s))
            << "the refresh reached the router";
      }
      ASSERT_TRUE(countryIdle());
      if (clearing.joinable()) clearing.join();
      EXPECT_EQ(activeExit(), "");
      EXPECT_TRUE(SameNetState(before, snapshot()));
    }
  }
}

// A node change keeps the exit's routes until the exit is bound through the new node. The
// fallback's trigger and fail-open before that take them down all the same, and the
// recovery brings back the exit that was bound.
TEST_F(RouteFenceNetnsTest, FallbackAndFailOpenTakeDownRoutesKeptAcrossANodeChange) {
  for (bool failOpen : {false, true}) {
    SCOPED_TRACE(failOpen ? "fail-open" : "fallback trigger");
    make();
    UpRequest r;
    r.ExitNode = "exit-1";
    r.FallbackToDirect = true;
    up(r);
    NetSnapshot before = snapshot();
    ASSERT_TRUE(A::applyExitPeer(*d, conn(), exitPeer(), A::ExitSource::kPush));
    ASSERT_TRUE(exitDefault());
    {
      // A new session on another node that does not run yet (WireGuard's first handshake).
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::currentNodeID(*d) = "node-b";
      A::setStateLocked(*d, State::kConnecting);
    }
    A::reassertExitOnNodeChange(*d, conn(), core::TunSetupResponse{});
    ASSERT_TRUE(logs.Has("mesh node changed under active exit"));
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      ASSERT_TRUE(A::exitRoutesStale(*d));
    }
    ASSERT_TRUE(exitDefault()) << "the routes stay for the new bind";

    if (failOpen) {
      A::failOpenExit(*d);
    } else {
      world.Monitors().back()->config.OnTrigger();
    }
    EXPECT_TRUE(SameNetState(before, snapshot()));
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      EXPECT_FALSE(A::exitRoutesStale(*d));
      EXPECT_FALSE(A::activeExitPeer(*d));
      if (failOpen) {
        EXPECT_FALSE(A::exitBindAttempted(*d)) << "the next session binds again";
      } else {
        EXPECT_TRUE(A::fallbackTriggered(*d));
        const auto& pending = A::pendingExitPeer(*d);
        EXPECT_EQ(pending ? pending->ClientIP : std::string(), kExitIP)
            << "the recovery knows the exit that was bound";
      }
    }
    if (!failOpen) {
      {
        std::lock_guard<std::mutex> lk(A::mu(*d));
        A::setStateLocked(*d, State::kRunning);
      }
      world.Monitors().back()->config.OnRecovery();
      EXPECT_TRUE(waitFor([&] { return activeExit() == kExitIP; }));
      EXPECT_TRUE(exitDefault());
    }
  }
}

// Exit A active, a push binds B and the switch re-applies the exit in place. A loop rule for
// the new node's IPv6 address already in the kernel does not fail it. A switch that fails
// (the mesh address gone from the interface) has taken A down: the record holds no exit
// either, the bind is pending for the retry, and the status shows the error.
TEST_F(RouteFenceNetnsTest, ExitSwitchRecordMatchesTheKernel) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "switch fails" : "loop rule already there");
    make();
    NetSnapshot baseline = snapshot();
    UpRequest r;
    r.ExitNode = "exit-1";
    up(r);
    ASSERT_TRUE(A::applyExitPeer(*d, conn(), exitPeer(), A::ExitSource::kPush));
    ASSERT_TRUE(exitDefault());
    if (fails) {
      MustSh("ip addr del 100.64.0.2/32 dev zelk");
    } else {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::currentCorvdIP(*d) = *base::Addr::Parse("2001:db8:aaaa::1");
      A::lastInfraBypass(*d).push_back(*base::Addr::Parse("2001:db8:aaaa::1"));
      MustSh("ip -6 rule add priority 2019 to 2001:db8:aaaa::1 lookup main");
    }
    push({{"action", "bind"},
          {"exit_device_id", "dev-b"},
          {"exit_peer_ip", "100.64.0.10"},
          {"exit_hostname", "exit-2"}});

    StatusResponse st = d->Status();
    if (!fails) {
      EXPECT_EQ(activeExit(), "100.64.0.10");
      EXPECT_TRUE(exitDefault());
      EXPECT_EQ(Sh("ip -6 rule show priority 2019").out,
                "2019:\tfrom all to 2001:db8:aaaa::1 lookup main\n");
      EXPECT_EQ(st.ErrorMessage, "");
    } else {
      EXPECT_EQ(activeExit(), "");
      EXPECT_FALSE(exitDefault()) << MustSh("ip route show table 7170");
      EXPECT_EQ(Sh("nft list table ip zelk_client_nat").status == 0, false);
      {
        std::lock_guard<std::mutex> lk(A::mu(*d));
        EXPECT_FALSE(A::exitBindAttempted(*d));
      }
      EXPECT_EQ(st.ErrorMessage.rfind("exit-node: SetExitNode: add default route table 7170: ", 0),
                0u)
          << st.ErrorMessage;
      // The retry binds the options' exit once the interface has its address back.
      MustSh("ip addr add 100.64.0.2/32 dev zelk");
      A::retryPendingExitAssignment(*d);
      EXPECT_EQ(activeExit(), kExitIP);
      EXPECT_TRUE(exitDefault());
      EXPECT_EQ(d->Status().ErrorMessage, "");
    }
    ASSERT_FALSE(d->Down());
    EXPECT_TRUE(SameNetState(baseline, snapshot())) << "the teardown leaves nothing";
  }
}

}  // namespace
}  // namespace vover::daemon
