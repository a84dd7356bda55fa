/*
 * Provides the real and manual clocks, one-shot timers and periodic loops built on them. AfterFunc
 * wraps each callback in a TimerGuard that is registered both with the context, through AfterDone,
 * and with a waiter: the Scheduler for the real clock, or a sleeping thread for FakeClock.
 * Whichever of Fire and the context's cancel takes the guard's lock first decides whether the
 * callback runs. Every keeps its state in a shared EveryLoop that re-arms one AfterFunc per tick,
 * so no thread is held between ticks. FakeClock guards all its times with one mutex and condition
 * variable, which sleepers, timer threads and the destructor all wait on.
 */
#include "base/clock.hpp"

#include <time.h>

#include <memory>
#include <thread>
#include <utility>

#include "base/scheduler.hpp"
#include "base/task.hpp"

namespace vover::base {

namespace {

// One AfterFunc: fires at most once, never after a cancel of its context has returned.
class TimerGuard : public std::enable_shared_from_this<TimerGuard> {
 public:
  TimerGuard(Context ctx, std::function<void()> fn) : ctx_(std::move(ctx)), fn_(std::move(fn)) {}

  // False when the context has already ended: nothing is to be armed.
  bool Watch() {
    // The guard must already be owned by a shared_ptr for shared_from_this to work. If the context
    // has already ended, AfterDone runs cancel at once, so cancelled_ is already true when it is
    // read below.
    auto self = shared_from_this();
    uint64_t id = ctx_.AfterDone([self] { self->cancel(); });
    std::lock_guard<std::mutex> lk(mu_);
    doneId_ = id;
    return !cancelled_;
  }

  // Called after Scheduler::At returns. A cancel arriving before this found entry_ still zero and
  // could not cancel the scheduler entry, so the entry is cancelled here instead.
  void SetEntry(Scheduler::Id id) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cancelled_) {
      entry_ = id;
      return;
    }
    lk.unlock();
    Scheduler::Cancel(id);
  }

  // cancelled_ is set under the lock, so a second Fire, or a later cancel, finds fn gone. running_
  // and runner_ let a concurrent cancel wait until fn returns, unless that cancel runs on this
  // same thread.
  void Fire() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (cancelled_) return;
      cancelled_ = true;  // once
      running_ = true;
      runner_ = std::this_thread::get_id();
      fn = std::move(fn_);
    }
    // fn is skipped when the context ended between the timer firing and this check.
    if (!ctx_.Done()) fn();
    fn = nullptr;
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      running_ = false;
      id = doneId_;
    }
    cv_.notify_all();
    // Drops the AfterDone entry, so the context no longer keeps this guard alive.
    ctx_.RemoveAfterDone(id);
  }

 private:
  // Run through the context's AfterDone. Once it returns, Fire sees cancelled_ and does nothing,
  // and an fn running on another thread has already ended. fn is moved out so its captures are
  // destroyed after the lock is released.
  void cancel() {
    Scheduler::Id entry;
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cancelled_ = true;
      // The callback may be what ended the context: it is not waited for from itself.
      cv_.wait(lk, [&] { return !running_ || runner_ == std::this_thread::get_id(); });
      entry = entry_;
      entry_ = 0;
      fn = std::move(fn_);
    }
    // A zero entry means SetEntry has not stored it yet; SetEntry then cancels it itself.
    if (entry != 0) Scheduler::Cancel(entry);
  }

  Context ctx_;
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool running_ = false;
  std::thread::id runner_;
  uint64_t doneId_ = 0;
  Scheduler::Id entry_ = 0;
};

// Converts the POSIX clock reading to whole seconds plus nanoseconds since that clock's origin.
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

// The state of one Every loop, owned by its pending timer and its running tick.
struct EveryLoop : std::enable_shared_from_this<EveryLoop> {
  Clock* clock;
  Context ctx;
  Duration period;
  RoundRunner run;
  std::function<bool()> tick;
  SteadyTime next;

