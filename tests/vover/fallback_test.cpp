// Fallback to direct on the fakes with the real monitor on a manual clock and a probe whose
// flag the test sets: the trigger after the grace and the recovery, what may and may not bring
// an exit back while it is triggered, the health check, and fail-open after a wake.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/mesh_proto.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/tick_clock.hpp"
#include "fallbackmonitor/monitor.hpp"
#include "vover/daemon.hpp"
#include "vover/exit_support.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using namespace std::chrono_literals;

constexpr char kExitIP[] = "100.64.0.9";

core::AssignedExitPeer exitPeer(const std::string& ip = kExitIP,
                                const std::string& id = "dev-exit") {
  core::AssignedExitPeer p;
  p.DeviceID = id;
  p.ClientIP = ip;
  p.Hostname = "exit-1";
  return p;
}

class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions o;
    o.components = world.Components();
    o.components.newControlPlane = cp.Factory();
    o.components.newFallbackMonitor =
        [this](FallbackMonitorConfig c) -> std::shared_ptr<FallbackMonitor> {
      monitor = fallbackmonitor::New(std::move(c));
      return monitor;
    };
    o.clock = &clock;
    d = Daemon::New("", std::move(o));
    router = std::make_shared<fakes::FakeRouter>(world.log);
    probe = std::make_shared<fakes::FakeExitProbe>(world.log);
    cp.exitAssignment = [](const ControlPlaneOptions&, const api::MeshExitAssignmentOptions& r)
        -> base::Result<std::optional<api::MeshExitAssignmentResult>> {
      api::MeshExitAssignmentResult res;
      res.ExitDeviceID = "dev-exit";
      res.ExitPeerIP = r.ExitPeerIP;
      return {res};
    };
    conn = runningConnection(*d, router,
                             {Peer{.IP = kExitIP, .Hostname = "exit-1", .IsExitNode = true},
                              Peer{.IP = "100.64.0.10", .Hostname = "exit-2", .IsExitNode = true}});
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::lastReq(*d).FallbackToDirect = true;
    A::fallbackEnabled(*d) = true;
    A::fallbackGrace(*d) = 20s;
    A::exitProbe(*d) = probe;
  }
  void TearDown() override {
    endConnection(*d);
    d.reset();
  }

  // The exit of the "tun-setup" reply, and the monitor it starts.
  void applyReplyExit() {
    ASSERT_TRUE(A::applyExitPeer(*d, conn, exitPeer(), A::ExitSource::kReply));
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(clock.WaitStarted());
  }
  // The probe fails and the monitor's checks run past the grace: 5 s to the first failed
  // check, 20 s more to the trigger.
  void triggerFallback() {
    probe->reachable = false;
    for (int i = 0; i < 5; i++) ASSERT_TRUE(clock.Tick(5s));
    ASSERT_TRUE(triggered());
  }
  void recover() {
    probe->reachable = true;
    ASSERT_TRUE(clock.Tick(5s));
    ASSERT_TRUE(A::waitTasks(*d, 5s));
  }
  bool triggered() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::fallbackTriggered(*d);
  }
  std::string activeIP() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::activeExitPeer(*d) ? A::activeExitPeer(*d)->ClientIP : std::string();
  }
  std::string pendingIP() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::pendingExitPeer(*d) ? A::pendingExitPeer(*d)->ClientIP : std::string();
  }
  void push(const core::MeshExitAssignmentEvent& ev) {
    auto req = std::make_shared<fakes::FakeIncomingRequest>(
        std::string(core::kMeshEventExitAssignment), false, core::EncodePayload(ev));
    A::handleMeshGlobalRequest(*d, conn, req);
  }
  std::vector<std::string> exitCalls() {
    return world.log.Calls({"router.SetExitNode", "router.ClearExitNode"});
  }

  fakes::LogCapture logs;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  fakes::TickClock clock;
  std::unique_ptr<Daemon> d;
  std::shared_ptr<fakes::FakeRouter> router;
  std::shared_ptr<fakes::FakeExitProbe> probe;
  std::shared_ptr<fallbackmonitor::Monitor> monitor;
  ConnRef conn;
};

