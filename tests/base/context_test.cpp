/*
 * Tests Context cancellation: background contexts never end, and both cancel and deadlines wake
 * waiters and the pollable Fd. Children end with their parent and inherit its cause and any
 * earlier deadline. AfterDone callbacks run once, can be removed, and run at once when added after
 * the end.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace vover::base {
namespace {

// This is the slack allowed between the expected wake time and the measured one.
constexpr auto kPrompt = std::chrono::milliseconds(100);

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.WaitFor(std::chrono::milliseconds(5)));
  EXPECT_FALSE(bg.Err());
}

TEST(ContextTest, CancelWakesBlockedWaitPromptly) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c();
  });
  auto start = SteadyClock::now();
  ctx.Wait();
  auto took = SteadyClock::now() - start;
  t.join();
  // The wait must end within 100 ms of the 30 ms cancel.
  EXPECT_LT(took, std::chrono::milliseconds(30) + kPrompt);
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kCancelled));
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
}

TEST(ContextTest, ChildrenEndWithParentAndKeepItsCause) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, childCancel] = WithCancel(parent);
  auto [grandchild, gcCancel] = WithTimeout(child, std::chrono::hours(1));
  // Cancelling with an explicit error keeps that text as Cause down the chain, while Err still
  // reports the kCancelled kind.
  cancel(Error::New("session terminated: session_limit"));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Cause().Message(), "session terminated: session_limit");
  EXPECT_TRUE(grandchild.Err().Is(ErrorKind::kCancelled));
}

TEST(ContextTest, ChildCancelLeavesParentAlive) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, childCancel] = WithCancel(parent);
  childCancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, c2] = WithTimeout(parent, std::chrono::hours(1));
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineEndsWaitAndSignalsFd) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(40));
  int fd = ctx.Fd();
  ASSERT_GE(fd, 0);
  struct pollfd p = {fd, POLLIN, 0};
  auto start = SteadyClock::now();
  // poll with a 2 s limit returns 1 once the deadline makes the fd readable, which shows Fd is
  // signalled without any call to Wait.
  int n = ::poll(&p, 1, 2000);
  auto took = SteadyClock::now() - start;
  EXPECT_EQ(n, 1);
  EXPECT_LT(took, std::chrono::milliseconds(40) + kPrompt);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kTimeout));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParents) {
  auto [parent, c1] = WithTimeout(Context(), std::chrono::milliseconds(20));
  auto [child, c2] = WithTimeout(parent, std::chrono::hours(1));
  ASSERT_TRUE(child.Deadline().has_value());
  // The child's one-hour timeout is capped to the parent's 20 ms deadline, so WaitFor with 2 s
  // returns true.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(2)));
}

// The timer thread waits for the earliest deadline while cancels remove entries under it; the
// sanitizer build catches a wait that still reads a removed entry.
TEST(ContextTest, CancelWhileTheTimerWaitsIsSafe) {
  for (int i = 0; i < 200; i++) {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20 + i % 7));
    std::thread t([&, c = cancel] {
      // Cancels land between 0 and 200 microseconds, well before the 20 to 26 ms deadlines.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 5)));
      c();
    });
    t.join();
    EXPECT_TRUE(ctx.Done());
  }
}

TEST(ContextTest, AfterDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context());
  int ran = 0, removed = 0;
  ctx.AfterDone([&] { ran++; });
  uint64_t id = ctx.AfterDone([&] { removed++; });
  ctx.RemoveAfterDone(id);
  cancel();
  // The second cancel changes nothing, so ran stays 1.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  // Because this callback is added after the end, it runs at once inside AfterDone.
  ctx.AfterDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace vover::base
