#pragma once

// Route operations over a route handle.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "netlink/handle.hpp"
#include "netlink/route_codec.hpp"

namespace vover::netlink {

// kExists when an equal route is there.
base::Error RouteAdd(Handle& h, const Route& r);
// Creates or overwrites the route of that destination, metric and table.
base::Error RouteReplace(Handle& h, const Route& r);
// Matches on the destination, the table and whatever else is given (link, gateway, metric,
// protocol), any scope. kNotFound (ESRCH) when nothing matches.
base::Error RouteDel(Handle& h, const Route& r);
// Many routes at once (see Handle::DoBatch); one result per route.
std::vector<base::Error> RouteApply(Handle& h, RouteOp op, std::span<const Route> routes);
// The routes of one family (AF_UNSPEC: both) in one table (0: all tables). A table that does
// not exist holds no routes. Cached clones are not listed.
base::Result<std::vector<Route>> RouteList(Handle& h, uint8_t family, uint32_t table);
// The route the kernel would use for dst, with its source, gateway, link and table.
base::Result<Route> RouteGet(Handle& h, const base::Addr& dst);

}  // namespace vover::netlink
