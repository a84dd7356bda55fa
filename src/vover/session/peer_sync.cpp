// Keeping the peer list in step with the node while a session serves: the peer resync every
// 30 s and the state sync at session start and on "mesh-config-updated".
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "core/mesh_proto.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "vover/session/session.hpp"

namespace vover::daemon {

// Returns false and leaves the peers and both outputs untouched when conn is no longer current.
// Otherwise it converts the list without our own client IP, sets changed from samePeers (so only
// IP or hostname differences count), and copies the DNS manager pointer under mu. It then updates
// DNS peers after the lock is released, with the raw list.
bool Daemon::applyPeerList(const ConnRef& conn, const std::vector<core::MeshPeerInfo>& list,
                           bool* changed, size_t* count) {
  std::shared_ptr<tundns::Manager> dns;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return false;
    std::vector<Peer> fresh = convertPeers(list, mesh.clientIP);
    *changed = !samePeers(fresh, mesh.peers);
    *count = fresh.size();
    mesh.peers = std::move(fresh);
    dns = mesh.dnsManager;
  }
  if (dns) dns->UpdatePeers(list);
  return true;
}

void Daemon::runPeerResync(const ConnRef& conn, const base::Context& ctx,
                           std::shared_ptr<client::SSHConn> sc) {
  // Each exchange is a task of its own; between them no thread waits.
  // The same bad entries every 30 s are warned about once.
  auto seen = std::make_shared<std::vector<std::string>>();
  // The callback returns false only when applyPeerList finds the connection superseded. A failed
  // request, a rejection or a bad payload returns true, so the next period simply tries again.
  base::Every(clock, ctx, kPeerResyncPeriod, tasks.Runner("peer-resync"), [this, conn, sc, seen] {
    auto reply = sc->SendRequest(core::kMeshRequestPeersList, true, "");
    if (!reply) {
      log::Debug("mesh-peers-list request failed", {{"error", reply.Err()}});
      return true;
    }
    if (!reply->accepted) return true;
    core::MeshPeerList list;
    if (base::Error err = core::DecodePayload(reply->payload, list)) {
      log::Debug("mesh-peers-list invalid payload", {{"error", err}});
      return true;
    }
    // The described entries are compared as an ordered list. Two identical replies warn once; the
    // same entries in a new order warn again.
    if (list.Dropped.described != *seen) {
      warnDroppedPeers("mesh-peers-list", list.Dropped);
      *seen = list.Dropped.described;
    }
    bool changed = false;
    size_t count = 0;
    if (!applyPeerList(conn, list.Peers, &changed, &count)) return false;
    if (changed) log::Debug("mesh peers resynced", {{"count", static_cast<uint64_t>(count)}});
    // These follow-ups run only after the list was applied to a current connection.
    retryPendingExitAssignment();
    consumeAdvertisedSubnets();
    reconcileExitForwarding();
    return true;
  });
}

// Runs once with no retry here. A failed, rejected or undecodable reply is only logged.
void Daemon::runStateSync(const ConnRef& conn, std::shared_ptr<client::SSHConn> sc) {
  auto reply = sc->SendRequest(core::kMeshRequestStateSync, true, "");
  if (!reply) {
    log::Debug("mesh-state-sync request failed", {{"error", reply.Err()}});
    return;
  }
  if (!reply->accepted) return;
  core::MeshStateSyncResponse resp;
  if (base::Error err = core::DecodePayload(reply->payload, resp)) {
    log::Debug("mesh-state-sync invalid payload", {{"error", err}});
    return;
  }
  warnDroppedPeers("mesh-state-sync", resp.Dropped);
  bool changed = false;
  size_t count = 0;
  // The peers are applied before TeamActive is checked, so a deactivation reply still updates the
  // list. A superseded connection returns here and is never terminated by a late reply.
  if (!applyPeerList(conn, resp.Peers, &changed, &count)) return;
  if (!resp.TeamActive) {
    log::Warn("mesh-state-sync reports team not active, terminating session");
    handleSessionTerminate(conn, "team_deactivated");
    return;
  }
  log::Debug("mesh state synced", {{"peers", static_cast<uint64_t>(count)},
                                   {"nodes", static_cast<uint64_t>(resp.Nodes.size())},
                                   {"krl", static_cast<uint64_t>(resp.KRLSerials.size())},
                                   {"changed", changed}});
  retryPendingExitAssignment();
  consumeAdvertisedSubnets();
}

// The enrollment is copied under mu so the certificate is parsed without holding the lock.
std::string Daemon::meshHostnameFromEnrollment() {
  std::optional<MeshEnrollment> enrollment;
  {
    std::lock_guard<std::mutex> lk(mu);
    enrollment = persistent.MeshEnrollment;
  }
  return meshHostnameFromCert(enrollment ? &*enrollment : nullptr);
}

}  // namespace vover::daemon