TEST_F(FallbackTest, TriggerAfterTheGraceAndRecovery) {
  applyReplyExit();
  EXPECT_TRUE(logs.Has("fallback-to-direct: monitor started"));
  EXPECT_EQ(monitor->Settings().Grace, 20s);
  probe->reachable = false;
  // The first failed check only suspects; the trigger needs the grace since then.
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(clock.Tick(5s));
    EXPECT_FALSE(triggered()) << i;
    EXPECT_EQ(activeIP(), kExitIP);
  }
  ASSERT_TRUE(clock.Tick(5s));
  EXPECT_TRUE(triggered());
  EXPECT_EQ(activeIP(), "");
  EXPECT_EQ(pendingIP(), kExitIP);
  auto st = d->Status();
  EXPECT_TRUE(st.FallbackTriggered);
  ASSERT_TRUE(st.FallbackTriggeredAt);
  EXPECT_EQ(exitCalls(),
            (std::vector<std::string>{"router.SetExitNode 198.51.100.1", "router.ClearExitNode"}));

  // Still down: nothing more.
  ASSERT_TRUE(clock.Tick(5s));
  EXPECT_EQ(exitCalls().size(), 2u);

  recover();
  EXPECT_FALSE(triggered());
  EXPECT_EQ(activeIP(), kExitIP);
  EXPECT_EQ(exitCalls().back(), "router.SetExitNode 198.51.100.1");
  EXPECT_TRUE(logs.Has("fallback-to-direct: exit-peer recovered, restoring exit routes"));
}

// An exit of the reply leaves no bind attempt behind: without the guard the resync would bind
// the dead peer again within 30 s of the trigger.
TEST_F(FallbackTest, WhileTriggeredOnlyTheRecoveryBringsTheExitBack) {
  applyReplyExit();
  triggerFallback();
  world.log.Clear();
  for (int i = 0; i < 3; i++) A::retryPendingExitAssignment(*d);
  EXPECT_TRUE(cp.Calls("ExitAssignment").empty());
  // The reply's exit of a fresh data plane, and a push of the same peer, wait too.
  A::applyAdvertiseAndExit(*d, conn, UpRequest{}, [] {
    core::TunSetupResponse r;
    r.AssignedExitPeer = exitPeer();
    return r;
  }());
  push({"bind", "dev-exit", kExitIP, "exit-1"});
  EXPECT_TRUE(exitCalls().empty());
  EXPECT_EQ(activeIP(), "");
  EXPECT_TRUE(triggered());

  recover();
  EXPECT_EQ(exitCalls(), std::vector<std::string>{"router.SetExitNode 198.51.100.1"});
  EXPECT_EQ(activeIP(), kExitIP);
}

TEST_F(FallbackTest, UnbindWhileTriggeredDropsTheHeldExit) {
  applyReplyExit();
  triggerFallback();
  push({"unbind", "", "", ""});
  EXPECT_FALSE(triggered());
  EXPECT_EQ(pendingIP(), "");
  world.log.Clear();
  recover();
  EXPECT_TRUE(exitCalls().empty()) << "a withdrawn exit does not come back";
  EXPECT_EQ(activeIP(), "");
}

TEST_F(FallbackTest, AnotherPeerWhileTriggeredReplacesTheHeldExit) {
  applyReplyExit();
  triggerFallback();
  world.log.Clear();
  push({"bind", "dev-2", "100.64.0.10", "exit-2"});
  EXPECT_EQ(activeIP(), "100.64.0.10");
  EXPECT_FALSE(triggered());
  EXPECT_EQ(pendingIP(), "");
  EXPECT_EQ(world.log.Calls({"probe.SetTarget"}),
            std::vector<std::string>{"probe.SetTarget 100.64.0.10"});
  // The monitor is still in its triggered state; its recovery has nothing to restore.
  recover();
  EXPECT_EQ(exitCalls(), std::vector<std::string>{"router.SetExitNode 198.51.100.1"});
  EXPECT_EQ(activeIP(), "100.64.0.10");
}

