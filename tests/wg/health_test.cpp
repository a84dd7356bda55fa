// The peer health judgement over a scripted device and a scripted wall clock, the poll pacing
// on a fake clock, and the daemon's watch (StartMonitor) with its status channel.
#include "wg/health.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/task.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/tick_clock.hpp"

namespace vover::wg {
namespace {

using base::Time;
using health::Config;
using health::Monitor;
using health::Observation;
using health::PeerStat;
using namespace std::chrono_literals;

Key K(uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

// The device's peers as a test sets them; counts the snapshots taken.
class FakeDevice : public health::DeviceSnapshot {
 public:
  base::Result<std::vector<PeerStat>> SnapshotPeers() override {
    std::lock_guard<std::mutex> lk(mu);
    calls++;
    if (script) script(calls, peers);
    if (fail) return base::Error::New("device gone");
    return peers;
  }
  void Set(std::vector<PeerStat> ps) {
    std::lock_guard<std::mutex> lk(mu);
    peers = std::move(ps);
  }
  int Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<PeerStat> peers;
  bool fail = false;
  int calls = 0;
  // Called under mu before each snapshot with its number (from 1).
  std::function<void(int, std::vector<PeerStat>&)> script;
};

const Time kT0 = Time::FromUnix(1700000000);

struct Harness {
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  Time now = kT0;
  std::unique_ptr<Monitor> mon;

  Harness() {
    Config cfg;
    cfg.Device = dev;
    cfg.Now = [this] { return now; };
    auto m = Monitor::New(cfg);
    EXPECT_TRUE(m) << m.Err().Message();
    mon = std::move(*m);
    mon->SetPeers({{"home", K(1)}});
  }
  // One poll with the peer's handshake and counter as given, at kT0 + at.
  std::optional<Observation> poll(base::Duration at, std::optional<Time> handshake, int64_t rx) {
    now = kT0.Add(at);
    dev->Set({PeerStat{K(1), handshake.value_or(Time()), rx}});
    mon->pollOnce();
    return mon->Observations().TryRecv();
  }
};

struct Step {
  base::Duration at;                    // the poll's time after kT0
  std::optional<base::Duration> since;  // the handshake's time after kT0; none: no handshake
  int64_t rx;
  bool healthy;
  int64_t delta;
};

void runSteps(const char* name, const std::vector<Step>& steps) {
  Harness h;
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    std::optional<Time> hs;
    if (s.since) hs = kT0.Add(*s.since);
    auto o = h.poll(s.at, hs, s.rx);
    ASSERT_TRUE(o) << name << " poll " << i;
    EXPECT_EQ(o->Healthy, s.healthy) << name << " poll " << i;
    EXPECT_EQ(o->BytesDelta, s.delta) << name << " poll " << i;
    EXPECT_EQ(o->NodeID, "home");
    EXPECT_EQ(o->PublicKey, K(1));
    EXPECT_EQ(o->HasHandshake, s.since.has_value()) << name << " poll " << i;
  }
}

TEST(WgHealth, JudgementEdgeCases) {
  // Handshake times are given relative to kT0; polls every 30 s as the daemon's monitor does.
  runSteps("fresh handshake, no traffic: healthy however long idle", {{0s, -20s, 100, true, 0},
                                                                      {30s, 10s, 100, true, 0},
                                                                      {60s, 40s, 100, true, 0},
                                                                      {90s, 70s, 100, true, 0},
                                                                      {120s, 100s, 100, true, 0}});
  // The handshake ages past 180 s; traffic stops at 200 s; unhealthy once idle 60 s, two polls
  // after the idleness was first seen.
  runSteps("dead handshake, idle", {{0s, -140s, 100, true, 0},
                                    {30s, -140s, 150, true, 50},
                                    {60s, -140s, 150, true, 0},  // 200 s old, idle from here
                                    {90s, -140s, 150, true, 0},
                                    {120s, -140s, 150, false, 0},
                                    {150s, -140s, 150, false, 0},
                                    // Traffic with a handshake makes it healthy again.
                                    {180s, -140s, 151, true, 1}});
  runSteps("dead handshake, bytes growing", {{0s, -100s, 0, true, 0},
                                             {100s, -100s, 10, true, 10},
                                             {130s, -100s, 20, true, 10},
                                             {160s, -100s, 30, true, 10},
                                             {190s, -100s, 40, true, 10},
                                             {220s, -100s, 50, true, 10}});
  runSteps("no handshake at the first judgement", {{0s, std::nullopt, 0, false, 0}});
  runSteps("no handshake, bytes growing: still idle",
           {{0s, std::nullopt, 0, false, 0}, {30s, std::nullopt, 500, false, 500}});
  runSteps("handshake older than 180 s at the first judgement", {{0s, -181s, 0, false, 0}});
  runSteps("handshake of 180 s at the first judgement is not yet dead", {{0s, -180s, 0, true, 0}});
  // The interface was re-created: the counter starts again from 0. No negative traffic, and
  // the stretch counts as idle.
  runSteps("counter goes down", {{0s, -150s, 1000, true, 0},
                                 {30s, -150s, 2000, true, 1000},
                                 {60s, -150s, 10, true, 0},
                                 {90s, -150s, 10, true, 0},
                                 {120s, -150s, 10, false, 0}});
  // The wall clock stepped back: a handshake ahead of now is as fresh as one just made.
  runSteps("future handshake", {{0s, 60s, 0, true, 0}, {120s, 600s, 0, true, 0}});
}

TEST(WgHealth, FutureHandshakeHasNoAge) {
  Harness h;
  auto o = h.poll(0s, kT0.Add(3600s), 0);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->HasHandshake);
  EXPECT_EQ(o->HandshakeAge, 0s);
  auto o2 = h.poll(10s, kT0.Add(-25s), 0);
  ASSERT_TRUE(o2);
  EXPECT_EQ(o2->HandshakeAge, 35s);
}

TEST(WgHealth, DefaultsAndTheDaemonsOptions) {
  auto dev = std::make_shared<FakeDevice>();
  Config cfg;
  cfg.Device = dev;
  cfg.PollInterval = -1s;
  auto m = Monitor::New(cfg);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->config().PollInterval, 10s);
  EXPECT_EQ((*m)->config().DeadHandshakeAfter, 180s);
  EXPECT_EQ((*m)->config().BytesIdleWindow, 60s);
  EXPECT_EQ((*m)->config().FreshHandshakeWindow, 30s);
  EXPECT_TRUE((*m)->config().Now);

