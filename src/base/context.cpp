/*
 * Implements the cancellation tree behind Context, with each context owning a shared ContextState.
 * A cancel stores err and cause and sets done under the mutex. Outside the lock it then wakes
 * waiters, cancels the deadline entry, cancels each live child and runs the AfterDone callbacks.
 * Children are held weakly, so a dropped child leaves the tree on its own. Deadlines are enforced
 * two ways: a scheduler entry ends the context at its deadline, and Done and WaitUntil also
 * compare the clock themselves.
 */
#include "base/context.hpp"

#include "base/scheduler.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace vover::base {

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  bool never = false;  // the background context
  Error err;
  Error cause;
  std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  // When children reaches this size, ended and expired entries are swept out.
  size_t pruneAt = 16;
  // Keyed by the id AfterDone returns, so RemoveAfterDone can erase one entry.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  int efd = -1;
  // The scheduler entry that ends the context at its deadline, so poll(2) users and AfterDone
  // callbacks see it; waits on the context check the deadline themselves. Guarded by mu.
  Scheduler::Id timer = 0;

  ~ContextState() {
    if (efd >= 0) ::close(efd);
  }

  void checkDeadline() {
    if (deadline && !done.load(std::memory_order_acquire) && SteadyClock::now() >= *deadline) {
      cancel(DeadlineExceededError(), Error());
    }
  }

  // Only the first cancel stores err and cause; later calls return at once. With no cause given,
  // cause equals err. Children receive this context's cause, so a parent's cause reaches every
  // descendant. Callbacks run outside the lock because they may call methods that take mu.
  void cancel(Error e, Error c) {
    std::vector<std::weak_ptr<ContextState>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    Scheduler::Id timerId = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c ? c : e;
      done.store(true, std::memory_order_release);
      kids.swap(children);
      cbs.swap(callbacks);
      std::swap(timerId, timer);
      if (efd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
      }
    }
    cv.notify_all();
    if (timerId != 0) Scheduler::Cancel(timerId);
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(e, cause);
    }
    for (auto& [id, fn] : cbs) fn();
  }

  // Adds a child; false when this context has already ended.
  bool addChild(const std::shared_ptr<ContextState>& child) {
    std::lock_guard<std::mutex> lk(mu);
    if (done.load(std::memory_order_relaxed)) return false;
    // Sweeping only at pruneAt keeps insertion cheap on average: if a sweep leaves 20 live
    // children, the next sweep happens at 40.
    if (children.size() >= pruneAt) {
      std::erase_if(children, [](const std::weak_ptr<ContextState>& w) {
        auto k = w.lock();
        return !k || k->done.load(std::memory_order_acquire);
      });
      pruneAt = std::max<size_t>(16, children.size() * 2);
    }
    children.push_back(child);
    return true;
  }
};

}  // namespace detail

using detail::ContextState;

namespace {

// One shared state for every default context, never deleted. It is marked never, so it takes no
// children and keeps no callbacks.
std::shared_ptr<ContextState> backgroundState() {
  static auto* s = [] {
    auto* p = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    (*p)->never = true;
    return p;
  }();
  return *s;
}

}  // namespace

Error CanceledError() {
  return Error::New("context canceled", ErrorKind::kCancelled);
}
Error DeadlineExceededError() {
  return Error::New("context deadline exceeded", ErrorKind::kTimeout);
}

Context::Context() : s_(backgroundState()) {}

bool Context::Done() const {
  // A passed deadline is noticed here even if its scheduler entry has not fired yet.
  if (s_->done.load(std::memory_order_acquire)) return true;
  s_->checkDeadline();
  return s_->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  if (!Done()) return Error();
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  if (!Done()) return Error();
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  return s_->deadline;
}

Duration Context::Remaining(Duration otherwise) const {
  if (!s_->deadline) return otherwise;
  auto left = *s_->deadline - SteadyClock::now();
  return left > Duration(0) ? std::chrono::duration_cast<Duration>(left) : Duration(0);
}

// Sleeps until the earlier of t and the deadline. Reaching the deadline ends the context through
// checkDeadline, after unlocking because cancel takes mu, and returns true. Reaching t first
// returns false. Every wake-up rechecks all conditions, so spurious wake-ups are harmless.
bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  for (;;) {
    if (s_->done.load(std::memory_order_relaxed)) return true;
    auto until = t;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    if (SteadyClock::now() >= until) {
      if (s_->deadline && SteadyClock::now() >= *s_->deadline) {
        lk.unlock();
        s_->checkDeadline();
        return true;
      }
      return false;
    }
    if (until == SteadyTime::max()) {
      s_->cv.wait(lk);
    } else {
      s_->cv.wait_until(lk, until);
    }
  }
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(SaturatingAdd(SteadyClock::now(), d));
}

void Context::Wait() const {
  WaitUntil(SteadyTime::max());
}

int Context::Fd() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  // Created on first use. A context that ended earlier gets the counter written here, since cancel
  // only writes to a descriptor that already exists.
  if (s_->efd < 0) {
    s_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->efd >= 0 && s_->done.load(std::memory_order_relaxed)) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s_->efd, &one, sizeof one);
    }
  }
  return s_->efd;
}

// On the background context an id is returned but fn is dropped, since that context never ends. On
// an ended context fn runs at once, outside the lock, and 0 is returned.
uint64_t Context::AfterDone(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->done.load(std::memory_order_relaxed)) {
      uint64_t id = s_->nextId++;
      if (!s_->never) s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveAfterDone(uint64_t id) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->callbacks.erase(id);
}

void CancelFunc::operator()() const {
  if (s_) s_->cancel(CanceledError(), Error());
}

void CancelFunc::operator()(Error cause) const {
  if (s_) s_->cancel(CanceledError(), std::move(cause));
}

// The child copies the parent's deadline, so its own Done and WaitUntil check it. The
// scheduler-driven end reaches the child through the parent's cancel. A child of an ended parent
// starts out ended, with the parent's error and cause.
std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->deadline = parent.s_->deadline;
  if (!parent.s_->never && !parent.s_->addChild(s)) {
    s->cancel(parent.Err(), parent.Cause());
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  // A deadline no earlier than the parent's adds nothing, so a plain child is made instead.
  if (parent.s_->deadline && *parent.s_->deadline <= deadline) return WithCancel(parent);
  auto s = std::make_shared<ContextState>();
  s->deadline = deadline;
  if (!parent.s_->never && !parent.s_->addChild(s)) {
    s->cancel(parent.Err(), parent.Cause());
    return {Context(s), CancelFunc(s)};
  }
  if (SteadyClock::now() >= deadline) {
    s->cancel(DeadlineExceededError(), Error());
  } else {
    // The entry holds the state weakly, so a pending deadline does not keep a dropped context
    // alive.
    Scheduler::Id id = Scheduler::At(deadline, [w = std::weak_ptr<ContextState>(s)] {
      if (auto st = w.lock()) st->cancel(DeadlineExceededError(), Error());
    });
    std::unique_lock<std::mutex> lk(s->mu);
    // A cancel between At and here found timer still zero and could not cancel the entry, so it is
    // cancelled here.
    if (s->done.load(std::memory_order_relaxed)) {
      lk.unlock();
      Scheduler::Cancel(id);
    } else {
      s->timer = id;
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SaturatingAdd(SteadyClock::now(), timeout));
}

}  // namespace vover::base
