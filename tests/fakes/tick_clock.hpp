#pragma once

// A manual clock that also counts the sleeps begun, so a test can advance it by one period
// and wait until the loop it drives has done its work and gone back to sleep.
#include <condition_variable>
#include <mutex>

#include "base/clock.hpp"

namespace vover::fakes {

class TickClock : public base::FakeClock {
 public:
  bool SleepUntil(const base::Context& ctx, base::SteadyTime t) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      sleeps_++;
    }
    cv_.notify_all();
    return base::FakeClock::SleepUntil(ctx, t);
  }
  // Advances by d and waits until one more sleep has begun; false at the limit.
  bool Tick(base::Duration d, base::Duration limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lk(mu_);
    size_t before = sleeps_;
    lk.unlock();
    Advance(d);
    lk.lock();
    return cv_.wait_for(lk, limit, [&] { return sleeps_ > before; });
  }
  // Waits until the first sleep has begun.
  bool WaitStarted(base::Duration limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleeps_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t sleeps_ = 0;
};

}  // namespace vover::fakes
