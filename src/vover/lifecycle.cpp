// Starting and ending mesh connections: Up, Resume, Down, Shutdown, the teardown of a
// connection and the persisted "down".
#include <string>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

using base::Error;

namespace {

// Caps the infrastructure bypass resolution in Up, so a slow resolver holds back the connection by
// at most three seconds; Up then goes on with whatever addresses came back.
constexpr base::Duration kBypassResolveLimit = std::chrono::seconds(3);
// Period handed to the node selector's periodic probe, which Up starts once for each connection.
constexpr base::Duration kNodeProbePeriod = std::chrono::seconds(60);

Error shuttingDownError() {
  return Error::New("daemon is shutting down");
}

std::string addrList(const std::vector<base::Addr>& addrs) {
  std::vector<std::string> texts;
  texts.reserve(addrs.size());
  for (const auto& a : addrs) texts.push_back(a.String());
  return "[" + base::Join(texts, " ") + "]";
}

}  // namespace

// Every callback but the termination log and the backoff check carries conn, the connection it was
// built for, into its handler. All but the termination log capture this, so the Daemon must
// outlive the client that calls them.
client::MeshOptions Daemon::meshOptions(const ConnRef& conn) {
  client::MeshOptions o;
  o.TerminationNotify = [](const std::string& reason, const std::string& message) {
    log::Warn("mesh terminated by control plane", {{"reason", reason}, {"message", message}});
  };
  o.RefreshMeshCredentials = [this, conn](const base::Context& ctx) {
    return refreshMeshCredentials(conn, ctx);
  };
  o.OnMeshChannel = [this, conn](const base::Context& session,
                                 std::shared_ptr<client::SSHConn> sc) {
    return handleMeshChannel(conn, session, std::move(sc));
  };
  o.OnSessionTerminate = [this, conn](const std::string& reason) {
    handleSessionTerminate(conn, reason);
  };
  o.OnMeshGlobalRequest = [this, conn](std::shared_ptr<client::IncomingRequest> req) {
    return handleMeshGlobalRequest(conn, std::move(req));
  };
  o.ShouldSkipBackoff = [this] { return consumeSwitchoverPending(); };
  o.OnConnectError = [this, conn](const Error& err) { handleMeshConnectError(conn, err); };
  o.OnConnected = [this, conn](const std::string& addr) { onMeshConnected(conn, addr); };
  return o;
}

