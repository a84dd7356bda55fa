// The exit node client: the `exit_node` option turned into a peer, its assignment through the
// control plane, the assignments the node's reply and pushes (session/mesh_events.cpp) carry, and
// applying and clearing the exit on the router and the WireGuard peer. The first helpers are shared
// with subnet consumption and route advertising.
#include <string>
#include <vector>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "core/mesh_proto.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "vover/local_api/trace.hpp"
#include "vover/policy/bypass.hpp"

namespace vover::daemon {

bool isExitPermissionDenied(std::string_view text) {
  return text.find("AdvertiseUseDenied") != std::string_view::npos ||
         text.find("owner of the advertise node must grant") != std::string_view::npos;
}

base::Result<std::string> Daemon::resolveExitNodeTarget(const std::string& exitNode) {
  std::string t = normalizeMeshName(exitNode);
  if (t.empty()) return base::Error::New("target is empty");
  const std::string q = base::Quote(exitNode);
  if (auto a = base::Addr::Parse(t)) {
    base::Addr u = a->Unmap();
    if (u.Is4()) return u.String();
    std::vector<Peer> list;
    {
      std::lock_guard<std::mutex> lk(mu);
      list = mesh.peers;
    }
    for (const auto& p : list) {
      auto pa = base::Addr::Parse(p.IPv6);
      if (!pa || *pa != *a) continue;
      if (p.IP.empty())
        return base::Errorf("peer with mesh IPv6 {} has no v4 mesh IP in peer-list", q);
      return p.IP;
    }
    return base::Errorf("mesh IPv6 {} not found in peer-list (run 'zelk mesh peers')", q);
  }
  std::vector<Peer> list;
  {
    std::lock_guard<std::mutex> lk(mu);
    list = mesh.peers;
  }
  // Peers of one name but different addresses: list order must not pick the device that
  // sees all traffic, so the user names the exit by address instead.
  std::vector<const Peer*> matches;
  for (const auto& p : list) {
    if (!base::EqualFold(p.Hostname, t)) continue;
    bool seen = false;
    for (const Peer* m : matches) seen = seen || m->IP == p.IP;
    if (!seen) matches.push_back(&p);
  }
  if (matches.empty()) {
    return base::Errorf(
        "peer hostname {} not found in mesh peer-list (run 'zelk mesh peers' to see available "
        "peers)",
        q);
  }
  if (matches.size() > 1) {
    std::string ips;
    for (const Peer* m : matches) {
      if (!ips.empty()) ips += ", ";
      ips += m->IP.empty() ? std::string("no mesh IP") : m->IP;
    }
    return base::KindErrorf(
        base::ErrorKind::kInvalid,
        "peer hostname {} matches {} peers in mesh peer-list ({}); name the exit by its mesh IP", q,
        matches.size(), ips);
  }
  if (matches[0]->IP.empty()) return base::Errorf("peer {} has no mesh IP in peer-list", q);
  return matches[0]->IP;
}

Daemon::exitPeerKindResult Daemon::exitPeerKind(const std::string& ip) {
  std::lock_guard<std::mutex> lk(mu);
  for (const auto& p : mesh.peers) {
    if (p.IP == ip) return {true, p.IsExitNode};
  }
  return {false, false};
}

namespace {

// The exit's routes, the country split on top of it and the widened WireGuard peer: what
// clearing an exit takes back. Each failure is logged and the next step still runs.
void clearExitRoutes(const std::shared_ptr<tunroute::Router>& r,
                     const std::shared_ptr<wg::Device>& wg) {
  if (base::Error err = r->ClearExitNode()) {
    log::Warn("exit-node: ClearExitNode", {{"error", err}});
  }
  if (base::Error err = r->ClearCountrySplit()) {
    log::Warn("country-split: ClearCountrySplit", {{"error", err}});
  }
  if (wg) {
    if (base::Error err = wg->SetExitAllowedIPs(false)) {
      log::Warn("exit-node: SetExitAllowedIPs(false)", {{"error", err}});
    }
  }
}

bool isExitNodeMessage(std::string_view text) {
  return text.rfind("exit-node:", 0) == 0;
}

// The message of a full tunnel that could not be set up; the next one set up ends it.
constexpr std::string_view kSetupFailurePrefix = "exit-node: SetExitNode: ";

bool isSetupFailureMessage(std::string_view text) {
  return text.rfind(kSetupFailurePrefix, 0) == 0;
}

}  // namespace

void Daemon::setExitMessage(const ConnRef& conn, std::string text) {
  std::lock_guard<std::mutex> lk(mu);
  if (isCurrentConnLocked(conn)) errMsg = std::move(text);
}

void Daemon::clearExitMessageLocked() {
  if (isExitNodeMessage(errMsg)) errMsg.clear();
}

void Daemon::noteExitTargetError(const ConnRef& conn, const base::Error& err) {
  // A name that several peers carry will not resolve by waiting: the user has to know now.
  // Other failures (a peer not listed yet) are left to the retries.
  if (err.Is(base::ErrorKind::kInvalid)) setExitMessage(conn, "exit-node: " + err.Message());
}

void Daemon::applyAdvertiseAndExit(const ConnRef& conn, const base::Context& ctx,
                                   const UpRequest& req, const core::TunSetupResponse& resp) {
  doRouteAdvertise(ctx, req);
  if (req.AdvertiseExitNode || !req.AdvertiseRoutes.empty()) enableExitAdvertise();
  if (resp.AssignedExitPeer) {
    applyExitPeer(conn, *resp.AssignedExitPeer, exitSource::kReply);
    return;
  }
  if (req.ExitNode.empty()) return;
  if (auto target = resolveExitNodeTarget(req.ExitNode); !target) {
    noteExitTargetError(conn, target.Err());
    return;
  }
  doExitAssignment(conn, req);
}

void Daemon::doExitAssignment(const ConnRef& conn, const UpRequest& req) {
  // Refused, not an exit or not listed: routes a node change left behind go with the record.
  if (!bindExitAssignment(conn, req)) clearStaleExitRoutes(conn);
}

bool Daemon::bindExitAssignment(const ConnRef& conn, const UpRequest& req) {
  auto target = resolveExitNodeTarget(req.ExitNode);
  if (!target) {
    log::Debug("exit-node: cannot resolve target to mesh IP yet",
               {{"error", target.Err()}, {"exit_node", req.ExitNode}});
    setExitMessage(conn, "exit-node: " + target.Err().Message());
    return false;
  }
  exitPeerKindResult kind = exitPeerKind(*target);
  if (!kind.found) return false;
  if (!kind.isExit) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!isCurrentConnLocked(conn)) return false;
      clearExitMessageLocked();
    }
    consumeAdvertisedSubnets();
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return false;
    clearExitMessageLocked();
    exit.exitBindAttempted = true;
  }
  auto api = buildDeviceTokenAPI();
  if (!api) {
    log::Warn("exit-node: build api client", {{"error", api.Err()}});
    return false;
  }
  api::MeshExitAssignmentOptions opts;
  opts.ExitPeerIP = *target;
  auto result = api->api->ExitAssignment(opts);
  if (!result) {
    const std::string& text = result.Err().Message();
    if (isExitPermissionDenied(text)) {
      log::Error("exit-node: access not granted by the advertise node owner",
                 {{"exit_node", req.ExitNode}, {"exit_peer_ip", *target}});
      setExitMessage(conn, "exit-node: access not granted by the advertise node owner");
    } else {
      log::Warn("exit-node: POST /exit-assignment",
                {{"error", result.Err()}, {"exit_node", req.ExitNode}, {"exit_peer_ip", *target}});
      if (text.find("no active 0.0.0.0/0 offer") != std::string::npos) {
        setExitMessage(conn, fmt::format("exit-node: {} no longer offers a full 0.0.0.0/0 exit",
                                         base::Quote(req.ExitNode)));
      } else {
        setExitMessage(conn, "exit-node: " + text);
      }
    }
    return false;
  }
  if (!*result) return false;
  core::AssignedExitPeer peer;
  peer.DeviceID = (*result)->ExitDeviceID;
  peer.ClientIP = (*result)->ExitPeerIP;
  peer.Hostname = (*result)->ExitHostname;
  return applyExitPeer(conn, peer, exitSource::kAssignment);
}

