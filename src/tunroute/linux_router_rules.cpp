// The pure rule and route builders: netlink rules and routes as the router adds and deletes
// them, and the iptables match of the client source NAT.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tunroute/linux_router_impl.hpp"

namespace vover::tunroute::detail {

base::Prefix defaultPrefix(bool v6) {
  static constexpr uint8_t kZero[16] = {};
  return base::Prefix(v6 ? base::Addr::FromV6Bytes(kZero) : base::Addr::FromV4Bytes(kZero), 0);
}

netlink::Rule makeRule(uint8_t family, uint32_t priority, uint32_t table) {
  netlink::Rule r;
  r.Family = family;
  r.Priority = priority;
  r.Table = table;
  return r;
}

netlink::Rule suppressRule(uint8_t family) {
  netlink::Rule r = makeRule(family, kPrioSuppress, kTableMain);
  r.SuppressPrefixlen = 0;
  return r;
}

netlink::Rule markRule(uint8_t family, uint32_t table) {
  netlink::Rule r = makeRule(family, kPrioCountryMark, table);
  r.Mark = kFwMark;
  r.Mask = kFullMask;
  return r;
}

// corvdLoopRule: keeps the node's own IPv6 address on the native path.
netlink::Rule corvdLoopRule(const base::Addr& node) {
  netlink::Rule r = makeRule(AF_INET6, kPrioCorvdV6, kTableMain);
  r.Dst = base::Prefix::Host(node);
  return r;
}

netlink::Rule infraBypassRule(bool v6) {
  return makeRule(v6 ? AF_INET6 : AF_INET, kPrioInfraBypass, kTableInfraBypass);
}

// A route as it is deleted: device, destination, table.
netlink::Route devRoute(const base::Prefix& dst, int link, uint32_t table) {
  netlink::Route r;
  r.Dst = dst;
  r.LinkIndex = link;
  r.Table = table;
  return r;
}

netlink::Route bypassRoute(const base::Addr& a, const base::Addr& gw, int link) {
  netlink::Route r;
  r.Dst = base::Prefix::Host(a);
  r.Gateway = gw;
  r.LinkIndex = link;
  r.Table = kTableInfraBypass;
  return r;
}

std::vector<std::string> iptablesSNATMatch(const IfName& ifname, const base::Addr& ip) {
  return {"-o", ifname.String(), "!", "-s", ip.String(), "-j", "SNAT", "--to-source", ip.String()};
}

}  // namespace vover::tunroute::detail
