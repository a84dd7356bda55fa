#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.hpp"

namespace vover::base {

// Small stacks: the daemon also runs on 32-bit routers with little memory.
inline constexpr size_t kDefaultStackSize = 256 * 1024;
inline constexpr size_t kLargeStackSize = 1024 * 1024;

// A named thread. Destroying a Task that was not joined detaches it; a task is
// never joined from inside itself.
class Task {
 public:
  Task() = default;
  // The source gives the thread up: it must not detach it when it is destroyed.
  Task(Task&& o) noexcept
      : state_(std::move(o.state_)), thread_(o.thread_), joinable_(o.joinable_) {
    o.joinable_ = false;
  }
  Task& operator=(Task&& o) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Starts fn on a thread named `name` (cut to 15 bytes). A thread that cannot be
  // created is fatal, as the Go runtime treats it.
  static Task Start(std::string name, std::function<void()> fn,
                    size_t stackSize = kDefaultStackSize);

  bool Valid() const { return state_ != nullptr; }
  bool Done() const;
  // Waits at most `limit` for the end; true when the thread was joined.
  bool Join(Duration limit);
  void Join();
  void Detach();

  struct State;  // opaque

 private:
  std::shared_ptr<State> state_;
  pthread_t thread_{};
  bool joinable_ = false;
};

// An exception that escapes a task ends that task only: the hook is told the task's name and
// the exception's text (standard error until a hook is set), and the process goes on.
using TaskFailureHook = std::function<void(const std::string& task, const std::string& what)>;
void SetTaskFailureHook(TaskFailureHook hook);

// Fire and forget.
void Go(std::string name, std::function<void()> fn, size_t stackSize = kDefaultStackSize);

// A set of tasks joined together with one time limit.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::string name, std::function<void()> fn, size_t stackSize = kDefaultStackSize);
  // Starts each function it is given as a task of the group named `name`: the runner of a
  // timed loop whose rounds do slow work (see Every).
  std::function<void(std::function<void()>)> Runner(std::string name);
  size_t Running() const;
  // Waits until every task has ended or the limit passes; true when all ended.
  // Tasks still running at the limit are detached.
  bool Wait(Duration limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The calling thread's name, for tests and logs.
std::string CurrentThreadName();

}  // namespace vover::base