void Daemon::retryPendingExitAssignment() {
  ConnRef conn;
  UpRequest req;
  {
    std::lock_guard<std::mutex> lk(mu);
    // While the fallback has the exit away only its recovery brings it back: binding the
    // dead peer again would black-hole the traffic.
    if (state != State::kRunning || exit.exitAssignInFlight || exit.exitBindAttempted ||
        mesh.lastReq.ExitNode.empty() || exit.activeExitPeer || fallback.fallbackTriggered) {
      return;
    }
    conn = currentConnLocked();
    req = mesh.lastReq;
  }
  if (auto target = resolveExitNodeTarget(req.ExitNode); !target) {
    noteExitTargetError(conn, target.Err());
    // The exit left the peer list: routes kept across a node change go with it.
    clearStaleExitRoutes(conn);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn) || state != State::kRunning || exit.exitAssignInFlight ||
        exit.activeExitPeer || fallback.fallbackTriggered) {
      return;
    }
    exit.exitAssignInFlight = true;
  }
  bool bound = bindExitAssignment(conn, req);
  {
    std::lock_guard<std::mutex> lk(mu);
    // A newer connection keeps its own flag.
    if (isCurrentConnLocked(conn)) exit.exitAssignInFlight = false;
  }
  if (!bound) clearStaleExitRoutes(conn);
}

