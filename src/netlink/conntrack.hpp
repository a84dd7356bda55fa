#pragma once

// Connection tracking over a NETLINK_NETFILTER handle: list the entries of a family and delete
// chosen ones.
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "netlink/conntrack_codec.hpp"
#include "netlink/handle.hpp"

namespace vover::netlink {

base::Result<std::vector<ConntrackEntry>> ConntrackList(Handle& h, uint8_t family);
// Deletes every entry of the family for which `match` holds; an entry that ended meanwhile
// is no failure. The number deleted, or the first other failure (the rest are still tried).
base::Result<size_t> ConntrackDeleteIf(Handle& h, uint8_t family,
                                       const std::function<bool(const ConntrackEntry&)>& match);

}  // namespace vover::netlink
