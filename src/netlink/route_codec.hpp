#pragma once

// Route messages (rtmsg with RTA_* attributes): requests and the decoder of kernel replies.
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "netlink/message.hpp"

namespace vover::netlink {

struct Route {
  // AF_INET or AF_INET6; taken from Dst when left 0.
  uint8_t Family = 0;
  // The destination network; a default route is 0.0.0.0/0 or ::/0.
  base::Prefix Dst;
  base::Addr Src;  // preferred source (RTA_PREFSRC); invalid: none
  base::Addr Gateway;
  int LinkIndex = 0;  // RTA_OIF; 0: none
  uint32_t Table = RT_TABLE_MAIN;
  uint8_t Scope = RT_SCOPE_UNIVERSE;
  uint8_t Protocol = RTPROT_BOOT;
  uint8_t Type = RTN_UNICAST;
  uint32_t Priority = 0;   // the metric; 0 leaves it to the kernel
  std::string Congestion;  // the per-route congestion control (RTAX_CC_ALGO); "": none

  bool operator==(const Route&) const = default;
};

enum class RouteOp { kAdd, kReplace, kDel };

// RTM_NEWROUTE with create and exclusive (kAdd) or create and replace (kReplace), or
// RTM_DELROUTE (kDel). A delete asks with scope RT_SCOPE_NOWHERE, which matches routes of
// every scope (a scope-link route is not found otherwise). The table always travels as the
// 32-bit RTA_TABLE. Fails (kInvalid) when the destination is missing or an address is of
// another family.
base::Result<Message> EncodeRoute(RouteOp op, const Route& r);
// A dump of one family (AF_UNSPEC: all), filtered by table when table is not 0; meant for a
// socket with strict checking, where the kernel filters.
Message EncodeRouteDump(uint8_t family, uint32_t table);
// The route the kernel would use for dst.
Message EncodeRouteGet(const base::Addr& dst);

// Decodes one RTM_NEWROUTE message. kInvalid for a malformed one.
base::Result<Route> DecodeRoute(const MessageView& m);

}  // namespace vover::netlink