bool Daemon::bypassNodeAddress(const std::shared_ptr<tunroute::Router>& r, const base::Addr& node,
                               const RouteToken& token) {
  std::vector<base::Addr> list;
  {
    std::lock_guard<std::mutex> lk(mu);
    auto admitted = bypassFilterLocked().Admit(node);
    // A loopback or otherwise local address never leaves through the tunnel.
    if (!admitted) return true;
    for (const auto& a : infra.lastInfraBypass) {
      if (a.Unmap() == *admitted) return true;
    }
    list.push_back(*admitted);
    list.insert(list.end(), infra.lastInfraBypass.begin(), infra.lastInfraBypass.end());
  }
  base::Error err;
  if (!mesh.routeFence.Apply(token, RouteScope::kConnection,
                             [&] { err = r->SetInfraBypass(list); })) {
    return false;
  }
  if (err) {
    log::Warn("exit-node: cannot keep the mesh node address outside the tunnel, skip exit route",
              {{"error", err}, {"node_ip", node.String()}});
    return false;
  }
  recordInfraBypass(r, std::move(list));
  return true;
}

bool Daemon::applyExitPeer(const ConnRef& conn, const core::AssignedExitPeer& peer,
                           exitSource source) {
  if (peer.ClientIP.empty()) return false;
  std::lock_guard<std::mutex> applying(exit.exitMu);

  std::shared_ptr<tunroute::Router> r;
  std::optional<base::Addr> corvd;
  std::shared_ptr<const ExitPeerInfo> active;
  tunroute::CountrySplitMode mode;
  RouteToken token;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return false;
    if (fallback.fallbackTriggered && source != exitSource::kRecovery && fallback.pendingExitPeer &&
        fallback.pendingExitPeer->ClientIP == peer.ClientIP) {
      log::Debug("exit-node: exit peer is down, fallback to direct restores it when it answers",
                 {{"exit_peer_ip", peer.ClientIP}});
      return false;
    }
    r = mesh.router;
    corvd = mesh.currentCorvdIP;
    active = exit.activeExitPeer;
    mode = country.countrySplitMode;
    token = mesh.routeFence.TokenLocked();
  }
  if (!r) {
    log::Warn("exit-node: router not configured, cannot apply exit route");
    return false;
  }
  if (active && active->ClientIP == peer.ClientIP) return false;

  if (mode != tunroute::CountrySplitMode::kInclude) {
    if (!corvd) {
      log::Warn(
          "exit-node: corvd node IP unknown, skip exit route (full-exit needs it for "
          "loop-prevention)");
      return false;
    }
    // The session to the node must not be carried by the tunnel it builds.
    if (!bypassNodeAddress(r, *corvd, token)) return false;
    base::Error err;
    // Refused: a teardown since the decision took the exit away, and its routes with it.
    if (!mesh.routeFence.Apply(token, RouteScope::kExit, [&] { err = r->SetExitNode(*corvd); })) {
      return false;
    }
    if (err) {
      log::Warn("exit-node: SetExitNode", {{"error", err}, {"exit_peer_ip", peer.ClientIP}});
      exitSetupFailed(conn, err);
      return false;
    }
  } else if (corvd) {
    // The included countries' prefixes may cover the node itself: its session stays native.
    (void)bypassNodeAddress(r, *corvd, token);
  }

  std::shared_ptr<ExitProbe> probe;
  std::shared_ptr<wg::Device> wg;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A teardown since the decision owns the record, and has removed what went in.
    if (!isCurrentConnLocked(conn) || !mesh.routeFence.CurrentLocked(token, RouteScope::kExit)) {
      return false;
    }
    // A split or refresh still running for the exit before belongs to that exit.
    mesh.routeFence.ChangeExitLocked();
    exit.activeExitPeer = std::make_shared<const ExitPeerInfo>(
        ExitPeerInfo{peer.DeviceID, peer.ClientIP, peer.Hostname});
    exit.exitAppliedNodeID = mesh.currentNodeID;
    exit.exitRoutesStale = false;
    exit.staleExitPeer = nullptr;
    if (isSetupFailureMessage(errMsg)) errMsg.clear();
    // Another peer takes the place of the one the fallback holds back.
    if (source != exitSource::kRecovery && fallback.pendingExitPeer &&
        fallback.pendingExitPeer->ClientIP != peer.ClientIP) {
      fallback.pendingExitPeer = nullptr;
      fallback.fallbackTriggered = false;
      fallback.fallbackTriggeredAt = base::Time();
    }
    startFallbackMonitorLocked(conn);
    probe = fallback.exitProbe;
    wg = mesh.wgDev;
  }

  if (probe) {
    auto ip = base::Addr::Parse(peer.ClientIP);
    probe->SetTarget(ip ? std::optional<base::Addr>(*ip) : std::nullopt);
  }
  // In a task of its own: a preset download may take a minute, and the exit lock must not be
  // held that long (a fallback trigger or an unbind waits for it).
  tasks.Go("country-split", [this] { applyCountrySplit(); });
  if (wg) {
    if (base::Error err = wg->SetExitAllowedIPs(true)) {
      log::Warn("exit-node: SetExitAllowedIPs(true)",
                {{"error", err}, {"exit_peer_ip", peer.ClientIP}});
      return true;
    }
  }
  log::Info("exit-node: routing applied",
            {{"exit_peer_ip", peer.ClientIP}, {"exit_peer", peer.Hostname}});
  return true;
}

