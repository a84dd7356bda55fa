#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vover::base {
namespace {

TEST(ClockTest, RealSleepEndsOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto start = SteadyClock::now();
  EXPECT_FALSE(Sleep(ctx, std::chrono::hours(1)));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(200));
  t.join();
}

TEST(ClockTest, FakeSleeperWakesOnAdvance) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] { woke = clock.Sleep(Context(), std::chrono::seconds(60)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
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
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::seconds(5));
    while (ticks < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cancel();
  th.join();
  EXPECT_EQ(ticks, 3);
}

TEST(ClockTest, RealBoottimeNotBelowMonotonic) {
  auto mono = RealClock().Monotonic();  // read first: boot time only grows after it
  EXPECT_GE(RealClock().Boottime(), mono);
}

}  // namespace
}  // namespace vover::base
