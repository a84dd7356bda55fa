// Fallback to direct traffic: the grace of the option and the monitor's stop at teardown.
#include <string>

#include "log/log.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

namespace {

constexpr base::Duration kDefaultGrace = std::chrono::seconds(60);
constexpr base::Duration kMinGrace = std::chrono::seconds(10);
constexpr base::Duration kMaxGrace = std::chrono::seconds(600);

}  // namespace

base::Duration parseFallbackGrace(const std::string& text) {
  if (text.empty()) return kDefaultGrace;
  auto d = base::ParseDuration(text);
  if (!d) {
    log::Warn("fallback-to-direct: invalid grace, falling back to default",
              {{"error", d.Err()}, {"value", text}});
    return kDefaultGrace;
  }
  if (*d < kMinGrace) return kMinGrace;
  if (*d > kMaxGrace) return kMaxGrace;
  return *d;
}

void Daemon::stopFallbackMonitorLocked() {
  if (!fallbackMonitor) return;
  std::shared_ptr<FallbackMonitor> monitor = std::move(fallbackMonitor);
  fallbackMonitor = nullptr;
  fallbackTriggered = false;
  fallbackTriggeredAt = base::Time();
  pendingExitPeer = nullptr;
  // Its callbacks take mu, which the caller holds: never wait for it here.
  tasks.Go("fallback-stop", [monitor] { monitor->Stop(); });
}

// Until the fallback to direct is built no exit is active to drop after a wake from sleep.
void Daemon::failOpenExit() {}

}  // namespace vover::daemon
