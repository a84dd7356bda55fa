// Requests the mesh node pushes: dispatched by name to one handler each, in the request
// filter's task, one after the other. Every push handler is here; the exit assignment, the route
// status and the country presets call into policy/ for the exit, the offered prefixes and the
// refresh.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "core/mesh_proto.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "vover/session/session.hpp"

namespace vover::daemon {

namespace {

// Sends the reply only when the requester asked for one. A failed reply is logged at debug and
// otherwise ignored, so the handler's own work goes on either way.
void replyIfWanted(client::IncomingRequest& req, bool ok) {
  if (!req.WantReply()) return;
  if (base::Error err = req.Reply(ok, "")) {
    log::Debug("mesh event reply failed", {{"type", req.Type()}, {"error", err}});
  }
}

// The log line of a peer event: ip and hostname always, the others when set.
void logPeerEvent(std::string_view msg, const core::MeshPeerEvent& ev) {
  // Each of the eight combinations of the three optional fields has its own branch, so an empty
  // field never shows up in the line. For example, ipv6 set, node hostname empty and node id set
  // gives ip, hostname, ipv6 and node_id.
  std::string_view ipv6 = ev.IPv6, nodeHost = ev.NodeHostname, nodeID = ev.NodeID;
  log::Field ip{"ip", ev.IP}, host{"hostname", ev.Hostname};
  if (!ipv6.empty() && !nodeHost.empty() && !nodeID.empty()) {
    log::Info(msg, {ip, host, {"ipv6", ipv6}, {"node_hostname", nodeHost}, {"node_id", nodeID}});
  } else if (!ipv6.empty() && !nodeHost.empty()) {
    log::Info(msg, {ip, host, {"ipv6", ipv6}, {"node_hostname", nodeHost}});
  } else if (!ipv6.empty() && !nodeID.empty()) {
    log::Info(msg, {ip, host, {"ipv6", ipv6}, {"node_id", nodeID}});
  } else if (!nodeHost.empty() && !nodeID.empty()) {
    log::Info(msg, {ip, host, {"node_hostname", nodeHost}, {"node_id", nodeID}});
  } else if (!ipv6.empty()) {
    log::Info(msg, {ip, host, {"ipv6", ipv6}});
  } else if (!nodeHost.empty()) {
    log::Info(msg, {ip, host, {"node_hostname", nodeHost}});
  } else if (!nodeID.empty()) {
    log::Info(msg, {ip, host, {"node_id", nodeID}});
  } else {
    log::Info(msg, {ip, host});
  }
}

// What one pushed status may hold, and how much of an outside field goes into a log line.
constexpr size_t kMaxRouteStatusBytes = 256;
// Caps the route id and prefix that base::Truncate lets into the route-update log lines.
constexpr size_t kMaxLoggedField = 128;

// At most `max` bytes, never splitting a UTF-8 sequence (the decoder has checked the encoding).
std::string cutUtf8(std::string_view s, size_t max) {
  // A string that fits is returned whole. Otherwise s[cut] is the first byte that would be
  // dropped, and s.size() > max keeps that index valid. While it is a continuation byte
  // (10xxxxxx), the cut steps back so the kept bytes end before the split sequence. Example: max
  // 256 with a three-byte character at 254..256 steps 256→255→254 and keeps 254 bytes.
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return std::string(s.substr(0, cut));
}

}  // namespace

// Returns true when the name matched one of the handlers, which all run to their end before this
// returns. It returns false for a null request or any other name, so the caller can treat that
// request as unhandled.
bool Daemon::handleMeshGlobalRequest(const ConnRef& conn,
                                     std::shared_ptr<client::IncomingRequest> req) {
  if (!req) return false;
  const std::string& name = req->Type();
  if (name == core::kMeshEventCertRevoked) {
    handleMeshCertRevoked(conn, *req);
  } else if (name == core::kMeshEventNodeDraining) {
    handleMeshNodeDraining(conn, *req);
  } else if (name == core::kMeshEventPeerLeft) {
    handlePeerLeft(conn, *req);
  } else if (name == core::kMeshEventSessionRevoked) {
    handleMeshSessionRevoked(conn, *req);
  } else if (name == core::kMeshEventPeerJoined) {
    handlePeerJoined(conn, *req);
  } else if (name == core::kMeshEventRouteUpdate) {
    handleMeshRouteUpdate(conn, *req);
  } else if (name == core::kMeshEventConfigUpdated) {
    handleMeshConfigUpdated(conn, *req);
  } else if (name == core::kMeshEventExitAssignment) {
    handleMeshExitAssignment(conn, *req);
  } else if (name == core::kMeshEventTopologyUpdate) {
    handleMeshTopologyUpdate(conn, *req);
  } else if (name == core::kMeshEventCountryPresetUpdated) {
    handleMeshCountryPresetUpdated(conn, *req);
  } else {
    return false;
  }
  return true;
}

// Only logs: a revoked certificate changes no daemon state here.
void Daemon::handleMeshCertRevoked(const ConnRef&, const client::IncomingRequest& req) {
  core::MeshCertRevokedEvent ev;
  if (base::Error err = core::DecodePayload(req.Payload(), ev)) {
    log::Debug("failed to parse cert-revoked payload", {{"error", err}});
    return;
  }
  log::Warn("mesh host cert revoked",
            {{"serial", boundNodeText(ev.Serial)}, {"reason", boundNodeText(ev.Reason)}});
}

// Reads the current node and active connection under the mutex, then releases it before touching
// the selector or closing the connection. A push for a connection that is no longer current is
// dropped.
void Daemon::handleMeshNodeDraining(const ConnRef& conn, const client::IncomingRequest& req) {
  core::MeshNodeDrainingEvent ev;
  if (base::Error err = core::DecodePayload(req.Payload(), ev)) {
    log::Debug("failed to parse node-draining payload", {{"error", err}});
    return;
  }
  std::string current;
  std::shared_ptr<client::SSHConn> ac;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    current = mesh.currentNodeID;
    ac = mesh.activeConn;
  }
  // With no current node id there is nothing to mark, but the switchover still happens. A grace
  // below one second gives kDrainingNoGrace. Otherwise the grace seconds plus kDrainingExtra are
  // used; for example, 30 gives 30 s + kDrainingExtra.
  if (!current.empty()) {
    // The grace comes from the node: the arithmetic saturates instead of wrapping.
    base::Duration mark =
        ev.GracePeriodSec < 1
            ? kDrainingNoGrace
            : base::SaturatingAdd(base::SaturatingMul(std::chrono::seconds(1), ev.GracePeriodSec),
                                  kDrainingExtra);
    // MarkFailedFor sets an expiry, so successful probes in ProbeAll leave the node marked until
    // the mark runs out. Pick then fails over from it.
    mesh.nodeSelector->MarkFailedFor(current, mark);
  }
  mesh.switchoverPending = true;
  log::Warn("mesh node draining, switching over",
            {{"grace_sec", ev.GracePeriodSec}, {"current_id", current}});
  {
    std::lock_guard<std::mutex> lk(mu);
    // The state moves to kSwitchingNode only from kRunning, and only while this connection is
    // still current.
    if (isCurrentConnLocked(conn) && state == State::kRunning) {
      setStateLocked(State::kSwitchingNode);
    }
  }
  // The close happens outside the mutex; ending the session is what starts the switchover.
  if (ac) ac->Close();
}

