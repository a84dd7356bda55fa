#include "base/clock.hpp"

#include <time.h>

namespace vover::base {

namespace {

Duration readClock(clockid_t id) {
  struct timespec ts {};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class RealClockImpl : public Clock {
 public:
  SteadyTime Now() const override { return SteadyClock::now(); }
  Time WallNow() const override { return Time::Now(); }
  Duration Monotonic() const override { return readClock(CLOCK_MONOTONIC); }
  Duration Boottime() const override { return readClock(CLOCK_BOOTTIME); }
  bool SleepUntil(const Context& ctx, SteadyTime t) override { return !ctx.WaitUntil(t); }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl* c = new RealClockImpl();
  return *c;
}

FakeClock::FakeClock()
    : now_(SteadyTime(std::chrono::hours(1000))),
      mono_(std::chrono::hours(1000)),
      boot_(std::chrono::hours(1000)),
      wall_(Time::FromUnix(1798761600)) {}  // 2027-01-01T00:00:00Z

SteadyTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

Time FakeClock::WallNow() const {
  std::lock_guard<std::mutex> lk(mu_);
  return wall_;
}

Duration FakeClock::Monotonic() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mono_;
}

Duration FakeClock::Boottime() const {
  std::lock_guard<std::mutex> lk(mu_);
  return boot_;
}

bool FakeClock::SleepUntil(const Context& ctx, SteadyTime t) {
  uint64_t id = ctx.AfterDone([this] {
    { std::lock_guard<std::mutex> lk(mu_); }
    cv_.notify_all();
  });
  bool ok;
  {
    std::unique_lock<std::mutex> lk(mu_);
    sleepers_++;
    cv_.notify_all();
    // Poll the context deadline in real time too: a real deadline must still end the wait.
    while (now_ < t && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(50));
    sleepers_--;
    ok = now_ >= t;
  }
  ctx.RemoveAfterDone(id);
  return ok && !ctx.Done();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    now_ += std::chrono::duration_cast<SteadyClock::duration>(d);
    mono_ += d;
    boot_ += d;
    wall_ = wall_.Add(d);
  }
  cv_.notify_all();
}

void FakeClock::Suspend(Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  boot_ += d;
  wall_ = wall_.Add(d);
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  wall_ = wall_.Add(d);
}

void FakeClock::SetWall(Time t) {
  std::lock_guard<std::mutex> lk(mu_);
  wall_ = t;
}

bool FakeClock::WaitForSleepers(size_t n, Duration limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
}

size_t FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sleepers_;
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(&clock), period_(period), next_(SaturatingAdd(clock.Now(), period)) {}

bool Ticker::Wait(const Context& ctx) {
  if (!clock_->SleepUntil(ctx, next_)) return false;
  auto now = clock_->Now();
  next_ = SaturatingAdd(next_, period_);
  if (next_ <= now) next_ = SaturatingAdd(now, period_);
  return true;
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = SaturatingAdd(clock_->Now(), period);
}

}  // namespace vover::base
