// The peer's allowed IPs of "zelk" and the request that configures its one peer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wg/peer_request.hpp"
#include "wg/wgdata.hpp"

namespace vover::wg {
namespace {

using base::Prefix;

// Every call site passes a well-formed literal, so the parse result is dereferenced without a
// check.
Prefix P(const char* s) {
  return *Prefix::Parse(s);
}

// Turns prefixes into their text so that a failed comparison prints readable prefixes rather than
// raw objects.
std::vector<std::string> texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(WgAllowedIPs, BuildOrder) {
  struct Case {
    const char* name;
    bool v6;
    bool exit;
    std::vector<Prefix> consumed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"subnet only", false, false, {}, {"100.64.0.0/10"}},
      {"exit without IPv6 adds no ::/0", false, true, {}, {"100.64.0.0/10", "0.0.0.0/0"}},
      {"everything",
       true,
       true,
       {P("192.168.7.0/24"), P("10.9.0.0/16")},
       {"100.64.0.0/10", "fd7a::/48", "0.0.0.0/0", "::/0", "192.168.7.0/24", "10.9.0.0/16"}},
      {"consumed keep their order after the IPv6 subnet",
       true,
       false,
       {P("10.9.0.0/16"), P("192.168.7.0/24")},
       {"100.64.0.0/10", "fd7a::/48", "10.9.0.0/16", "192.168.7.0/24"}},
  };
  for (const Case& c : cases) {
    // Left empty unless the case asks for IPv6, which is what keeps ::/0 out of the "exit without
    // IPv6" case.
    std::optional<Prefix> v6;
    if (c.v6) v6 = P("fd7a::/48");
    EXPECT_EQ(texts(buildAllowedIPs(P("100.64.0.0/10"), v6, c.exit, c.consumed)), c.want) << c.name;
  }
}

// Order is ignored but repeats count: {a, b} against {a, a} differs, while {a, a, b} against {b,
// a, a} matches, so the lists compare as multisets.
TEST(WgAllowedIPs, SameIPNetsComparesSetsBothWays) {
  const Prefix a = P("10.1.0.0/16");
  const Prefix b = P("10.2.0.0/16");
  const Prefix c = P("192.168.0.0/24");
  struct Case {
    const char* name;
    std::vector<Prefix> oldNets, newNets;
    bool same;
  };
  const std::vector<Case> cases = {
      {"both empty", {}, {}, true},
      {"same order", {a, b}, {a, b}, true},
      {"reordered", {a, b, c}, {c, a, b}, true},
      {"one differs", {a, b}, {a, c}, false},
      {"longer", {a}, {a, b}, false},
      {"shorter", {a, b}, {a}, false},
      {"new repeats one of old", {a, b}, {a, a}, false},
      {"old repeats one of new", {a, a}, {a, b}, false},
      {"same repeats", {a, a, b}, {b, a, a}, true},
      // Host bits make another text, so the kernel is told again.
      {"host bits differ", {a}, {P("10.1.0.1/16")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameIPNets(c.oldNets, c.newNets), c.same) << c.name;
  }
}

TEST(WgAllowedIPs, PeerRequestReplacesOrUpdatesInPlace) {
  // The server key is filled with 3 and the private key with 5, so a swapped key in the request
  // would fail an equality check.
  Key server{};
  server.fill(3);
  Key priv{};
  priv.fill(5);
  const base::AddrPort ep = *base::AddrPort::Parse("192.0.2.1:51820");
  const std::vector<Prefix> ips = {P("100.64.0.0/10"), P("0.0.0.0/0")};

  // Replace mode carries the private key and the device's replace-peers flag, and leaves the peer
  // flags at zero.
  DeviceConfig replace = peerRequest(priv, server, ep, ips, PeerUpdate::kReplacePeers);
  EXPECT_EQ(replace.Name, "zelk");
  EXPECT_EQ(replace.PrivateKey, priv);
  EXPECT_EQ(replace.Flags, kDeviceReplacePeers);
  ASSERT_EQ(replace.Peers.size(), 1u);
  EXPECT_EQ(replace.Peers[0].Flags, 0u);

  // The in-place update keeps the peer and its session: no peer replacement, only its
  // allowed IPs replaced, and the private key left alone.
  DeviceConfig inPlace = peerRequest(std::nullopt, server, ep, ips, PeerUpdate::kInPlace);
  // In-place mode sets no device flag, so the kernel keeps its other peers.
  EXPECT_EQ(inPlace.Flags, 0u);
  EXPECT_FALSE(inPlace.PrivateKey);
  ASSERT_EQ(inPlace.Peers.size(), 1u);
  EXPECT_EQ(inPlace.Peers[0].Flags, kPeerReplaceAllowedIPs);

  // Apart from flags and key, both modes build the same peer: the server key, the endpoint, a
  // keepalive of 25, and the allowed IPs in the given order.
  for (const DeviceConfig* cfg : {&replace, &inPlace}) {
    const PeerConfig& p = cfg->Peers[0];
    EXPECT_EQ(p.PublicKey, server);
    EXPECT_EQ(p.Endpoint, ep);
    EXPECT_EQ(p.PersistentKeepalive, 25);
    EXPECT_EQ(p.AllowedIPs, ips);
  }
}

}  // namespace
}  // namespace vover::wg
