#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace vover::base {

namespace detail {
struct ContextState;
}

// Cancellation tree. A context ends when it is cancelled, when its deadline
// passes or when its parent ends; a child never outlives its parent's end.
// Copies share one state. The default context never ends.
class Context {
 public:
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // "context canceled" (kCancelled) or "context deadline exceeded" (kTimeout); empty while live.
  Error Err() const;
  // The cause given to the cancel, else Err().
  Error Cause() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline, or `otherwise` when there is none (never negative).
  Duration Remaining(Duration otherwise) const;

  // Block until the context ends or the time passes; true when it ended.
  bool WaitUntil(SteadyTime t) const;
  bool WaitFor(Duration d) const;
  void Wait() const;

  // An eventfd that becomes readable once the context has ended, for poll(2).
  // Owned by the context; -1 when the descriptor cannot be made.
  int Fd() const;

  // Runs fn once when the context ends (at once, on this thread, when it already
  // has). The returned handle removes it; removal never waits for a running fn.
  uint64_t AfterDone(std::function<void()> fn) const;
  void RemoveAfterDone(uint64_t id) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels its context; safe to call many times from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(Error cause) const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Cancels on destruction: `ScopedCancel guard(cancel);`
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

Error CanceledError();
Error DeadlineExceededError();

}  // namespace vover::base