TEST_F(FallbackTest, HealthCheck) {
  auto setState = [&](State s) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, s);
  };
  EXPECT_TRUE(A::fallbackHealthCheck(*d));
  probe->reachable = false;
  EXPECT_FALSE(A::fallbackHealthCheck(*d));
  probe->reachable = true;
  for (State s : {State::kReconnecting, State::kConfiguring, State::kSwitchingNode}) {
    setState(s);
    EXPECT_FALSE(A::fallbackHealthCheck(*d)) << StateName(s);
  }
  setState(State::kRunning);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::exitProbe(*d) = nullptr;
  }
  EXPECT_TRUE(A::fallbackHealthCheck(*d)) << "no probe: running is healthy";
}

TEST_F(FallbackTest, MonitorOnlyWithFallbackAndOnlyOne) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::fallbackEnabled(*d) = false;
  }
  ASSERT_TRUE(A::applyExitPeer(*d, conn, exitPeer(), A::ExitSource::kReply));
  EXPECT_FALSE(monitor);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::fallbackEnabled(*d) = true;
    A::activeExitPeer(*d) = nullptr;
  }
  ASSERT_TRUE(A::applyExitPeer(*d, conn, exitPeer(), A::ExitSource::kReply));
  auto first = monitor;
  ASSERT_TRUE(first);
  ASSERT_TRUE(A::applyExitPeer(*d, conn, exitPeer("100.64.0.10"), A::ExitSource::kPush));
  EXPECT_EQ(monitor, first) << "a running monitor is kept";
  // Clearing the exit does not stop it; the teardown does, and forgets what it held.
  A::clearExitPeer(*d, conn);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_TRUE(A::fallbackMonitor(*d));
  A::pendingExitPeer(*d) = A::activeExitPeer(*d);
  A::downLocked(*d);
  EXPECT_FALSE(A::fallbackMonitor(*d));
  EXPECT_FALSE(A::pendingExitPeer(*d));
}

// After a wake from sleep the exit's routes go at once, so the reconnect is not held up by a
// dead exit; the next bind brings them back.
TEST_F(FallbackTest, FailOpen) {
  struct Case {
    std::string name;
    bool fallback, exit, router;
    tunroute::CountrySplitMode mode;
    std::vector<std::string> want;
  } cases[] = {
      {"full tunnel",
       true,
       true,
       true,
       tunroute::CountrySplitMode::kNone,
       {"router.ClearExitNode"}},
      {"exclude split stays",
       true,
       true,
       true,
       tunroute::CountrySplitMode::kExclude,
       {"router.ClearExitNode"}},
      {"include split",
       true,
       true,
       true,
       tunroute::CountrySplitMode::kInclude,
       {"router.ClearCountrySplit"}},
      {"no fallback", false, true, true, tunroute::CountrySplitMode::kNone, {}},
      {"no exit", true, false, true, tunroute::CountrySplitMode::kNone, {}},
      {"no router", true, true, false, tunroute::CountrySplitMode::kNone, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.log.Clear();
    auto held = std::make_shared<const ExitPeerInfo>(ExitPeerInfo{"dev-old", "100.64.0.20", ""});
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::fallbackEnabled(*d) = c.fallback;
      A::activeExitPeer(*d) =
          c.exit ? std::make_shared<const ExitPeerInfo>(ExitPeerInfo{"dev-exit", kExitIP, ""})
                 : nullptr;
      A::router(*d) = c.router ? router : nullptr;
      A::countrySplitMode(*d) = c.mode;
      A::exitBindAttempted(*d) = true;
      A::pendingExitPeer(*d) = held;
    }
    A::failOpenExit(*d);
    EXPECT_EQ(world.log.Calls({"router.", "wg.", "probe.", "monitor."}), c.want);
    std::lock_guard<std::mutex> lk(A::mu(*d));
    const bool acted = !c.want.empty();
    EXPECT_EQ(A::activeExitPeer(*d) == nullptr, acted || !c.exit);
    EXPECT_EQ(A::exitBindAttempted(*d), !acted);
    EXPECT_EQ(A::pendingExitPeer(*d), held) << "the rest is kept";
  }
  EXPECT_TRUE(
      logs.Has("fail-open: dropping exit default-split, traffic goes direct during "
               "reconnect"));
  EXPECT_TRUE(logs.Has("fail-open: clearing include country-split"));
}

}  // namespace
}  // namespace vover::daemon