void Daemon::handleMeshSessionRevoked(const ConnRef& conn, const client::IncomingRequest& req) {
  core::MeshSessionRevokedEvent ev;
  if (base::Error err = core::DecodePayload(req.Payload(), ev)) {
    log::Warn("failed to parse session-revoked payload", {{"error", err}});
    return;
  }
  // An empty reason is replaced by the protocol's default text.
  std::string reason =
      ev.Reason.empty() ? std::string(core::kMeshSessionRevokedDefault) : boundNodeText(ev.Reason);
  log::Warn("mesh session revoked by control plane", {{"reason", reason}});
  handleSessionTerminate(conn, reason);
}

void Daemon::handleMeshTopologyUpdate(const ConnRef& conn, const client::IncomingRequest& req) {
  core::MeshTopologyUpdateEvent ev;
  if (base::Error err = core::DecodePayload(req.Payload(), ev)) {
    log::Debug("failed to parse mesh-topology-update payload", {{"error", err}});
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    // Only the currency check needs the daemon mutex; the selector has its own lock. An empty node
    // list leaves the candidates unchanged.
    if (!isCurrentConnLocked(conn)) return;
  }
  mesh.nodeSelector->SetCandidatesFromTopology(ev.Nodes);
  log::Debug("mesh topology update applied",
             {{"nodes_count", static_cast<uint64_t>(ev.Nodes.size())}});
}