// Validates the request and resolves the bypass without holding mu. Then, under mu, it replaces
// any running connection, persists the request, installs router, bypass and mesh client, and
// starts their tasks. Last, it waits on the event bus for the outcome that follows its own
// "connecting" event.
Error Daemon::Up(const base::Context& ctx, UpRequest req) {
  // The bypass cache is copied under mu so that the resolution below can run unlocked.
  std::vector<std::string> cache;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (shuttingDown) return shuttingDownError();
    // An empty address in the request takes the persisted one; if both are empty, Up fails just
    // below.
    if (req.ZelkAddress.empty()) req.ZelkAddress = persistent.ZelkAddress;
    cache = persistent.MeshCPBypassCache;
  }
  if (req.ZelkAddress.empty()) {
    return Error::New("zelk_address is required (run `zelk mesh enroll` first)");
  }
  auto dataPlane = NormalizeDataPlane(req.DataPlane);
  if (!dataPlane) return dataPlane.Err();
  req.DataPlane = *dataPlane;
  // Country split resolution fails before anything is changed, so an error here leaves the running
  // connection untouched.
  auto split = hooks.resolveCountrySplitFn(req);
  if (!split) return split.Err();

  // Subscribing before the connection starts means no state change emitted before the wait loop
  // can be missed. The guard unsubscribes on every return path, including the early error returns.
  base::Chan<Event> sub = Subscribe();
  struct Unsubscriber {
    Daemon* d;
    base::Chan<Event> ch;
    ~Unsubscriber() { d->Unsubscribe(ch); }
  } unsubscriber{this, sub};

  std::vector<base::Addr> bypass;
  {
    // bcancel is called as soon as resolution returns, releasing the timeout rather than keeping
    // it until Up ends.
    auto [bctx, bcancel] = base::WithTimeout(ctx, kBypassResolveLimit);
    bypass = hooks.collectInfraBypassFn(bctx, req.ZelkAddress, cache);
    bcancel();
  }

  uint64_t ownSeq = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Checked again under mu: a shutdown that began during the resolution must find nothing
    // installed behind its back.
    if (shuttingDown) return shuttingDownError();
    // An Up while connected replaces the connection. The "stopped" that downLocked emits comes
    // before ownSeq is taken, so it has a lower seq and the wait loop skips it.
    if (state != State::kStopped) downLocked();

    mesh.lastReq = req;
    errMsg.clear();
    mesh.startedAt = clock.WallNow();
    mesh.startedAtSteady = clock.Now();

    // A new data plane clears the wgSticky failure streak and its disable deadline, so failures
    // counted under the old plane do not carry over.
    if (persistent.DataPlane != req.DataPlane) {
      wgSticky.wgFailStreak = 0;
      wgSticky.wgDisabledUntil = base::Time();
    }
    if (persistent.AdvertiseExitNode && !req.AdvertiseExitNode) {
      log::Warn("advertise-exit withdrawn: started without --advertise-exit-node");
    }
    if (!persistent.AdvertiseRoutes.empty() && req.AdvertiseRoutes.empty()) {
      log::Warn("advertised subnet routes withdrawn: started without --advertise-routes");
    }

    // The request is persisted as "up" so that Resume can replay it. A failed save is only logged;
    // the connection still starts.
    persistent.Version = std::string(kStateVersion);
    persistent.State = std::string(kPersistUp);
    persistent.ZelkAddress = req.ZelkAddress;
    persistent.DataPlane = req.DataPlane;
    persistent.AdvertiseExitNode = req.AdvertiseExitNode;
    persistent.AdvertiseRoutes = req.AdvertiseRoutes;
    persistent.ExitNode = req.ExitNode;
    persistent.ExitNodeCountryExclude = req.ExitNodeCountryExclude;
    persistent.ExitNodeCountryInclude = req.ExitNodeCountryInclude;
    persistent.ExitNodeExtraExcludeRoutes = req.ExitNodeExtraExcludeRoutes;
    persistent.ExitNodeExtraIncludeRoutes = req.ExitNodeExtraIncludeRoutes;
    persistent.FallbackToDirect = req.FallbackToDirect;
    persistent.FallbackToDirectGrace = req.FallbackToDirectGrace;
    if (Error err = saveStateLocked()) {
      log::Warn("failed to save persistent state", {{"error", err}});
    }

    // Fallback needs a named exit: FallbackToDirect with an empty ExitNode stays disabled and
    // creates no probe. The grace is clamped into 10s to 600s, and an empty text gives 60s.
    fallback.fallbackEnabled = req.FallbackToDirect && !req.ExitNode.empty();
    fallback.fallbackGrace = parseFallbackGrace(req.FallbackToDirectGrace);
    fallback.fallbackTriggered = false;
    fallback.fallbackTriggeredAt = base::Time();
    fallback.pendingExitPeer = nullptr;
    if (fallback.fallbackEnabled && components.newExitProbe) {
      fallback.exitProbe = components.newExitProbe();
      if (fallback.exitProbe) fallback.exitProbe->Start();
    }

    // Exit, subnet and advertise state from any earlier connection is cleared, so that nothing
    // from it is reported or torn down again.
    advertise.advertiseStatus.reset();
    exit.activeExitPeer = nullptr;
    subnets.appliedSubnetRoutes.clear();
    exit.exitAssignInFlight = false;
    exit.exitBindAttempted = false;
    exit.exitRoutesStale = false;
    exit.staleExitPeer = nullptr;
    country.countrySplitMode = split->mode;
    country.countrySplitCountries = split->countries;
    country.countrySplitExtraRoutes = split->extraRoutes;
    country.countrySplitOverrideRoutes = split->overrideRoutes;

    // ownSeq is the bus seq of this Up's own "connecting" event; the wait loop below judges only
    // events after it.
    ownSeq = setStateLocked(State::kConnecting);

    // The mesh context derives from Background, not ctx, so the connection outlives the caller's
    // request; only meshCancel ends it.
    auto [mctx, mcancel] = base::WithCancel(base::Context::Background());
    mesh.meshCtx = mctx;
    mesh.meshCancel = mcancel;
    // The bumped generation makes conn distinct from earlier connections. The new token fences
    // route changes those connections decided from the ones made here.
    mesh.connGen++;
    ConnRef conn = currentConnLocked();
    const RouteToken token = mesh.routeFence.EndConnectionLocked();

    // Routing state left behind by an earlier run is purged before this connection installs any
    // route; a failed purge is only logged.
    mesh.router = components.newRouter ? components.newRouter() : nullptr;
    if (mesh.router) {
      if (Error err = mesh.router->PurgeStaleState()) {
        log::Warn("failed to purge stale routing state", {{"error", err}});
      }
    }

    // lastInfraBypass records the set only once the router has accepted it. With no router, or
    // with a router error, it stays empty.
    cacheCPBypassLocked(bypass);
    log::Info("infra bypass: initial set on Up",
              {{"cp", req.ZelkAddress}, {"ips", addrList(bypass)}});
    infra.lastInfraBypass.clear();
    if (!bypass.empty()) {
      if (mesh.router) {
        Error err;
        mesh.routeFence.Apply(token, RouteScope::kConnection,
                              [&] { err = mesh.router->SetInfraBypass(bypass); });
        if (err) {
          log::Warn("infra bypass: initial CP bypass", {{"error", err}});
        } else {
          infra.lastInfraBypass = bypass;
        }
      }
    } else {
      log::Warn("infra bypass: failed to resolve CP host, skipping initial bypass",
                {{"cp", req.ZelkAddress}});
    }

    // A missing factory and a factory that returns null both end in the same "not available"
    // error.
    base::Result<std::shared_ptr<client::MeshClient>> built =
        components.newMeshClient ? components.newMeshClient(meshOptions(conn))
                                 : base::Result<std::shared_ptr<client::MeshClient>>(
                                       Error::New("mesh client is not available"));
    if (built && !*built) built = Error::New("mesh client is not available");
    // On failure the state becomes error and the context is cancelled. Up returns the cause
    // directly, without waiting on the bus.
    if (!built) {
      Error cause = built.Err();
      setErrorLocked("creating mesh client: {}", cause.Message());
      mesh.meshCancel();
      mesh.meshCancel = base::CancelFunc();
      mesh.meshCtx.reset();
      // The router, the bypass and an exit probe stay until the next teardown.
      return cause.Wrap("creating mesh client");
    }
    mesh.meshClient = *built;

    // The probe, the rebalance timer and the wake watcher all receive the connection's context
    // rather than the caller's.
    base::Context cctx = conn.ctx;
    if (mesh.nodeSelector) {
      tasks.Go("mesh-probe",
               [sel = mesh.nodeSelector, cctx] { sel->RunPeriodicProbe(cctx, kNodeProbePeriod); });
    }
    // These two only arm their timers.
    runRebalanceLoop(conn);
    // A wake from sleep forces a reconnect of the mesh session.
    watchWakeFromSleep(cctx, [this] { forceReconnect("wake from sleep", true); });
    // The session handler and one direction of the relay run on this task too.
    tasks.Go(
        "mesh-client", [this, conn, mc = mesh.meshClient] { runMeshClient(conn, mc); },
        base::kLargeStackSize);
  }

  // Only what follows this Up's own "connecting" is its outcome: the teardown of an earlier
  // connection, or a session that connection's control plane ended, must not answer for it.
  auto deadline = base::SaturatingAdd(base::SteadyClock::now(), upWait);
  // Events at or before ownSeq, and events that are not state changes, are skipped. "running" is
  // success, "stopped" is success unless an error was recorded, and "error" returns the recorded
  // message or a generic one. A receive that fails at the deadline or on cancellation ends the
  // loop.
  for (;;) {
    auto ev = sub.RecvUntil(ctx, deadline);
    if (!ev) break;
    if (ev->seq <= ownSeq || ev->type != kEventStateChanged) continue;
    const auto* sc = std::get_if<StateChangedData>(&ev->data);
    if (sc == nullptr) continue;
    if (sc->to == State::kRunning) return Error();
    if (sc->to == State::kStopped) {
      // A stopped connection with an error recorded was ended, not brought up.
      std::lock_guard<std::mutex> lk(mu);
      return errMsg.empty() ? Error() : Error::New(errMsg);
    }
    if (sc->to == State::kError) {
      std::lock_guard<std::mutex> lk(mu);
      return Error::New(errMsg.empty() ? std::string("mesh session failed") : errMsg);
    }
  }
  // After the deadline, the error state returns its message. With no recorded error, Up reports
  // success even if the connection is still connecting: empty errMsg after upWait returns a nil
  // Error.
  std::lock_guard<std::mutex> lk(mu);
  if (state == State::kError) {
    return Error::New(errMsg.empty() ? std::string("mesh session failed") : errMsg);
  }
  if (errMsg.empty()) return Error();
  return base::Errorf("mesh did not come up in {}: {}", base::FormatDuration(upWait), errMsg);
}

