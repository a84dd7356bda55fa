#pragma once

// The Daemon: the one central record of the process, its state machine, the event bus and the
// lifecycle of the mesh connection. One mutex (mu) guards the record; the subscriber set has its
// own (subMu), always taken after mu.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "client/mesh_client.hpp"
#include "core/mesh_proto.hpp"
#include "tun/device.hpp"
#include "tundns/manager.hpp"
#include "tunroute/router.hpp"
#include "vover/components.hpp"
#include "vover/dataplane/dataplane.hpp"
#include "vover/enrolment/enroll.hpp"
#include "vover/event.hpp"
#include "vover/local_api/queries.hpp"
#include "vover/local_api/status.hpp"
#include "vover/local_api/trace.hpp"
#include "vover/policy/bypass.hpp"
#include "vover/policy/route_fence.hpp"
#include "vover/records.hpp"
#include "vover/state/persistent_state.hpp"
#include "vover/state/up_request.hpp"
#include "wg/device.hpp"
#include "wg/health.hpp"

namespace vover::daemon {

inline constexpr size_t kSubscriberBuffer = 64;

// Identity of one mesh connection. Every task of a connection carries the ConnRef it was
// started with and, before each store into the daemon, checks under mu that its connection is
// still the current one (isCurrentConnLocked, storeIfCurrent); a torn-down connection's task
// undoes what it built instead of storing it.
struct ConnRef {
  uint64_t gen = 0;
  // The connection's context; it ends with the teardown.
  base::Context ctx;
};

// The country split of a connection's options.
struct CountrySplit {
  tunroute::CountrySplitMode mode = tunroute::CountrySplitMode::kNone;
  std::vector<std::string> countries;
  std::vector<std::string> extraRoutes;
  std::vector<std::string> overrideRoutes;
};

// The options' country lists as a split; a validation error is returned unchanged by Up.
base::Result<CountrySplit> resolveCountrySplit(const UpRequest& req);

// The prefixes to consume from the peer a non-exit `exit_node` names: each of its advertised
// subnets, trimmed (empty ones skipped), mapped to its mesh IPv4 text. Empty for no target,
// this host's own address, an unknown peer or a full exit.
std::map<std::string, std::string> computeDesiredConsumeSubnets(const std::vector<Peer>& peers,
                                                                const std::string& ownIP,
                                                                const std::string& target);

// A control-plane refusal that only the owner of the advertising node can lift.
bool isExitPermissionDenied(std::string_view text);

// The fallback grace of a duration text: empty or unparsable 60 s, clamped to 10 s .. 600 s.
base::Duration parseFallbackGrace(const std::string& text);

struct DaemonOptions {
  Components components;
  // RealClock() when null.
  base::Clock* clock = nullptr;
  // How long Up waits for the connection's first outcome.
  base::Duration upWait = std::chrono::seconds(30);
  // How long Shutdown waits for the daemon's tasks to end.
  base::Duration shutdownJoinLimit = std::chrono::seconds(5);
  // Where the host facts are read ("/" on the host; a fixture tree in tests).
  std::string hostRoot = "/";
  // The WireGuard plane: the wait for a session's first handshake, the gateway-loss probe, the
  // health watch (its periods; zero takes the monitor's defaults, the peer is the session's)
  // and the recovery probe beside the relay. Shorter only in tests.
  base::Duration wgHandshakeTimeout = kWGHandshakeTimeout;
  WGLossProbeOptions wgLossProbeOpts;
  wg::MonitorOptions wgMonitorOpts;
  WGRecoveryOptions wgRecoveryOpts;
};

class Daemon {
 public:
  using Options = DaemonOptions;

