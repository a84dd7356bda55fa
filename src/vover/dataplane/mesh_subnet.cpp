/*
 * Judges whether a mesh subnet would take address space the host reaches natively, and names the
 * first thing it would take. meshSubnetCovers masks the subnet, then tests in turn the default
 * route, each default gateway, each connected network, each address the session reaches natively
 * and finally exitSizedPrefix. A subnet that hits several of these is named by the earliest test.
 */
#include "vover/dataplane/mesh_subnet.hpp"

#include <fmt/format.h>

namespace vover::daemon {

namespace {

const base::Prefix& globalUnicast() {
  // Parsed once on first use; the dereference relies on this literal always parsing.
  static const base::Prefix p = *base::Prefix::Parse("2000::/3");
  return p;
}

}  // namespace

bool exitSizedPrefix(const base::Prefix& p) {
  if (!p.Valid()) return false;
  if (p.Address().Is4()) return p.Bits() < 8;
  // Masking first means host bits do not change the verdict: 2001:db8::1/12 masks to 2000::/12,
  // which overlaps 2000::/3 and is exit-sized, while fd00::/8 never overlaps and stays a subnet.
  return p.Bits() < 16 && p.Masked().Overlaps(globalUnicast());
}

std::string meshSubnetCovers(const base::Prefix& subnet, const tunroute::HostRoutes& host,
                             const std::vector<tunroute::NativeAddr>& native) {
  if (!subnet.Valid()) return {};
  const base::Prefix net = subnet.Masked();
  if (net.Bits() == 0) return "the default route";
  for (const auto& gw : host.defaultGateways) {
    // Unmap lets an IPv4-mapped gateway match an IPv4 subnet.
    if (net.Contains(gw.Unmap())) return "the default gateway " + gw.Unmap().String();
  }
  for (const auto& c : host.connected) {
    // Overlap in either direction counts: a subnet wider than the connected network covers all of
    // it, and a narrower one sits inside it.
    if (!c.prefix.Valid() || !net.Overlaps(c.prefix)) continue;
    // A mesh subnet inside the connected network takes part of it: its route is the more
    // specific one.
    const char* part = net.Bits() > c.prefix.Bits() ? "part of " : "";
    // Only the first overlapping connected route is named.
    return fmt::format("{}the connected route {} of {}", part, c.prefix.Masked().String(), c.dev);
  }
  for (const auto& k : native) {
    if (net.Contains(k.addr.Unmap())) return k.what + " " + k.addr.Unmap().String();
  }
  if (exitSizedPrefix(net)) {
    return net.Address().Is4() ? "more than a mesh may take (IPv4 shorter than /8)"
                               : "more than a mesh may take (global IPv6 shorter than /16)";
  }
  return {};
}

}  // namespace vover::daemon