// Runs on its own task. A clean return changes nothing. An error is always logged, but it marks
// the daemon failed only while conn is still current and not stopped.
void Daemon::runMeshClient(ConnRef conn, std::shared_ptr<client::MeshClient> mc) {
  Error err = mc->Start(conn.ctx);
  if (!err) return;
  log::Warn("mesh client stopped", {{"error", err}});
  std::lock_guard<std::mutex> lk(mu);
  // A loop that outlived its connection must not mark the next one failed.
  if (!isCurrentConnLocked(conn)) return;
  if (state != State::kStopped) setErrorLocked("{}", err.Message());
}

// Replays the persisted request on a background task and returns at once. It does nothing unless
// the persisted state is "up", the device is enrolled, the cert has not expired and an address is
// set.
void Daemon::Resume(const base::Context& ctx) {
  PersistentState p;
  {
    std::lock_guard<std::mutex> lk(mu);
    p = persistent;
  }
  if (p.State != kPersistUp) return;
  if (!p.IsEnrolled()) {
    log::Warn("persistent state is up but device is not enrolled, skipping auto-resume");
    return;
  }
  if (p.IsCertExpired(clock.WallNow())) {
    log::Warn("persistent state is up but user cert expired, re-enrollment required");
    return;
  }
  if (p.ZelkAddress.empty()) {
    log::Warn("persistent state is up but zelk_address is missing, skipping auto-resume");
    return;
  }
  log::Info("auto-resuming mesh session", {{"zelk_address", p.ZelkAddress}});
  UpRequest req;
  req.ZelkAddress = p.ZelkAddress;
  req.DataPlane = p.DataPlane;
  req.AdvertiseExitNode = p.AdvertiseExitNode;
  req.AdvertiseRoutes = p.AdvertiseRoutes;
  req.ExitNode = p.ExitNode;
  req.ExitNodeCountryExclude = p.ExitNodeCountryExclude;
  req.ExitNodeCountryInclude = p.ExitNodeCountryInclude;
  req.ExitNodeExtraExcludeRoutes = p.ExitNodeExtraExcludeRoutes;
  req.ExitNodeExtraIncludeRoutes = p.ExitNodeExtraIncludeRoutes;
  req.FallbackToDirect = p.FallbackToDirect;
  req.FallbackToDirectGrace = p.FallbackToDirectGrace;
  // The task takes its own copy of the request and ctx, so Resume never waits the upWait of Up.
  tasks.Go("auto-resume", [this, ctx, req = std::move(req)] {
    if (Error err = Up(ctx, req)) log::Warn("auto-resume failed", {{"error", err}});
  });
}

