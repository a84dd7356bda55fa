/*
 * Tests of the daemon's lifecycle on fakes: how Up validates and what it installs, how its wait
 * for an outcome ends, the order and completeness of the teardown, auto-resume from the persisted
 * file, shutdown, connection identity and uptime. Each test builds a daemon in a temporary
 * directory through make(), which swaps the bypass collection and the withdrawal for hooks that
 * record into world.log. Tests then drive Up on another thread and move the connection's state by
 * hand under the daemon mutex through DaemonTestAccess. make() must run before anything touches d,
 * and d is destroyed before the world its fakes record into.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Error;
using namespace std::chrono_literals;
using vover::testing::ReadText;
using vover::testing::TempDir;
using vover::testing::WriteText;

// Fixture shared by the lifecycle and teardown tests; tests that loop over cases call make() again
// per case and reset d themselves, so each case starts from a fresh daemon.
class LifecycleTest : public ::testing::Test {
 public:
  // upWait bounds how long Up waits for an outcome before it returns, and a null clock leaves the
  // daemon on its default. Assigning d destroys any earlier daemon first.
  void make(base::Duration upWait = 300ms, base::Clock* clock = nullptr) {
    DaemonOptions o;
    o.components = world.Components();
    o.upWait = upWait;
    o.clock = clock;
    d = Daemon::New(tmp.Path(), std::move(o));
    // The bypass hook records the address and the cached list it was given, then returns the
    // fixture's bypass vector. That vector is empty unless a test fills it, so tests choose which
    // addresses come back.
    A::collectInfraBypassFn(*d) = [this](const base::Context&, const std::string& addr,
                                         const std::vector<std::string>& cached) {
      world.log.Record("collect " + addr + " [" + base::Join(cached, ",") + "]");
      return bypass;
    };
    A::withdrawAdvertisedFn(*d) = [this] {
      // Called without the daemon mutex: a control-plane call must never run under it.
      bool free = A::mu(*d).try_lock();
      if (free) A::mu(*d).unlock();
      world.log.Record(free ? "withdraw" : "withdraw under mu");
    };
  }

  void TearDown() override {
    // The daemon goes before the world its fakes record into.
    d.reset();
  }

  // The default address lets Up pass its address check; req("") makes Up fall back to the
  // persisted address, as the persistence test shows.
  UpRequest req(const std::string& addr = "https://cp.example.test") {
    UpRequest r;
    r.ZelkAddress = addr;
    return r;
  }

  // Up blocks until its outcome, so it runs on its own thread while the test acts on the daemon;
  // the request is moved in and the context copied, and the fixture must outlive the future.
  std::future<Error> upAsync(UpRequest r, base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, r = std::move(r), ctx] { return d->Up(ctx, r); });
  }

  void setState(State s) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, s);
  }

  // Up until the connection reports "running".
  void upRunning(UpRequest r) {
    // Counting the starts first makes the wait target this Up's loop; on a second call it waits
    // for a second "mesh.Start" rather than matching the first.
    size_t starts = world.log.Count("mesh.Start");
    auto f = upAsync(std::move(r));
    ASSERT_TRUE(world.log.WaitFor("mesh.Start", starts + 1));
    // Running is the state that ends Up's wait with no error.
    setState(State::kRunning);
    ASSERT_FALSE(f.get());
  }

  std::string stateFile() { return ReadText(tmp.File("vover.state")); }

  fakes::FakeWorld world;
  TempDir tmp;
  std::vector<base::Addr> bypass;
  std::unique_ptr<Daemon> d;
};

// ---- Up: validation ----

TEST_F(LifecycleTest, UpValidationFailuresChangeNothing) {
  // splitFails installs a country-split resolver that fails; want is the exact message Up must
  // return.
  struct Case {
    const char* name;
    UpRequest r;
    bool splitFails;
    std::string want;
  };
  UpRequest badPlane = req();
  // Only lowercase plane names pass: the expected message lists auto, wg and ssh, so "WG" is
  // rejected.
  badPlane.DataPlane = "WG";
  std::vector<Case> cases = {
      {"no address", req(""), false, "zelk_address is required (run `zelk mesh enroll` first)"},
      {"data plane in capitals", badPlane, false,
       "invalid data-plane \"WG\" (expected auto, wg or ssh)"},
      {"country split", req(), true,
       "exit_node_country_exclude and exit_node_country_include are mutually exclusive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    if (c.splitFails) {
      A::resolveCountrySplitFn(*d) = [](const UpRequest&) -> base::Result<CountrySplit> {
        return Error::New(
            "exit_node_country_exclude and exit_node_country_include are mutually exclusive");
      };
    }
    // Subscribing before Up lets the case check that a rejected Up emits no event at all.
    auto ch = d->Subscribe();
    world.log.Clear();
    Error err = d->Up(base::Context::Background(), c.r);
    EXPECT_EQ(err.Message(), c.want);
    // A rejected Up leaves nothing behind: no event, still stopped, no router, no call on any fake
    // and no state file written.
    EXPECT_EQ(ch.Size(), 0u);
    EXPECT_EQ(A::state(*d), State::kStopped);
    EXPECT_TRUE(world.Routers().empty());
    EXPECT_TRUE(world.log.Calls().empty());
    EXPECT_FALSE(base::PathExists(tmp.File("vover.state")));
    d->Unsubscribe(ch);
    d.reset();
  }
}

// ---- Up: what it installs ----

TEST_F(LifecycleTest, UpPersistsOptionsInstallsBypassAndStartsTheConnection) {
  // The persisted file supplies the address, a bypass cache and the owner uid that this Up must
  // keep.
  WriteText(tmp.File("vover.state"),
            R"({"version": "1", "state": "down", "zelk_address": "https://persisted.test",
                "mesh_cp_bypass_cache": ["9.9.9.9"], "owner_uid": 1000})");
  make();
  // One plain IPv4 address and one IPv4-mapped IPv6 address; the cache check below shows the
  // mapped one stored as plain 1.2.3.4.
  bypass = {*base::Addr::Parse("8.8.8.8"), *base::Addr::Parse("::ffff:1.2.3.4")};
  CountrySplit split;
  split.mode = tunroute::CountrySplitMode::kInclude;
  split.countries = {"nl"};
  A::resolveCountrySplitFn(*d) = [&](const UpRequest&) -> base::Result<CountrySplit> {
    return split;
  };
  fakes::LogCapture logs;
  UpRequest r = req("");
  r.MeshNodeHostname = "node-7";
  r.ExitNode = "gw";
  r.AdvertiseRoutes = {"10.1.0.0/16"};
  upRunning(r);

  // The bypass is collected with the persisted address and cache, stale state is purged, the
  // bypass installed, and only then is the mesh client built.
  EXPECT_EQ(world.log.Calls({"collect", "router.", "mesh.New"}),
            (std::vector<std::string>{"collect https://persisted.test [9.9.9.9]",
                                      "router.PurgeStaleState",
                                      "router.SetInfraBypass 8.8.8.8,::ffff:1.2.3.4", "mesh.New"}));
  // The periodic probe starts in a task of its own, so the test waits for it rather than checking
  // at once.
  EXPECT_TRUE(world.log.WaitFor("selector.RunPeriodicProbe 1m0s"));
  EXPECT_TRUE(logs.Has("infra bypass: initial set on Up"));

  std::lock_guard<std::mutex> lk(A::mu(*d));
  UpRequest last = A::lastReq(*d);
  EXPECT_EQ(last.ZelkAddress, "https://persisted.test");
  EXPECT_EQ(last.DataPlane, "auto");
  EXPECT_EQ(last.MeshNodeHostname, "node-7");
  EXPECT_FALSE(A::startedAt(*d).IsZero());
  EXPECT_EQ(A::countrySplitMode(*d), tunroute::CountrySplitMode::kInclude);
  EXPECT_EQ(A::countrySplitCountries(*d), std::vector<std::string>{"nl"});

  const PersistentState& p = A::persistent(*d);
  EXPECT_EQ(p.State, "up");
  EXPECT_EQ(p.DataPlane, "auto");
  EXPECT_EQ(p.ExitNode, "gw");
  EXPECT_EQ(p.AdvertiseRoutes, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(p.OwnerUID, 1000u);
  // The old cache entry comes first and the new addresses are appended in order, the mapped one
  // unmapped.
  EXPECT_EQ(p.MeshCPBypassCache, (std::vector<std::string>{"9.9.9.9", "8.8.8.8", "1.2.3.4"}));
  // Reloading the file and comparing it to the in-memory state shows both were saved identically.
  LoadedState onDisk = loadPersistentState(tmp.File("vover.state"), base::Time::Now());
  EXPECT_EQ(onDisk.state, p);

  // The client got every callback, and the back-off skip consumes the switch-over flag.
  auto mc = world.LastMeshClient();
  ASSERT_TRUE(mc);
  const auto& o = mc->options;
  EXPECT_TRUE(o.TerminationNotify && o.RefreshMeshCredentials && o.OnMeshChannel &&
              o.OnSessionTerminate && o.OnMeshGlobalRequest && o.ShouldSkipBackoff &&
              o.OnConnectError && o.OnConnected);
  // ShouldSkipBackoff returns true once and clears the flag, so a second call returns false.
  A::switchoverPending(*d) = true;
  EXPECT_TRUE(o.ShouldSkipBackoff());
  EXPECT_FALSE(o.ShouldSkipBackoff());
}

TEST_F(LifecycleTest, UpWithoutBypassAddressesSkipsTheInitialBypass) {
  make();
  fakes::LogCapture logs;
  upRunning(req());
  EXPECT_TRUE(logs.Has("infra bypass: failed to resolve CP host, skipping initial bypass"));
  EXPECT_EQ(world.log.Count("router.PurgeStaleState"), 1u);
  EXPECT_TRUE(world.log.Calls({"router.SetInfraBypass"}).empty());
}

TEST_F(LifecycleTest, FallbackStartsAnExitProbeOnlyWithAnExitNode) {
  struct Case {
    bool fallback;
    std::string exitNode;
    bool probe;
  };
  // Only the case with both fallback and an exit node starts a probe; either one alone starts
  // nothing.
  std::vector<Case> cases = {{true, "gw", true}, {true, "", false}, {false, "gw", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitNode + (c.fallback ? " fallback" : ""));
    make();
    world.log.Clear();
    UpRequest r = req();
    r.FallbackToDirect = c.fallback;
    r.ExitNode = c.exitNode;
    // A requested grace of "5s" is read back as 10 seconds in every case, including those without
    // fallback.
    r.FallbackToDirectGrace = "5s";
    upRunning(r);
    std::vector<std::string> want;
    if (c.probe) want = {"probe.New", "probe.Start"};
    EXPECT_EQ(world.log.Calls({"probe."}), want);
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::fallbackEnabled(*d), c.probe);
    EXPECT_EQ(A::fallbackGrace(*d), std::chrono::seconds(10));
    EXPECT_EQ(A::exitProbe(*d) != nullptr, c.probe);
  }
}

TEST_F(LifecycleTest, ChangedDataPlaneResetsTheWireGuardStreakAndWithdrawalsAreWarned) {
  WriteText(tmp.File("vover.state"),
            R"({"version": "1", "state": "down", "data_plane": "wg", "advertise_exit_node": true,
                "advertise_routes": ["10.9.0.0/16"]})");
  make();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // A seeded streak and disable time show whether this Up resets them.
    A::wgFailStreak(*d) = 3;
    A::wgDisabledUntil(*d) = base::Time::Now();
  }
  fakes::LogCapture logs;
  UpRequest r = req();
  r.DataPlane = "wg";
  upRunning(r);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::wgFailStreak(*d), 3);  // same plane: the streak stays
  }
  // The persisted file advertised an exit and routes that this request does not, so Up logs both
  // withdrawals.
  EXPECT_TRUE(logs.Has("advertise-exit withdrawn: started without --advertise-exit-node"));
  EXPECT_TRUE(logs.Has("advertised subnet routes withdrawn: started without --advertise-routes"));
  // req() leaves the plane empty, which becomes "auto" (see the persistence test); that differs
  // from "wg", so the streak and the disable time reset.
  upRunning(req());  // "auto" now
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::wgFailStreak(*d), 0);
  EXPECT_TRUE(A::wgDisabledUntil(*d).IsZero());
}

// ---- Up: the wait for the outcome ----

TEST_F(LifecycleTest, UpWaitOutcomes) {
  struct Case {
    const char* name;
    // Each act moves the connection after its loop started; want is the message Up must return.
    std::function<void(LifecycleTest&)> act;  // runs once the connection's loop started
    std::string want;                         // "" means success
  };
  auto lockedDo = [](LifecycleTest& t, std::function<void()> f) {
    std::lock_guard<std::mutex> lk(A::mu(*t.d));
    f();
  };
  std::vector<Case> cases = {
      {"running", [](LifecycleTest& t) { t.setState(State::kRunning); }, ""},
      {"other states first, then running",
       [](LifecycleTest& t) {
         t.setState(State::kConfiguring);
         t.setState(State::kReconnecting);
         t.setState(State::kRunning);
       },
       ""},
      {"error with a message",
       [&](LifecycleTest& t) {
         // An error state with a message makes Up return that message unchanged.
         lockedDo(t, [&] { A::setErrorLocked(*t.d, "fetch mesh nodes: Forbidden"); });
       },
       "fetch mesh nodes: Forbidden"},
      {"error without a message", [](LifecycleTest& t) { t.setState(State::kError); },
       "mesh session failed"},
      {"stopped by the control plane",
       [&](LifecycleTest& t) {
         // The termination path: the event goes out, then under the mutex the message is set and
         // the connection taken down and marked down; Up returns the recorded message.
         Event ev{"session_terminated", SessionTerminatedData{"session_limit"}, base::Time::Now(),
                  0};
         A::emitEvent(*t.d, ev);
         lockedDo(t, [&] {
           A::errMsg(*t.d) = "session terminated: session_limit";
           A::downLocked(*t.d);
           A::markDownLocked(*t.d);
         });
       },
       "session terminated: session_limit"},
      {"stopped by the user", [](LifecycleTest& t) { EXPECT_FALSE(t.d->Down()); }, ""},
      {"loop ended with an error",
       [](LifecycleTest& t) {
         // The client's loop returning an error ends the wait with that error's message.
         t.world.LastMeshClient()->Finish(Error::New("Session limit reached: session_limit"));
       },
       "Session limit reached: session_limit"},
      {"retried connect errors until the time runs out",
       [&](LifecycleTest& t) {
         // A connect error alone leaves the state connecting; once upWait (1 s here) runs out Up
         // returns a timeout that names the wait and appends the last error.
         lockedDo(t, [&] { A::errMsg(*t.d) = "Failed to connect to mesh node: refused"; });
       },
       "mesh did not come up in 1s: Failed to connect to mesh node: refused"},
      {"nothing happens: the connection keeps trying", [](LifecycleTest&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1 s upWait keeps the timeout cases short and is the "1s" in the expected message.
    make(1s);
    auto f = upAsync(req());
    ASSERT_TRUE(world.log.WaitFor("mesh.Start"));
    c.act(*this);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().Message(), c.want);
    // Resetting d ends this case's connection before the next case builds a new daemon.
    d.reset();
    world.log.Clear();
  }
}

TEST_F(LifecycleTest, UnansweredUpLeavesTheLoopRunning) {
  make(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d->Up(base::Context::Background(), req()));
  // Up returned only after upWait passed, with the state still connecting and the client's context
  // not done, so the loop was left running.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(A::state(*d), State::kConnecting);
  EXPECT_TRUE(world.log.WaitFor("mesh.Start"));
  auto mc = world.LastMeshClient();
  ASSERT_TRUE(mc->Context());
  EXPECT_FALSE(mc->Context()->Done());
}

TEST_F(LifecycleTest, CallerContextEndsTheWait) {
  // A 30 s upWait: cancelling the caller's context ends the wait long before it, yet the message
  // still names the configured 30s and the last error.
  make(30s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f = upAsync(req(), ctx);
  ASSERT_TRUE(world.log.WaitFor("mesh.Start"));
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::errMsg(*d) = "Failed to connect to mesh node: refused";
  }
  cancel();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().Message(),
            "mesh did not come up in 30s: Failed to connect to mesh node: refused");
}

// The teardown of the earlier connection is not this Up's outcome.
TEST_F(LifecycleTest, UpOverAnExistingConnectionWaitsForItsOwnOutcome) {
  make(5s);
  upRunning(req());
  auto first = world.LastMeshClient();
  // A second Up while the first is running; the first's running state must not end its wait.
  auto f = upAsync(req());
  ASSERT_TRUE(world.log.WaitFor("mesh.Start", 2));
  // Before the new connection reports, the wait is still open, while the old one's context is
  // done, a second router exists and the first was cleaned up once.
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(first->Context()->Done());
  EXPECT_EQ(world.Routers().size(), 2u);
  EXPECT_EQ(world.log.Count("router.Cleanup"), 1u);
  EXPECT_TRUE(world.log.Has("mesh.Stop (context ended)"));
  setState(State::kRunning);
  EXPECT_FALSE(f.get());
}

TEST_F(LifecycleTest, MeshClientThatCannotBeBuiltLeavesRouterUntilTeardown) {
  make();
  // mesh.New fails, so Up stops after the router was built but before any loop starts.
  world.log.FailOn("mesh.New", Error::New("OnMeshChannel is required"));
  bypass = {*base::Addr::Parse("8.8.8.8")};
  Error err = d->Up(base::Context::Background(), req());
  EXPECT_EQ(err.Message(), "creating mesh client: OnMeshChannel is required");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::state(*d), State::kError);
    EXPECT_EQ(A::errMsg(*d), "creating mesh client: OnMeshChannel is required");
    // No mesh context is set but the router stays in place until Down, which then runs its cleanup
    // and clears the bypass.
    EXPECT_FALSE(A::meshCtx(*d).has_value());
    EXPECT_TRUE(A::router(*d));
  }
  EXPECT_FALSE(world.log.Has("router.Cleanup"));
  EXPECT_FALSE(world.log.Has("mesh.Start"));
  EXPECT_FALSE(d->Down());
  EXPECT_EQ(world.log.Calls({"router.Cleanup", "router.ClearInfraBypass"}),
            (std::vector<std::string>{"router.Cleanup", "router.ClearInfraBypass"}));
  // The last error stays for the status after the teardown.
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::errMsg(*d), "creating mesh client: OnMeshChannel is required");
}

// ---- Teardown ----

class TeardownTest : public LifecycleTest {
 protected:
  // A connection with every component in place.
  void connectFully() {
    // Every field Down is expected to clear is given a value, so the checks after Down show each
    // one reset.
    make();
    upRunning(req());
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::dnsManager(*d) = std::make_shared<fakes::FakeDnsManager>(world.log);
    A::tunDev(*d) = std::make_shared<fakes::FakeTunDevice>(world.log);
    A::wgDev(*d) = std::make_shared<fakes::FakeWgDevice>(world.log);
    A::tunDevice(*d) = "zelk";
    A::activeExitPeer(*d) =
        std::make_shared<const ExitPeerInfo>(ExitPeerInfo{"dev", "100.100.0.9", "gw"});
    A::appliedSubnetRoutes(*d) = {"10.5.0.0/16"};
    A::consumedSubnets(*d) = std::make_shared<const std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"10.5.0.0/16", "100.100.0.5"}});
    A::advertiseExitInstalled(*d) = true;
    A::advertiseExitIface(*d) = "zelk";
    {
      std::lock_guard<std::mutex> xl(A::exitHostMu(*d));
      A::exitHostInstalled(*d) = true;
      A::exitHostIface(*d) = "zelk";
    }
    A::advertiseForwardBlocker(*d) = "docker";
    A::advertiseForwardHint(*d) = "hint";
    A::advertiseForwardDetected(*d) = {"docker"};
    A::advertiseStatus(*d) = std::map<std::string, std::string>{{"10.1.0.0/16", "advertised"}};
    A::fallbackMonitor(*d) =
        std::make_shared<fakes::FakeFallbackMonitor>(world.log, FallbackMonitorConfig{});
    A::fallbackTriggered(*d) = true;
    A::pendingExitPeer(*d) = A::activeExitPeer(*d);
    A::exitProbe(*d) = std::make_shared<fakes::FakeExitProbe>(world.log);
    A::clientIP(*d) = "100.100.0.2";
    A::subnet(*d) = "100.100.0.0/16";
    A::peers(*d) = {Peer{"100.100.0.3", "", "h3", "", "", false, {}}};
    A::sshAddr(*d) = "node:22";
    A::nodeHostname(*d) = "node";
    A::currentNodeID(*d) = "n1";
    A::currentCorvdIP(*d) = *base::Addr::Parse("203.0.113.1");
    A::errMsg(*d) = "last error";
  }

  // The synchronous teardown steps in the exact order Down runs them, starting with the withdrawal
  // and ending with the WireGuard device.
  const std::vector<std::string> kSyncSteps = {
      "withdraw",
      "selector.Reset",
      "router.ClearExitNode",
      "router.ClearSubnetRoutes",
      "advertise.TeardownAdvertiseExit",
      "advertise.TeardownExitForwarding zelk",
      "mesh.Stop (context ended)",
      "dns.Cleanup",
      "router.Cleanup",
      "router.ClearInfraBypass",
      "tun.Close",
      "wg.Destroy",
  };
  // The filter leaves out the monitor, the probe and the periodic probe's end, which stop in tasks
  // of their own and would make the order nondeterministic.
  std::vector<std::string> syncCalls() {
    return world.log.Calls({"withdraw", "selector.Reset", "router.", "advertise.", "mesh.Stop",
                            "dns.", "tun.", "wg."});
  }
};

TEST_F(TeardownTest, DownRunsTheStepsInOrder) {
  connectFully();
  auto ch = d->Subscribe();
  world.log.Clear();
  fakes::LogCapture logs;
  EXPECT_FALSE(d->Down());
  EXPECT_EQ(syncCalls(), kSyncSteps);
  EXPECT_TRUE(logs.Has("mesh down requested by user, disconnecting"));
  EXPECT_TRUE(logs.Has("exit_node=gw"));
  // The monitor and the probe stop in tasks of their own.
  EXPECT_TRUE(world.log.WaitFor("monitor.Stop"));
  EXPECT_TRUE(world.log.WaitFor("probe.Stop"));
  EXPECT_TRUE(world.log.WaitFor("selector.RunPeriodicProbe ended"));

  std::vector<Event> evs;
  while (auto ev = ch.TryRecv()) evs.push_back(*ev);
  // Down emits exactly one event, the change to stopped.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<StateChangedData>(evs[0].data).to, State::kStopped);
  d->Unsubscribe(ch);

  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::state(*d), State::kStopped);
  // The last error survives Down while everything else of the connection is cleared.
  EXPECT_EQ(A::errMsg(*d), "last error");
  EXPECT_FALSE(A::router(*d) || A::dnsManager(*d) || A::tunDev(*d) || A::wgDev(*d) ||
               A::meshClient(*d) || A::activeExitPeer(*d) || A::consumedSubnets(*d) ||
               A::fallbackMonitor(*d) || A::exitProbe(*d) || A::pendingExitPeer(*d));
  EXPECT_FALSE(A::meshCtx(*d).has_value());
  EXPECT_FALSE(A::advertiseExitInstalled(*d));
  EXPECT_TRUE(A::advertiseExitIface(*d).empty() && A::advertiseForwardBlocker(*d).empty() &&
              A::advertiseForwardHint(*d).empty() && A::advertiseForwardDetected(*d).empty());
  EXPECT_FALSE(A::advertiseStatus(*d).has_value());
  EXPECT_FALSE(A::fallbackTriggered(*d));
  EXPECT_TRUE(A::appliedSubnetRoutes(*d).empty() && A::peers(*d).empty());
  EXPECT_TRUE(A::clientIP(*d).empty() && A::subnet(*d).empty() && A::tunDevice(*d).empty() &&
              A::sshAddr(*d).empty() && A::nodeHostname(*d).empty() &&
              A::currentNodeID(*d).empty());
  EXPECT_FALSE(A::currentCorvdIP(*d).has_value());
  EXPECT_TRUE(A::startedAt(*d).IsZero());
  // The remembered request returns to its default, but the persisted address stays with the state
  // set to down.
  EXPECT_EQ(A::lastReq(*d), UpRequest{});
  EXPECT_EQ(A::persistent(*d).State, "down");
  EXPECT_EQ(A::persistent(*d).ZelkAddress, "https://cp.example.test");
}

TEST_F(TeardownTest, AFailingStepIsLoggedAndTheTeardownGoesOn) {
  // Each step paired with the warning logged when it fails.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"router.ClearExitNode", "clear exit route"},
      {"router.ClearSubnetRoutes", "clear subnet routes"},
      {"dns.Cleanup", "failed to restore DNS"},
      {"router.Cleanup", "failed to cleanup routes"},
      {"router.ClearInfraBypass", "failed to clear infra bypass"},
      {"tun.Close", "failed to close TUN device"},
      {"wg.Destroy", "failed to destroy WG zelk device"},
  };
  for (const auto& [step, warning] : cases) {
    SCOPED_TRACE(step);
    connectFully();
    world.log.Clear();
    // The named step returns an error; the full list of steps still runs in the same order and
    // exactly one warning is logged.
    world.log.FailOn(step, Error::New("injected " + step));
    fakes::LogCapture logs;
    EXPECT_FALSE(d->Down());
    EXPECT_EQ(syncCalls(), kSyncSteps);
    EXPECT_EQ(logs.Count(log::Level::kWarn, warning), 1u) << logs.All();
    EXPECT_TRUE(logs.Has("injected " + step));
    EXPECT_EQ(A::state(*d), State::kStopped);
    // Failures are cleared and d reset so the next case fails only its own step.
    world.log.ClearFailures();
    d.reset();
  }
}

TEST_F(TeardownTest, DataPlaneTeardownKeepsTheSession) {
  connectFully();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::exitBindAttempted(*d) = true;
  }
  world.log.Clear();
  // A failing country-split clear is logged and the data-plane teardown continues.
  world.log.FailOn("router.ClearCountrySplit", Error::New("nft failed"));
  fakes::LogCapture logs;
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::teardownDataPlaneLocked(*d);
  }
  // The data-plane teardown runs in its own order: advertising, DNS and exit routes first, then
  // the country split and subnet routes, the devices last; the session's calls are absent.
  EXPECT_EQ(syncCalls(),
            (std::vector<std::string>{"advertise.TeardownAdvertiseExit",
                                      "advertise.TeardownExitForwarding zelk", "dns.Cleanup",
                                      "router.ClearExitNode", "router.ClearCountrySplit",
                                      "router.ClearSubnetRoutes", "tun.Close", "wg.Destroy"}));
  EXPECT_TRUE(logs.Has("clear country-split during data plane switch"));
  std::lock_guard<std::mutex> lk(A::mu(*d));
  // The session survives: still running with its router, mesh client and client IP, while the data
  // plane's devices, exit and bind attempt are gone.
  EXPECT_EQ(A::state(*d), State::kRunning);
  EXPECT_TRUE(A::router(*d));
  EXPECT_TRUE(A::meshClient(*d));
  EXPECT_EQ(A::clientIP(*d), "100.100.0.2");
  EXPECT_FALSE(A::tunDev(*d) || A::wgDev(*d) || A::dnsManager(*d) || A::activeExitPeer(*d));
  EXPECT_FALSE(A::exitBindAttempted(*d));
  EXPECT_TRUE(A::tunDevice(*d).empty());
  EXPECT_TRUE(A::appliedSubnetRoutes(*d).empty());
  EXPECT_TRUE(A::consumedSubnets(*d));  // kept for the next plane
}

TEST_F(TeardownTest, DownWhileStoppedOnlyClearsThePersistedOptions) {
  // A persisted up state with every option set, to show which ones Down keeps.
  WriteText(tmp.File("vover.state"),
            R"({"version": "1", "state": "up", "zelk_address": "https://cp", "data_plane": "ssh",
                "advertise_exit_node": true, "advertise_routes": ["10.0.0.0/8"],
                "exit_node": "gw", "exit_node_country_exclude": ["de"],
                "exit_node_country_include": ["nl"], "exit_node_extra_exclude_routes": ["1.0.0.0/8"],
                "exit_node_extra_include_routes": ["2.0.0.0/8"], "fallback_to_direct": true,
                "fallback_to_direct_grace": "90s", "mesh_cp_bypass_cache": ["8.8.8.8"],
                "mesh_enrollment": {"user_cert_ssh": "cert"}, "owner_uid": 7})");
  make();
  auto ch = d->Subscribe();
  EXPECT_FALSE(d->Down());
  EXPECT_EQ(ch.Size(), 0u);
  d->Unsubscribe(ch);
  // With nothing running, Down only withdraws, emits no event, and rewrites the file.
  EXPECT_EQ(world.log.Calls(), std::vector<std::string>{"withdraw"});
  LoadedState st = loadPersistentState(tmp.File("vover.state"), base::Time::Now());
  // Only the address, data plane, bypass cache, enrollment and owner uid survive; everything else
  // returns to its default.
  PersistentState want = PersistentState::Defaults();
  want.ZelkAddress = "https://cp";
  want.DataPlane = "ssh";
  want.MeshCPBypassCache = {"8.8.8.8"};
  want.MeshEnrollment = MeshEnrollment{};
  want.MeshEnrollment->UserCertSSH = "cert";
  want.OwnerUID = 7;
  EXPECT_EQ(st.state, want);
}

// ---- Resume ----

TEST_F(LifecycleTest, ResumeSkipsWhatCannotConnect) {
  struct Case {
    const char* name;
    std::string file;
    std::string warning;  // "" means Up runs
  };
  // A validity far in the future and one long past, for valid and expired certificates.
  const std::string future = "2999-01-01T00:00:00Z";
  const std::string past = "2001-01-01T00:00:00Z";
  // Builds a state file; an empty address or plane leaves that key out.
  auto file = [](const std::string& state, const std::string& cert, const std::string& before,
                 const std::string& addr, const std::string& plane) {
    std::string s = R"({"version": "1", "state": ")" + state + "\"";
    if (!addr.empty()) s += R"(, "zelk_address": ")" + addr + "\"";
    if (!plane.empty()) s += R"(, "data_plane": ")" + plane + "\"";
    s += R"(, "mesh_enrollment": {"user_cert_ssh": ")" + cert + R"(", "cert_valid_before": ")" +
         before + "\"}}";
    return s;
  };
  std::vector<Case> cases = {
      {"persisted down", file("down", "c", future, "https://cp", ""), "-"},
      {"not enrolled", file("up", "", future, "https://cp", ""),
       "persistent state is up but device is not enrolled, skipping auto-resume"},
      {"cert expired", file("up", "c", past, "https://cp", ""),
       "persistent state is up but user cert expired, re-enrollment required"},
      {"no address", file("up", "c", future, "", ""),
       "persistent state is up but zelk_address is missing, skipping auto-resume"},
      {"invalid data plane", file("up", "c", future, "https://cp", "bogus"), "auto-resume failed"},
      {"resumes", file("up", "c", future, "https://cp", "ssh"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(tmp.File("vover.state"), c.file);
    make(50ms);
    world.log.Clear();
    fakes::LogCapture logs;
    d->Resume(base::Context::Background());
    if (c.warning.empty()) {
      // The resumed connection's tasks keep running: wait for its loop instead.
      ASSERT_TRUE(world.log.WaitFor("mesh.Start"));
      EXPECT_TRUE(logs.Has("auto-resuming mesh session"));
      EXPECT_TRUE(world.log.Has("mesh.New"));
      std::lock_guard<std::mutex> lk(A::mu(*d));
      EXPECT_EQ(A::lastReq(*d).DataPlane, "ssh");
      EXPECT_TRUE(A::lastReq(*d).MeshNodeHostname.empty());
      EXPECT_EQ(A::state(*d), State::kConnecting);
    } else {
      // The daemon's tasks are waited for so that any Resume work is finished before checking
      // nothing was done.
      ASSERT_TRUE(A::waitTasks(*d, 5s));
      if (c.warning != "-") {
        EXPECT_TRUE(logs.Has(c.warning)) << logs.All();
      }
      EXPECT_FALSE(world.log.Has("mesh.New"));
      EXPECT_TRUE(world.Routers().empty());
      // The file is unchanged byte for byte, so a skipped resume saves nothing.
      EXPECT_EQ(ReadText(tmp.File("vover.state")), c.file);  // nothing saved
      EXPECT_EQ(A::state(*d), State::kStopped);
    }
    // An invalid persisted plane logs both the resume failure and the plane error.
    if (c.warning == "auto-resume failed") {
      EXPECT_TRUE(logs.Has("invalid data-plane"));
    }
    d.reset();
  }
}

// ---- Shutdown ----

TEST_F(LifecycleTest, ShutdownTearsDownButKeepsThePersistedUp) {
  make();
  upRunning(req());
  d->Shutdown();
  EXPECT_TRUE(world.log.Has("router.Cleanup"));
  EXPECT_TRUE(world.log.Has("mesh.Stop (context ended)"));
  // Shutdown tears the connection down without withdrawing and keeps the persisted state up, which
  // is what Resume reads to reconnect.
  EXPECT_FALSE(world.log.Has("withdraw"));
  EXPECT_EQ(A::state(*d), State::kStopped);
  EXPECT_EQ(loadPersistentState(tmp.File("vover.state"), base::Time::Now()).state.State, "up");
  // Every task of the connection ended within the shutdown.
  EXPECT_TRUE(world.log.Has("selector.RunPeriodicProbe ended"));

  // After Shutdown every Up is refused and builds no router.
  EXPECT_EQ(d->Up(base::Context::Background(), req()).Message(), "daemon is shutting down");
  EXPECT_EQ(world.Routers().size(), 1u);
}

// A shutdown that begins while Up resolves the bypass must find nothing installed after it.
TEST_F(LifecycleTest, ShutdownRacingAnUpThatHasNotInstalledAnything) {
  make();
  // entered fires once Up is inside the bypass hook; release holds it there until the test has
  // called Shutdown.
  base::Signal entered, release;
  A::collectInfraBypassFn(*d) = [&](const base::Context&, const std::string&,
                                    const std::vector<std::string>&) {
    entered.Fire();
    release.Wait(base::Context::Background(), 5s);
    return std::vector<base::Addr>{*base::Addr::Parse("8.8.8.8")};
  };
  auto f = upAsync(req());
  ASSERT_TRUE(entered.Wait(base::Context::Background(), 5s));
  d->Shutdown();
  release.Fire();
  // The racing Up fails with the shutdown message and leaves no router, no mesh client and no
  // state file.
  EXPECT_EQ(f.get().Message(), "daemon is shutting down");
  EXPECT_TRUE(world.Routers().empty());
  EXPECT_TRUE(world.MeshClients().empty());
  EXPECT_EQ(A::state(*d), State::kStopped);
  EXPECT_FALSE(base::PathExists(tmp.File("vover.state")));
}

// ---- Connection identity ----

TEST_F(LifecycleTest, StaleConnectionTaskCannotStoreAfterDown) {
  make();
  upRunning(req());
  ConnRef conn;
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // The connection's identity is taken while it is current, so storeIfCurrent accepts it at
    // first.
    conn = A::currentConnLocked(*d);
    EXPECT_TRUE(A::isCurrentConnLocked(*d, conn));
  }
  EXPECT_TRUE(A::storeIfCurrent(*d, conn, [&] { A::clientIP(*d) = "100.100.0.2"; }));
  // The loop meets an error on its way out, after the teardown.
  world.LastMeshClient()->ErrorAfterCancel(Error::New("Session limit reached"));
  auto ch = d->Subscribe();
  EXPECT_FALSE(d->Down());
  ASSERT_TRUE(A::waitTasks(*d, 5s));
  EXPECT_TRUE(conn.ctx.Done());
  // After Down the old identity no longer matches, so the store is refused and the client IP stays
  // empty.
  bool stored = A::storeIfCurrent(*d, conn, [&] { A::clientIP(*d) = "100.100.0.99"; });
  EXPECT_FALSE(stored);
  std::vector<State> seen;
  while (auto ev = ch.TryRecv()) seen.push_back(std::get<StateChangedData>(ev->data).to);
  d->Unsubscribe(ch);
  // The stale loop's late error causes no error state and no extra event: only the change to
  // stopped.
  EXPECT_EQ(seen, std::vector<State>{State::kStopped});
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::state(*d), State::kStopped);
  EXPECT_TRUE(A::errMsg(*d).empty());
  EXPECT_TRUE(A::clientIP(*d).empty());
}

TEST_F(LifecycleTest, StaleLoopDoesNotFailTheNextConnection) {
  make();
  upRunning(req());
  auto first = world.LastMeshClient();
  // The first loop errors once cancelled; the second Up cancels it and must not inherit that
  // error.
  first->ErrorAfterCancel(Error::New("Session limit reached"));
  fakes::LogCapture logs;
  upRunning(req());
  // The first loop has returned its error by now; it was told nothing about the second.
  EXPECT_TRUE(world.log.WaitFor("mesh.Start", 2));
  // Polls for up to 100 × 10 ms for the first loop's stop to be logged.
  for (int i = 0; i < 100 && !logs.Has("mesh client stopped"); i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.Has("mesh client stopped"));
  std::lock_guard<std::mutex> lk(A::mu(*d));
  // The second connection stays running with no error after the first loop reported its failure.
  EXPECT_EQ(A::state(*d), State::kRunning);
  EXPECT_TRUE(A::errMsg(*d).empty());
}

// ---- Uptime ----

TEST_F(LifecycleTest, UptimeFollowsTheSteadyClock) {
  base::FakeClock clock;
  make(50ms, &clock);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_FALSE(A::uptimeLocked(*d).has_value());
  }
  upRunning(req());
  clock.Advance(5s);
  // A wall-clock step back of 2 h does not change uptime, which still reads exactly the 5 s the
  // steady clock advanced.
  clock.StepWall(-2h);  // an NTP step backwards
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::uptimeLocked(*d), std::optional<base::Duration>(5s));
  }
  EXPECT_FALSE(d->Down());
  std::lock_guard<std::mutex> lk(A::mu(*d));
  // After Down there is no uptime at all.
  EXPECT_FALSE(A::uptimeLocked(*d).has_value());
}

}  // namespace
}  // namespace vover::daemon
