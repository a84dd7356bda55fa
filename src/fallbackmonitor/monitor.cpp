/*
 * Runs a three-state machine over a health callback, checked on a ticker. The first failed check
 * moves the state from healthy to suspect, and a failure that has lasted the grace period moves it
 * to triggered. CheckOnce reads health and the time outside the lock and changes the state under
 * mu_. It then calls OnTrigger or OnRecovery after releasing the lock, so a callback may call back
 * into the monitor. Each move into triggered, and each move out of it, fires its callback once.
 */
#include "fallbackmonitor/monitor.hpp"

#include <utility>

#include "log/log.hpp"

namespace vover::fallbackmonitor {

namespace {

constexpr base::Duration kDefaultGrace = std::chrono::seconds(60);
constexpr base::Duration kDefaultCheckInterval = std::chrono::seconds(5);

daemon::FallbackMonitorConfig withDefaults(daemon::FallbackMonitorConfig c) {
  if (c.Grace <= base::Duration::zero()) c.Grace = kDefaultGrace;
  if (c.CheckInterval <= base::Duration::zero()) c.CheckInterval = kDefaultCheckInterval;
  if (c.Now == nullptr) c.Now = &base::RealClock();
  return c;
}

}  // namespace

Monitor::Monitor(daemon::FallbackMonitorConfig cfg) : cfg_(withDefaults(std::move(cfg))) {}

Monitor::~Monitor() {
  Stop();
}

void Monitor::Start() {
  task_.Start("fallback-mon", [this](const base::Context& ctx) {
    base::Ticker ticker(*cfg_.Now, cfg_.CheckInterval);
    while (ticker.Wait(ctx)) CheckOnce();
  });
}

void Monitor::Stop() {
  task_.Stop();
}

State Monitor::CurrentState() {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

// With no HealthCheck set, every check counts as unhealthy, so the monitor triggers once the grace
// period has passed.
void Monitor::CheckOnce() {
  // Taken before the lock: the health check takes the daemon's mutex.
  const bool healthy = cfg_.HealthCheck ? cfg_.HealthCheck() : false;
  const base::SteadyTime now = cfg_.Now->Now();
  bool trigger = false, recover = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    switch (state_) {
      case State::kHealthy:
        if (!healthy) {
          state_ = State::kSuspect;
          suspectSince_ = now;
        }
        break;
      case State::kSuspect:
        if (healthy) {
          state_ = State::kHealthy;
          suspectSince_ = {};
        } else if (now - suspectSince_ >= cfg_.Grace) {
          state_ = State::kTriggered;
          triggeredAt_ = now;
          trigger = true;
        }
        break;
      case State::kTriggered:
        // While triggered, failing checks change nothing. The first healthy one goes straight to
        // healthy, skipping suspect, and clears both timestamps.
        if (healthy) {
          state_ = State::kHealthy;
          suspectSince_ = {};
          triggeredAt_ = {};
          recover = true;
        }
        break;
    }
  }
  // The trigger and recovery cannot both fire in one check, because each comes from a different
  // starting state.
  if (trigger) {
    log::Warn("fallback-to-direct: exit-peer down longer than grace, removing exit routes",
              {{"grace", cfg_.Grace}});
    if (cfg_.OnTrigger) cfg_.OnTrigger();
  }
  if (recover) {
    log::Info("fallback-to-direct: exit-peer recovered, restoring exit routes");
    if (cfg_.OnRecovery) cfg_.OnRecovery();
  }
}

std::shared_ptr<Monitor> New(daemon::FallbackMonitorConfig cfg) {
  return std::make_shared<Monitor>(std::move(cfg));
}

}  // namespace vover::fallbackmonitor
