/*
 * Exercises Chan, a bounded channel whose TrySend fails rather than blocks when full, and whose
 * Recv and RecvFor end empty on context cancel or timeout. Chan still yields buffered values after
 * Close. Also exercises Signal, whose Fire releases every waiter and which stays fired afterwards.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vover::base {
namespace {

TEST(ChanTest, FullBufferDropsWithoutBlocking) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  auto start = SteadyClock::now();
  // A third send into a buffer of two fails, and the 10 ms bound shows it returned instead of
  // waiting for room.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(10));
  EXPECT_EQ(ch.Recv(Context()), 1);
  EXPECT_EQ(ch.Recv(Context()), 2);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(ChanTest, RecvEndsOnCancel) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto start = SteadyClock::now();
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(150));
  t.join();
}

TEST(ChanTest, RecvForTimesOut) {
  Chan<int> ch(1);
  auto start = SteadyClock::now();
  EXPECT_FALSE(ch.RecvFor(Context(), std::chrono::milliseconds(30)).has_value());
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(30));
}

TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<std::string> ch(4);
  ch.TrySend("a");
  ch.Close();
  EXPECT_FALSE(ch.TrySend("b"));
  // Close refuses new sends but keeps the queued "a" for Recv, and the next Recv returns empty
  // instead of blocking.
  EXPECT_EQ(ch.Recv(Context()), "a");
  EXPECT_FALSE(ch.Recv(Context()).has_value());
}

TEST(ChanTest, ValueCrossesThreads) {
  Chan<int> ch(1);
  // The lambda captures ch by value, so the copy must share the same buffer for 42 to reach the
  // main thread's RecvFor.
  std::thread t([ch] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ch.TrySend(42);
  });
  EXPECT_EQ(ch.RecvFor(Context(), std::chrono::seconds(2)), 42);
  t.join();
}

TEST(SignalTest, FireWakesAllWaiters) {
  Signal s;
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      if (s.Wait(Context(), std::chrono::seconds(2))) woke++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.Fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 3);
  // Wait with a zero timeout still returns true because the Signal stays fired after Fire.
  EXPECT_TRUE(s.Wait(Context(), std::chrono::milliseconds(0)));
}

// A deadline that passes while a receiver waits: whichever thread notices it first, the wait
// ends (it once deadlocked when the receiver itself cancelled the context under its lock).
TEST(ChanTest, ShortDeadlinesNeverDeadlock) {
  Chan<int> ch(1);
  Signal sig;
  for (int i = 0; i < 3000; i++) {
    // Timeouts cycle from 0 to 49 microseconds, so deadlines pass before or during each wait.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i % 50));
    EXPECT_FALSE(ch.Recv(ctx));
    EXPECT_FALSE(sig.Wait(ctx));
    cancel();
  }
}

}  // namespace
}  // namespace vover::base
