// The probe loop on a manual clock with a scripted echo: when it pings, how the streaks turn
// into the reachable flag, what it logs, and that a result for an old target changes nothing.
#include "exitprobe/probe.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/tick_clock.hpp"

namespace vover::exitprobe {
namespace {

using namespace std::chrono_literals;

base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

// The echo: each call takes the next scripted outcome (a failure when none is left) and is
// recorded with its target and sequence number.
class ScriptedPing {
 public:
  struct Call {
    base::Addr target;
    uint16_t seq;
  };
  PingFunc Func() {
    return [this](const base::Addr& t, base::Duration, uint16_t seq) -> base::Result<bool> {
      std::unique_lock<std::mutex> lk(mu_);
      calls_.push_back({t, seq});
      cv_.notify_all();
      if (outcomes_.empty()) return false;
      auto r = outcomes_.front();
      outcomes_.pop_front();
      return r;
    };
  }
  void Push(base::Result<bool> r) {
    std::lock_guard<std::mutex> lk(mu_);
    outcomes_.push_back(std::move(r));
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<bool>> outcomes_;
  std::vector<Call> calls_;
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::kDebug);
    Config c;
    c.Ping = ping.Func();
    c.Now = &clock;
    probe = New(c);
    probe->Start();
    ASSERT_TRUE(clock.WaitStarted());
  }
  void TearDown() override {
    probe->Stop();
    log::SetLevel(log::Level::kInfo);
  }
  // One interval: the loop pings (or not) and waits for the next tick.
  void tick() { ASSERT_TRUE(clock.Tick(3s)); }

  fakes::LogCapture logs;
  fakes::TickClock clock;
  ScriptedPing ping;
  std::shared_ptr<Probe> probe;
};

TEST_F(ProbeTest, DefaultsAndIdleWithoutTarget) {
  EXPECT_EQ(probe->Settings().Interval, 3s);
  EXPECT_EQ(probe->Settings().Timeout, 1s);
  EXPECT_EQ(probe->Settings().SuccessThreshold, 2);
  EXPECT_EQ(probe->Settings().FailThreshold, 3);
  tick();
  tick();
  EXPECT_TRUE(ping.Calls().empty());
  EXPECT_TRUE(probe->Reachable());
  // The counter only moves with a ping: the first one carries 1.
  probe->SetTarget(A("100.64.0.9"));
  tick();
  tick();
  auto calls = ping.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].seq, 1);
  EXPECT_EQ(calls[1].seq, 2);
  EXPECT_EQ(calls[0].target, A("100.64.0.9"));
  probe->SetTarget(std::nullopt);
  tick();
  EXPECT_EQ(ping.Calls().size(), 2u);
}

TEST_F(ProbeTest, StreaksMakeTheFlag) {
  probe->SetTarget(A("100.64.0.9"));
  struct Step {
    bool reply;
    bool reachable;
  } steps[] = {
      {false, true},  {false, true}, {false, false},  // the third failure in a row
      {false, false}, {true, false}, {false, false},  // one success is not enough
      {true, false},  {true, true},                   // two in a row are
      {false, true},  {true, true},  {false, true},  {false, true}, {false, false},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(n++);
    ping.Push(s.reply);
    tick();
    EXPECT_EQ(probe->Reachable(), s.reachable);
  }
  EXPECT_EQ(logs.Count(log::Level::kWarn, "exit probe: peer unreachable"), 2u);
  EXPECT_EQ(logs.Count("streak=3"), 2u) << logs.All();
  EXPECT_EQ(logs.Count(log::Level::kInfo, "exit probe: peer reachable"), 1u);
}

TEST_F(ProbeTest, ErrorsCountAsFailuresAndOnlyUnexpectedOnesAreLogged) {
  probe->SetTarget(A("100.64.0.9"));
  ping.Push(base::Error::New("i/o timeout", base::ErrorKind::kTimeout));
  ping.Push(base::Error::FromErrno(EPERM, "listen icmp"));
  ping.Push(base::Error::FromErrno(ENETUNREACH, "write icmp"));
  tick();
  tick();
  EXPECT_EQ(logs.Count("exit probe: ICMP send/recv failed"), 0u);
  tick();
  EXPECT_EQ(logs.Count("exit probe: ICMP send/recv failed"), 1u);
  EXPECT_FALSE(probe->Reachable());
}

TEST_F(ProbeTest, NewTargetStartsAfreshAndOldResultsAreIgnored) {
  probe->SetTarget(A("100.64.0.9"));
  for (int i = 0; i < 3; i++) tick();
  EXPECT_FALSE(probe->Reachable());
  // The same address keeps the streaks.
  probe->SetTarget(A("100.64.0.9"));
  EXPECT_FALSE(probe->Reachable());
  // Another is reachable at once, with streaks of its own.
  probe->SetTarget(A("100.64.0.10"));
  EXPECT_TRUE(probe->Reachable());
  // A result that was out for the old target when it changed.
  for (int i = 0; i < 5; i++) probe->RecordResult(A("100.64.0.9"), false);
  EXPECT_TRUE(probe->Reachable());
  tick();
  tick();
  EXPECT_TRUE(probe->Reachable()) << "two failures of the new target are not three";
  tick();
  EXPECT_FALSE(probe->Reachable());
  EXPECT_EQ(logs.Count("exit probe: peer unreachable"), 2u);
}

TEST(ProbeStopTest, StopWithoutStartAndTwice) {
  auto p = New({});
  p->Stop();
  p->Stop();
  auto q = New({});
  q->Start();
  q->Stop();
  q->Stop();
}

}  // namespace
}  // namespace vover::exitprobe
