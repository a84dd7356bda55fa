/*
 * Tests the clock layer against real and fake time. It covers Sleep ending on cancel, and
 * FakeClock sleepers that wake only when Advance reaches their deadline. FakeClock's Suspend moves
 * boot time but not monotonic time, and Ticker and Every keep a fixed rhythm. The shared Scheduler
 * thread runs timed callbacks and context deadlines. Fake-clock tests pair WaitForSleepers with
 * Advance so time moves only once the sleeper is registered, and real-time tests poll with
 * eventually.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scheduler.hpp"
#include "base/task.hpp"

namespace vover::base {
namespace {

TEST(ClockTest, RealSleepEndsOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto start = SteadyClock::now();
  // Sleep returns false when the context ends before the hour passes, and the 200 ms bound shows
  // the cancel woke it.
  EXPECT_FALSE(Sleep(ctx, std::chrono::hours(1)));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(200));
  t.join();
}

TEST(ClockTest, FakeSleeperWakesOnAdvance) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] { woke = clock.Sleep(Context(), std::chrono::seconds(60)); });
  // An Advance made before the thread is sleeping would be missed, so the test waits until one
  // sleeper is registered.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // This covers 59 of the 60 seconds, so the sleeper must still be asleep; the last second wakes
  // it.
  clock.Advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(woke);
}

TEST(ClockTest, FakeSuspendMovesBootNotMonotonic) {
  FakeClock clock;
  auto mono = clock.Monotonic(), boot = clock.Boottime();
  clock.Suspend(std::chrono::seconds(30));
  EXPECT_EQ(clock.Monotonic(), mono);
  EXPECT_EQ(clock.Boottime() - boot, std::chrono::seconds(30));
  auto wall = clock.WallNow();
  // Stepping the wall clock by 100 s leaves boot time where Suspend put it, so only WallNow moves.
  clock.StepWall(std::chrono::seconds(100));
  EXPECT_EQ(clock.Boottime() - boot, std::chrono::seconds(30));
  EXPECT_EQ(clock.WallNow().Sub(wall), std::chrono::seconds(100));
}

TEST(ClockTest, TickerTicksAndStops) {
  FakeClock clock;
  Ticker t(clock, std::chrono::seconds(5));
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> ticks{0};
  std::thread th([&, c = ctx] {
    while (t.Wait(c)) ticks++;
  });
  for (int i = 1; i <= 3; i++) {
    // Each round waits for the ticker to sleep again before advancing 5 s, so exactly one tick
    // fires per round.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::seconds(5));
    while (ticks < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  th.join();
  EXPECT_EQ(ticks, 3);
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (in real time, at most 5 s) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  auto until = SteadyClock::now() + seconds(5);
  while (!pred()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(SchedulerTest, RunsInTimeOrderOnOneNamedThread) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::string> threads;
  auto now = SteadyClock::now();
  for (int i : {3, 1, 2}) {
    // Callbacks are added in the order 3, 1, 2, due at 60, 20 and 40 ms. The recorded order 1, 2,
    // 3 shows they run by time, not by insertion.
    Scheduler::At(now + milliseconds(20 * i), [&, i] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(i);
      threads.push_back(CurrentThreadName());
      EXPECT_TRUE(Scheduler::OnSchedulerThread());
    });
  }
  auto dropped = Scheduler::At(now + milliseconds(30), [&] { ADD_FAILURE() << "cancelled"; });
  // The entry due at 30 ms is cancelled before it runs, and a second Cancel of the same handle
  // returns false.
  EXPECT_TRUE(Scheduler::Cancel(dropped));
  EXPECT_FALSE(Scheduler::Cancel(dropped));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(threads, (std::vector<std::string>(3, "scheduler")));
  EXPECT_FALSE(Scheduler::OnSchedulerThread());
}

// Context deadlines are the scheduler's too: no thread of their own.
TEST(SchedulerTest, ContextDeadlinesFireThere) {
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(10));
  std::string where;
  std::atomic<bool> ran{false};
  ctx.AfterDone([&] {
    where = CurrentThreadName();
    ran = true;
  });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(where, "scheduler");
  // A cancel before the deadline leaves no entry behind.
  size_t before = Scheduler::Pending();
  auto [c2, cancel2] = WithTimeout(Context(), std::chrono::hours(1));
  // A pending timeout adds exactly one scheduler entry, and its cancel removes that entry again.
  EXPECT_EQ(Scheduler::Pending(), before + 1);
  cancel2();
  EXPECT_EQ(Scheduler::Pending(), before);
}

TEST(ClockTest, RealAfterFuncFiresOnceOrNeverAfterCancel) {
  std::atomic<int> fired{0};
  auto [ctx, cancel] = WithCancel(Context());
  RealClock().AfterFunc(ctx, RealClock().Now() + milliseconds(10), [&] { fired++; });
  ASSERT_TRUE(eventually([&] { return fired == 1; }));

  auto [ctx2, cancel2] = WithCancel(Context());
  RealClock().AfterFunc(ctx2, RealClock().Now() + milliseconds(30), [&] { fired++; });
  cancel2();
  // An ended context arms nothing.
  RealClock().AfterFunc(ctx2, RealClock().Now(), [&] { fired++; });
  // 80 ms outlasts the cancelled 30 ms timer, so a late firing would show up as a count of 2.
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(fired, 1);
}

// A cancel that meets the callback running waits for its end, so what the callback uses may be
// freed once the cancel returns; the callback's own cancel does not wait for itself.
TEST(ClockTest, CancelWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> started{false}, finished{false};
  RealClock().AfterFunc(ctx, RealClock().Now(), [&] {
    started = true;
    std::this_thread::sleep_for(milliseconds(100));
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  cancel();
  EXPECT_TRUE(finished);

  auto [own, ownCancel] = WithCancel(Context());
  std::atomic<bool> done{false};
  RealClock().AfterFunc(own, RealClock().Now(), [&, c = ownCancel] {
    // Cancelling its own context from inside the callback must return; otherwise done never
    // becomes true and eventually gives up after 5 s.
    c();
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(ClockTest, EveryKeepsTheTickerRhythmWithoutAThread) {
  FakeClock clock;
  auto start = clock.Now();
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::vector<Duration> at;
  std::atomic<int> ticks{0};
  // Every stops once the callback returns false, which here happens on its fourth call, when ticks
  // reaches 4.
  Every(clock, ctx, seconds(5), RunOnTimerThread, [&] {
    std::lock_guard<std::mutex> lk(mu);
    at.push_back(clock.Now() - start);
    ticks++;
    return ticks < 4;
  });
  for (int i = 1; i <= 2; i++) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(5));
    ASSERT_TRUE(eventually([&] { return ticks == i; }));
  }
  // Ticks missed while nobody looked are dropped: one tick, then the rhythm from there.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Advancing 12 s, from 10 s to 22 s, covers two missed periods, yet only one tick fires, at 22
  // s. The next tick is then due at 27 s.
  clock.Advance(seconds(12));
  ASSERT_TRUE(eventually([&] { return ticks == 3; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // At 26 s the next tick, due at 27 s, has not arrived, so the count stays at 3.
  clock.Advance(seconds(4));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(ticks, 3);
  clock.Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return ticks == 4; }));
  // The fourth tick said stop.
  EXPECT_TRUE(eventually([&] { return clock.Sleepers() == 0; }));
  clock.Advance(seconds(60));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(ticks, 4);
  std::lock_guard<std::mutex> lk(mu);
  // The tick times trace the rhythm: 5 and 10 s, then 22 after the 12 s jump, then 27 after 4 + 1
  // s.
  EXPECT_EQ(at, (std::vector<Duration>{seconds(5), seconds(10), seconds(22), seconds(27)}));
}

TEST(ClockTest, EveryEndsWithItsContextAndRunsTicksWhereTold) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> ticks{0};
  std::mutex mu;
  std::vector<std::string> threads;
  TaskGroup group;
  // The third argument decides where each round runs; here every round becomes a TaskGroup task
  // named tick-task.
  Every(
      RealClock(), ctx, milliseconds(10),
      [&](std::function<void()> round) { group.Go("tick-task", std::move(round)); },
      [&] {
        {
          std::lock_guard<std::mutex> lk(mu);
          threads.push_back(CurrentThreadName());
        }
        ticks++;
        return true;
      });
  ASSERT_TRUE(eventually([&] { return ticks >= 3; }));
  cancel();
  // Waiting for the group after cancel lets a round that already started finish, so the count
  // checked 50 ms later must not grow.
  ASSERT_TRUE(group.Wait(seconds(5)));
  int seen = ticks;
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(ticks, seen);
  std::lock_guard<std::mutex> lk(mu);
  for (const auto& t : threads) EXPECT_EQ(t, "tick-task");
}

TEST(ClockTest, RealBoottimeNotBelowMonotonic) {
  auto mono = RealClock().Monotonic();  // read first: boot time only grows after it
  EXPECT_GE(RealClock().Boottime(), mono);
}

}  // namespace
}  // namespace vover::base
