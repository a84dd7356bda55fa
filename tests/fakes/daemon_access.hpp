/*
 * Gives tests direct reach into a Daemon's private fields and member functions through one struct
 * of static helpers, each taking the Daemon by reference. The field accessors return references
 * into the Daemon's top-level members or its grouped records, so a test can both read and
 * overwrite state, and none of them lock anything. The method helpers pass their arguments
 * straight through. A few of them supply a background context, or look up the current connection
 * themselves. current and the two infra-bypass helpers lock mu on their own, subscriberCount locks
 * subMu, and every other helper leaves locking to the test.
 */
#pragma once

// Test access to the Daemon's record and its Locked operations (a friend of Daemon). Tests take
// Mu() themselves around anything that requires it.
#include <mutex>
#include <string>
#include <utility>

#include "vover/daemon.hpp"

namespace vover::daemon {

// Holds no state of its own, since every member is static. Each reference it hands out points into
// the Daemon passed in, so it is valid only while that Daemon lives.
struct DaemonTestAccess {
// auto& deduces a reference to the member itself rather than a copy, so assigning through the
// result changes the Daemon directly.
#define VOVER_DAEMON_FIELD(name) \
  static auto& name(Daemon& d) { \
    return d.name;               \
  }
  // A field of one of the Daemon's records, under its own name.
#define VOVER_DAEMON_RECORD_FIELD(record, name) \
  static auto& name(Daemon& d) {                \
    return d.record.name;                       \
  }
  // mu is the mutex that current() locks below. A test that locks it through this accessor must
  // release it before calling current, reassertCachedInfraBypass or applyInfraBypass.
  VOVER_DAEMON_FIELD(mu)
  VOVER_DAEMON_FIELD(state)
  VOVER_DAEMON_FIELD(errMsg)
  VOVER_DAEMON_FIELD(persistent)
  VOVER_DAEMON_FIELD(statePath)
  VOVER_DAEMON_RECORD_FIELD(mesh, lastReq)
  VOVER_DAEMON_RECORD_FIELD(mesh, startedAt)
  VOVER_DAEMON_RECORD_FIELD(mesh, startedAtSteady)
  VOVER_DAEMON_RECORD_FIELD(mesh, meshCtx)
  VOVER_DAEMON_RECORD_FIELD(mesh, meshClient)
  VOVER_DAEMON_RECORD_FIELD(mesh, activeConn)
  VOVER_DAEMON_RECORD_FIELD(mesh, clientIP)
  VOVER_DAEMON_RECORD_FIELD(mesh, clientIPv6)
  VOVER_DAEMON_RECORD_FIELD(mesh, gateway)
  VOVER_DAEMON_RECORD_FIELD(mesh, ipv6Gateway)
  VOVER_DAEMON_RECORD_FIELD(mesh, subnet)
  VOVER_DAEMON_RECORD_FIELD(mesh, ipv6Subnet)
  VOVER_DAEMON_RECORD_FIELD(mesh, peers)
  VOVER_DAEMON_RECORD_FIELD(mesh, sshAddr)
  VOVER_DAEMON_RECORD_FIELD(mesh, nodeHostname)
  VOVER_DAEMON_RECORD_FIELD(mesh, currentNodeID)
  VOVER_DAEMON_RECORD_FIELD(mesh, currentCorvdIP)
  VOVER_DAEMON_RECORD_FIELD(mesh, teamName)
  VOVER_DAEMON_RECORD_FIELD(mesh, userEmail)
  VOVER_DAEMON_RECORD_FIELD(mesh, nodeSelector)
  VOVER_DAEMON_RECORD_FIELD(mesh, router)
  VOVER_DAEMON_RECORD_FIELD(mesh, dnsManager)
  VOVER_DAEMON_RECORD_FIELD(mesh, tunDev)
  VOVER_DAEMON_RECORD_FIELD(mesh, wgDev)
  VOVER_DAEMON_RECORD_FIELD(mesh, tunDevice)
  VOVER_DAEMON_RECORD_FIELD(mesh, switchoverPending)
  VOVER_DAEMON_RECORD_FIELD(mesh, failOpenPending)
  VOVER_DAEMON_RECORD_FIELD(enrol, pendingWGPrivKey)
  VOVER_DAEMON_RECORD_FIELD(enrol, enrollmentGen)
  VOVER_DAEMON_RECORD_FIELD(wgSticky, wgFailStreak)
  VOVER_DAEMON_RECORD_FIELD(wgSticky, wgDisabledUntil)
  VOVER_DAEMON_RECORD_FIELD(exit, activeExitPeer)
  VOVER_DAEMON_RECORD_FIELD(exit, exitAssignInFlight)
  VOVER_DAEMON_RECORD_FIELD(exit, exitBindAttempted)
  VOVER_DAEMON_RECORD_FIELD(subnets, appliedSubnetRoutes)
  VOVER_DAEMON_RECORD_FIELD(subnets, consumedSubnets)
  VOVER_DAEMON_RECORD_FIELD(country, countrySplitMode)
  VOVER_DAEMON_RECORD_FIELD(country, countrySplitCountries)
  VOVER_DAEMON_RECORD_FIELD(country, countrySplitExtraRoutes)
  VOVER_DAEMON_RECORD_FIELD(country, countrySplitOverrideRoutes)
  VOVER_DAEMON_RECORD_FIELD(country, countryPresetFetcher)
  VOVER_DAEMON_RECORD_FIELD(country, countryRefreshRunning)
  VOVER_DAEMON_RECORD_FIELD(country, countryRefreshPending)
  VOVER_DAEMON_RECORD_FIELD(fallback, fallbackMonitor)
  VOVER_DAEMON_RECORD_FIELD(fallback, fallbackEnabled)
  VOVER_DAEMON_RECORD_FIELD(fallback, fallbackGrace)
  VOVER_DAEMON_RECORD_FIELD(fallback, fallbackTriggered)
  VOVER_DAEMON_RECORD_FIELD(fallback, fallbackTriggeredAt)
  VOVER_DAEMON_RECORD_FIELD(fallback, pendingExitPeer)
  VOVER_DAEMON_RECORD_FIELD(fallback, exitProbe)
  VOVER_DAEMON_RECORD_FIELD(advertise, advertiseExitInstalled)
  VOVER_DAEMON_RECORD_FIELD(advertise, advertiseExitIface)
  VOVER_DAEMON_RECORD_FIELD(advertise, advertiseForwardBlocker)
  VOVER_DAEMON_RECORD_FIELD(advertise, advertiseForwardHint)
  VOVER_DAEMON_RECORD_FIELD(advertise, advertiseForwardDetected)
  VOVER_DAEMON_RECORD_FIELD(advertise, advertiseStatus)
  VOVER_DAEMON_RECORD_FIELD(hooks, withdrawAdvertisedFn)
  VOVER_DAEMON_RECORD_FIELD(hooks, resolveCountrySplitFn)
  VOVER_DAEMON_RECORD_FIELD(hooks, collectInfraBypassFn)
  VOVER_DAEMON_RECORD_FIELD(hooks, serveDataPlaneFn)
  VOVER_DAEMON_RECORD_FIELD(mesh, meshCancel)
  VOVER_DAEMON_RECORD_FIELD(wgSticky, lastWGEndpoint)
  VOVER_DAEMON_RECORD_FIELD(wgSticky, lastWGServerPubKey)
  VOVER_DAEMON_RECORD_FIELD(mesh, connGen)
  VOVER_DAEMON_FIELD(shuttingDown)
  VOVER_DAEMON_RECORD_FIELD(exit, exitAppliedNodeID)
  VOVER_DAEMON_RECORD_FIELD(exit, exitRoutesStale)
  VOVER_DAEMON_RECORD_FIELD(exit, staleExitPeer)
  VOVER_DAEMON_RECORD_FIELD(mesh, routeFence)
  VOVER_DAEMON_RECORD_FIELD(infra, lastInfraBypass)
  VOVER_DAEMON_RECORD_FIELD(fallback, fallbackMonitorGen)
  VOVER_DAEMON_RECORD_FIELD(advertise, exitEpoch)
  VOVER_DAEMON_RECORD_FIELD(advertise, exitHostMu)
  VOVER_DAEMON_RECORD_FIELD(advertise, exitHostInstalled)
  VOVER_DAEMON_RECORD_FIELD(advertise, exitHostIface)
  // Traces.
  VOVER_DAEMON_RECORD_FIELD(hooks, pingProbeFn)
  VOVER_DAEMON_FIELD(meshPathWait)
#undef VOVER_DAEMON_RECORD_FIELD
#undef VOVER_DAEMON_FIELD