// The withdraw hook runs before mu is taken. "down" is persisted even when already stopped, so a
// later Resume skips the connection. Down always returns success.
Error Daemon::Down() {
  if (hooks.withdrawAdvertisedFn) hooks.withdrawAdvertisedFn();
  std::lock_guard<std::mutex> lk(mu);
  if (state == State::kStopped) {
    markDownLocked();
    return Error();
  }
  log::Info("mesh down requested by user, disconnecting",
            {{"node", mesh.nodeHostname},
             {"exit_node", exit.activeExitPeer ? exit.activeExitPeer->Hostname : std::string()}});
  downLocked();
  markDownLocked();
  return Error();
}

// shuttingDown makes a concurrent Up fail at either of its checks. Unlike Down, Shutdown leaves
// the persisted state untouched, so Resume still finds a connection that was up.
void Daemon::Shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu);
    shuttingDown = true;
    if (enrol.backgroundCancel) enrol.backgroundCancel();
    if (state != State::kStopped) downLocked();
  }
  // The wait is outside mu because stop tasks such as the fallback monitor's take mu through its
  // callbacks. Tasks still running after shutdownJoinLimit are only logged.
  if (!tasks.Wait(shutdownJoinLimit)) {
    log::Warn("daemon tasks still running after shutdown",
              {{"tasks", static_cast<uint64_t>(tasks.Running())}});
  }
}

