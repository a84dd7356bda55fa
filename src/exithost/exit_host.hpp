#pragma once

// What the daemon learns from the host work of an offered exit: the forwarding managers found,
// the integrations that changed something, a foreign blocker, and what a reconcile repaired.
// Header-only: the daemon and its tests depend on these records, not on the programs and
// kernel interfaces behind them.
#include <string>
#include <vector>

namespace vover::exithost {

// The NAT and MSS-clamping table of an offered exit, once per family (ip and ip6).
inline constexpr char kExitNatTableName[] = "zelk_exit_client";
// The mesh IPv6 prefix that the IPv6 table masquerades.
inline constexpr char kMeshIPv6Prefix[] = "fd7a:656c:6b00:0100::/64";
// The WireGuard interface's default MTU of 1280 less the IPv4 (40) and IPv6 (60) headers.
inline constexpr unsigned kMSSv4 = 1240;
inline constexpr unsigned kMSSv6 = 1220;

struct ForwardingReport {
  // The forwarding managers found, in the order "docker", "iptables-forward-drop" (only
  // without docker), "firewalld", "ufw".
  std::vector<std::string> detected;
  // The integrations that changed something in this call, each once: "docker", "iptables",
  // "firewalld", "ufw".
  std::vector<std::string> applied;
  // A foreign nftables chain that drops forwarded traffic (never changed), and how to fix it.
  std::string blocker;
  std::string hint;
};

struct ReconcileReport {
  ForwardingReport forwarding;
  // The NAT tables ("ip", "ip6") that were missing or changed and were applied again.
  std::vector<std::string> natRepaired;
  // The forwarding settings that had been switched off and were switched on again.
  std::vector<std::string> sysctlRepaired;
};

}  // namespace vover::exithost
