// Mesh-node selection: the node list of every dial, and the slow rebalance towards a clearly
// faster node.
#include "core/server_error.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "vover/session.hpp"

namespace vover::daemon {

using base::Error;

// Gets the ready nodes with the device token, loads them into the selector, records the team and
// user for the current connection, and probes every candidate under kPickProbeLimit. The
// selector's pick then gives the SSH endpoint, host name and ID that the dial uses.
base::Result<Daemon::pickedNode> Daemon::pickMeshNode(const ConnRef& conn, const base::Context& ctx,
                                                      const std::string& address,
                                                      const std::string& token) {
  auto api = newDeviceTokenAPI(address, token);
  if (!api) return api.Err();
  auto list = (*api)->MeshNodes({"ready"});
  if (!list) {
    Error err = list.Err();
    // Only a permanent error sets the daemon error and cancels the mesh; any other failure is just
    // returned, wrapped, to the caller.
    if (core::IsPermanentError(err)) {
      std::lock_guard<std::mutex> lk(mu);
      // Only this connection ends: an older connection's late answer must not cancel the
      // one that replaced it.
      if (isCurrentConnLocked(conn)) {
        setErrorLocked("{}", err.Message());
        if (mesh.meshCancel) mesh.meshCancel();
      }
    }
    return err.Wrap("fetch mesh nodes");
  }

  mesh.nodeSelector->SetCandidatesFromAPI(list->MeshNodes);
  bool current = storeIfCurrent(conn, [&] {
    mesh.teamName = list->TeamName;
    mesh.userEmail = list->UserEmail;
    mesh.nodeSelector->SetDebugHostname(mesh.lastReq.MeshNodeHostname);
  });
  // A connection replaced meanwhile gets a cancelled error instead of a node, so its dial stops
  // before any probing.
  if (!current) return Error::New("mesh connection ended", base::ErrorKind::kCancelled);

  {
    // Probing ends at kPickProbeLimit or when the caller's ctx ends, whichever comes first; cancel
    // releases the derived context at once.
    auto [pctx, cancel] = base::WithTimeout(ctx, kPickProbeLimit);
    mesh.nodeSelector->ProbeAll(pctx);
    cancel();
  }

  if (log::Enabled(log::Level::kDebug)) {
    for (const auto& c : mesh.nodeSelector->debugSnapshot()) {
      log::Debug("mesh probe candidate", {{"i", static_cast<uint64_t>(c.i)},
                                          {"id", c.id},
                                          {"hostname", c.hostname},
                                          {"region", c.region},
                                          {"ssh_endpoint", c.sshEndpoint},
                                          {"ssh_endpoint_dns", c.sshEndpointDNS},
                                          {"ssh_endpoint_v4", c.sshEndpointV4},
                                          {"ssh_endpoint_v6", c.sshEndpointV6},
                                          {"rtt_ms", c.rttMs},
                                          {"failed", c.failed},
                                          {"stale", c.stale}});
    }
  }

  auto picked = mesh.nodeSelector->Pick();
  if (!picked) {
    // When the control plane reported every node saturated, the caller gets a distinct retry-later
    // message rather than the selector's own pick error.
    if (list->AllSaturated) {
      log::Warn("all mesh nodes at capacity, retry later");
      return Error::New("all mesh nodes at capacity, retry later");
    }
    return picked.Err().Wrap("pick mesh node");
  }
  log::Info("mesh node picked", {{"node_id", picked->ID},
                                 {"hostname", picked->Hostname},
                                 {"region", picked->Region},
                                 {"ssh_endpoint", picked->SSHEndpoint},
                                 {"rtt_ms", base::Milliseconds(picked->RTT)}});
  return pickedNode{picked->SSHEndpoint, picked->Hostname, picked->ID};
}

// The first check runs kRebalanceFirstCheck after the call, then once per kRebalancePeriod until
// conn.ctx ends. Because check always returns true, the periodic schedule itself never stops it.
void Daemon::runRebalanceLoop(const ConnRef& conn) {
  // Each check is a task of its own; between checks no thread waits.
  auto check = [this, conn] {
    auto [target, doSwitch] = mesh.nodeSelector->CheckRebalance();
    if (doSwitch) triggerRebalanceSwitchover(conn, target);
    return true;
  };
  // SaturatingAdd keeps the first deadline from overflowing when the clock is near its maximum.
  clock.AfterFunc(conn.ctx, base::SaturatingAdd(clock.Now(), kRebalanceFirstCheck), [=, this] {
    tasks.Go("mesh-rebalance", [=, this] {
      check();
      base::Every(clock, conn.ctx, kRebalancePeriod, tasks.Runner("mesh-rebalance"), check);
    });
  });
}

void Daemon::triggerRebalanceSwitchover(const ConnRef& conn, const std::string& target) {
  std::string current;
  std::shared_ptr<client::SSHConn> ac;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A decision that outlived its connection must not steer the next one.
    if (!isCurrentConnLocked(conn)) return;
    current = mesh.currentNodeID;
    ac = mesh.activeConn;
  }
  // An empty target, or the node already in use, leaves everything as it is.
  if (target.empty() || target == current) return;
  log::Info("mesh rebalance: switching to lower-RTT node",
            {{"from_node_id", current}, {"to_node_id", target}});
  // The target is marked current and the switchover flagged before the close, so both are already
  // set by the time the active connection ends.
  mesh.nodeSelector->MarkCurrent(target);
  mesh.switchoverPending = true;
  if (ac) ac->Close();
}

}  // namespace vover::daemon
