// The WireGuard plane's serving: the first-handshake wait, the health watch and the
// gateway-loss probe, and the sticky fallback they feed; and the recovery probe that runs
// beside the relay and sends the next session back to WireGuard once the path works again.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "vover/dataplane/dataplane.hpp"
#include "vover/session/session.hpp"
#include "wg/keys.hpp"

namespace vover::daemon {

using base::Error;

namespace {

// What ends a WireGuard session that still lives.
struct wgSessionEnd {
  // kHealth carries the monitor's status in `status`; kHealthClosed means the monitor's channel
  // closed with no status; kLoss means the gateway loss probe fired.
  enum Kind { kHealth, kHealthClosed, kLoss } kind = kHealth;
  int status = 0;
};

}  // namespace

// Doubles the wait up to maxWait. With a 60s cap the waits run 10s, 20s, 40s, then 60s, because
// 40s is already at least half the cap. A zero or negative wait goes straight to the cap.
base::Duration nextBackoff(base::Duration current, base::Duration maxWait) {
  if (current <= base::Duration::zero()) return maxWait;
  if (current >= maxWait / 2) return maxWait;
  return current * 2;
}

// Without a setupWG component there is no WireGuard at all; without a wgAvailable check it is
// taken as present. A yes is cached in wgKnownAvailable from then on.
bool Daemon::wgAvailable() {
  if (!components.setupWG) return false;
  if (!components.wgAvailable) return true;
  if (wgSticky.wgKnownAvailable.load()) return true;
  // A "no" is asked again next time: the module may be loaded meanwhile.
  bool ok = components.wgAvailable();
  if (ok) wgSticky.wgKnownAvailable.store(true);
  return ok;
}

// Run inside the storeIfCurrent callback. Each miss raises the streak. From kWGFailStreakThreshold
// on, every further miss pushes wgDisabledUntil to a fresh kWGCooldown past now. Below the
// threshold the returned time is zero, and the log shows it as empty.
std::pair<int, base::Time> Daemon::recordWGMissLocked() {
  wgSticky.wgFailStreak++;
  base::Time until;
  if (wgSticky.wgFailStreak >= kWGFailStreakThreshold) {
    until = clock.WallNow().Add(kWGCooldown);
    wgSticky.wgDisabledUntil = until;
  }
  return {wgSticky.wgFailStreak, until};
}

// An empty Error means the session itself ended; any other return says why WireGuard serving
// stopped.
base::Error Daemon::serveWGSession(const ConnRef& conn, const base::Context& session,
                                   std::shared_ptr<client::SSHConn> sc,
                                   const core::TunSetupResponse& resp, const DataPlaneMode& mode) {
  RunningPlane run;
  Error notRunning = enterRunning(conn, session, &resp, &run);
  // Without a WireGuard device, enterRunning's error is returned as it is, even when it is empty.
  if (!run.wgDev) return notRunning;

  if (Error err = run.wgDev->WaitHandshake(session, wgHandshakeTimeout)) {
    // The session ended during the wait (Down, shutdown, keepalive time-out): that says
    // nothing about WireGuard.
    if (session.Done()) return Error();
    // In strict WireGuard mode a timeout is logged but not recorded, so it never builds up the
    // fallback streak.
    if (mode == kDataPlaneWG) {
      log::Warn("wg handshake timed out (strict wg mode, reconnecting without fallback)",
                {{"error", err}});
    } else {
      std::pair<int, base::Time> miss{0, base::Time()};
      // A false result means this connection is no longer the current one; the miss is then not
      // recorded.
      if (!storeIfCurrent(conn, [&] { miss = recordWGMissLocked(); })) {
        return connectionEnded();
      }
      log::Warn(
          "wg handshake timed out, falling back to reconnect",
          {{"error", err},
           {"fail_streak", miss.first},
           {"threshold", kWGFailStreakThreshold},
           {"fallback_until", miss.second.IsZero() ? std::string() : miss.second.FormatSeconds()}});
    }
    return err.Wrap("wg handshake");
  }

  auto pub = wg::ParseKey(resp.WGServerPubKey);
  auto endpoint = resolveWGEndpoint(session, resp.WGEndpoint);
  // A completed handshake clears the sticky fallback. It remembers the server key and endpoint
  // only when both parsed, and these are what runWGRecoveryProbe probes later.
  bool current = storeIfCurrent(conn, [&] {
    if (wgSticky.wgFailStreak >= 1 || !wgSticky.wgDisabledUntil.IsZero()) {
      log::Info("wg handshake restored, clearing sticky-fallback",
                {{"prev_streak", wgSticky.wgFailStreak}});
    }
    wgSticky.wgFailStreak = 0;
    wgSticky.wgDisabledUntil = base::Time();
    if (pub && endpoint) {
      wgSticky.lastWGServerPubKey = *pub;
      wgSticky.lastWGEndpoint = *endpoint;
    }
  });
  if (!current) return session.Done() ? Error() : connectionEnded();

  // From here every end of serving stops the session's tasks and forgets the connection.
  auto [resyncCtx, resyncCancel] = base::WithCancel(session);
  auto [watchCtx, watchCancel] = base::WithCancel(session);
  std::function<void()> stopMonitor;
  // Ending runs its function on every return below, including the key-parse error. That stops the
  // watch, the monitor and the resync, and clears activeConn only if it still holds this sc.
  struct Ending {
    std::function<void()> fn;
    ~Ending() { fn(); }
  } ending{[&, resyncCancel = resyncCancel, watchCancel = watchCancel] {
    watchCancel();
    if (stopMonitor) stopMonitor();
    resyncCancel();
    std::lock_guard<std::mutex> lk(mu);
    // Comparing with sc leaves a newer session's connection in place.
    if (mesh.activeConn == sc) mesh.activeConn = nullptr;
  }};

  // peer-resync runs on its own cancel context, which Ending stops.
  tasks.Go("peer-resync",
           [this, conn, resyncCtx = resyncCtx, sc] { runPeerResync(conn, resyncCtx, sc); });
  // activeConn is set only after peer-resync has started, and only if the connection is still
  // current.
  storeIfCurrent(conn, [&] { mesh.activeConn = sc; });
  tasks.Go("state-sync", [this, conn, sc] { runStateSync(conn, sc); });

  auto monitorKey = wg::ParseKey(resp.WGServerPubKey);
  // If this parse fails, serving ends through Ending after the tasks above have already started.
  if (!monitorKey) return monitorKey.Err().Wrap("parse wg server pubkey for health monitor");

  // Whatever ends the session first: the health watch, the loss probe, or the session.
  base::Chan<wgSessionEnd> ends(3);
  if (components.startWGMonitor) {
    wg::MonitorOptions mo = wgMonitorOpts;
    mo.PeerPubKey = *monitorKey;
    wg::MonitorHandle mon = components.startWGMonitor(session, mo);
    stopMonitor = mon.stop;
    // A Recv that ends without a status while the watch is still live means the monitor closed its
    // channel; a cancelled watch sends nothing.
    tasks.Go("wg-health-wait", [status = mon.status, watchCtx = watchCtx, ends] {
      auto st = status.Recv(watchCtx);
      if (st) {
        ends.TrySend({wgSessionEnd::kHealth, static_cast<int>(*st)});
      } else if (!watchCtx.Done()) {
        ends.TrySend({wgSessionEnd::kHealthClosed, 0});
      }
    });
  }
  // The loss probe runs only when the gateway parses as an address and a ping component exists.
  auto gwAddr = base::Addr::Parse(run.gateway);
  if (gwAddr && components.pingOnce) {
    base::Chan<bool> loss = startWGLossProbe(watchCtx, *gwAddr, wgLossProbeOpts);
    tasks.Go("wg-loss-wait", [loss, watchCtx = watchCtx, ends] {
      if (loss.Recv(watchCtx)) ends.TrySend({wgSessionEnd::kLoss, 0});
    });
  }

  auto end = ends.Recv(session);
  // A closed health channel ends serving quietly, just as the session's own end does.
  if (!end || session.Done() || end->kind == wgSessionEnd::kHealthClosed) return Error();

  if (end->kind == wgSessionEnd::kHealth) {
    log::Warn("wg health degraded, triggering reconnect", {{"status", end->status}});
    {
      std::lock_guard<std::mutex> lk(mu);
      // Stopped and Error states are left alone, so an explicit stop is not turned back into a
      // reconnect.
      if (isCurrentConnLocked(conn) && state != State::kStopped && state != State::kError) {
        setStateLocked(State::kReconnecting);
      }
    }
    return base::Errorf("wg health: {}", end->status);
  }

  {
    std::lock_guard<std::mutex> lk(mu);
    if (isCurrentConnLocked(conn)) {
      // In strict mode the loss is not recorded in the sticky state.
      if (mode != kDataPlaneWG) {
        // A lossy gateway sends the next sessions to the relay at once, without the
        // threshold.
        wgSticky.wgFailStreak++;
        wgSticky.wgDisabledUntil = clock.WallNow().Add(kWGCooldown);
      }
      if (state != State::kStopped && state != State::kError) {
        setStateLocked(State::kReconnecting);
      }
    }
  }
  log::Warn("wg gateway loss exceeded threshold, reconnecting (auto → SSH fallback)");
  return Error::New("wg gateway loss exceeded threshold");
}

base::Chan<bool> Daemon::startWGLossProbe(const base::Context& ctx, const base::Addr& gateway,
                                          const WGLossProbeOptions& opts) {
  // Capacity 1 lets the probe's single TrySend succeed even before anyone receives.
  base::Chan<bool> signal(1);
  tasks.Go("wg-loss-probe",
           [this, ctx, gateway, opts, signal] { runWGLossProbe(ctx, gateway, opts, signal); });
  return signal;
}

void Daemon::runWGLossProbe(const base::Context& ctx, const base::Addr& gateway,
                            const WGLossProbeOptions& opts, const base::Chan<bool>& signal) {
  if (!components.pingOnce) return;
  // A zero or negative window or fail count is raised to 1.
  size_t window = static_cast<size_t>(std::max(opts.window, 1));
  size_t threshold = static_cast<size_t>(std::max(opts.fails, 1));
  std::vector<bool> ring(window, false);
  size_t pos = 0, filled = 0;
  bool everAnswered = false;
  base::Ticker ticker(clock, opts.interval);
  while (ticker.Wait(ctx)) {
    auto [pctx, pcancel] = base::WithTimeout(ctx, opts.timeout);
    // Each tick sends one ping, bounded by opts.timeout both through its context and through its
    // limit argument.
    bool answered = static_cast<bool>(components.pingOnce(pctx, gateway, opts.timeout));
    pcancel();
    // A ping cut short by the session's end is no loss.
    if (ctx.Done()) return;
    // The ring holds the last `window` results, and pos moves only after the check. With window 5
    // and fails 3, the results ok, lost, lost, ok, lost hold three falses, so the signal fires.
    ring[pos] = answered;
    if (filled < window) filled++;
    // A gateway that never answered (one that drops echoes) is never judged.
    if ((answered || everAnswered) && filled == window) {
      size_t fails = static_cast<size_t>(std::count(ring.begin(), ring.end(), false));
      if (fails >= threshold) {
        log::Warn("wg gateway loss probe: WG degraded, signalling SSH fallback",
                  {{"gateway", gateway.String()}, {"fails", fails}, {"window", window}});
        // The probe signals once and then ends.
        signal.TrySend(true);
        return;
      }
    }
    pos = (pos + 1) % window;
    everAnswered = everAnswered || answered;
  }
}

void Daemon::runWGRecoveryProbe(const ConnRef& conn, const base::Context& relayCtx,
                                base::CancelFunc cancelRelay) {
  std::optional<base::AddrPort> endpoint;
  wg::Key server{};
  std::string keyText;
  bool fallback = false;
  {
    // The sticky state is copied under mu, so the probe loop below runs without the lock.
    std::lock_guard<std::mutex> lk(mu);
    endpoint = wgSticky.lastWGEndpoint;
    server = wgSticky.lastWGServerPubKey;
    if (persistent.MeshEnrollment) keyText = persistent.MeshEnrollment->WGPrivateKey;
    // Fallback holds while a miss streak stands or until the cooldown has passed.
    fallback = wgSticky.wgFailStreak >= 1 || (!wgSticky.wgDisabledUntil.IsZero() &&
                                              clock.WallNow().Before(wgSticky.wgDisabledUntil));
  }
  // Only a relay that stands in for a failed WireGuard is probed. A relay chosen because the
  // node offers nothing else, or because this kernel has no WireGuard, is healthy: ending it
  // would only bring the same relay back, every few minutes, for ever.
  if (!fallback || !wgAvailable()) return;
  if (!endpoint || keyText.empty()) return;
  auto priv = wg::parseWGPrivateKey(keyText);
  if (!priv) {
    log::Debug("wgrecovery: parse wg private key failed, skipping probe", {{"error", priv.Err()}});
    return;
  }
  // A parse that yields no key skips the probe without logging.
  if (!*priv) return;
  if (server == wg::Key{}) return;
  if (!components.probeWG) return;

  wg::probe::ProbeOptions po;
  po.PrivateKey = **priv;
  po.PeerPublicKey = server;
  po.Endpoint = *endpoint;
  po.Timeout = wgRecoveryOpts.probeTimeout;
  const WGRecoveryOptions& ro = wgRecoveryOpts;
  log::Debug("wgrecovery: probe loop started", {{"endpoint", endpoint->String()}});

  base::Duration wait = ro.initialWait;
  int streak = 0;
  // A required count below 1 is raised to 1.
  int required = std::max(ro.required, 1);
  while (streak < required) {
    // Sleep returning false means the relay context ended.
    if (!clock.Sleep(relayCtx, wait)) return;
    auto [pctx, pcancel] = base::WithTimeout(relayCtx, ro.probeDeadline);
    Error err = components.probeWG(pctx, po);
    pcancel();
    if (relayCtx.Done()) return;
    if (err) {
      // Only a failure that breaks a streak is logged.
      if (streak > 0) {
        log::Debug("wgrecovery: probe failed, resetting streak",
                   {{"err", err.Message()}, {"prev_streak", streak}});
      }
      // Failures back off through nextBackoff and reset the streak, while a success returns to
      // initialWait. So `required` successes in a row are needed, each after initialWait.
      wait = nextBackoff(wait, ro.maxWait);
      streak = 0;
      continue;
    }
    streak++;
    log::Debug("wgrecovery: probe success", {{"streak", streak}, {"required", required}});
    wait = ro.initialWait;
  }

  // The sticky state is cleared only if the connection is still current; otherwise the relay keeps
  // running.
  if (!storeIfCurrent(conn, [&] {
        wgSticky.wgFailStreak = 0;
        wgSticky.wgDisabledUntil = base::Time();
      })) {
    return;
  }
  log::Info("wgrecovery: WG path confirmed alive, triggering reconnect into WG mode",
            {{"endpoint", endpoint->String()}});
  // Cancelling the relay ends that session, and with the fallback cleared the next session may
  // choose WireGuard.
  cancelRelay();
}

}  // namespace vover::daemon
