#pragma once

// The host policy router as the daemon sees it. Header-only: the daemon and its tests
// depend on the interface, not on the netlink implementation behind New().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::tunroute {

// Routing tables, rule priorities and the firewall mark the router owns.
inline constexpr uint32_t kTableMesh = 7170;
inline constexpr uint32_t kTableCountryInclude = 7172;
inline constexpr uint32_t kTableInfraBypass = 7173;
inline constexpr uint32_t kPrioInfraBypass = 2018;
inline constexpr uint32_t kPrioCorvdV6 = 2019;
inline constexpr uint32_t kPrioSuppress = 2020;
inline constexpr uint32_t kPrioCountryMark = 2021;
inline constexpr uint32_t kPrioMesh = 2022;
inline constexpr uint32_t kFwMark = 0x7171;
// The most prefixes a country split takes, both families together: far beyond any country,
// and still a load a small router and one nft run can take.
inline constexpr size_t kMaxCountrySplitPrefixes = 1000000;

// "include": only the chosen countries' prefixes go through the exit peer;
// "exclude": they bypass it. None: no country split.
enum class CountrySplitMode { kNone, kInclude, kExclude };

inline std::string_view CountrySplitModeText(CountrySplitMode m) {
  switch (m) {
    case CountrySplitMode::kInclude:
      return "include";
    case CountrySplitMode::kExclude:
      return "exclude";
    case CountrySplitMode::kNone:
      return "";
  }
  return "";
}

// The router configuration given to Configure by the interface set-up.
struct Config {
  std::string InterfaceName;
  base::Prefix Subnet;                     // the mesh IPv4 network
  base::Addr ClientIP;                     // this host's mesh IPv4 address
  std::optional<base::Prefix> IPv6Subnet;  // the mesh IPv6 network
  std::optional<base::Addr> ClientIPv6;    // this host's mesh IPv6 address
};

// An address the host must keep reaching outside the mesh, and what it is ("mesh node").
struct NativeAddr {
  base::Addr addr;
  std::string what;
};

// A route of main that reaches a network without a gateway (a connected or on-link route),
// and the interface it is on.
struct ConnectedRoute {
  base::Prefix prefix;
  std::string dev;
};

// What main says about the host's own way out, read before a mesh subnet is admitted.
struct HostRoutes {
  std::vector<base::Addr> defaultGateways;  // both families
  std::vector<ConnectedRoute> connected;    // of every interface but the mesh one
};

class Router {
 public:
  virtual ~Router() = default;
  // Table 7170 holds exactly these consumed subnets, but for those the kernel refuses
  // (logged and skipped; the others are still installed).
  virtual base::Error ApplySubnetRoutes(const std::vector<std::string>& prefixes) = 0;
  // The consumed subnets installed, as canonical network texts.
  virtual std::vector<std::string> InstalledSubnetRoutes() = 0;
  virtual base::Error Cleanup() = 0;
  virtual base::Error ClearCountrySplit() = 0;
  virtual base::Error ClearExitNode() = 0;
  virtual base::Error ClearInfraBypass() = 0;
  virtual base::Error ClearSubnetRoutes() = 0;
  virtual base::Error Configure(const Config& cfg) = 0;
  virtual base::Error PurgeStaleState() = 0;
  virtual base::Error SetCountrySplit(CountrySplitMode mode,
                                      const std::vector<std::string>& prefixes,
                                      std::optional<base::Addr> exitPeerIP) = 0;
  virtual base::Error SetExitNode(const base::Addr& corvdIP) = 0;
  virtual base::Error SetInfraBypass(const std::vector<base::Addr>& addrs) = 0;
};

// The status report reads the country-split progress through this alone.
class CountrySplitProgressReporter {
 public:
  virtual ~CountrySplitProgressReporter() = default;
  // (applied, total) prefixes.
  virtual std::pair<int64_t, int64_t> CountrySplitProgress() const = 0;
};

}  // namespace vover::tunroute
