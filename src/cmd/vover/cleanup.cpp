/*
 * Builds the clean-up steps from this binary's modules and runs them for the --cleanup mode. First
 * the DNS restore for the current interface and each differing legacy name, then link deletion for
 * the same names, then the router's stale state, the exit-hosting NAT tables and the exit
 * forwarding rules, and last the IPC socket file. A step left empty is skipped. Failures are only
 * logged, so one step's failure never stops the later ones.
 */
#include "cmd/vover/cleanup.hpp"

#include <linux/netlink.h>

#include "exithost/host.hpp"
#include "ipc/socket.hpp"
#include "log/log.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "tundns/host/file_backends.hpp"
#include "tunroute/linux_router.hpp"

namespace vover::entry {

CleanupSteps DefaultCleanupSteps(const std::string& stateDir) {
  CleanupSteps s;
  s.restoreDNSAfterCrash = tundns::host::RestoreAfterCrash;
  s.deleteLink = deleteLinkIfExists;
  // A router is created for each call; a purge failure is logged at debug level only.
  s.purgeRouterState = [] {
    if (base::Error err = tunroute::New()->PurgeStaleState()) {
      log::Debug("cleanup: stale routing state", {{"error", err}});
    }
  };
  // The record of a crashed run's firewall changes lives in its state folder.
  auto host = std::make_shared<exithost::ExitHost>(exithost::HostOptions{.stateDir = stateDir});
  // Both teardown steps capture the same ExitHost by shared_ptr, which keeps it alive after this
  // function returns.
  s.teardownAdvertiseExit = [host] { host->TeardownAdvertiseExit(); };
  s.teardownExitForwarding = [host](const std::string& iface) {
    host->TeardownExitForwarding(iface);
  };
  return s;
}

void deleteLinkIfExists(const std::string& name) {
  auto h = netlink::Handle::Open(NETLINK_ROUTE);
  if (!h) {
    // Without a netlink socket no link can be found.
    log::Debug("cleanup: netlink unavailable", {{"error", h.Err()}, {"iface", name}});
    return;
  }
  auto link = netlink::LinkByName(**h, name);
  // A failed lookup, including a link that does not exist, returns without any log.
  if (!link) return;
  if (base::Error err = netlink::LinkDel(**h, link->Index)) {
    log::Warn("cleanup: failed to delete TUN interface", {{"error", err}, {"iface", name}});
    return;
  }
  log::Info("cleanup: TUN interface removed", {{"iface", name}});
}

void platformCleanup(const CleanupSteps& steps, const std::string& iface) {
  if (steps.restoreDNSAfterCrash) {
    steps.restoreDNSAfterCrash(iface);
    // Names equal to iface are skipped, so no interface is handled twice: for "zelk" the restore
    // runs for "zelk", then "zelk0".
    for (const auto& legacy : legacyInterfaceNames) {
      if (legacy != iface) steps.restoreDNSAfterCrash(legacy);
    }
  }
  if (steps.deleteLink) {
    steps.deleteLink(iface);
    for (const auto& legacy : legacyInterfaceNames) {
      if (legacy != iface) steps.deleteLink(legacy);
    }
  }
}

void PurgeOrphanHostState(const CleanupSteps& steps, const std::string& iface) {
  if (steps.purgeRouterState) steps.purgeRouterState();
  if (steps.teardownAdvertiseExit) steps.teardownAdvertiseExit();
  if (steps.teardownExitForwarding) steps.teardownExitForwarding(iface);
}

void cleanup(const CleanupSteps& steps, const std::string& socketPath) {
  log::Info("cleanup starting", {{"interface", kInterfaceName}});
  // Always the fixed interface name, never a configured one.
  platformCleanup(steps, kInterfaceName);
  PurgeOrphanHostState(steps, kInterfaceName);
  // The socket file goes last, after the host state is cleaned.
  ipc::RemoveIPCEndpoint(socketPath);
  log::Info("cleanup done");
}

}  // namespace vover::entry
