#pragma once

// The --cleanup mode: removes what a crashed run left on the host.
#include <functional>
#include <string>
#include <vector>

namespace vover::entry {

inline constexpr const char* kInterfaceName = "zelk";
// Names older releases gave the interface; cleaned up too.
inline const std::vector<std::string> legacyInterfaceNames = {"zelk0"};

// Each module's clean-up, called in a fixed order. An empty step is skipped: a module not
// built yet has none.
struct CleanupSteps {
  // The host DNS configuration after a crash, for one interface name.
  std::function<void(const std::string& iface)> restoreDNSAfterCrash;
  // Deletes a link when it exists (deleteLinkIfExists).
  std::function<void(const std::string& name)> deleteLink;
  // The policy router's stale state: the client NAT table, the rules at 2018 to 2022, the
  // country-split tables and the routes of the router's tables.
  std::function<void()> purgeRouterState;
  // The exit-hosting NAT tables.
  std::function<void()> teardownAdvertiseExit;
  // The exit forwarding rules a crashed run recorded in its state folder.
  std::function<void(const std::string& iface)> teardownExitForwarding;
};

// The steps of the modules built into this binary; `stateDir` holds what a crashed run
// recorded of its firewall changes.
CleanupSteps DefaultCleanupSteps(const std::string& stateDir);

// When a link of that name exists, deletes it: info "cleanup: TUN interface removed", or the
// warning "cleanup: failed to delete TUN interface".
void deleteLinkIfExists(const std::string& name);

// The DNS restore for iface and each legacy name that differs, then the links of both names.
void platformCleanup(const CleanupSteps& steps, const std::string& iface);
// The router's purge, the exit-hosting NAT tables, the exit forwarding rules of iface. No
// failure is reported.
void PurgeOrphanHostState(const CleanupSteps& steps, const std::string& iface);

// The whole mode: "cleanup starting", platformCleanup, PurgeOrphanHostState, the socket file,
// "cleanup done".
void cleanup(const CleanupSteps& steps, const std::string& socketPath);

}  // namespace vover::entry
