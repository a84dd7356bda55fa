#pragma once

// Address messages (ifaddrmsg with IFA_* attributes).
#include <cstdint>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "netlink/message.hpp"

namespace vover::netlink {

struct Address {
  int LinkIndex = 0;
  base::Prefix Local;  // the address with its prefix length, e.g. 100.64.0.2/10
  uint8_t Scope = 0;   // RT_SCOPE_*
  uint32_t Flags = 0;  // IFA_F_*, e.g. IFA_F_NODAD in a request

  bool operator==(const Address&) const = default;
};

// RTM_NEWADDR with create and exclusive, or create and replace; RTM_DELADDR.
base::Result<Message> EncodeAddrAdd(const Address& a, bool replace);
base::Result<Message> EncodeAddrDel(const Address& a);
// A dump of one family (AF_UNSPEC: all), of one link when index is not 0 (strict checking).
Message EncodeAddrDump(uint8_t family, int index);
base::Result<Address> DecodeAddr(const MessageView& m);

}  // namespace vover::netlink