// The payload is not read. The resync runs in its own task, so the request filter's task, which
// handles pushes one after another, is not held up by it.
void Daemon::handleMeshConfigUpdated(const ConnRef& conn, const client::IncomingRequest&) {
  log::Debug("mesh config updated, requesting state resync");
  std::shared_ptr<client::SSHConn> ac;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    ac = mesh.activeConn;
  }
  // Before the session serves (and after) there is nothing to sync.
  if (!ac) return;
  tasks.Go("mesh-state-sync", [this, conn, ac] { runStateSync(conn, ac); });
}

// A bad payload is answered false. A good one is answered true before any state changes, and
// before the currency check, so a push for an ended connection is still acknowledged.
void Daemon::handlePeerJoined(const ConnRef& conn, client::IncomingRequest& req) {
  core::MeshPeerEvent ev;
  if (base::Error err = core::DecodePayload(req.Payload(), ev)) {
    log::Error("invalid mesh-peer-joined payload", {{"error", err}});
    replyIfWanted(req, false);
    return;
  }
  replyIfWanted(req, true);
  std::shared_ptr<tundns::Manager> dns;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    // The device's own address is never added as a peer, but DNS, the event and the exit retry
    // below still run for it.
    if (ev.IP != mesh.clientIP) {
      Peer* known = nullptr;
      for (auto& p : mesh.peers) {
        if (p.IP == ev.IP) {
          known = &p;
          break;
        }
      }
      // A known peer keeps its IsExitNode and AdvertisedSubnets, which the event does not carry. A
      // new peer starts with false and no subnets.
      if (known != nullptr) {
        known->IPv6 = ev.IPv6;
        known->Hostname = ev.Hostname;
        known->NodeID = ev.NodeID;
        known->NodeHostname = ev.NodeHostname;
      } else {
        mesh.peers.push_back(
            Peer{ev.IP, ev.IPv6, ev.Hostname, ev.NodeID, ev.NodeHostname, false, {}});
      }
    }
    dns = mesh.dnsManager;
  }
  // The DNS update, event and log run after the mutex is released.
  if (dns) dns->AddPeer(peerInfoFromEvent(ev));
  Event out;
  out.type = std::string(kEventPeerJoined);
  out.data = RawEventData{core::EncodePayload(ev)};
  out.time = clock.WallNow();
  emitEvent(std::move(out));
  // Every join retries the pending exit assignment.
  retryPendingExitAssignment();
  logPeerEvent("mesh peer joined", ev);
}

// Only the first peer with the event's IP is removed. An unknown IP removes nothing, but DNS
// removal, the event and the log still run.
void Daemon::handlePeerLeft(const ConnRef& conn, client::IncomingRequest& req) {
  core::MeshPeerEvent ev;
  if (base::Error err = core::DecodePayload(req.Payload(), ev)) {
    log::Error("invalid mesh-peer-left payload", {{"error", err}});
    replyIfWanted(req, false);
    return;
  }
  replyIfWanted(req, true);
  std::shared_ptr<tundns::Manager> dns;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    for (auto it = mesh.peers.begin(); it != mesh.peers.end(); ++it) {
      if (it->IP == ev.IP) {
        mesh.peers.erase(it);
        break;
      }
    }
    dns = mesh.dnsManager;
  }
  if (dns) dns->RemovePeer(ev.IP);
  Event out;
  out.type = std::string(kEventPeerLeft);
  out.data = RawEventData{core::EncodePayload(ev)};
  out.time = clock.WallNow();
  emitEvent(std::move(out));
  logPeerEvent("mesh peer left", ev);
}

// Unlike replyIfWanted, reply errors here are discarded without a log line.
void Daemon::handleMeshRouteUpdate(const ConnRef& conn, client::IncomingRequest& req) {
  core::MeshRouteUpdateEvent ev;
  if (base::Error err = core::DecodePayload(req.Payload(), ev)) {
    log::Debug("mesh-route-update: invalid payload", {{"error", err}});
    if (req.WantReply()) (void)req.Reply(false, "");
    return;
  }
  if (req.WantReply()) (void)req.Reply(true, "");
  // The status as the control plane words it, cut to a bounded size; "reason" is not kept.
  std::string status = cutUtf8(ev.Status, kMaxRouteStatusBytes);
  std::string key;
  // The lambda runs only while the connection is current. A false result means it ended, and
  // nothing is logged.
  bool current = storeIfCurrent(conn, [&] {
    // Only a prefix this device offers gets a status, so pushes cannot grow the record.
    key = advertisedPrefixKeyLocked(ev.Prefix);
    // An empty key means this device does not offer the prefix, so no status is stored. The status
    // map is created on the first stored status.
    if (key.empty()) return;
    if (!advertise.advertiseStatus) advertise.advertiseStatus.emplace();
    (*advertise.advertiseStatus)[key] = status;
  });
  if (!current) return;
  if (key.empty()) {
    log::Debug("mesh-route-update: prefix not advertised by this device, ignored",
               {{"route_id", base::Truncate(ev.RouteID, kMaxLoggedField)},
                {"prefix", base::Truncate(ev.Prefix, kMaxLoggedField)}});
    return;
  }
  log::Info("mesh-route-update applied", {{"route_id", base::Truncate(ev.RouteID, kMaxLoggedField)},
                                          {"prefix", key},
                                          {"is_exit_node", ev.IsExitNode},
                                          {"status", status}});
}