  static uint64_t emitEvent(Daemon& d, Event ev) {
    // The event is taken by value so a test can pass a temporary. It is moved into the Daemon,
    // leaving the caller's object in a moved-from state.
    return d.emitEvent(std::move(ev));
  }
  // Hands back the uint64_t from the Daemon's setStateLocked unchanged. The test holds mu around
  // this call as it does for the other Locked helpers.
  static uint64_t setStateLocked(Daemon& d, State s) {
    return d.setStateLocked(s);
  }
  static void setErrorLocked(Daemon& d, const std::string& msg) {
    // msg goes in as the argument to a "{}" pattern rather than as the pattern itself. Braces
    // inside a test message are therefore printed literally instead of being read as format
    // fields.
    d.setErrorLocked("{}", msg);
  }
  static bool consumeSwitchoverPending(Daemon& d) {
    return d.consumeSwitchoverPending();
  }
  static ConnRef currentConnLocked(Daemon& d) {
    return d.currentConnLocked();
  }
  static bool isCurrentConnLocked(Daemon& d, const ConnRef& c) {
    return d.isCurrentConnLocked(c);
  }
  template <class F>
  static bool storeIfCurrent(Daemon& d, const ConnRef& c, F&& f) {
    // std::forward keeps f's value category, so a temporary or move-only callable reaches
    // storeIfCurrent as an rvalue, just as the test passed it.
    return d.storeIfCurrent(c, std::forward<F>(f));
  }
  static std::optional<base::Duration> uptimeLocked(Daemon& d) {
    return d.uptimeLocked();
  }
  static base::Error saveStateLocked(Daemon& d) {
    return d.saveStateLocked();
  }
  static void downLocked(Daemon& d) {
    d.downLocked();
  }
  static void teardownDataPlaneLocked(Daemon& d) {
    d.teardownDataPlaneLocked();
  }
  static void markDownLocked(Daemon& d) {
    d.markDownLocked();
  }
  static void cacheCPBypassLocked(Daemon& d, const std::vector<base::Addr>& a) {
    d.cacheCPBypassLocked(a);
  }
  static void stopFallbackMonitorLocked(Daemon& d) {
    d.stopFallbackMonitorLocked();
  }
  static base::Result<client::MeshCredentials> refreshMeshCredentials(Daemon& d, const ConnRef& c,
                                                                      const base::Context& ctx) {
    return d.refreshMeshCredentials(c, ctx);
  }
  static base::Error handleMeshChannel(Daemon& d, const ConnRef& c, const base::Context& session,
                                       std::shared_ptr<client::SSHConn> sc) {
    // The shared_ptr is taken by value and moved on, so the Daemon holds its own reference to the
    // SSH connection while the test may keep another.
    return d.handleMeshChannel(c, session, std::move(sc));
  }
  static void handleSessionTerminate(Daemon& d, const ConnRef& c, const std::string& reason) {
    d.handleSessionTerminate(c, reason);
  }
  static bool handleMeshGlobalRequest(Daemon& d, const ConnRef& c,
                                      std::shared_ptr<client::IncomingRequest> req) {
    return d.handleMeshGlobalRequest(c, std::move(req));
  }
  static void handleMeshConnectError(Daemon& d, const ConnRef& c, const base::Error& err) {
    d.handleMeshConnectError(c, err);
  }
  static void onMeshConnected(Daemon& d, const ConnRef& c, const std::string& addr) {
    d.onMeshConnected(c, addr);
  }
  static void watchWakeFromSleep(Daemon& d, const base::Context& ctx, std::function<void()> f) {
    d.watchWakeFromSleep(ctx, std::move(f));
  }
  static void forceReconnect(Daemon& d, const std::string& reason, bool failOpen) {
    d.forceReconnect(reason, failOpen);
  }
  static void runPeerResync(Daemon& d, const ConnRef& c, const base::Context& ctx,
                            std::shared_ptr<client::SSHConn> sc) {
    d.runPeerResync(c, ctx, std::move(sc));
  }
  static void runStateSync(Daemon& d, const ConnRef& c, std::shared_ptr<client::SSHConn> sc) {
    d.runStateSync(c, std::move(sc));
  }
  static base::Result<bool> decideWGPreferred(Daemon& d, const DataPlaneMode& mode, bool keyPresent,
                                              bool cooldown) {
    return d.decideWGPreferred(mode, keyPresent, cooldown);
  }
  static base::Error serveDataPlane(Daemon& d, const ConnRef& c, const DataPlaneSession& s) {
    return d.serveDataPlane(c, s);
  }
  static base::Error serveWGSession(Daemon& d, const ConnRef& c, const base::Context& session,
                                    std::shared_ptr<client::SSHConn> sc,
                                    const core::TunSetupResponse& r, const DataPlaneMode& mode) {
    return d.serveWGSession(c, session, std::move(sc), r, mode);
  }
  static base::Chan<bool> startWGLossProbe(Daemon& d, const base::Context& ctx,
                                           const base::Addr& gateway,
                                           const WGLossProbeOptions& opts) {
    return d.startWGLossProbe(ctx, gateway, opts);
  }
  static void runWGRecoveryProbe(Daemon& d, const ConnRef& c, const base::Context& relayCtx,
                                 base::CancelFunc cancelRelay) {
    d.runWGRecoveryProbe(c, relayCtx, std::move(cancelRelay));
  }
  static bool wgAvailable(Daemon& d) {
    return d.wgAvailable();
  }
  static base::Result<base::AddrPort> resolveWGEndpoint(Daemon& d, const base::Context& ctx,
                                                        const std::string& endpoint) {
    return d.resolveWGEndpoint(ctx, endpoint);
  }
  static base::Error setupTUNAndRoutes(Daemon& d, const ConnRef& c,
                                       const core::TunSetupResponse& r) {
    return d.setupTUNAndRoutes(c, r);
  }
  static base::Error setupWGAndRoutes(Daemon& d, const ConnRef& c, const core::TunSetupResponse& r,
                                      const std::string& key) {
    return d.setupWGAndRoutes(c, r, key);
  }
  static void runRebalanceLoop(Daemon& d, const ConnRef& c) {
    d.runRebalanceLoop(c);
  }
  static void triggerRebalanceSwitchover(Daemon& d, const ConnRef& c, const std::string& t) {
    d.triggerRebalanceSwitchover(c, t);
  }
  static std::string meshHostnameFromEnrollment(Daemon& d) {
    return d.meshHostnameFromEnrollment();
  }
  static base::Result<std::unique_ptr<ControlPlane>> newDeviceTokenAPI(
      Daemon& d, const std::string& address, const std::string& token,
      base::Duration timeout = {}) {
    // When the test gives no timeout, a value-initialised Duration is passed through to
    // newDeviceTokenAPI.
    return d.newDeviceTokenAPI(address, token, timeout);
  }
  static base::Result<Daemon::deviceTokenAPI> buildDeviceTokenAPI(Daemon& d) {
    return d.buildDeviceTokenAPI();
  }
  static base::Result<std::string> resolveExitNodeTarget(Daemon& d, const std::string& t) {
    return d.resolveExitNodeTarget(t);
  }
  static Daemon::exitPeerKindResult exitPeerKind(Daemon& d, const std::string& ip) {
    // Returns the Daemon's own nested result type, so a test can compare it with that type's
    // values directly.
    return d.exitPeerKind(ip);
  }
  using ExitSource = Daemon::exitSource;
  static void applyAdvertiseAndExit(Daemon& d, const ConnRef& c, const UpRequest& req,
                                    const core::TunSetupResponse& resp) {
    // A background context is supplied here, so a test passes only the connection, the request and
    // the setup response, and cannot cancel the call from outside.
    d.applyAdvertiseAndExit(c, base::Context::Background(), req, resp);
  }
  static void doExitAssignment(Daemon& d, const ConnRef& c, const UpRequest& req) {
    d.doExitAssignment(c, req);
  }
  static bool applyExitPeer(Daemon& d, const ConnRef& c, const core::AssignedExitPeer& p,
                            ExitSource src) {
    return d.applyExitPeer(c, p, src);
  }
  static void clearExitPeer(Daemon& d, const ConnRef& c) {
    d.clearExitPeer(c);
  }
  static void retryPendingExitAssignment(Daemon& d) {
    d.retryPendingExitAssignment();
  }
  static void reassertExitOnNodeChange(Daemon& d, const ConnRef& c,
                                       const core::TunSetupResponse& resp) {
    d.reassertExitOnNodeChange(c, resp);
  }
  static std::vector<base::Addr> collectInfraBypassIPs(Daemon& d, const base::Context& ctx,
                                                       const std::string& address,
                                                       const std::vector<std::string>& cached) {
    return d.collectInfraBypassIPs(ctx, address, cached);
  }
  // For the current connection.
  static void reassertCachedInfraBypass(Daemon& d) {
    // current(d) locks mu only long enough to read the connection and releases it before the
    // bypass call runs. The caller must not already hold mu, because std::mutex is not recursive
    // and locking it twice from one thread is undefined behaviour.
    d.reassertCachedInfraBypass(current(d));
  }
  static void applyInfraBypass(Daemon& d, const base::Context& ctx, const std::string& address) {
    // As with reassertCachedInfraBypass, the connection is looked up here and never passed in. The
    // call therefore always targets whichever connection is current at that moment.
    d.applyInfraBypass(current(d), ctx, address);
  }
  static ConnRef current(Daemon& d) {
    // The lock lets tests ask for the connection without taking mu themselves. The ConnRef is
    // returned by value under the lock, so it may stop being current once the lock_guard releases
    // mu on return.
    std::lock_guard<std::mutex> lk(d.mu);
    return d.currentConnLocked();
  }
  static void startFallbackMonitorLocked(Daemon& d, const ConnRef& c) {
    d.startFallbackMonitorLocked(c);
  }
  static bool fallbackHealthCheck(Daemon& d) {
    return d.fallbackHealthCheck();
  }
  static void failOpenExit(Daemon& d) {
    d.failOpenExit();
  }
  static void tryRotateCert(Daemon& d, const base::Context& ctx) {
    d.tryRotateCert(ctx);
  }
  static base::Error rotateCert(Daemon& d, const std::string& address, const std::string& token,
                                uint64_t gen) {
    // A background context is supplied, and gen is passed through exactly as the test gives it, so
    // a test can hand in a stale or current generation on purpose.
    return d.rotateCert(base::Context::Background(), address, token, gen);
  }
  static base::Error saveEnrollmentFromResult(Daemon& d, const std::string& address,
                                              MeshEnrollment e) {
    return d.saveEnrollmentFromResult(address, std::move(e));
  }
  // Route advertising, exit hosting and subnet consumption.
  static void doRouteAdvertise(Daemon& d, const UpRequest& req) {
    // Supplies a background context like applyAdvertiseAndExit above, so the advertise work runs
    // without a cancellable context from the test.
    d.doRouteAdvertise(base::Context::Background(), req);
  }
  static void withdrawAdvertisedRoutes(Daemon& d) {
    d.withdrawAdvertisedRoutes();
  }
  static void enableExitAdvertise(Daemon& d) {
    d.enableExitAdvertise();
  }
  static void reconcileExitForwarding(Daemon& d) {
    d.reconcileExitForwarding();
  }
  static void handleMeshRouteUpdate(Daemon& d, const ConnRef& c, client::IncomingRequest& req) {
    d.handleMeshRouteUpdate(c, req);
  }
  static void consumeAdvertisedSubnets(Daemon& d) {
    d.consumeAdvertisedSubnets();
  }
  static void applyCountrySplit(Daemon& d) {
    d.applyCountrySplit();
  }
  static void handleMeshCountryPresetUpdated(Daemon& d, const ConnRef& c,
                                             const client::IncomingRequest& req) {
    d.handleMeshCountryPresetUpdated(c, req);
  }
  static size_t subscriberCount(Daemon& d) {
    // subscribers is read under subMu, not mu, so this can be called whether or not the test holds
    // mu. The count is a snapshot that may change as soon as the lock drops.
    std::lock_guard<std::mutex> lk(d.subMu);
    return d.subscribers.size();
  }
  // Waits for the daemon's background tasks (the stops it hands off included).
  static bool waitTasks(Daemon& d, base::Duration limit) {
    // The limit bounds how long the test waits, and the bool from tasks.Wait is returned
    // unchanged. A test can then assert on it instead of hanging on tasks that never finish.
    return d.tasks.Wait(limit);
  }
};

}  // namespace vover::daemon