void Daemon::clearExitPeer(const ConnRef& conn) {
  std::lock_guard<std::mutex> clearing(exit.exitMu);
  dropExitPeer(conn);
}

void Daemon::dropExitPeer(const ConnRef& conn) {
  std::shared_ptr<tunroute::Router> r;
  std::shared_ptr<wg::Device> wg;
  bool installed = false;
  RouteToken undo;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    r = mesh.router;
    wg = mesh.wgDev;
    // Routes kept across a node change are installed all the same.
    installed = exit.activeExitPeer || exit.exitRoutesStale;
    exit.activeExitPeer = nullptr;
    exit.exitRoutesStale = false;
    exit.staleExitPeer = nullptr;
    undo = mesh.routeFence.ChangeExitLocked();
    forgetCountrySplitLocked();
  }
  if (installed && r) {
    mesh.routeFence.Apply(undo, RouteScope::kExit, [&] { clearExitRoutes(r, wg); });
  }
}

void Daemon::exitSetupFailed(const ConnRef& conn, const base::Error& err) {
  std::shared_ptr<tunroute::Router> r;
  std::shared_ptr<wg::Device> wg;
  bool hadExit = false;
  RouteToken undo;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    // A switch tears the exit it replaces down first: none is left, recorded or kept.
    hadExit = exit.activeExitPeer || exit.exitRoutesStale;
    exit.activeExitPeer = nullptr;
    exit.exitRoutesStale = false;
    exit.staleExitPeer = nullptr;
    exit.exitBindAttempted = false;
    errMsg = std::string(kSetupFailurePrefix) + err.Message();
    undo = mesh.routeFence.ChangeExitLocked();
    forgetCountrySplitLocked();
    r = mesh.router;
    wg = mesh.wgDev;
  }
  // The split and the widened peer of the exit that went.
  if (hadExit && r) {
    mesh.routeFence.Apply(undo, RouteScope::kExit, [&] { clearExitRoutes(r, wg); });
  }
}

