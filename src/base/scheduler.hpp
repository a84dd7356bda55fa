#pragma once

// The process's one timer thread, "scheduler": it ends contexts at their deadlines and wakes
// the periodic and delayed work of the daemon's loops, in place of a sleeping thread each.
// Callbacks run on it one after another, so each must be short: it must never block, nor wait
// for a lock that someone holds across slow work. Slow work starts a task of its own.
#include <cstdint>
#include <functional>

#include "base/duration.hpp"

namespace vover::base {

class Scheduler {
 public:
  using Id = uint64_t;
  // Runs fn on the scheduler thread once the steady time reaches t (at once when it has).
  static Id At(SteadyTime t, std::function<void()> fn);
  // Drops an entry that has not started; true when it was still waiting. Never waits for a
  // callback that is running.
  static bool Cancel(Id id);
  // Entries waiting, for tests.
  static size_t Pending();
  // Whether the caller is the scheduler thread.
  static bool OnSchedulerThread();
};

}  // namespace vover::base
