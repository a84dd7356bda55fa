#pragma once

// The fallback-to-direct monitor as the daemon uses it.
#include <functional>

#include "base/clock.hpp"
#include "base/duration.hpp"

namespace vover::daemon {

// A zero or negative duration, or a missing function, takes the monitor's default.
struct FallbackMonitorConfig {
  base::Duration Grace{};
  base::Duration CheckInterval{};
  std::function<bool()> HealthCheck;
  std::function<void()> OnTrigger;
  std::function<void()> OnRecovery;
  base::Clock* Now = nullptr;
};

class FallbackMonitor {
 public:
  virtual ~FallbackMonitor() = default;
  // Starts the check loop in a task of its own.
  virtual void Start() = 0;
  // Signals the loop once and waits for it to end; its callbacks take the daemon mutex,
  // so it is never called with that mutex held.
  virtual void Stop() = 0;
};

}  // namespace vover::daemon
