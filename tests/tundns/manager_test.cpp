// The mesh DNS manager's pure parts: upstreams from resolv.conf, peer conversion, stub
// addresses, and the refusals that need no socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tundns/linux_dns.hpp"

namespace vover::tundns {
namespace {

using V = std::vector<std::string>;

// Turns an address literal into base::Addr for comparisons; the tests pass only literals they
// expect to parse.
base::Addr ip(const char* s) {
  return *base::Addr::Parse(s);
}

TEST(SystemResolvers, NameserverLinesInOrder) {
  struct Case {
    const char* name;
    const char* text;
    V want;
  };
  const Case cases[] = {
      {"plain", "nameserver 10.0.0.1\nnameserver 10.0.0.2\n", V{"10.0.0.1", "10.0.0.2"}},
      {"duplicates and order kept", "nameserver 10.0.0.2\nnameserver 10.0.0.1\nnameserver 10.0.0.2",
       V{"10.0.0.2", "10.0.0.1", "10.0.0.2"}},
      {"resolved's stub and ::1 are not upstreams",
       "nameserver 127.0.0.53\nnameserver ::1\nnameserver fd00::53\n", V{"fd00::53"}},
      {"only resolved's stub: the public resolvers", "nameserver 127.0.0.53\n",
       V{"1.1.1.1", "8.8.8.8"}},
      {"comments, short lines, other words",
       "# nameserver 10.9.9.9\n; nameserver 10.9.9.8\nnameserver\nnameservers 10.9.9.7\n"
       "  nameserver\t10.0.0.3  extra\n",
       V{"10.0.0.3"}},
      {"zone kept", "nameserver fe80::1%eth0\n", V{"fe80::1%eth0"}},
      {"nothing", "", V{"1.1.1.1", "8.8.8.8"}},
      {"CRLF", "nameserver 10.0.0.4\r\n", V{"10.0.0.4"}},
  };
  // The case name goes into the failure message, so a mismatch shows which input broke.
  for (const auto& c : cases) EXPECT_EQ(parseSystemResolvers(c.text), c.want) << c.name;
  // A missing file gives an empty list, not the public pair, so the fallback comes from parsing
  // text and not from reading a file.
  EXPECT_TRUE(readSystemResolvers("/nonexistent/resolv.conf").empty());
}

// filterOutSelf drops every entry that names the own address, whether bare, with :53, or bracketed
// with a port.
TEST(SystemResolvers, OwnAddressFilteredAndPortsAdded) {
  EXPECT_EQ(filterOutSelf(V{"100.64.0.5", "10.0.0.1", "100.64.0.5:53", "[100.64.0.5]:53"},
                          ip("100.64.0.5")),
            (V{"10.0.0.1"}));
  // An invalid (default) address matches nothing, so the list passes through unchanged.
  EXPECT_EQ(filterOutSelf(V{"100.64.0.5"}, base::Addr()), (V{"100.64.0.5"}));
  // Addresses are compared by value, so "fd00:0::5" removes "fd00::5".
  EXPECT_EQ(filterOutSelf(V{"fd00::5", "fd00::6"}, ip("fd00:0::5")), (V{"fd00::6"}));
  // ensurePort53 appends :53 only where no port is given and brackets IPv6 addresses, zone
  // included; entries that already carry a port stay as written.
  EXPECT_EQ(ensurePort53(V{"10.0.0.1", "fe80::1%eth0", "fd00::53", "10.0.0.2:5353", "[::1]:53"}),
            (V{"10.0.0.1:53", "[fe80::1%eth0]:53", "[fd00::53]:53", "10.0.0.2:5353", "[::1]:53"}));
  // The own address as the only nameserver leaves nothing; Configure then takes the public
  // resolvers.
  EXPECT_TRUE(
      filterOutSelf(parseSystemResolvers("nameserver 100.64.0.5\n"), ip("100.64.0.5")).empty());
}

// The order is fixed: loopback on 53, the own address on 53 and then on 5354, and loopback on 5354
// last. The loopback entry stays IPv4 even when the own address is IPv6, which then appears
// bracketed.
TEST(StubCandidates, LoopbackFirstThenTheOwnAddress) {
  EXPECT_EQ(stubCandidates(ip("100.64.0.5")),
            (V{"127.0.0.153:53", "100.64.0.5:53", "100.64.0.5:5354", "127.0.0.153:5354"}));
  EXPECT_EQ(stubCandidates(ip("fd00::1")),
            (V{"127.0.0.153:53", "[fd00::1]:53", "[fd00::1]:5354", "127.0.0.153:5354"}));
}

// A peer survives with a parseable IPv4 and a non-empty hostname. A bad IPv6 field (IPv4 text,
// v4-mapped or unparsable) is left invalid rather than refusing the peer.
TEST(MeshPeers, OnlyUsablePeersBecomeNames) {
  auto p = meshPeerToResolverPeer({"100.64.0.7", "fd00::7", "Peer"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Hostname, "Peer");
  EXPECT_EQ(p->IP, ip("100.64.0.7"));
  EXPECT_EQ(p->IPv6, ip("fd00::7"));

  auto v4InV6Field = meshPeerToResolverPeer({"100.64.0.8", "100.64.0.9", "b"});
  ASSERT_TRUE(v4InV6Field);
  EXPECT_FALSE(v4InV6Field->IPv6.Valid());
  auto mapped = meshPeerToResolverPeer({"100.64.0.8", "::ffff:100.64.0.9", "b"});
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->IPv6.Valid());
  auto badV6 = meshPeerToResolverPeer({"100.64.0.8", "not-an-ip", "b"});
  ASSERT_TRUE(badV6);
  EXPECT_FALSE(badV6->IPv6.Valid());

  // No hostname, no IPv4, a truncated address and a prefix length each make the peer unusable.
  EXPECT_FALSE(meshPeerToResolverPeer({"100.64.0.7", "", ""}));
  EXPECT_FALSE(meshPeerToResolverPeer({"", "", "a"}));
  EXPECT_FALSE(meshPeerToResolverPeer({"100.64.0", "", "a"}));
  EXPECT_FALSE(meshPeerToResolverPeer({"100.64.0.7/32", "", "a"}));

  // toResolverPeers drops unusable peers and keeps the rest in their given order.
  auto list = toResolverPeers(
      {{"100.64.0.1", "", "a"}, {"x", "", "bad"}, {"100.64.0.2", "", ""}, {"100.64.0.3", "", "c"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Hostname, "a");
  EXPECT_EQ(list[1].Hostname, "c");
}

// Before any successful Configure, peer updates do nothing and Cleanup returns false. Configure
// names the missing field in its error.
TEST(Manager, RefusesAnIncompleteConfigurationAndIdlesBeforeIt) {
  int chains = 0;
  Options opts;
  // Counts backend detection; it must never run while the configuration is refused.
  opts.detectChain = [&] {
    chains++;
    return BackendChain();
  };
  auto m = NewWithOptions(opts);
  m->UpdatePeers({{"100.64.0.7", "", "peer"}});
  m->AddPeer({"100.64.0.7", "", "peer"});
  m->RemovePeer("100.64.0.7");
  EXPECT_FALSE(m->Cleanup());

  ManagerConfig cfg;
  cfg.TunInterface = "zelk";
  EXPECT_EQ(m->Configure(cfg).Message(), "tundns: ClientIP is required");
  cfg.TunInterface = "";
  cfg.ClientIP = ip("100.64.0.5");
  EXPECT_EQ(m->Configure(cfg).Message(), "tundns: TunInterface is required");
  // Zero calls shows that both refusals came before any backend chain was detected.
  EXPECT_EQ(chains, 0);
  // A refused Configure leaves nothing for Cleanup to undo.
  EXPECT_FALSE(m->Cleanup());
}

}  // namespace
}  // namespace vover::tundns
