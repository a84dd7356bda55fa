#pragma once

// Link messages (ifinfomsg with IFLA_* attributes).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "netlink/message.hpp"

namespace vover::netlink {

struct Link {
  int Index = 0;
  std::string Name;
  uint16_t Type = 0;   // ARPHRD_*
  uint32_t Flags = 0;  // IFF_*
  uint32_t MTU = 0;
  uint32_t TxQueueLen = 0;
  std::string Kind;  // IFLA_INFO_KIND: "veth", "wireguard", ...; "" when the kernel gives none

  bool Up() const { return (Flags & 0x1u) != 0; }  // IFF_UP
};

Message EncodeLinkGetByName(std::string_view name);
Message EncodeLinkGetByIndex(int index);
Message EncodeLinkDump();
// A new link of the kind: create, exclusive (an existing name gives EEXIST), acknowledged.
// An mtu of 0 leaves the kind's default.
Message EncodeLinkAdd(std::string_view name, std::string_view kind, uint32_t mtu = 0);
Message EncodeLinkDel(int index);
Message EncodeLinkSetUp(int index, bool up);
Message EncodeLinkSetTxQueueLen(int index, uint32_t qlen);

base::Result<Link> DecodeLink(const MessageView& m);

}  // namespace vover::netlink