  // The timer callback holds a reference to the loop, and so does the tick callback. The loop
  // therefore stays alive while a timer is pending or a tick is running.
  void arm() {
    auto self = shared_from_this();
    clock->AfterFunc(ctx, next, [self] {
      // As Ticker::Wait: the rhythm holds, and ticks missed while a tick ran are dropped.
      auto now = self->clock->Now();
      // With a period of 10s, next at 100s and a firing at 125s, next becomes 110s, which is not
      // after now, so it becomes 135s; the missed ticks are dropped.
      self->next = SaturatingAdd(self->next, self->period);
      if (self->next <= now) self->next = SaturatingAdd(now, self->period);
      self->run([self] {
        // Re-arms only after tick returns true on a live context, so ticks never overlap.
        if (self->tick() && !self->ctx.Done()) self->arm();
      });
    });
  }
};

}  // namespace

void Clock::AfterFunc(const Context& ctx, SteadyTime t, std::function<void()> fn) {
  auto g = std::make_shared<TimerGuard>(ctx, std::move(fn));
  if (!g->Watch()) return;
  // The guard is captured in the scheduler entry, which keeps it alive until the entry fires or is
  // cancelled.
  g->SetEntry(Scheduler::At(t, [g] { g->Fire(); }));
}

void RunOnTimerThread(std::function<void()> round) {
  round();
}

void Every(Clock& clock, const Context& ctx, Duration period, RoundRunner run,
           std::function<bool()> tick) {
  auto loop = std::make_shared<EveryLoop>();
  loop->clock = &clock;
  loop->ctx = ctx;
  loop->period = period;
  loop->run = std::move(run);
  loop->tick = std::move(tick);
  loop->next = SaturatingAdd(clock.Now(), period);
  loop->arm();
}

Clock& RealClock() {
  // Never deleted, so references to it stay valid through program exit.
  static RealClockImpl* c = new RealClockImpl();
  return *c;
}

// All clocks start at a fixed nonzero point, so tests see the same times on every run.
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

// The AfterDone callback takes and drops the lock before notifying, so a sleeper between its check
// and its wait cannot miss the wake-up. The sleepers_ change is announced with notify_all so
// WaitForSleepers sees it. The result is true only when fake time reached t, the clock is not
// closing and the context is live.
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
    while (now_ < t && !ctx.Done() && !closing_) cv_.wait_for(lk, std::chrono::milliseconds(50));
    sleepers_--;
    ok = now_ >= t && !closing_;
  }
  ctx.RemoveAfterDone(id);
  return ok && !ctx.Done();
}

// Each timer takes a thread that sleeps in SleepUntil and captures this. timers_ counts these
// threads so the destructor can wait for all of them.
void FakeClock::AfterFunc(const Context& ctx, SteadyTime t, std::function<void()> fn) {
  auto g = std::make_shared<TimerGuard>(ctx, std::move(fn));
  if (!g->Watch()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return;
    timers_++;
  }
  Go("fake-timer", [this, g, ctx, t] {
    if (SleepUntil(ctx, t)) g->Fire();
    {
      std::lock_guard<std::mutex> lk(mu_);
      timers_--;
    }
    cv_.notify_all();
  });
}

FakeClock::~FakeClock() {
  // Timer threads still waiting give up; none may outlive the clock they wait on.
  std::unique_lock<std::mutex> lk(mu_);
  closing_ = true;
  cv_.notify_all();
  // Each timer thread sees closing_ on this notify, or within its 50 ms poll, and then decrements
  // timers_.
  cv_.wait(lk, [&] { return timers_ == 0; });
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Every sleeper is woken to recheck its target against the new steady time.
    now_ += std::chrono::duration_cast<SteadyClock::duration>(d);
    mono_ += d;
    boot_ += d;
    wall_ = wall_.Add(d);
  }
  cv_.notify_all();
}

// No sleeper is woken, since steady time does not move.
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

// Same catch-up rule as EveryLoop: with a period of 1s, next at 5s and now at 7.2s after the
// sleep, next becomes 6s and then 8.2s.
bool Ticker::Wait(const Context& ctx) {
  if (!clock_->SleepUntil(ctx, next_)) return false;
  auto now = clock_->Now();
  next_ = SaturatingAdd(next_, period_);
  if (next_ <= now) next_ = SaturatingAdd(now, period_);
  return true;
}

// Restarts the rhythm from now, so the first tick is a full new period away.
void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = SaturatingAdd(clock_->Now(), period);
}

}  // namespace vover::base
