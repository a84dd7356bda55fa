#pragma once

// Generic netlink family lookup over a NETLINK_GENERIC handle.
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "netlink/handle.hpp"

namespace vover::netlink {

// The family id of a generic netlink family ("wireguard", ...); kNotFound when the kernel
// does not know the family.
base::Result<uint16_t> GenlFamilyId(Handle& genl, std::string_view name);

}  // namespace vover::netlink
