#pragma once

// Address operations over a route handle.
#include <vector>

#include "base/error.hpp"
#include "netlink/addr_codec.hpp"
#include "netlink/handle.hpp"

namespace vover::netlink {

// kExists when the address is already on the link.
base::Error AddrAdd(Handle& h, const Address& a);
base::Error AddrReplace(Handle& h, const Address& a);
base::Error AddrDel(Handle& h, const Address& a);
// family AF_UNSPEC: both; index 0: every link.
base::Result<std::vector<Address>> AddrList(Handle& h, uint8_t family, int index);

}  // namespace vover::netlink
