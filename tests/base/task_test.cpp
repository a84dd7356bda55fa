#include "base/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.hpp"

namespace vover::base {
namespace {

TEST(TaskTest, NamedThreadRuns) {
  std::string name;
  Task t = Task::Start("mesh-keepalive-long-name", [&] { name = CurrentThreadName(); });
  ASSERT_TRUE(t.Join(std::chrono::seconds(2)));
  EXPECT_EQ(name, "mesh-keepalive-");  // cut to the kernel's 15 bytes
}

TEST(TaskTest, JoinWithLimitGivesUpOnStuckTask) {
  auto [ctx, cancel] = WithCancel(Context());
  Task t = Task::Start("stuck", [c = ctx] { c.Wait(); });
  EXPECT_FALSE(t.Join(std::chrono::milliseconds(20)));
  cancel();
  EXPECT_TRUE(t.Join(std::chrono::seconds(2)));
}

TEST(TaskTest, MovedTaskStillJoins) {
  std::atomic<bool> done{false};
  std::vector<Task> tasks;
  tasks.push_back(Task::Start("moved", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
  }));
  Task t(std::move(tasks[0]));
  t.Join();
  EXPECT_TRUE(done);
}

TEST(TaskGroupTest, CancelAndJoinWithLimit) {
  auto [ctx, cancel] = WithCancel(Context());
  TaskGroup g;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; i++) {
    g.Go("worker", [c = ctx, &ended] {
      c.Wait();
      ended++;
    });
  }
  EXPECT_EQ(g.Running(), 4u);
  EXPECT_FALSE(g.Wait(std::chrono::milliseconds(10)));
  cancel();
  EXPECT_TRUE(g.Wait(std::chrono::seconds(2)));
  EXPECT_EQ(ended, 4);
}

}  // namespace
}  // namespace vover::base
