#pragma once

// The kernel WireGuard interface "zelk": its link, addresses and one peer (the mesh node's
// WireGuard server), configured over rtnetlink and the kernel's WireGuard genl family.
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "wg/device.hpp"
#include "wg/keys.hpp"

namespace vover::wg {

inline constexpr char kInterfaceName[] = "zelk";
inline constexpr int kDefaultMTU = 1280;
inline constexpr int kPersistentKeepaliveSeconds = 25;

struct Config {
  Key PrivateKey{};
  base::Addr ClientIP;
  base::Prefix Subnet;
  std::optional<base::Addr> ClientIPv6;
  std::optional<base::Prefix> IPv6Subnet;
  Key PeerPubKey{};
  std::optional<base::AddrPort> Endpoint;  // required
  int MTU = 0;                             // 0: kDefaultMTU
};

// Builds "zelk" (a stale link of that name is deleted first); on any failure after the link
// exists, the link is deleted again.
base::Result<std::shared_ptr<Device>> Setup(const Config& cfg);

// The peer's allowed IPs in the kernel's order: the subnet, the IPv6 subnet when set, the
// default routes when exitEnabled (::/0 only with an IPv6 subnet), then the consumed subnets.
std::vector<base::Prefix> buildAllowedIPs(const base::Prefix& subnet,
                                          const std::optional<base::Prefix>& ipv6Subnet,
                                          bool exitEnabled,
                                          const std::vector<base::Prefix>& consumed);

// Whether two lists hold the same networks, compared as sets both ways by text form.
bool sameIPNets(const std::vector<base::Prefix>& oldNets, const std::vector<base::Prefix>& newNets);

// Whether this kernel offers WireGuard: the genl family "wireguard" resolves (asking for it
// lets the kernel load the module where it can).
bool KernelWireGuardAvailable();

}  // namespace vover::wg
