#pragma once

// The fallback-to-direct monitor: checks the exit's health every interval and, once it has
// been unhealthy for a grace period, fires the trigger; the first healthy check after that
// fires the recovery.
#include <memory>
#include <mutex>

#include "base/duration.hpp"
#include "base/loop_task.hpp"
#include "vover/policy/fallback_monitor.hpp"

namespace vover::fallbackmonitor {

enum class State { kHealthy = 0, kSuspect = 1, kTriggered = 2 };

class Monitor final : public daemon::FallbackMonitor {
 public:
  // Grace 60 s, check interval 5 s, the real clock, when not given.
  explicit Monitor(daemon::FallbackMonitorConfig cfg);
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Start() override;
  // Safe to call more than once and without Start.
  void Stop() override;

  // One check: the health test, the transition, then the callback it calls for. Exposed for
  // the loop and its tests.
  void CheckOnce();
  State CurrentState();

  const daemon::FallbackMonitorConfig& Settings() const { return cfg_; }

 private:
  daemon::FallbackMonitorConfig cfg_;
  std::mutex mu_;
  State state_ = State::kHealthy;
  base::SteadyTime suspectSince_{};
  base::SteadyTime triggeredAt_{};
  // Last: stopped (and waited for) before the rest goes.
  base::LoopTask task_;
};

std::shared_ptr<Monitor> New(daemon::FallbackMonitorConfig cfg);

}  // namespace vover::fallbackmonitor
