// Fallback to direct traffic: the monitor of an applied exit, its health check and callbacks,
// and fail-open after a wake from sleep.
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
  if (!fallback.fallbackMonitor) return;
  std::shared_ptr<FallbackMonitor> monitor = std::move(fallback.fallbackMonitor);
  fallback.fallbackMonitor = nullptr;
  fallback.fallbackTriggered = false;
  fallback.fallbackTriggeredAt = base::Time();
  fallback.pendingExitPeer = nullptr;
  // Its callbacks take mu, which the caller holds: never wait for it here.
  tasks.Go("fallback-stop", [monitor] { monitor->Stop(); });
}

void Daemon::startFallbackMonitorLocked(const ConnRef& conn) {
  if (!fallback.fallbackEnabled || fallback.fallbackMonitor || !components.newFallbackMonitor)
    return;
  // The callbacks act only while this very monitor runs for this connection: one that fires
  // late, after a teardown or an Up, finds its generation gone.
  const uint64_t gen = ++fallback.fallbackMonitorGen;
  FallbackMonitorConfig c;
  c.Grace =
      fallback.fallbackGrace > base::Duration::zero() ? fallback.fallbackGrace : kDefaultGrace;
  c.HealthCheck = [this] { return fallbackHealthCheck(); };
  c.OnTrigger = [this, conn, gen] { onFallbackTrigger(conn, gen); };
  c.OnRecovery = [this, conn, gen] { onFallbackRecovery(conn, gen); };
  c.Now = &clock;
  base::Duration grace = c.Grace;
  fallback.fallbackMonitor = components.newFallbackMonitor(std::move(c));
  if (!fallback.fallbackMonitor) return;
  fallback.fallbackMonitor->Start();
  log::Info("fallback-to-direct: monitor started", {{"grace", grace}});
}

bool Daemon::fallbackMonitorCurrentLocked(const ConnRef& conn, uint64_t gen) const {
  return fallback.fallbackMonitor && fallback.fallbackMonitorGen == gen &&
         isCurrentConnLocked(conn);
}

bool Daemon::fallbackHealthCheck() {
  std::lock_guard<std::mutex> lk(mu);
  // Reconnecting, switching node or configuring counts as down: a reconnect that outlasts
  // the grace takes the exit away too.
  return state == State::kRunning && (!fallback.exitProbe || fallback.exitProbe->Reachable());
}

void Daemon::onFallbackTrigger(const ConnRef& conn, uint64_t gen) {
  std::lock_guard<std::mutex> clearing(exit.exitMu);
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!fallbackMonitorCurrentLocked(conn, gen)) return;
    // Routes kept across a node change are the exit that was bound: the recovery brings it
    // back.
    if (exit.activeExitPeer) {
      fallback.pendingExitPeer = exit.activeExitPeer;
    } else if (exit.exitRoutesStale && exit.staleExitPeer) {
      fallback.pendingExitPeer = exit.staleExitPeer;
    }
    fallback.fallbackTriggered = true;
    fallback.fallbackTriggeredAt = clock.WallNow();
  }
  // The probe keeps its target: its answers are what shows the recovery.
  dropExitPeer(conn);
}

void Daemon::onFallbackRecovery(const ConnRef& conn, uint64_t gen) {
  std::shared_ptr<const ExitPeerInfo> pending;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!fallbackMonitorCurrentLocked(conn, gen)) return;
    pending = fallback.pendingExitPeer;
    fallback.fallbackTriggered = false;
    fallback.fallbackTriggeredAt = base::Time();
  }
  if (!pending) return;
  core::AssignedExitPeer peer;
  peer.DeviceID = pending->DeviceID;
  peer.ClientIP = pending->ClientIP;
  peer.Hostname = pending->Hostname;
  // Off the monitor's task, which must not wait for the router.
  tasks.Go("exit-restore",
           [this, conn, peer] { applyExitPeer(conn, peer, exitSource::kRecovery); });
}

void Daemon::failOpenExit() {
  ConnRef conn;
  bool act = false;
  tunroute::CountrySplitMode mode;
  {
    std::lock_guard<std::mutex> lk(mu);
    act = (exit.activeExitPeer || exit.exitRoutesStale) && mesh.router && fallback.fallbackEnabled;
    mode = country.countrySplitMode;
    conn = currentConnLocked();
  }
  if (act) failOpenWake(conn, mode);
}

void Daemon::failOpenWake(const ConnRef& conn, tunroute::CountrySplitMode mode) {
  std::lock_guard<std::mutex> clearing(exit.exitMu);
  std::shared_ptr<tunroute::Router> r;
  RouteToken undo;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    r = mesh.router;
    exit.activeExitPeer = nullptr;
    // Routes kept across a node change go too; the next session binds the exit again.
    exit.exitRoutesStale = false;
    exit.staleExitPeer = nullptr;
    exit.exitBindAttempted = false;
    forgetCountrySplitLocked();
    undo = mesh.routeFence.ChangeExitLocked();
  }
  if (!r) return;
  if (mode == tunroute::CountrySplitMode::kInclude) {
    log::Info("fail-open: clearing include country-split, traffic goes direct during reconnect");
    mesh.routeFence.Apply(undo, RouteScope::kExit, [&] {
      if (base::Error err = r->ClearCountrySplit()) {
        log::Warn("fail-open: ClearCountrySplit", {{"error", err}});
      }
    });
    return;
  }
  log::Info("fail-open: dropping exit default-split, traffic goes direct during reconnect");
  mesh.routeFence.Apply(undo, RouteScope::kExit, [&] {
    if (base::Error err = r->ClearExitNode()) {
      log::Warn("fail-open: ClearExitNode", {{"error", err}});
    }
  });
}

}  // namespace vover::daemon
