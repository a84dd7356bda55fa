#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.hpp"

namespace vover::base {

// A bounded queue whose send never blocks: a full buffer refuses the value.
// Copies share one queue. Receivers wait with a context.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : s_(std::make_shared<State>()) { s_->cap = capacity; }

  // False when the buffer is full or the channel is closed.
  bool TrySend(T v) const {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      if (s_->closed || s_->q.size() >= s_->cap) return false;
      s_->q.push_back(std::move(v));
    }
    s_->cv.notify_one();
    return true;
  }

  // The next value; nullopt when the context ends first, or the channel is closed and drained.
  std::optional<T> Recv(const Context& ctx) const { return RecvUntil(ctx, SteadyTime::max()); }

  std::optional<T> RecvFor(const Context& ctx, Duration d) const {
    return RecvUntil(ctx, SaturatingAdd(SteadyClock::now(), d));
  }

  std::optional<T> RecvUntil(const Context& ctx, SteadyTime until) const {
    // Wake this receiver when the context ends. ctx.Done() is never called under mu: a
    // deadline it finds passed cancels the context on this thread, and the callback below
    // would then lock mu again.
    std::weak_ptr<State> weak = s_;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    uint64_t id = ctx.AfterDone([weak, ended] {
      ended->store(true);
      if (auto s = weak.lock()) {
        { std::lock_guard<std::mutex> lk(s->mu); }
        s->cv.notify_all();
      }
    });
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lk(s_->mu);
      for (;;) {
        if (!s_->q.empty()) {
          out.emplace(std::move(s_->q.front()));
          s_->q.pop_front();
          break;
        }
        if (s_->closed || ended->load() || SteadyClock::now() >= until) break;
        if (until == SteadyTime::max()) {
          s_->cv.wait(lk);
        } else {
          s_->cv.wait_until(lk, until);
        }
      }
    }
    ctx.RemoveAfterDone(id);
    return out;
  }

  std::optional<T> TryRecv() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->q.empty()) return std::nullopt;
    std::optional<T> out(std::move(s_->q.front()));
    s_->q.pop_front();
    return out;
  }

  // Later sends fail; receivers drain what is buffered, then get nullopt.
  void Close() const {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->closed;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->q.size();
  }
  size_t Capacity() const { return s_->cap; }

  bool operator==(const Chan& o) const { return s_ == o.s_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    size_t cap = 1;
    bool closed = false;
  };
  std::shared_ptr<State> s_;
};

// A one-shot signal: Close() wakes every waiter for good (Go's close(ch) on a chan struct{}).
class Signal {
 public:
  Signal() : s_(std::make_shared<State>()) {}
  void Fire() const {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->fired = true;
    }
    s_->cv.notify_all();
  }
  bool Fired() const {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->fired;
  }
  // True when fired; false when the context ended or the time passed first.
  bool Wait(const Context& ctx, Duration d = Duration::max()) const {
    // As in Chan::RecvUntil: no ctx.Done() under mu.
    std::weak_ptr<State> weak = s_;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    uint64_t id = ctx.AfterDone([weak, ended] {
      ended->store(true);
      if (auto s = weak.lock()) {
        { std::lock_guard<std::mutex> lk(s->mu); }
        s->cv.notify_all();
      }
    });
    auto until = SaturatingAdd(SteadyClock::now(), d);
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    bool fired;
    {
      std::unique_lock<std::mutex> lk(s_->mu);
      while (!s_->fired && !ended->load() && SteadyClock::now() < until) {
        if (until == SteadyTime::max()) {
          s_->cv.wait(lk);
        } else {
          s_->cv.wait_until(lk, until);
        }
      }
      fired = s_->fired;
    }
    ctx.RemoveAfterDone(id);
    return fired;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace vover::base
