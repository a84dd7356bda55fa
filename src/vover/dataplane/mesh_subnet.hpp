#pragma once

// What a mesh subnet and a consumed prefix may be. Both are routed into the mesh ahead of
// main's default route, so neither may take what the host reaches natively: its default
// route, its gateways, its connected networks, the mesh node and the control plane.
#include <string>
#include <vector>

#include "base/netip.hpp"
#include "tunroute/router.hpp"

namespace vover::daemon {

// The size of an exit's routes rather than of a subnet behind a peer: IPv4 shorter than /8;
// IPv6 shorter than /16 that reaches into global unicast (2000::/3). Unique-local and other
// non-global IPv6 space is a subnet at any length.
bool exitSizedPrefix(const base::Prefix& p);

// What the mesh subnet would take from the host, the tail of "mesh subnet %s covers %s"
// ("the default gateway 192.0.2.1"); empty when it takes nothing. `host` is main's view of the
// way out, `native` what the session itself reaches outside the mesh.
std::string meshSubnetCovers(const base::Prefix& subnet, const tunroute::HostRoutes& host,
                             const std::vector<tunroute::NativeAddr>& native);

}  // namespace vover::daemon
