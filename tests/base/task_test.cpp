/*
 * Tests Task, a named thread whose Join can take a time limit, and TaskGroup, which starts tasks
 * with Go and waits for all of them. Covers cutting the thread name, moving a Task, ending tasks
 * through a cancelled Context, and the global failure hook that reports exceptions escaping a
 * task.
 */
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"

namespace vover::base {
namespace {

TEST(TaskTest, NamedThreadRuns) {
  std::string name;
  Task t = Task::Start("mesh-keepalive-long-name", [&] { name = CurrentThreadName(); });
  // Join with a limit returns true once the thread has ended.
  ASSERT_TRUE(t.Join(std::chrono::seconds(2)));
  EXPECT_EQ(name, "mesh-keepalive-");  // cut to the kernel's 15 bytes
}

TEST(TaskTest, JoinWithLimitGivesUpOnStuckTask) {
  auto [ctx, cancel] = WithCancel(Context());
  Task t = Task::Start("stuck", [c = ctx] { c.Wait(); });
  // The task waits on the context, so a 20ms join gives up with false; after cancel the same Task
  // still joins.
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
  // The thread moves with the Task, so Join on t waits for it while the vector keeps the
  // moved-from shell.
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
  // Running counts the tasks not yet ended: all four while the context is live.
  EXPECT_EQ(g.Running(), 4u);
  EXPECT_FALSE(g.Wait(std::chrono::milliseconds(10)));
  cancel();
  EXPECT_TRUE(g.Wait(std::chrono::seconds(2)));
  EXPECT_EQ(ended, 4);
}

TEST(TaskTest, AThrowingTaskEndsAloneAndIsReported) {
  std::mutex mu;
  std::vector<std::string> reports;
  SetTaskFailureHook([&](const std::string& task, const std::string& what) {
    std::lock_guard<std::mutex> lk(mu);
    reports.push_back(task + ": " + what);
  });
  Task t = Task::Start("alloc", [] { throw std::bad_alloc(); });
  ASSERT_TRUE(t.Join(std::chrono::seconds(2)));
  TaskGroup g;
  g.Go("group", [] { throw std::runtime_error("broken"); });
  // A thrown value that is not an exception object is reported as "unknown exception".
  g.Go("group", [] { throw 7; });
  // A group task that threw still counts as ended.
  EXPECT_TRUE(g.Wait(std::chrono::seconds(2)));
  // The report comes just after the group's count.
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard<std::mutex> lk(mu);
      // Gives the hook up to two seconds, in 10ms steps, to deliver all three reports.
      if (reports.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The hook is global, so it is cleared before the locals it captured go out of scope.
  SetTaskFailureHook(nullptr);
  std::lock_guard<std::mutex> lk(mu);
  // The reports come from separate threads in any order, so they are sorted before comparing.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"alloc: std::bad_alloc", "group: broken",
                                               "group: unknown exception"}));
}

}  // namespace
}  // namespace vover::base
