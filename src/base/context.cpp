#include "base/context.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vover::base {

namespace detail {

struct ContextState;

// Fires deadlines so that poll(2) users and AfterDone callbacks see them.
// Waits on a context check its deadline themselves, so a late timer costs nothing there.
class TimerService {
 public:
  using Map = std::multimap<SteadyTime, std::weak_ptr<ContextState>>;

  static TimerService& Get() {
    static TimerService* t = [] {
      instance_ = new TimerService();  // never destroyed: its thread outlives static destruction
      pthread_atfork([] { instance_->mu_.lock(); }, [] { instance_->mu_.unlock(); },
                     [] {
                       // The thread does not survive fork: start a new one on demand.
                       instance_->mu_.unlock();
                       instance_->running_ = false;
                     });
      return instance_;
    }();
    return *t;
  }

  Map::iterator Add(SteadyTime when, const std::shared_ptr<ContextState>& s);
  void Remove(Map::iterator it);

  std::mutex mu_;

 private:
  void loop();
  std::condition_variable cv_;
  Map entries_;
  bool running_ = false;
  static inline TimerService* instance_ = nullptr;
};

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  bool never = false;  // the background context
  Error err;
  Error cause;
  std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  size_t pruneAt = 16;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  int efd = -1;
  // Guarded by TimerService::mu_.
  std::optional<TimerService::Map::iterator> timerEntry;

  ~ContextState() {
    if (efd >= 0) ::close(efd);
  }

  void checkDeadline() {
    if (deadline && !done.load(std::memory_order_acquire) && SteadyClock::now() >= *deadline) {
      cancel(DeadlineExceededError(), Error());
    }
  }

  void cancel(Error e, Error c) {
    std::vector<std::weak_ptr<ContextState>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c ? c : e;
      done.store(true, std::memory_order_release);
      kids.swap(children);
      cbs.swap(callbacks);
      if (efd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
      }
    }
    cv.notify_all();
    if (deadline) {
      auto& ts = TimerService::Get();
      std::lock_guard<std::mutex> lk(ts.mu_);
      if (timerEntry) {
        ts.Remove(*timerEntry);
        timerEntry.reset();
      }
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(e, cause);
    }
    for (auto& [id, fn] : cbs) fn();
  }

  // Adds a child; false when this context has already ended.
  bool addChild(const std::shared_ptr<ContextState>& child) {
    std::lock_guard<std::mutex> lk(mu);
    if (done.load(std::memory_order_relaxed)) return false;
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

TimerService::Map::iterator TimerService::Add(SteadyTime when,
                                              const std::shared_ptr<ContextState>& s) {
  // Caller holds mu_.
  auto it = entries_.emplace(when, s);
  if (!running_) {
    running_ = true;
    std::thread([this] { loop(); }).detach();
  }
  cv_.notify_all();
  return it;
}

void TimerService::Remove(Map::iterator it) {
  entries_.erase(it);
}

void TimerService::loop() {
  pthread_setname_np(pthread_self(), "ctx-timer");
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lk);
      continue;
    }
    // A copy: wait_until reads its deadline again after waking, and the entry may be gone.
    SteadyTime first = entries_.begin()->first;
    if (SteadyClock::now() < first) {
      cv_.wait_until(lk, first);
      continue;
    }
    std::vector<std::shared_ptr<ContextState>> due;
    auto now = SteadyClock::now();
    while (!entries_.empty() && entries_.begin()->first <= now) {
      if (auto s = entries_.begin()->second.lock()) {
        s->timerEntry.reset();
        due.push_back(std::move(s));
      }
      entries_.erase(entries_.begin());
    }
    lk.unlock();
    for (auto& s : due) s->cancel(DeadlineExceededError(), Error());
    due.clear();
    lk.lock();
  }
}

}  // namespace detail

using detail::ContextState;

namespace {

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
  if (s_->efd < 0) {
    s_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->efd >= 0 && s_->done.load(std::memory_order_relaxed)) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s_->efd, &one, sizeof one);
    }
  }
  return s_->efd;
}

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

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->deadline = parent.s_->deadline;
  if (!parent.s_->never && !parent.s_->addChild(s)) {
    s->cancel(parent.Err(), parent.Cause());
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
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
    auto& ts = detail::TimerService::Get();
    std::lock_guard<std::mutex> lk(ts.mu_);
    s->timerEntry = ts.Add(deadline, s);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SaturatingAdd(SteadyClock::now(), timeout));
}

}  // namespace vover::base