void Daemon::downLocked() {
  // Every task of the ending connection is stale from here on, and so is every router change
  // it decided: the calls below run after any that got in before.
  mesh.connGen++;
  const RouteToken token = mesh.routeFence.EndConnectionLocked();

  // The monitor and the probe are stopped on tasks of their own, because ExitProbe::Stop waits for
  // its loop while mu is held here.
  stopFallbackMonitorLocked();
  if (fallback.exitProbe) {
    std::shared_ptr<ExitProbe> probe = std::move(fallback.exitProbe);
    fallback.exitProbe = nullptr;
    tasks.Go("exit-probe-stop", [probe] { probe->Stop(); });
  }

  if (mesh.nodeSelector) mesh.nodeSelector->Reset();
  mesh.currentNodeID.clear();
  mesh.currentCorvdIP.reset();

  // Exit and subnet routes are cleared only when recorded as applied, and they go through the
  // fence under this connection's ending token.
  if (mesh.router) {
    mesh.routeFence.Apply(token, RouteScope::kExit, [&] {
      if (exit.activeExitPeer) {
        if (Error err = mesh.router->ClearExitNode())
          log::Warn("clear exit route", {{"error", err}});
      }
      if (!subnets.appliedSubnetRoutes.empty()) {
        if (Error err = mesh.router->ClearSubnetRoutes()) {
          log::Warn("clear subnet routes", {{"error", err}});
        }
      }
    });
  }

  teardownAdvertiseExitLocked();

  exit.activeExitPeer = nullptr;
  exit.exitRoutesStale = false;
  exit.staleExitPeer = nullptr;
  subnets.appliedSubnetRoutes.clear();
  subnets.consumedSubnets = nullptr;
  advertise.advertiseStatus.reset();

  // The context is cancelled before the client is stopped, so its tasks see cancellation first.
  if (mesh.meshCancel) {
    mesh.meshCancel();
    mesh.meshCancel = base::CancelFunc();
  }
  mesh.meshCtx.reset();
  if (mesh.meshClient) {
    mesh.meshClient->Stop();
    mesh.meshClient = nullptr;
  }
  // Its session is gone with the client.
  mesh.activeConn = nullptr;

  if (mesh.dnsManager) {
    if (Error err = mesh.dnsManager->Cleanup())
      log::Warn("failed to restore DNS", {{"error", err}});
    mesh.dnsManager = nullptr;
  }

  forgetCountrySplitLocked();
  if (mesh.router) {
    mesh.routeFence.Apply(token, RouteScope::kExit, [&] {
      if (Error err = mesh.router->Cleanup())
        log::Warn("failed to cleanup routes", {{"error", err}});
      if (Error err = mesh.router->ClearInfraBypass()) {
        log::Warn("failed to clear infra bypass", {{"error", err}});
      }
    });
    mesh.router = nullptr;
  }

  if (mesh.tunDev) {
    if (Error err = mesh.tunDev->Close()) log::Warn("failed to close TUN device", {{"error", err}});
    mesh.tunDev = nullptr;
  }
  if (mesh.wgDev) {
    if (Error err = mesh.wgDev->Destroy()) {
      log::Warn("failed to destroy WG zelk device", {{"error", err}});
    }
    mesh.wgDev = nullptr;
  }

  // Every address, name and timestamp of the ended connection is cleared, so nothing reports them
  // afterwards.
  mesh.clientIP.clear();
  mesh.clientIPv6.clear();
  mesh.gateway.clear();
  mesh.ipv6Gateway.clear();
  mesh.subnet.clear();
  mesh.ipv6Subnet.clear();
  mesh.peers.clear();
  mesh.tunDevice.clear();
  mesh.sshAddr.clear();
  mesh.nodeHostname.clear();
  mesh.startedAt = base::Time();
  mesh.startedAtSteady.reset();
  mesh.lastReq = UpRequest();

  // "stopped" is emitted last, with mu still held, so anyone acting on it finds the teardown
  // complete.
  setStateLocked(State::kStopped);
}

// Besides the "down" state, this clears the exit, route and fallback options. The address, data
// plane, enrolment and owner stay persisted, so a later Up without an address still finds it.
void Daemon::markDownLocked() {
  persistent.State = std::string(kPersistDown);
  persistent.AdvertiseExitNode = false;
  persistent.FallbackToDirect = false;
  persistent.AdvertiseRoutes.clear();
  persistent.ExitNode.clear();
  persistent.ExitNodeCountryExclude.clear();
  persistent.ExitNodeCountryInclude.clear();
  persistent.ExitNodeExtraExcludeRoutes.clear();
  persistent.ExitNodeExtraIncludeRoutes.clear();
  persistent.FallbackToDirectGrace.clear();
  persistent.Version = std::string(kStateVersion);
  if (Error err = saveStateLocked()) {
    log::Warn("failed to save persistent state", {{"error", err}});
  }
}

}  // namespace vover::daemon