  // State "stopped", the persisted state loaded from stateDir/"vover.state" (an empty
  // stateDir disables the state file).
  static std::unique_ptr<Daemon> New(const std::string& stateDir, Options opts = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // A new channel of the event bus with room for 64 events.
  base::Chan<Event> Subscribe();
  // Removes the channel, then closes it. Each channel is unsubscribed once, by its subscriber.
  void Unsubscribe(const base::Chan<Event>& ch);

  // Starts a mesh connection and waits for its first outcome. ctx bounds only the wait and the
  // bypass resolution; the connection runs under a context of its own.
  base::Error Up(const base::Context& ctx, UpRequest req);
  // At process start: restarts the persisted connection in a task of its own.
  void Resume(const base::Context& ctx);
  // Ends the connection at the user's request and marks the persisted state "down". Always
  // succeeds.
  base::Error Down();
  // At process exit: ends the connection, keeps the persisted state, refuses later Up calls,
  // and waits (with a limit) for the daemon's tasks.
  void Shutdown();

  // At process start: the certificate rotation, in a task of its own for as long as ctx lives
  // (or until Shutdown). Returns at once.
  void StartBackground(const base::Context& ctx);

  // Enrolment: with an enrolment key the headless flow, finished in one call; without one the
  // device-code flow, which the caller finishes with EnrollPoll. ctx is not handed to the
  // control-plane calls.
  base::Result<EnrollInitResponse> EnrollInit(const base::Context& ctx, const std::string& address,
                                              const std::string& enrollKey,
                                              const std::string& environment,
                                              const std::string& redirectURI);
  // One poll of a device code; an approved one saves the enrolment.
  base::Result<EnrollPollResponse> EnrollPoll(const base::Context& ctx, const std::string& address,
                                              const std::string& deviceCode);
  // Tears the connection down, revokes the device on the control plane (at most 8 s; a failure
  // is only logged), forgets the enrolment and the owner and saves the state file, all under
  // mu. The result is the save's.
  base::Error Logout();

  // The status report, taken under mu. Never fails.
  StatusResponse Status();

  // The control plane's node list (probed first when asked), its country presets and the
  // team's devices. mu is held only to copy the enrolment and the address.
  base::Result<NodesResponse> Nodes(const base::Context& ctx, bool probe);
  base::Result<CountriesResponse> Countries(const base::Context& ctx);
  base::Result<MeshDevicesResponse> TeamDevices(const base::Context& ctx);

  // The path trace to a peer and the access-rule trace of one flow. mu is held only to copy
  // their inputs; ctx (the caller's) ends the path wait and the echoes early.
  base::Result<TraceResponse> Trace(const base::Context& ctx, const std::string& target,
                                    int64_t probes);
  base::Result<DebugACLTraceResponse> DebugACLTrace(const base::Context& ctx,
                                                    const std::string& src, const std::string& dst,
                                                    const std::string& proto, int32_t port);

  // The local API's owner rule, run before every request: root (uid 0) always passes; another
  // caller passes when it is the recorded owner, or becomes the owner (saved in the state file)
  // when none is recorded. Unknown credentials never pass.
  bool authorizeIPCPeer(uint32_t uid, bool known);
  // True for the recorded owner of the local API (the users its reserved connections admit).
  bool isIPCOwner(uint32_t uid);

 private:
  friend struct DaemonTestAccess;
  Daemon(Options opts);

  // Event bus. emitEvent may be called with or without mu; it returns the event's sequence.
  uint64_t emitEvent(Event ev);
  uint64_t setStateLocked(State s);
  template <class... A>
  void setErrorLocked(fmt::format_string<A...> f, A&&... args) {
    errMsg = fmt::format(f, std::forward<A>(args)...);
    setStateLocked(State::kError);
  }
  // A session serves: "running", keeping a message about the exit, which a running session
  // does not resolve.
  void setRunningLocked() {
    setStateLocked(State::kRunning);
    if (errMsg.rfind("exit-node:", 0) != 0) errMsg.clear();
  }
  // The MeshClient's ShouldSkipBackoff.
  bool consumeSwitchoverPending();

  // Connection identity.
  ConnRef currentConnLocked() const;
  bool isCurrentConnLocked(const ConnRef& conn) const;
  // What a step returns when its connection was torn down meanwhile: "mesh connection ended"
  // (cancelled).
  static base::Error connectionEnded();
  // Runs store() under mu when conn is still the current connection and returns true; returns
  // false without running it otherwise, and the caller undoes what it built.
  template <class F>
  bool storeIfCurrent(const ConnRef& conn, F&& store) {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return false;
    store();
    return true;
  }

  // Status support: time since Up started the current connection, on the steady clock.
  std::optional<base::Duration> uptimeLocked() const;

  // State file: saves `persistent` when statePath is set; the caller logs a failure.
  base::Error saveStateLocked();

  // Lifecycle.
  void downLocked();
  void markDownLocked();
  void runMeshClient(ConnRef conn, std::shared_ptr<client::MeshClient> mc);
  client::MeshOptions meshOptions(const ConnRef& conn);

  // Mesh session (the MeshClient's callbacks and the connection's watcher). Every callback
  // carries its connection and stores nothing once that connection is no longer current.
  base::Result<client::MeshCredentials> refreshMeshCredentials(const ConnRef& conn,
                                                               const base::Context& ctx);
  base::Error handleMeshChannel(const ConnRef& conn, const base::Context& session,
                                std::shared_ptr<client::SSHConn> sc);
  void handleSessionTerminate(const ConnRef& conn, const std::string& reason);
  bool handleMeshGlobalRequest(const ConnRef& conn, std::shared_ptr<client::IncomingRequest> req);
  void handleMeshConnectError(const ConnRef& conn, const base::Error& err);
  void onMeshConnected(const ConnRef& conn, const std::string& remoteAddr);
  void watchWakeFromSleep(const base::Context& ctx, std::function<void()> onWake);
  void forceReconnect(const std::string& reason, bool failOpen);
  // The peer resync every 30 s under ctx (it arms a timer and returns), and one state sync;
  // started by the serving data plane.
  void runPeerResync(const ConnRef& conn, const base::Context& ctx,
                     std::shared_ptr<client::SSHConn> sc);
  void runStateSync(const ConnRef& conn, std::shared_ptr<client::SSHConn> sc);
  // Replaces the peer list from the node's list and hands the list to the DNS manager; false
  // when the connection is no longer current (nothing changed). `changed` and `count` describe
  // the new list.
  bool applyPeerList(const ConnRef& conn, const std::vector<core::MeshPeerInfo>& list,
                     bool* changed, size_t* count);
  std::string meshHostnameFromEnrollment();

  // Mesh events pushed by the node.
  void handleMeshCertRevoked(const ConnRef& conn, const client::IncomingRequest& req);
  void handleMeshNodeDraining(const ConnRef& conn, const client::IncomingRequest& req);
  void handlePeerLeft(const ConnRef& conn, client::IncomingRequest& req);
  void handleMeshSessionRevoked(const ConnRef& conn, const client::IncomingRequest& req);
  void handlePeerJoined(const ConnRef& conn, client::IncomingRequest& req);
  void handleMeshConfigUpdated(const ConnRef& conn, const client::IncomingRequest& req);
  void handleMeshTopologyUpdate(const ConnRef& conn, const client::IncomingRequest& req);
  void handleMeshRouteUpdate(const ConnRef& conn, client::IncomingRequest& req);
  void handleMeshExitAssignment(const ConnRef& conn, client::IncomingRequest& req);
  void handleMeshCountryPresetUpdated(const ConnRef& conn, const client::IncomingRequest& req);

  // Data plane: the WireGuard preference of "tun-setup", and the serving of a session once the
  // node's reply is recorded (serveDataPlaneFn, bound by New to serveDataPlane).
  base::Result<bool> decideWGPreferred(const DataPlaneMode& mode, bool keyPresent,
                                       bool cooldownActive);
  base::Error serveDataPlane(const ConnRef& conn, const DataPlaneSession& s);
  base::Error serveRelaySession(const ConnRef& conn, const base::Context& session,
                                std::shared_ptr<client::SSHConn> sc, const DataPlaneMode& mode);
  // What a plane took under mu as it went "running": its interface (the relay's TUN device or
  // the WireGuard device) and the connection's addresses.
  struct RunningPlane {
    std::shared_ptr<tun::Device> tunDev;
    std::shared_ptr<wg::Device> wgDev;
    std::string ip, gateway, subnet, nodeAddr, nodeHost;
  };
  // The start both planes share once their interface is up: "running", only for the current
  // connection and with the plane's interface, then the node selector's success and "mesh
  // connected". `wgReply` is the reply of a WireGuard session, null for the relay. Unless it
  // went "running", the plane's interface in `out` stays unset and the result is what serving
  // ends with (none when the session itself ended).
  base::Error enterRunning(const ConnRef& conn, const base::Context& session,
                           const core::TunSetupResponse* wgReply, RunningPlane* out);
  // The WireGuard plane's serving and the recovery probe beside the relay.
  base::Error serveWGSession(const ConnRef& conn, const base::Context& session,
                             std::shared_ptr<client::SSHConn> sc,
                             const core::TunSetupResponse& resp, const DataPlaneMode& mode);
  void runWGRecoveryProbe(const ConnRef& conn, const base::Context& relayCtx,
                          base::CancelFunc cancelRelay);
  // One echo to the gateway every interval under ctx; the channel (room for one) gets one
  // value when the loss passes the options' threshold, and is never closed.
  base::Chan<bool> startWGLossProbe(const base::Context& ctx, const base::Addr& gateway,
                                    const WGLossProbeOptions& opts);
  void runWGLossProbe(const base::Context& ctx, const base::Addr& gateway,
                      const WGLossProbeOptions& opts, const base::Chan<bool>& signal);
  // A WireGuard session of a mode other than "wg" that failed (no first handshake, or no
  // interface): the fail streak grows and, from the threshold on, the cooldown starts. The new
  // streak, and the cooldown's end (zero below the threshold).
  std::pair<int, base::Time> recordWGMissLocked();
  // Whether this host can make a WireGuard interface now: the kernel is asked (outside mu) on
  // each call until it says yes once.
  bool wgAvailable();
  // A node's WireGuard endpoint as a UDP address: "host:port", the host an IP literal or a
  // name looked up through the system resolver within kWGEndpointResolveLimit (IPv4 first
  // unless the host is bracketed).
  base::Result<base::AddrPort> resolveWGEndpoint(const base::Context& ctx,
                                                 const std::string& endpoint);

  // Interface set-up: a fresh interface from the node's reply, its overlay routes and the
  // mesh DNS. Each stores what it made only while conn is current and undoes it otherwise.
  base::Error setupWGAndRoutes(const ConnRef& conn, const core::TunSetupResponse& resp,
                               const std::string& wgPrivKey);
  base::Error setupTUNAndRoutes(const ConnRef& conn, const core::TunSetupResponse& resp);
  // Refuses a reply whose mesh subnets would take the host's own way out (meshSubnetCovers)
  // before anything is made: "tun-setup: mesh subnet %s covers %s". Texts that do not parse
  // are left to the builder's own checks.
  base::Error admitMeshSubnets(const ConnRef& conn, const core::TunSetupResponse& resp,
                               const std::optional<base::AddrPort>& wgEndpoint);
  // What the session reaches outside the mesh: the node it dialled and the control plane.
  std::vector<tunroute::NativeAddr> nativeAddrsLocked() const;
  // The DNS manager of a fresh interface; an error only when conn ended meanwhile.
  base::Error setupMeshDNS(const ConnRef& conn, const std::string& iface,
                           const base::Addr& clientIP, const std::optional<base::Addr>& clientIPv6,
                           const std::vector<core::MeshPeerInfo>& peers,
                           const char* failureWarning);
  // Removes the routes of a router whose interface could not be stored, unless a newer
  // connection's router has taken over.
  void undoRouterConfigure(const std::shared_ptr<tunroute::Router>& r);
  // While conn is current, has the router route the overlay through iface; the router used.
  base::Result<std::shared_ptr<tunroute::Router>> routeOverlay(
      const ConnRef& conn, const std::string& iface, const base::Prefix& subnet,
      const base::Addr& clientIP, const std::optional<base::Prefix>& v6net,
      const std::optional<base::Addr>& v6addr);
  // A session that switches data planes: the interface, its DNS, the exit's routes and split,
  // the consumed subnets' routes and the exit hosting go.
  void teardownDataPlaneLocked();

  // Node selection.
  struct pickedNode {
    std::string endpoint, hostname, id;
  };
  base::Result<pickedNode> pickMeshNode(const ConnRef& conn, const base::Context& ctx,
                                        const std::string& address, const std::string& token);
  void runRebalanceLoop(const ConnRef& conn);
  void triggerRebalanceSwitchover(const ConnRef& conn, const std::string& target);

  // The control-plane client of every device-token call: the daemon's user agent, the
  // time-out (zero: none), then the token as "X-Mesh-Device-Token".
  base::Result<std::unique_ptr<ControlPlane>> newDeviceTokenAPI(const std::string& address,
                                                                const std::string& token,
                                                                base::Duration timeout = {});
  // The start the three queries share: the enrolment, the address and a device-token client.
  struct queryClient {
    std::unique_ptr<ControlPlane> api;
    MeshEnrollment enrollment;
  };
  base::Result<queryClient> queryStart(std::string* currentNode);

  // The device-token client of the exit assignment, the subnet consumption and the route
  // advertising (30 s per call), with the token and the address it was made from.
  struct deviceTokenAPI {
    std::unique_ptr<ControlPlane> api;
    std::string token;
    std::string address;
  };
  base::Result<deviceTokenAPI> buildDeviceTokenAPI();
  // The mesh IPv4 text an `exit_node` option names: an address as it is, a mesh IPv6 or a host
  // name through the peer list.
  base::Result<std::string> resolveExitNodeTarget(const std::string& exitNode);
  // Whether a peer has that mesh IPv4 address, and whether it offers a full exit.
  struct exitPeerKindResult {
    bool found = false;
    bool isExit = false;
  };
  exitPeerKindResult exitPeerKind(const std::string& ip);

  // Exit node client, subnet consumption, exit hosting and country presets: the steps the
  // session handler and the mesh events run. Every one is bound to its connection: one whose
  // connection ended stores nothing and takes back what it installed.
  //
  // Asks the control plane again for the options' exit while the session runs, none is active
  // and no bind was refused; for the current connection at the time of the call.
  void retryPendingExitAssignment();
  // After a fresh data plane: the advertised routes and the exit node of the reply or the
  // options.
  void applyAdvertiseAndExit(const ConnRef& conn, const base::Context& ctx, const UpRequest& req,
                             const core::TunSetupResponse& resp);
  // Where an exit came from: only the fallback's recovery may re-apply the exit it holds back.
  enum class exitSource { kReply, kAssignment, kPush, kRecovery };
  // Binds the options' exit through the control plane and applies the answer.
  void doExitAssignment(const ConnRef& conn, const UpRequest& req);
  // The same; true when an exit was applied.
  bool bindExitAssignment(const ConnRef& conn, const UpRequest& req);
  // Routes the host through the peer (full tunnel, or the include-mode country split) and
  // records it; true when recorded.
  bool applyExitPeer(const ConnRef& conn, const core::AssignedExitPeer& peer, exitSource source);
  void clearExitPeer(const ConnRef& conn);
  // clearExitPeer with exitMu already held.
  void dropExitPeer(const ConnRef& conn);
  // A session on another node under an active exit: the record forgets the exit, the routes
  // stay until the exit is bound again through the new node (the reply's assigned exit, else
  // the options'), and go when it is not.
  void reassertExitOnNodeChange(const ConnRef& conn, const core::TunSetupResponse& resp);
  void clearStaleExitRoutes(const ConnRef& conn);
  // A full tunnel that could not be set up: the router holds no exit any more, nor does the
  // record; the bind is asked for again and the error shown.
  void exitSetupFailed(const ConnRef& conn, const base::Error& err);
  // The mesh node's address in the bypass before a full tunnel goes in, for the change decided
  // with `token`; false when that failed or was refused.
  bool bypassNodeAddress(const std::shared_ptr<tunroute::Router>& r, const base::Addr& node,
                         const RouteToken& token);
  // errMsg while conn is current; and the clearing of an "exit-node:" message.
  void setExitMessage(const ConnRef& conn, std::string text);
  void clearExitMessageLocked();
  void noteExitTargetError(const ConnRef& conn, const base::Error& err);
  void consumeAdvertisedSubnets();
  void reconcileExitForwarding();
  void failOpenExit();
  void failOpenWake(const ConnRef& conn, tunroute::CountrySplitMode mode);
  // The canonical text of a pushed prefix when this device offers it (its advertised routes, or
  // the default routes while it offers an exit); empty otherwise.
  std::string advertisedPrefixKeyLocked(const std::string& text) const;

  // Infrastructure bypass.
  std::shared_ptr<InfraResolvers> bypassResolvers();
  // What may go into the set: the mesh's own networks, once known, never.
  BypassFilter bypassFilterLocked() const;
  // The list with the address of the node this connection reached, which stays outside the
  // tunnel whatever the lookups found.
  std::vector<base::Addr> withConnectedNodeLocked(std::vector<base::Addr> list) const;
  // Remembers the list given to the router, unless another router took its place meanwhile.
  void recordInfraBypass(const std::shared_ptr<tunroute::Router>& r, std::vector<base::Addr> list);
  std::vector<base::Addr> collectInfraBypassIPs(const base::Context& ctx,
                                                const std::string& zelkAddress,
                                                const std::vector<std::string>& cached);
  void cacheCPBypassLocked(const std::vector<base::Addr>& addrs);
  // Before every dial, from the cache alone; after every node choice, with fresh resolution.
  // Both for conn: nothing once it ended.
  void reassertCachedInfraBypass(const ConnRef& conn);
  void applyInfraBypass(const ConnRef& conn, const base::Context& ctx,
                        const std::string& zelkAddress);

  // Fallback to direct.
  void startFallbackMonitorLocked(const ConnRef& conn);
  void stopFallbackMonitorLocked();
  bool fallbackMonitorCurrentLocked(const ConnRef& conn, uint64_t gen) const;
  bool fallbackHealthCheck();
  void onFallbackTrigger(const ConnRef& conn, uint64_t gen);
  void onFallbackRecovery(const ConnRef& conn, uint64_t gen);

  // Route advertising: registers this host's advertisement (ctx is not passed on), and the
  // exit hosting it asks for.
  void doRouteAdvertise(const base::Context& ctx, const UpRequest& req);
  void enableExitAdvertise();
  void withdrawAdvertisedRoutes();
  // The exit hosting undone on the host (under the exit lock) and forgotten; with mu held.
  void teardownAdvertiseExitLocked();

  // Country split: installs the configured split, if any, towards the active exit peer. At
  // most one refresh runs; a call meanwhile leaves one more to run after it, and returns.
  void applyCountrySplit();
  // The refreshes asked for, one after another, until none is pending.
  void runCountryRefreshes();
  void refreshCountrySplitOnce();

  // Traces: the node's "mesh-path" answer (never fails: what is missing stays out), and the
  // mesh IPv4 address an access-rule endpoint names.
  struct meshPathResult {
    std::vector<core::MeshPathHop> hops;
    std::vector<std::string> notes;
  };
  meshPathResult requestMeshPath(const base::Context& ctx, std::shared_ptr<client::SSHConn> sc,
                                 const std::string& targetIP);
  static base::Result<std::string> resolveACLEndpoint(const std::string& text,
                                                      const std::string& ownIP,
                                                      const std::vector<Peer>& peers);

  // Enrolment, logout and rotation.
  base::Result<std::unique_ptr<ControlPlane>> newControlPlane(ControlPlaneOptions opts);
  base::Result<LoadedDeviceKey> loadDeviceKey();
  base::Result<wg::WGKeypair> generateWGKeypair();
  base::Result<EnrollInitResponse> enrollHeadless(ControlPlane& cp, const std::string& address,
                                                  const LoadedDeviceKey& key,
                                                  const api::MeshHeadlessEnrollOptions& req,
                                                  const std::string& wgPrivKey);
  base::Result<EnrollInitResponse> enrollDeviceCodeInit(ControlPlane& cp,
                                                        const api::MeshDeviceCodeInitOptions& req,
                                                        const std::string& wgPrivKey);
  base::Error saveEnrollmentFromResult(const std::string& address, MeshEnrollment enrollment);
  base::Error saveEnrollmentLocked(const std::string& address, MeshEnrollment enrollment);
  void revokeDeviceOnCPLocked();
  void runCertRotationLoop(const base::Context& ctx);
  void tryRotateCert(const base::Context& ctx);
  // gen is the enrolment's generation when its values were copied: a reply for an enrolment
  // that was replaced meanwhile is dropped.
  base::Error rotateCert(const base::Context& ctx, const std::string& address,
                         const std::string& deviceToken, uint64_t gen);

  // ---- the record ----
  // One mutex, mu, guards every field of the record: the fields below and every field of the
  // records after them, unless the record or the field says otherwise. Lock order: exitMu and
  // consumeMu before mu, never taken while holding it; mu before exitHostMu, the route fence,
  // subMu and a component's own lock.
  mutable std::mutex mu;
  // The state machine and the state file.
  State state = State::kStopped;
  std::string errMsg;
  PersistentState persistent;
  std::string statePath;
  // Set by Shutdown; Up refuses from then on.
  bool shuttingDown = false;

  // The mesh connection: its identity, options, session and the data plane it built. Guarded
  // by mu unless noted.
  struct Connection {
    // Generation of the current connection: Up starts a new one, every teardown ends it.
    uint64_t connGen = 0;
    // Not guarded by mu (its tokens move on only under it): the bypass, the exit's routes and
    // the country split change the router through it.
    RouteFence routeFence;
    UpRequest lastReq;
    base::Time startedAt;
    // The same moment on the steady clock, for the uptime: the wall clock can jump.
    std::optional<base::SteadyTime> startedAtSteady;
    std::optional<base::Context> meshCtx;
    base::CancelFunc meshCancel;
    std::shared_ptr<client::MeshClient> meshClient;
    std::shared_ptr<client::SSHConn> activeConn;
    std::string clientIP, clientIPv6, gateway, ipv6Gateway, subnet, ipv6Subnet;
    std::vector<Peer> peers;
    std::string sshAddr, nodeHostname, currentNodeID;
    std::optional<base::Addr> currentCorvdIP;
    std::string teamName, userEmail;
    std::shared_ptr<NodeSelector> nodeSelector;
    std::shared_ptr<tunroute::Router> router;
    std::shared_ptr<tundns::Manager> dnsManager;
    std::shared_ptr<tun::Device> tunDev;
    std::shared_ptr<wg::Device> wgDev;
    std::string tunDevice;
    // Atomic, outside mu.
    std::atomic<bool> switchoverPending{false};
    std::atomic<bool> failOpenPending{false};
  };
  Connection mesh;

  // Enrolment. Guarded by mu.
  struct Enrolment {
    std::string pendingWGPrivKey;
    // Moves on with every change of persistent.MeshEnrollment (enrolment, rotation, logout).
    uint64_t enrollmentGen = 0;
    // Ends the background tasks of StartBackground; called by Shutdown.
    base::CancelFunc backgroundCancel;
  };
  Enrolment enrol;

  // WireGuard sticky fallback. Guarded by mu unless noted.
  struct WGStickyFallback {
    int wgFailStreak = 0;
    base::Time wgDisabledUntil;
    std::optional<base::AddrPort> lastWGEndpoint;
    std::array<uint8_t, 32> lastWGServerPubKey{};
    // Atomic, outside mu: the kernel once answered that it offers WireGuard.
    std::atomic<bool> wgKnownAvailable{false};
  };
  WGStickyFallback wgSticky;

  // Exit node client. Guarded by mu, except exitMu.
  struct ExitClient {
    std::shared_ptr<const ExitPeerInfo> activeExitPeer;
    bool exitAssignInFlight = false;
    bool exitBindAttempted = false;
    std::string exitAppliedNodeID;
    // The router holds the routes of an exit the record forgot at a node change: that exit.
    bool exitRoutesStale = false;
    std::shared_ptr<const ExitPeerInfo> staleExitPeer;
    // Serialises applying and clearing the exit, so that their router calls and their stores
    // never interleave. Taken before mu, never while holding it; held across router calls.
    std::mutex exitMu;
  };
  ExitClient exit;

  // Subnet route consumption: prefix text -> advertiser's mesh IPv4 text. Guarded by mu,
  // except consumeMu and the fields after it.
  struct SubnetConsumption {
    std::vector<std::string> appliedSubnetRoutes;
    std::shared_ptr<const std::map<std::string, std::string>> consumedSubnets;
    // Serialises subnet consumption runs; taken before mu, never while holding it.
    std::mutex consumeMu;
    // Guarded by consumeMu: the prefixes the last run refused and why, for its connection.
    std::map<std::string, std::string> consumeRefusals;
    uint64_t consumeRefusalGen = 0;
  };
  SubnetConsumption subnets;

  // What the last successful SetCountrySplit installed, so an unchanged preset reloads nothing.
  // Forgotten wherever the split is cleared or its router set up again.
  struct InstalledCountrySplit {
    uint64_t gen = 0;
    std::weak_ptr<tunroute::Router> router;
    tunroute::CountrySplitMode mode = tunroute::CountrySplitMode::kNone;
    std::optional<base::Addr> exitIP;
    size_t count = 0;
    uint64_t digest = 0;
  };
  // Country split. Guarded by mu.
  struct CountrySplitState {
    tunroute::CountrySplitMode countrySplitMode = tunroute::CountrySplitMode::kNone;
    std::vector<std::string> countrySplitCountries;
    std::vector<std::string> countrySplitExtraRoutes;
    std::vector<std::string> countrySplitOverrideRoutes;
    std::shared_ptr<CountryPresetFetcher> countryPresetFetcher;
    bool countryRefreshRunning = false;
    bool countryRefreshPending = false;
    std::optional<InstalledCountrySplit> countryInstalled;
    uint64_t countryClearEpoch = 0;
  };
  CountrySplitState country;
  void forgetCountrySplitLocked() {
    country.countryInstalled.reset();
    country.countryClearEpoch++;
  }

  // Fallback to direct. Guarded by mu.
  struct FallbackToDirect {
    std::shared_ptr<FallbackMonitor> fallbackMonitor;
    bool fallbackEnabled = false;
    base::Duration fallbackGrace{};
    bool fallbackTriggered = false;
    base::Time fallbackTriggeredAt;
    std::shared_ptr<const ExitPeerInfo> pendingExitPeer;
    std::shared_ptr<ExitProbe> exitProbe;
    // Moves on with every monitor made; its callbacks carry the value they were made with.
    uint64_t fallbackMonitorGen = 0;
  };
  FallbackToDirect fallback;

  // Infrastructure bypass: the list last given to the router, and the resolvers (made on
  // first use). Guarded by mu.
  struct InfraBypass {
    std::vector<base::Addr> lastInfraBypass;
    std::shared_ptr<InfraResolvers> infraResolvers;
  };
  InfraBypass infra;

  // Route advertising and exit hosting. Guarded by mu, except exitHostMu and the fields after
  // it.
  struct AdvertiseAndExitHost {
    bool advertiseExitInstalled = false;
    std::string advertiseExitIface;
    std::string advertiseForwardBlocker;
    std::string advertiseForwardHint;
    std::vector<std::string> advertiseForwardDetected;
    std::optional<std::map<std::string, std::string>> advertiseStatus;
    // Moves on with every teardown of the exit hosting. Written with both mu and exitHostMu
    // held, so either one is enough to read it: an install or reconcile that began before a
    // teardown stores nothing, and leaves the undoing of what it did to the host to that
    // teardown.
    uint64_t exitEpoch = 0;
    // The exit-hosting lock: serialises the exit hosting's install, reconcile and teardown.
    // Always taken after mu (the teardowns hold mu); install and reconcile take it without mu.
    std::mutex exitHostMu;
    // Guarded by exitHostMu: the host holds this connection's exit tables and rules, for that
    // interface. The teardowns undo them when set, whatever the daemon's record says.
    bool exitHostInstalled = false;
    std::string exitHostIface;
  };
  AdvertiseAndExitHost advertise;

  // The seams New binds (tests bind their own). Not guarded by mu: the daemon calls each one
  // without it.
  struct Hooks {
    // Bound by New to withdrawAdvertisedRoutes; Down calls it without mu.
    std::function<void()> withdrawAdvertisedFn;
    // Bound by New to resolveCountrySplit and collectInfraBypassIPs; Up calls them without mu.
    std::function<base::Result<CountrySplit>(const UpRequest&)> resolveCountrySplitFn;
    std::function<std::vector<base::Addr>(const base::Context&, const std::string&,
                                          const std::vector<std::string>&)>
        collectInfraBypassFn;
    // Bound by New to serveDataPlane; the session handler calls it without mu.
    std::function<base::Error(const ConnRef&, const DataPlaneSession&)> serveDataPlaneFn;
    // Traces. Bound by New to pingProbe; Trace calls it without mu.
    std::function<std::vector<base::Duration>(const base::Context&, const base::Addr&, int,
                                              base::Duration)>
        pingProbeFn;
  };
  Hooks hooks;

  // Not guarded: fixed after construction.
  Components components;
  base::Clock& clock;
  base::Duration upWait;
  base::Duration shutdownJoinLimit;
  std::string hostRoot;
  base::Duration wgHandshakeTimeout;
  WGLossProbeOptions wgLossProbeOpts;
  wg::MonitorOptions wgMonitorOpts;
  WGRecoveryOptions wgRecoveryOpts;
  // The traces' wait for the node's "mesh-path" answer (shorter in tests).
  base::Duration meshPathWait = kMeshPathWaitLimit;

  // Guarded by subMu.
  std::mutex subMu;
  std::vector<base::Chan<Event>> subscribers;
  uint64_t eventSeq = 0;

  // Every task the daemon starts, so that shutdown can wait for them. Last member: its
  // destruction must not outlive the record the tasks use (the destructor waits first).
  base::TaskGroup tasks;
};

}  // namespace vover::daemon