void Daemon::reassertExitOnNodeChange(const ConnRef& conn, const core::TunSetupResponse& resp) {
  std::string oldNode, newNode, exitNodeOption;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn) || !exit.activeExitPeer ||
        mesh.currentNodeID == exit.exitAppliedNodeID) {
      return;
    }
    // The routes stay until the exit is bound again through the new node: in between, traffic
    // keeps going into the tunnel instead of out of the LAN.
    exit.exitRoutesStale = true;
    exit.staleExitPeer = std::move(exit.activeExitPeer);
    exit.activeExitPeer = nullptr;
    exit.exitBindAttempted = false;
    mesh.routeFence.ChangeExitLocked();
    oldNode = exit.exitAppliedNodeID;
    newNode = mesh.currentNodeID;
    exitNodeOption = mesh.lastReq.ExitNode;
  }
  log::Info("mesh node changed under active exit, re-asserting exit assignment",
            {{"old_node", oldNode}, {"new_node", newNode}});
  std::optional<core::AssignedExitPeer> assigned = resp.AssignedExitPeer;
  const bool fromOptions = !exitNodeOption.empty();
  tasks.Go("exit-reassert", [this, conn, assigned, fromOptions] {
    if (assigned) {
      if (!applyExitPeer(conn, *assigned, exitSource::kReply)) clearStaleExitRoutes(conn);
    } else if (fromOptions) {
      // Before the session runs this gives up; the state sync at its start binds or clears.
      retryPendingExitAssignment();
    } else {
      clearStaleExitRoutes(conn);
    }
  });
}

void Daemon::clearStaleExitRoutes(const ConnRef& conn) {
  std::lock_guard<std::mutex> clearing(exit.exitMu);
  std::shared_ptr<tunroute::Router> r;
  std::shared_ptr<wg::Device> wg;
  RouteToken undo;
  {
    std::lock_guard<std::mutex> lk(mu);
    // An assignment still running decides for itself, and calls this when it is done.
    if (!isCurrentConnLocked(conn) || !exit.exitRoutesStale || exit.activeExitPeer ||
        exit.exitAssignInFlight) {
      return;
    }
    exit.exitRoutesStale = false;
    exit.staleExitPeer = nullptr;
    undo = mesh.routeFence.ChangeExitLocked();
    r = mesh.router;
    wg = mesh.wgDev;
    forgetCountrySplitLocked();
  }
  // Refused, not an exit or not listed: the routes go with the record.
  if (r) mesh.routeFence.Apply(undo, RouteScope::kExit, [&] { clearExitRoutes(r, wg); });
}

}  // namespace vover::daemon
