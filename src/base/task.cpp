/*
 * Runs named POSIX threads with a chosen stack size and reports exceptions that escape them.
 * Task::Start creates a State that the Task and its thread share, and hands the thread its own
 * reference through a heap-held shared_ptr. taskMain runs the function, sends any exception to the
 * failure hook (or standard error), then sets done under the mutex and wakes waiters. Join(limit)
 * waits for that flag before calling pthread_join, and destroying or overwriting a joinable Task
 * detaches its thread. TaskGroup keeps a running count in shared state, raised before each start
 * and lowered by a guard even when the function throws; Wait blocks until the count is zero.
 */
#include "base/task.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>

namespace vover::base {

struct Task::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string name;
  std::function<void()> fn;
};

namespace {

// wait_for with a limit that may be Duration::max().
template <class Pred>
bool waitLimited(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Duration limit,
                 Pred pred) {
  // A year or more counts as no limit, so a huge value such as Duration::max() is never added to
  // the clock's current time inside wait_for.
  if (limit >= std::chrono::hours(24 * 365)) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_for(lk, limit, pred);
}

std::mutex hookMu;
TaskFailureHook& failureHook() {
  static TaskFailureHook h;
  return h;
}

// The hook is copied under the lock and called outside it, so a hook that calls SetTaskFailureHook
// does not block on hookMu.
void reportFailure(const std::string& task, const char* what) noexcept {
  try {
    TaskFailureHook h;
    {
      std::lock_guard<std::mutex> lk(hookMu);
      h = failureHook();
    }
    if (h) {
      h(task, what);
      return;
    }
  } catch (...) {
    // Out of memory again, or a hook that throws: fall back to standard error.
  }
  std::fprintf(stderr, "task %s failed: %s\n", task.c_str(), what);
}

void* taskMain(void* arg) {
  // The holder was allocated by Start for this thread; taking it over keeps State alive even after
  // the Task object is gone.
  auto* holder = static_cast<std::shared_ptr<Task::State>*>(arg);
  std::shared_ptr<Task::State> st = std::move(*holder);
  delete holder;
  pthread_setname_np(pthread_self(), st->name.c_str());
  auto fn = std::move(st->fn);
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (const std::exception& e) {
    reportFailure(st->name, e.what());
  } catch (...) {
    reportFailure(st->name, "unknown exception");
  }
  fn = nullptr;  // release captures before signalling the end
  {
    // done is set under the mutex so a waiter in Join(limit) cannot check the flag and then miss
    // the notify.
    std::lock_guard<std::mutex> lk(st->mu);
    st->done = true;
  }
  st->cv.notify_all();
  return nullptr;
}

}  // namespace

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    // The thread this Task held is detached before another is taken over, so it never stays
    // joinable with no owner.
    if (joinable_) pthread_detach(thread_);
    state_ = std::move(o.state_);
    thread_ = o.thread_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

Task::~Task() {
  if (joinable_) pthread_detach(thread_);
}

Task Task::Start(std::string name, std::function<void()> fn, size_t stackSize) {
  Task t;
  t.state_ = std::make_shared<State>();
  // Linux thread names hold 15 bytes plus the terminating NUL; a longer name would make
  // pthread_setname_np fail.
  if (name.size() > 15) name.resize(15);
  t.state_->name = std::move(name);
  t.state_->fn = std::move(fn);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  auto* holder = new std::shared_ptr<State>(t.state_);
  int rc = pthread_create(&t.thread_, &attr, taskMain, holder);
  pthread_attr_destroy(&attr);
  // No thread exists, so the task cannot run; the process ends.
  if (rc != 0) {
    std::fprintf(stderr, "fatal: cannot create thread %s: %s\n", t.state_->name.c_str(),
                 std::strerror(rc));
    std::abort();
  }
  t.joinable_ = true;
  return t;
}

bool Task::Done() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->done;
}

bool Task::Join(Duration limit) {
  if (!state_) return true;
  {
    std::unique_lock<std::mutex> lk(state_->mu);
    if (!waitLimited(state_->cv, lk, limit, [&] { return state_->done; })) return false;
  }
  // done is set just before taskMain returns, so this join waits only for the thread's last steps.
  Join();
  return true;
}

void Task::Join() {
  if (joinable_) {
    // A thread joining itself would deadlock, so it detaches instead.
    if (pthread_equal(thread_, pthread_self())) {
      pthread_detach(thread_);
    } else {
      pthread_join(thread_, nullptr);
    }
    joinable_ = false;
  }
}

void Task::Detach() {
  if (joinable_) {
    pthread_detach(thread_);
    joinable_ = false;
  }
}

void SetTaskFailureHook(TaskFailureHook hook) {
  std::lock_guard<std::mutex> lk(hookMu);
  failureHook() = std::move(hook);
}

void Go(std::string name, std::function<void()> fn, size_t stackSize) {
  Task::Start(std::move(name), std::move(fn), stackSize).Detach();
}

struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::Go(std::string name, std::function<void()> fn, size_t stackSize) {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Counted before the thread starts, so a Wait that runs right after Go cannot see zero too
    // early.
    state_->running++;
  }
  // The lambda holds its own reference, so the count stays valid even if the group is destroyed
  // first.
  auto st = state_;
  base::Go(
      std::move(name),
      [st, fn = std::move(fn)]() mutable {
        // The task counts as ended even when fn throws (the task's own handler reports it).
        struct Ended {
          std::shared_ptr<State>& st;
          ~Ended() {
            {
              std::lock_guard<std::mutex> lk(st->mu);
              st->running--;
            }
            st->cv.notify_all();
          }
        } ended{st};
        fn();
        fn = nullptr;
      },
      stackSize);
}

std::function<void(std::function<void()>)> TaskGroup::Runner(std::string name) {
  // The runner captures this, so it must not be called after the group is destroyed.
  return [this, name = std::move(name)](std::function<void()> fn) { Go(name, std::move(fn)); };
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->running;
}

bool TaskGroup::Wait(Duration limit) {
  std::unique_lock<std::mutex> lk(state_->mu);
  return waitLimited(state_->cv, lk, limit, [&] { return state_->running == 0; });
}

std::string CurrentThreadName() {
  // 16 bytes fit the longest thread name plus its NUL.
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace vover::base