// A bind hands the pushed peer to applyExitPeer as a push source. An unbind with an empty
// ExitDeviceID matches any exit.
void Daemon::handleMeshExitAssignment(const ConnRef& conn, client::IncomingRequest& req) {
  core::MeshExitAssignmentEvent ev;
  if (base::Error err = core::DecodePayload(req.Payload(), ev)) {
    log::Debug("mesh-exit-assignment: invalid payload", {{"error", err}});
    if (req.WantReply()) (void)req.Reply(false, "");
    return;
  }
  if (req.WantReply()) (void)req.Reply(true, "");

  if (ev.Action == core::kMeshExitAssignmentBind) {
    core::AssignedExitPeer peer;
    peer.DeviceID = ev.ExitDeviceID;
    peer.ClientIP = ev.ExitPeerIP;
    peer.Hostname = ev.ExitHostname;
    applyExitPeer(conn, peer, exitSource::kPush);
    return;
  }
  if (ev.Action == core::kMeshExitAssignmentUnbind) {
    std::shared_ptr<const ExitPeerInfo> active;
    bool droppedPending = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!isCurrentConnLocked(conn)) return;
      active = exit.activeExitPeer;
      // A withdrawn exit must not come back with the fallback's recovery.
      if (fallback.pendingExitPeer &&
          (ev.ExitDeviceID.empty() || ev.ExitDeviceID == fallback.pendingExitPeer->DeviceID)) {
        fallback.pendingExitPeer = nullptr;
        fallback.fallbackTriggered = false;
        fallback.fallbackTriggeredAt = base::Time();
        droppedPending = true;
      }
    }
    // clearExitPeer runs after the mutex is released. The ignore line appears only when neither
    // the active exit nor the pending one matched.
    if (active && (ev.ExitDeviceID.empty() || ev.ExitDeviceID == active->DeviceID)) {
      clearExitPeer(conn);
    } else if (!droppedPending) {
      log::Debug("mesh-exit-assignment: unbind for non-current peer, ignored",
                 {{"ev_exit_device_id", ev.ExitDeviceID},
                  {"current_exit_device_id", active ? active->DeviceID : std::string()}});
    }
    return;
  }
  log::Debug("mesh-exit-assignment: unknown action", {{"action", ev.Action}});
}

// The whole handler holds the daemon mutex, including the task start. Pushes are ignored while
// country split is off, or when the country, trimmed and compared case-insensitively, is not
// configured.
void Daemon::handleMeshCountryPresetUpdated(const ConnRef& conn,
                                            const client::IncomingRequest& req) {
  core::MeshCountryPresetUpdatedEvent ev;
  if (base::Error err = core::DecodePayload(req.Payload(), ev)) {
    log::Warn("failed to parse country-preset-updated payload", {{"error", err}});
    return;
  }
  std::lock_guard<std::mutex> lk(mu);
  if (!isCurrentConnLocked(conn) || country.countrySplitMode == tunroute::CountrySplitMode::kNone)
    return;
  const std::string_view pushed = base::TrimSpace(ev.CountryCode);
  bool configured = std::any_of(
      country.countrySplitCountries.begin(), country.countrySplitCountries.end(),
      [&](const std::string& c) { return base::EqualFold(base::TrimSpace(c), pushed); });
  if (!configured) return;
  log::Info("country-preset updated push received, refreshing classifier",
            {{"country", boundNodeText(ev.CountryCode)},
             {"version", ev.Version},
             {"mode", tunroute::CountrySplitModeText(country.countrySplitMode)}});
  // While a refresh runs, a push only sets countryRefreshPending, so this handler never starts a
  // second runCountryRefreshes task.
  if (country.countryRefreshRunning) {
    country.countryRefreshPending = true;
    return;
  }
  country.countryRefreshRunning = true;
  tasks.Go("country-split", [this] { runCountryRefreshes(); });
}

}  // namespace vover::daemon
