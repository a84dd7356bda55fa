#pragma once

// The Linux policy router: routing tables, policy rules and nftables tables over netlink and
// the nft program.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "tunroute/nft_script.hpp"
#include "tunroute/router.hpp"

namespace vover::tunroute {

// nftables tables the router writes.
inline constexpr NftIdent kClientNatTable = "zelk_client_nat";
inline constexpr NftIdent kCountryClassifierTable = "zelk_country_classifier";
inline constexpr NftIdent kCountryIncludeNatTable = "zelk_country_include_nat";
inline constexpr NftIdent kCountryExcludeNatTable = "zelk_country_exclude_nat";

// How long one nft or iptables run may take; a country split loads a large set in one run.
inline constexpr base::Duration kNftTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kIptablesTimeout = std::chrono::seconds(30);
// The most of nft's output that goes into an error text.
inline constexpr size_t kNftOutputMax = 4096;

// The one runner of nft text every router operation uses. Replaceable (tests put a recorder
// here); set before any router runs.
using NftRunner = std::function<base::Error(const NftScript&)>;
extern NftRunner runNft;

// The default runNft: `nft -f -` with the script on standard input, with a time-out.
// Refuses an invalid script before starting nft. Failure: "nft: %w: %s" with nft's output
// (standard output then standard error, trimmed, cut to kNftOutputMax).
base::Error ExecNft(const NftScript& script);

// Why consuming `prefix` would take one of `keep`, the default gateway or the host's own
// uplink address into the mesh: main reaches it only by its default route, which a consumed
// route in table 7170 beats, and no bypass route holds it. Empty when nothing is cut off.
std::string ConsumedPrefixCutOff(const base::Prefix& prefix, const std::vector<NativeAddr>& keep);

// Main's default gateways and its routes without a gateway, both families, leaving out the
// mesh interface's own. A host without IPv6 gives IPv4 alone.
base::Result<HostRoutes> ReadHostRoutes();

// A fresh, unconfigured router. It opens its netlink socket in the calling thread's network
// namespace; when that fails every kernel operation reports the failure.
std::shared_ptr<Router> New();

}  // namespace vover::tunroute
