#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/time.hpp"

namespace vover::base {

// The clocks a component reads. Tests inject a FakeClock; the daemon uses RealClock().
class Clock {
 public:
  virtual ~Clock() = default;
  // Steady time for intervals and deadlines.
  virtual SteadyTime Now() const = 0;
  // Wall-clock time for timestamps; can jump.
  virtual Time WallNow() const = 0;
  // CLOCK_MONOTONIC and CLOCK_BOOTTIME; the second grows faster only while suspended.
  virtual Duration Monotonic() const = 0;
  virtual Duration Boottime() const = 0;
  // Waits until the steady time `t`; false when the context ended first.
  virtual bool SleepUntil(const Context& ctx, SteadyTime t) = 0;
  // Runs fn once the steady time reaches `t`, unless ctx ends first, and holds no thread while
  // it waits. fn runs on the clock's timer thread (the scheduler, for the real clock), so it
  // must be short; slow work starts a task of its own. Once a cancel of ctx has returned, fn
  // does not start, and one already running on another thread has ended. The default is for
  // clocks whose steady time is the real one.
  virtual void AfterFunc(const Context& ctx, SteadyTime t, std::function<void()> fn);

  bool Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, SaturatingAdd(Now(), d)); }
};

Clock& RealClock();

// Real-clock sleep: false when the context ended first.
inline bool Sleep(const Context& ctx, Duration d) {
  return RealClock().Sleep(ctx, d);
}

// A manual clock. Sleepers wake when Advance moves the steady time past their target.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  SteadyTime Now() const override;
  Time WallNow() const override;
  Duration Monotonic() const override;
  Duration Boottime() const override;
  bool SleepUntil(const Context& ctx, SteadyTime t) override;
  // Each timer waits in SleepUntil on a thread of its own, so it counts among the sleepers.
  void AfterFunc(const Context& ctx, SteadyTime t, std::function<void()> fn) override;

  // Moves steady, monotonic, boot and wall time forward together.
  void Advance(Duration d);
  // A suspend: boot and wall time move, steady and monotonic do not.
  void Suspend(Duration d);
  // A wall-clock step (NTP correction): only the wall time moves.
  void StepWall(Duration d);
  void SetWall(Time t);
  // Waits (in real time, at most `limit`) until `n` sleepers are blocked.
  bool WaitForSleepers(size_t n, Duration limit = std::chrono::seconds(5));
  size_t Sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SteadyTime now_;
  Duration mono_{};
  Duration boot_{};
  Time wall_;
  size_t sleepers_ = 0;
  size_t timers_ = 0;  // AfterFunc threads not yet ended
  bool closing_ = false;
};

// Where a round of a timed loop runs: given the round, it runs it now (on the timer thread) or
// starts a task for it.
using RoundRunner = std::function<void(std::function<void()> round)>;
// Runs each round on the timer thread itself: for rounds that take no lock held across slow
// work and never block.
void RunOnTimerThread(std::function<void()> round);

// `Ticker t(clock, period); while (t.Wait(ctx) && tick()) {}`, holding no thread between the
// ticks: each tick is handed to `run`, and the next wait begins once `tick` has returned true.
// It ends when ctx ends or a tick returns false. Returns at once.
void Every(Clock& clock, const Context& ctx, Duration period, RoundRunner run,
           std::function<bool()> tick);

// A periodic wait bound to a context: `while (t.Wait(ctx)) { ... }`.
// Ticks missed while the caller was busy are dropped, as a Go ticker does.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  explicit Ticker(Duration period) : Ticker(RealClock(), period) {}
  // Waits for the next tick; false when the context ended.
  bool Wait(const Context& ctx);
  void Reset(Duration period);

 private:
  Clock* clock_;
  Duration period_;
  SteadyTime next_;
};

}  // namespace vover::base
