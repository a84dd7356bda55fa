#pragma once

// The infrastructure bypass set: which addresses stay outside the tunnel (the public resolvers
// below, the mesh nodes, the service's load balancers and the control plane), and the name
// resolution that finds them without depending on the tunnel.
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/netip.hpp"
#include "core/mesh_domain.hpp"
#include "netutil/resolver.hpp"

namespace vover::daemon {

// Always bypassed, and every name of the set is looked up through each of them.
inline constexpr std::array<std::string_view, 6> BootstrapResolvers = {
    "8.8.8.8:53",
    "1.1.1.1:53",
    "77.88.8.8:53",
    "[2001:4860:4860::8888]:53",
    "[2606:4700:4700::1111]:53",
    "[2a02:6b8::feed:0ff]:53",
};

// The service's load balancers, always resolved and bypassed.
inline constexpr std::array<std::string_view, 3> InfraBypassHosts = {
    "lb-1." VOVER_MESH_REQUEST_DOMAIN,
    "lb-2." VOVER_MESH_REQUEST_DOMAIN,
    "lb-3." VOVER_MESH_REQUEST_DOMAIN,
};

// How long one lookup, and one whole collection, may take.
inline constexpr base::Duration kBypassLookupLimit = std::chrono::seconds(3);
// The most addresses taken from one answer and kept in one set: a resolver that answers with
// thousands must not turn into thousands of host routes.
inline constexpr size_t kBypassMaxPerAnswer = 32;
inline constexpr size_t kBypassMaxSet = 512;

// The control plane's host (name or address, IPv6 without brackets) of a `zelk_address`; "http://"
// is assumed when the text has no scheme. Empty for an empty text or one that is no URL.
std::string extractCPHost(std::string_view zelkAddress);

// The host part of a BootstrapResolvers entry as an address.
std::optional<base::Addr> bootstrapResolverAddr(std::string_view entry);

// Which addresses may go into the set: an IPv4-mapped address in its 4-byte form, never an
// unspecified, loopback, multicast or link-local one (whose host route through the LAN makes
// no sense), nor one of the mesh's own networks (its route would send mesh traffic out of the
// LAN).
class BypassFilter {
 public:
  explicit BypassFilter(std::vector<base::Prefix> meshNets = {}) : meshNets_(std::move(meshNets)) {}
  std::optional<base::Addr> Admit(const base::Addr& a) const;

 private:
  std::vector<base::Prefix> meshNets_;
};

// The resolvers of the bypass: the host's own ("system") and one per bootstrap resolver, each
// asked over UDP only. A lookup through the host's resolver cannot be cut short (the C library
// call runs on), so a name has at most one such lookup at a time: a second asker waits for the
// running one within its own deadline.
class InfraResolvers : public std::enable_shared_from_this<InfraResolvers> {
 public:
  using ServerList = std::vector<std::pair<std::string, std::shared_ptr<netutil::Resolver>>>;
  // Either may be missing: no lookups of that kind. Made with std::make_shared: its lookups
  // keep it alive while they run.
  InfraResolvers(std::shared_ptr<netutil::Resolver> system, ServerList servers);

  // Every host's addresses at once, each host through every resolver, each lookup bounded by
  // kBypassLookupLimit and all by ctx. One list per host, in the hosts' order; within a host,
  // the system resolver's answers first, then the bootstrap resolvers' in their order, each
  // address once and at most kBypassMaxPerAnswer from each answer. Never fails: what does not
  // answer in time adds nothing.
  std::vector<std::vector<base::Addr>> ResolveAll(const base::Context& ctx,
                                                  const std::vector<std::string>& hosts,
                                                  const BypassFilter& filter = BypassFilter());
  // One host (resolveHostIPs).
  std::vector<base::Addr> Resolve(const base::Context& ctx, const std::string& host,
                                  const BypassFilter& filter = BypassFilter());

  size_t Jobs() const { return (system_ ? 1 : 0) + servers_.size(); }

 private:
  struct Flight;
  base::Result<std::vector<base::Addr>> systemLookup(const base::Context& ctx,
                                                     const std::string& host);

  std::shared_ptr<netutil::Resolver> system_;
  ServerList servers_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>> inFlight_;
};

}  // namespace vover::daemon
