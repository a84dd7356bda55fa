// What a mesh subnet and a consumed prefix may be: the pure admission checks, with the host's
// routes given as values.
#include "vover/dataplane/mesh_subnet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vover::daemon {
namespace {

base::Prefix P(const char* s) {
  return *base::Prefix::Parse(s);
}
base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

TEST(ExitSizedPrefixTest, Table) {
  struct Case {
    const char* prefix;
    bool want;
  } cases[] = {
      {"0.0.0.0/0", true},      {"0.0.0.0/1", true},   {"128.0.0.0/1", true},
      {"10.0.0.0/7", true},     {"10.0.0.0/8", false}, {"192.168.0.0/16", false},
      {"::/0", true},           {"::/1", true},        {"2000::/3", true},
      {"2000::/4", true},       {"2001::/15", true},   {"2001:db8::/16", false},
      {"2001:db8::/32", false}, {"fc00::/7", false},   {"fd00::/8", false},
      {"8000::/1", false},      {"fe80::/10", false},  {"::ffff:0:0/96", false},
      {"4000::/2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exitSizedPrefix(P(c.prefix)), c.want) << c.prefix;
}

// The host of the end-to-end world: a LAN with its gateway, a docker bridge, link-local IPv6
// and the loopback route main holds for ::1; the node and the control plane reached natively.
TEST(MeshSubnetCoversTest, Table) {
  tunroute::HostRoutes host;
  host.defaultGateways = {A("198.51.100.1"), A("fe80::1")};
  host.connected = {{P("198.51.100.0/24"), "eth0"},
                    {P("172.17.0.0/16"), "docker0"},
                    {P("2001:db8:e2e::/64"), "eth0"},
                    {P("fe80::/64"), "eth0"},
                    {P("::1/128"), "lo"}};
  std::vector<tunroute::NativeAddr> native = {{A("203.0.113.7"), "the mesh node"},
                                              {A("::ffff:192.0.2.80"), "the control plane"}};
  struct Case {
    const char* subnet;
    std::string want;
  } cases[] = {
      {"0.0.0.0/0", "the default route"},
      {"::/0", "the default route"},
      {"198.51.100.0/24", "the default gateway 198.51.100.1"},
      {"198.51.100.0/31", "the default gateway 198.51.100.1"},
      // Inside the LAN but beside its gateway: a more specific route takes part of it.
      {"198.51.100.128/25", "part of the connected route 198.51.100.0/24 of eth0"},
      {"172.16.0.0/12", "the connected route 172.17.0.0/16 of docker0"},
      {"172.17.5.0/24", "part of the connected route 172.17.0.0/16 of docker0"},
      {"2001:db8:e2e::/48", "the connected route 2001:db8:e2e::/64 of eth0"},
      {"fe80::/10", "the default gateway fe80::1"},
      {"::/1", "the connected route 2001:db8:e2e::/64 of eth0"},
      {"::/8", "the connected route ::1/128 of lo"},
      {"203.0.113.0/24", "the mesh node 203.0.113.7"},
      {"192.0.2.0/24", "the control plane 192.0.2.80"},
      {"0.0.0.0/1", "more than a mesh may take (IPv4 shorter than /8)"},
      {"3000::/4", "more than a mesh may take (global IPv6 shorter than /16)"},
      // What a mesh is handed: nothing of the host's.
      {"100.64.0.0/10", ""},
      {"100.100.0.0/16", ""},
      {"10.0.0.0/8", ""},
      {"fd7a:656c:6b00:100::/64", ""},
      {"fd00::/8", ""},
      // The subnet's own host bits do not matter.
      {"100.64.0.2/10", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meshSubnetCovers(P(c.subnet), host, native), c.want) << c.subnet;
  }
  // No host facts: only the checks that need none.
  EXPECT_EQ(meshSubnetCovers(P("198.51.100.0/24"), {}, {}), "");
  EXPECT_EQ(meshSubnetCovers(P("::/0"), {}, {}), "the default route");
}

}  // namespace
}  // namespace vover::daemon