  Config none;
  auto bad = Monitor::New(none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Message(), "wghealth: Device or DeviceName must be set");

  MonitorOptions opts;
  health::Config daemon = monitorConfig(opts);
  EXPECT_EQ(daemon.PollInterval, 30s);
  EXPECT_EQ(daemon.DeadHandshakeAfter, 180s);
  EXPECT_EQ(daemon.BytesIdleWindow, 0s);  // passed on: the monitor's own default applies
  EXPECT_EQ(daemon.FreshHandshakeWindow, 0s);
  EXPECT_EQ(daemon.DeviceName, "zelk");
  opts.Interval = 5s;
  opts.DeadHandshakeAfter = 90s;
  opts.BytesIdleWindow = 20s;
  opts.FreshHandshakeWindow = 7s;
  daemon = monitorConfig(opts);
  EXPECT_EQ(daemon.PollInterval, 5s);
  EXPECT_EQ(daemon.DeadHandshakeAfter, 90s);
  EXPECT_EQ(daemon.BytesIdleWindow, 20s);
  EXPECT_EQ(daemon.FreshHandshakeWindow, 7s);
}

TEST(WgHealth, RunPollsAtOnceThenEveryIntervalAndClosesAtTheEnd) {
  auto dev = std::make_shared<FakeDevice>();
  dev->Set({PeerStat{K(1), kT0, 0}});
  fakes::TickClock clock;
  Config cfg;
  cfg.Device = dev;
  cfg.Clock = &clock;
  cfg.Now = [] { return kT0; };
  auto made = Monitor::New(cfg);
  ASSERT_TRUE(made);
  std::shared_ptr<Monitor> mon = std::move(*made);
  mon->SetPeers({{"home", K(1)}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task run = base::Task::Start("test-run", [mon, ctx = ctx] { mon->Run(ctx); });
  ASSERT_TRUE(clock.WaitStarted());
  EXPECT_EQ(dev->Calls(), 1);
  // The default interval is 10 s: 9 s wake nothing, one more second does.
  EXPECT_FALSE(clock.Tick(9s, 200ms));
  EXPECT_EQ(dev->Calls(), 1);
  ASSERT_TRUE(clock.Tick(1s));
  EXPECT_EQ(dev->Calls(), 2);
  ASSERT_TRUE(clock.Tick(10s));
  EXPECT_EQ(dev->Calls(), 3);
  cancel();
  run.Join();
  base::Chan<Observation> obs = mon->Observations();
  EXPECT_TRUE(obs.Closed());
  EXPECT_EQ(obs.Size(), 3u);  // what was sent stays readable
  // A poll after the end sends nothing and reads nothing.
  mon->pollOnce();
  EXPECT_EQ(dev->Calls(), 3);
}

TEST(WgHealth, FullChannelDropsTheOldest) {
  Harness h;
  // Poll i adds i bytes, so each observation carries its poll's number as the delta.
  int64_t rx = 0;
  for (int i = 0; i <= 256; i++) {
    rx += i;
    h.now = kT0.Add(std::chrono::seconds(i));
    h.dev->Set({PeerStat{K(1), kT0, rx}});
    h.mon->pollOnce();
  }
  base::Chan<Observation> obs = h.mon->Observations();
  ASSERT_EQ(obs.Size(), health::kObservationBuffer);
  auto first = obs.TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->BytesDelta, 1);  // poll 0 made room for poll 256
  std::optional<Observation> last;
  while (auto o = obs.TryRecv()) last = o;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->BytesDelta, 256);
}

