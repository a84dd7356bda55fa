#pragma once

// Link operations over a route handle.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "netlink/handle.hpp"
#include "netlink/link_codec.hpp"

namespace vover::netlink {

// kNotFound (ENODEV) when there is no such link.
base::Result<Link> LinkByName(Handle& h, std::string_view name);
base::Result<Link> LinkByIndex(Handle& h, int index);
base::Result<std::vector<Link>> LinkList(Handle& h);
// Create, exclusive, acknowledged: an existing name gives kExists; a kind the kernel lacks
// gives kUnsupported with the kernel's text.
base::Error LinkAdd(Handle& h, std::string_view name, std::string_view kind);
// The link is made with the MTU given (0: the kind's default), so it never runs with another.
base::Error LinkAddWireGuard(Handle& h, std::string_view name, uint32_t mtu = 0);
base::Error LinkDel(Handle& h, int index);
base::Error LinkSetUp(Handle& h, int index);
base::Error LinkSetTxQueueLen(Handle& h, int index, uint32_t qlen);

}  // namespace vover::netlink
