/*
 * Runs timer callbacks on one thread that is started on first use. A single State that is never
 * destroyed holds entries ordered by (time, id), so entries due at the same instant run in
 * scheduling order. It also holds an id-to-time index that lets Cancel rebuild an entry's key.
 * Both maps are guarded by one mutex and are always changed together. At restarts the thread when
 * none is running, including in a forked child, and notifies it so an earlier deadline is noticed.
 */
#include "base/scheduler.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/task.hpp"

namespace vover::base {

namespace {

class State {
 public:
  static State& Get() {
    static State* s = [] {
      instance_ = new State();  // never destroyed: its thread outlives static destruction
      // Holding the mutex across fork keeps the child from inheriting it locked in the middle of a
      // change.
      pthread_atfork([] { instance_->mu_.lock(); }, [] { instance_->mu_.unlock(); },
                     [] {
                       // The thread does not survive fork: a new one starts on demand.
                       instance_->mu_.unlock();
                       instance_->running_ = false;
                     });
      return instance_;
    }();
    return *s;
  }

  Scheduler::Id At(SteadyTime t, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    Scheduler::Id id = nextId_++;
    queue_.emplace(Key{t, id}, std::move(fn));
    when_.emplace(id, t);
    if (!running_) {
      running_ = true;
      Go("scheduler", [this] { loop(); });
    }
    cv_.notify_one();
    return id;
  }

  bool Cancel(Scheduler::Id id) {
    std::function<void()> dropped;  // destroyed outside the lock: it may own anything
    std::lock_guard<std::mutex> lk(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return false;
    auto q = queue_.find(Key{it->second, id});
    if (q != queue_.end()) {
      dropped = std::move(q->second);
      queue_.erase(q);
    }
    when_.erase(it);
    return true;
  }

  size_t Pending() {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.size();
  }

  bool OnThread() {
    std::lock_guard<std::mutex> lk(mu_);
    return running_ && pthread_equal(thread_, pthread_self());
  }

 private:
  using Key = std::pair<SteadyTime, Scheduler::Id>;

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    thread_ = pthread_self();
    std::vector<std::function<void()>> due;
    for (;;) {
      if (queue_.empty()) {
        // Waiting on the condition variable lets At wake the loop for an earlier deadline. Each
        // wake re-checks from the top because the earliest entry may have changed.
        cv_.wait(lk);
        continue;
      }
      // A copy: wait_until reads the time again after waking, when Cancel may have freed the
      // entry.
      SteadyTime until = queue_.begin()->first.first;
      if (SteadyClock::now() < until) {
        cv_.wait_until(lk, until);
        continue;
      }
      auto now = SteadyClock::now();
      // Every due entry is removed from both maps before unlocking. Cancel then returns false for
      // a callback about to run, and a callback may call At or Cancel without deadlock.
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        due.push_back(std::move(queue_.begin()->second));
        when_.erase(queue_.begin()->first.second);
        queue_.erase(queue_.begin());
      }
      lk.unlock();
      for (auto& fn : due) {
        try {
          fn();
        } catch (const std::exception& e) {
          // One failed callback must not stop every timer of the process.
          std::fprintf(stderr, "scheduler: callback failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "scheduler: callback failed\n");
        }
        // Each callback is destroyed right after it runs, outside the lock, rather than waiting
        // for the whole batch.
        fn = nullptr;
      }
      due.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<Scheduler::Id, SteadyTime> when_;
  Scheduler::Id nextId_ = 1;
  bool running_ = false;
  pthread_t thread_{};
  static inline State* instance_ = nullptr;
};

}  // namespace

Scheduler::Id Scheduler::At(SteadyTime t, std::function<void()> fn) {
  return State::Get().At(t, std::move(fn));
}

bool Scheduler::Cancel(Id id) {
  return State::Get().Cancel(id);
}

size_t Scheduler::Pending() {
  return State::Get().Pending();
}

bool Scheduler::OnSchedulerThread() {
  return State::Get().OnThread();
}

}  // namespace vover::base