TEST(WgHealth, WatchListFollowsSetPeers) {
  Harness h;
  auto dev = h.dev;
  // An unhealthy "home" (no handshake at its first judgement), and "other" on the device.
  dev->Set({PeerStat{K(1), Time(), 0}, PeerStat{K(2), kT0, 0}});
  h.mon->pollOnce();
  auto o = h.mon->Observations().TryRecv();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Healthy);
  EXPECT_FALSE(h.mon->Observations().TryRecv());  // "other" is not watched

  // "home" stays known under a new node id and keeps its (unhealthy) state; K(3) is watched
  // but not on the device, so it gives no observation.
  h.mon->SetPeers({{"renamed", K(1)}, {"absent", K(3)}});
  h.now = kT0.Add(10s);
  h.mon->pollOnce();
  o = h.mon->Observations().TryRecv();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->NodeID, "renamed");
  EXPECT_FALSE(o->Healthy);
  EXPECT_FALSE(h.mon->Observations().TryRecv());

  // Dropped and watched again, the peer starts over: healthy until judged.
  h.mon->SetPeers({});
  h.mon->pollOnce();
  EXPECT_FALSE(h.mon->Observations().TryRecv());
  h.mon->SetPeers({{"home", K(1)}});
  dev->Set({PeerStat{K(1), kT0, 0}});
  h.mon->pollOnce();
  o = h.mon->Observations().TryRecv();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Healthy);

  // A failed snapshot gives no observation.
  dev->fail = true;
  h.mon->pollOnce();
  EXPECT_FALSE(h.mon->Observations().TryRecv());
}

std::optional<HealthStatus> recvStatus(const MonitorHandle& h) {
  return h.status.RecvFor(base::Context::Background(), 20s);
}

TEST(WgStartMonitor, SendsUnhealthyOnceThenCloses) {
  fakes::LogCapture logs;
  auto dev = std::make_shared<FakeDevice>();
  // Healthy for the first three polls, then the handshake is gone.
  dev->script = [](int call, std::vector<PeerStat>& peers) {
    peers = {PeerStat{K(1), call <= 3 ? Time::Now() : Time(), 0}};
  };
  MonitorOptions opts;
  opts.PeerPubKey = K(1);
  opts.Interval = 5ms;
  opts.BytesIdleWindow = 1ns;
  opts.Device = dev;
  MonitorHandle h = StartMonitor(base::Context::Background(), opts);
  auto st = recvStatus(h);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, HealthUnhealthy);
  EXPECT_EQ(static_cast<int>(*st), 2);
  EXPECT_GE(dev->Calls(), 4);  // the three healthy observations were passed over
  EXPECT_FALSE(recvStatus(h));
  EXPECT_TRUE(h.status.Closed());
  EXPECT_TRUE(logs.Has("wgdata: peer unhealthy, signalling fallback"));
  EXPECT_TRUE(logs.Has("has_handshake=false"));
  // The polling stops with the watch.
  int calls = dev->Calls();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(dev->Calls(), calls + 1);
  h.stop();  // harmless after the end
}

TEST(WgStartMonitor, GoneWhenTheMonitorCannotStart) {
  if (health::newKernelDeviceSnapshot("zelk")) {
    GTEST_SKIP() << "this kernel has WireGuard: the monitor would start";
  }
  fakes::LogCapture logs;
  MonitorOptions opts;
  opts.PeerPubKey = K(1);
  MonitorHandle h = StartMonitor(base::Context::Background(), opts);
  auto st = recvStatus(h);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, HealthGone);
  EXPECT_EQ(static_cast<int>(*st), 3);
  EXPECT_FALSE(recvStatus(h));
  EXPECT_TRUE(h.status.Closed());
  EXPECT_TRUE(logs.Has("wgdata: health monitor init failed, treating as Gone"));
}

TEST(WgStartMonitor, ClosesWithoutAValueWhenItsContextEnds) {
  for (bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop function" : "context");
    auto dev = std::make_shared<FakeDevice>();
    dev->script = [](int, std::vector<PeerStat>& peers) {
      peers = {PeerStat{K(1), Time::Now(), 0}};
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    MonitorOptions opts;
    opts.PeerPubKey = K(1);
    opts.Interval = 5ms;
    opts.Device = dev;
    MonitorHandle h = StartMonitor(ctx, opts);
    for (int i = 0; i < 2000 && dev->Calls() < 3; i++) std::this_thread::sleep_for(5ms);
    ASSERT_GE(dev->Calls(), 3);
    if (byStop) {
      h.stop();
    } else {
      cancel();
    }
    EXPECT_FALSE(recvStatus(h));
    EXPECT_TRUE(h.status.Closed());
    cancel();
  }
}

}  // namespace
}  // namespace vover::wg
