// The monitor's state machine on a manual clock with a settable health flag: every transition
// of the table, the grace measured from the first failed check, and the loop's own ticks.
#include "fallbackmonitor/monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/log_capture.hpp"
#include "fakes/tick_clock.hpp"

namespace vover::fallbackmonitor {
namespace {

using namespace std::chrono_literals;

class MonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<Monitor> make(base::Duration grace) {
    daemon::FallbackMonitorConfig c;
    c.Grace = grace;
    c.HealthCheck = [this] { return healthy.load(); };
    c.OnTrigger = [this] { triggers++; };
    c.OnRecovery = [this] { recoveries++; };
    c.Now = &clock;
    return New(c);
  }

  fakes::LogCapture logs;
  fakes::TickClock clock;
  std::atomic<bool> healthy{true};
  std::atomic<int> triggers{0}, recoveries{0};
};

TEST_F(MonitorTest, Defaults) {
  auto m = New({});
  EXPECT_EQ(m->Settings().Grace, 60s);
  EXPECT_EQ(m->Settings().CheckInterval, 5s);
  // No health check counts as unhealthy.
  m->CheckOnce();
  EXPECT_EQ(m->CurrentState(), State::kSuspect);
}

TEST_F(MonitorTest, TransitionTable) {
  auto m = make(20s);
  struct Step {
    base::Duration advance;
    bool healthy;
    State want;
    int triggers, recoveries;
  } steps[] = {
      {5s, true, State::kHealthy, 0, 0},
      {5s, false, State::kSuspect, 0, 0},   // the first failure only suspects
      {15s, false, State::kSuspect, 0, 0},  // 15 s since then: within the grace
      {5s, true, State::kHealthy, 0, 0},    // one healthy check starts the count anew
      {5s, false, State::kSuspect, 0, 0},
      {19s, false, State::kSuspect, 0, 0},
      {1s, false, State::kTriggered, 1, 0},  // exactly the grace
      {5s, false, State::kTriggered, 1, 0},  // stays, fires once
      {5s, true, State::kHealthy, 1, 1},     // the first healthy check recovers
      {5s, true, State::kHealthy, 1, 1},
      {5s, false, State::kSuspect, 1, 1},
      {25s, false, State::kTriggered, 2, 1},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(n++);
    clock.Advance(s.advance);
    healthy = s.healthy;
    m->CheckOnce();
    EXPECT_EQ(m->CurrentState(), s.want);
    EXPECT_EQ(triggers.load(), s.triggers);
    EXPECT_EQ(recoveries.load(), s.recoveries);
  }
  EXPECT_EQ(logs.Count("fallback-to-direct: exit-peer down longer than grace, removing exit "
                       "routes"),
            2u);
  EXPECT_EQ(logs.Count("grace=20s"), 2u) << logs.All();
  EXPECT_EQ(logs.Count("fallback-to-direct: exit-peer recovered, restoring exit routes"), 1u);
}

TEST_F(MonitorTest, LoopChecksEveryIntervalUntilStopped) {
  auto m = make(10s);
  healthy = false;
  m->Start();
  ASSERT_TRUE(clock.WaitStarted());
  // The first check comes one interval after the start.
  EXPECT_EQ(m->CurrentState(), State::kHealthy);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(clock.Tick(5s));
  EXPECT_EQ(m->CurrentState(), State::kTriggered);
  EXPECT_EQ(triggers.load(), 1);
  // Stopped while it waits for its next check: when Stop returns the loop is gone, not merely
  // asleep, and a healthy check that a live loop would make never comes.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  m->Stop();
  EXPECT_EQ(clock.Sleepers(), 0u) << "the loop still waits for its next check";
  m->Stop();
  healthy = true;
  clock.Advance(5s);
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(m->CurrentState(), State::kTriggered);
  EXPECT_EQ(recoveries.load(), 0);
}

TEST_F(MonitorTest, StopWithoutStart) {
  auto m = make(10s);
  m->Stop();
  m->Start();
  EXPECT_FALSE(clock.WaitStarted(200ms)) << "a stopped monitor does not start";
}

}  // namespace
}  // namespace vover::fallbackmonitor
