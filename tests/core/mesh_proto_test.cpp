/*
 * Tests the mesh protocol's fixed request, channel and event names, and the JSON codec
 * (EncodePayload and DecodePayload) for each request, response and event record. Encoding leaves
 * out most empty fields and writes keys in a fixed order. Decoding checks addresses, prefixes,
 * endpoints and host names, and returns a base::Error whose text names the field that failed. A
 * record that goes through encode and then decode comes back equal. Peer lists are the exception
 * to all-or-nothing decoding: a bad entry is dropped and noted in DroppedPeers while the rest of
 * the reply is kept.
 */
#include "core/mesh_proto.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/strings.hpp"

namespace vover::core {
namespace {

// Each domain-qualified name is a fixed prefix, then '@', then MeshRequestDomain. The test
// rebuilds every expected name from that same domain string, so the constants and the domain must
// agree.
TEST(MeshProtoTest, Names) {
  std::string d(MeshRequestDomain);
  // With an empty domain, every expectation below would end in a bare '@'. They would still match
  // constants built the same way, so an empty domain is ruled out first.
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(kMeshRequestTunSetup, "tun-setup@" + d);
  EXPECT_EQ(kMeshRequestPeersList, "mesh-peers-list@" + d);
  EXPECT_EQ(kMeshRequestStateSync, "mesh-state-sync@" + d);
  EXPECT_EQ(kMeshRequestPath, "mesh-path@" + d);
  EXPECT_EQ(kMeshChannelTun, "tun@" + d);
  EXPECT_EQ(kMeshEventCertRevoked, "cert-revoked@" + d);
  EXPECT_EQ(kMeshEventNodeDraining, "node-draining@" + d);
  EXPECT_EQ(kMeshEventPeerLeft, "mesh-peer-left@" + d);
  EXPECT_EQ(kMeshEventSessionRevoked, "session-revoked@" + d);
  EXPECT_EQ(kMeshEventPeerJoined, "mesh-peer-joined@" + d);
  EXPECT_EQ(kMeshEventRouteUpdate, "mesh-route-update@" + d);
  EXPECT_EQ(kMeshEventConfigUpdated, "mesh-config-updated@" + d);
  EXPECT_EQ(kMeshEventExitAssignment, "mesh-exit-assignment@" + d);
  EXPECT_EQ(kMeshEventTopologyUpdate, "mesh-topology-update@" + d);
  EXPECT_EQ(kMeshEventCountryPresetUpdated, "country-preset-updated@" + d);
  // The link-level names never take the domain.
  EXPECT_EQ(kMeshRequestKeepalive, "keepalive@zelk");
  // These two names are checked only by their length, 21 characters each, and not by their
  // content.
  EXPECT_EQ(kMeshRequestSessionExpiring.size(), 21u);
  EXPECT_EQ(kMeshRequestTunnelTerminate.size(), 21u);
}

// A first session with no routes and no exit node: only these keys go out.
TEST(MeshProtoTest, TunSetupRequestLeavesEmptyKeysOut) {
  // A default request still emits "mode":"mesh" first. Unset strings, a false WGPreferred and
  // empty lists produce no key at all.
  TunSetupRequest r;
  r.Hostname = "Router 1";
  r.HardwareID = "hw-1";
  EXPECT_EQ(EncodePayload(r), R"({"mode":"mesh","hostname":"Router 1","hardware_id":"hw-1"})");
  // A false bool is omitted, but true is written, so setting WGPreferred adds exactly one key
  // after hardware_id.
  r.WGPreferred = true;
  EXPECT_EQ(EncodePayload(r),
            R"({"mode":"mesh","hostname":"Router 1","hardware_id":"hw-1","wg_preferred":true})");

  TunSetupRequest full;
  full.Hostname = "h";
  full.DesiredIP = "100.64.0.7";
  full.HardwareID = "hw";
  full.WGPreferred = true;
  full.AdvertiseExitNode = true;
  full.AdvertiseRoutes = {"10.1.0.0/16"};
  full.ExitNode = "exit-1";
  full.ExitNodeCountryExclude = {"de"};
  full.ExitNodeCountryInclude = {"fr"};
  full.ExitNodeExtraExcludeRoutes = {"1.2.3.0/24"};
  full.ExitNodeExtraIncludeRoutes = {"4.5.6.0/24"};
  // Keys follow a fixed order: desired_ip sits between hostname and hardware_id, although it was
  // assigned after Hostname here. The order of assignment has no effect on the output.
  EXPECT_EQ(EncodePayload(full),
            R"({"mode":"mesh","hostname":"h","desired_ip":"100.64.0.7","hardware_id":"hw",)"
            R"("wg_preferred":true,"advertise_exit_node":true,"advertise_routes":["10.1.0.0/16"],)"
            R"("exit_node":"exit-1","exit_node_country_exclude":["de"],)"
            R"("exit_node_country_include":["fr"],"exit_node_extra_exclude_routes":["1.2.3.0/24"],)"
            R"("exit_node_extra_include_routes":["4.5.6.0/24"]})");
  TunSetupRequest back;
  // DecodePayload returns an error that is false on success, so ASSERT_FALSE here means the decode
  // succeeded.
  ASSERT_FALSE(DecodePayload(EncodePayload(full), back));
  EXPECT_EQ(back, full);
}

// The node's reply carries keys the record has no field for ("extra", "unknown_key":null), and
// decoding must skip them without failing. One IPv6 address is in upper case to test canonical
// form.
TEST(MeshProtoTest, TunSetupResponseFromNode) {
  const char* text = R"({
    "client_ip": "100.64.0.7", "gateway": "100.64.0.1", "subnet": "100.64.0.0/10", "mtu": 1380,
    "peers": [
      {"ip": "100.64.0.8", "ipv6": "FD7A:115C::8", "hostname": "laptop", "node_id": "n-1",
       "node_hostname": "node-1.eu", "is_exit_node": true,
       "advertised_subnets": ["192.168.1.0/24", "fd00:1::/64"], "extra": {"x": [1, 2]}},
      {"ip": "100.64.0.9"}
    ],
    "client_ipv6": "fd7a:115c::7", "ipv6_gateway": "fd7a:115c::1", "ipv6_subnet": "fd7a:115c::/48",
    "wg_endpoint": "203.0.113.5:51820", "wg_server_pubkey": "AAAA",
    "assigned_exit_peer": {"device_id": "d-9", "client_ip": "100.64.0.9", "hostname": "exit"},
    "unknown_key": null
  })";
  TunSetupResponse r;
  ASSERT_FALSE(DecodePayload(text, r));
  EXPECT_EQ(r.ClientIP, "100.64.0.7");
  EXPECT_EQ(r.Gateway, "100.64.0.1");
  EXPECT_EQ(r.Subnet, "100.64.0.0/10");
  EXPECT_EQ(r.MTU, 1380);
  ASSERT_EQ(r.Peers.size(), 2u);
  // "FD7A:115C::8" arrives and "fd7a:115c::8" is stored, so decoding rewrites addresses into
  // canonical lower-case form rather than keeping the text as sent.
  EXPECT_EQ(r.Peers[0].IPv6, "fd7a:115c::8") << "addresses are kept canonical";
  EXPECT_EQ(r.Peers[0].Hostname, "laptop");
  EXPECT_EQ(r.Peers[0].NodeID, "n-1");
  EXPECT_EQ(r.Peers[0].NodeHostname, "node-1.eu");
  EXPECT_TRUE(r.Peers[0].IsExitNode);
  EXPECT_EQ(r.Peers[0].AdvertisedSubnets,
            (std::vector<std::string>{"192.168.1.0/24", "fd00:1::/64"}));
  // A peer with only "ip" decodes to a record whose other fields all keep their defaults.
  EXPECT_EQ(r.Peers[1], MeshPeerInfo{.IP = "100.64.0.9"});
  EXPECT_EQ(r.ClientIPv6, "fd7a:115c::7");
  EXPECT_EQ(r.IPv6Gateway, "fd7a:115c::1");
  EXPECT_EQ(r.IPv6Subnet, "fd7a:115c::/48");
  EXPECT_EQ(r.WGEndpoint, "203.0.113.5:51820");
  EXPECT_EQ(r.WGServerPubKey, "AAAA");
  ASSERT_TRUE(r.AssignedExitPeer.has_value());
  EXPECT_EQ(*r.AssignedExitPeer,
            (AssignedExitPeer{.DeviceID = "d-9", .ClientIP = "100.64.0.9", .Hostname = "exit"}));

  TunSetupResponse back;
  // The round trip is equal after canonicalisation, so encoding writes the stored canonical forms
  // and never the original text.
  ASSERT_FALSE(DecodePayload(EncodePayload(r), back));
  EXPECT_EQ(back, r);

  // A relay session: no WireGuard keys, no exit peer; missing keys stay empty.
  TunSetupResponse relay;
  // The relay reply has only four keys. Absent fields stay empty, and no exit peer is created.
  ASSERT_FALSE(DecodePayload(
      R"({"client_ip":"100.64.0.7","gateway":"100.64.0.1","subnet":"100.64.0.0/10","mtu":1280})",
      relay));
  EXPECT_TRUE(relay.Peers.empty());
  EXPECT_FALSE(relay.AssignedExitPeer.has_value());
  // "peers" is written even when empty. Absent strings such as client_ipv6 and wg_endpoint, and
  // the missing assigned_exit_peer, produce no key.
  EXPECT_EQ(
      EncodePayload(relay),
      R"({"client_ip":"100.64.0.7","gateway":"100.64.0.1","subnet":"100.64.0.0/10","mtu":1280,"peers":[]})");
}

TEST(MeshProtoTest, StateSyncTopologyAndPeerList) {
  MeshStateSyncResponse s;
  // The upper-case IPv6 endpoint host below is lower-cased on decode. The DNS and IPv4 endpoints
  // keep their text and port.
  ASSERT_FALSE(DecodePayload(
      R"({"peers":[{"ip":"100.64.0.2","hostname":"a"}],
          "nodes":[{"node_id":"n1","region":"eu","hostname":"n1.mesh.example",
                    "ssh_endpoint_dns":"n1.mesh.example:22","ssh_endpoint_v4":"198.51.100.1:2222",
                    "ssh_endpoint_v6":"[2001:DB8::1]:22"}],
          "krl_serials":["17","18"],"team_active":true,"role_flags":["admin"]})",
      s));
  ASSERT_EQ(s.Peers.size(), 1u);
  ASSERT_EQ(s.Nodes.size(), 1u);
  EXPECT_EQ(s.Nodes[0].SSHEndpointDNS, "n1.mesh.example:22");
  EXPECT_EQ(s.Nodes[0].SSHEndpointV4, "198.51.100.1:2222");
  // Only the host part inside the brackets changes case; the brackets and ":22" are kept.
  EXPECT_EQ(s.Nodes[0].SSHEndpointV6, "[2001:db8::1]:22");
  EXPECT_EQ(s.KRLSerials.size(), 2u);
  EXPECT_TRUE(s.TeamActive);
  EXPECT_EQ(s.RoleFlags, std::vector<std::string>{"admin"});
  MeshStateSyncResponse back;
  ASSERT_FALSE(DecodePayload(EncodePayload(s), back));
  EXPECT_EQ(back, s);
  // An empty response still writes the peers and nodes arrays and team_active:false. krl_serials
  // and role_flags are omitted when empty.
  EXPECT_EQ(EncodePayload(MeshStateSyncResponse{}),
            R"({"peers":[],"nodes":[],"team_active":false})");

  MeshTopologyUpdateEvent t;
  // A topology node with only node_id is accepted, and its region stays empty.
  ASSERT_FALSE(DecodePayload(R"({"nodes":[{"node_id":"n2"},{"node_id":"n3","region":"us"}]})", t));
  ASSERT_EQ(t.Nodes.size(), 2u);
  EXPECT_EQ(t.Nodes[1].Region, "us");

  // The "mesh-peers-list" reply is a bare list.
  std::vector<MeshPeerInfo> peers;
  // The peers-list reply is a top-level JSON array, decoded straight into a vector rather than an
  // object.
  ASSERT_FALSE(DecodePayload(R"([{"ip":"100.64.0.2"},{"ip":"100.64.0.3","hostname":"b"}])", peers));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1].Hostname, "b");
  EXPECT_EQ(EncodePayload(peers), R"([{"ip":"100.64.0.2"},{"ip":"100.64.0.3","hostname":"b"}])");
  // JSON null decodes as an empty list and replaces the two peers the vector held, rather than
  // failing.
  ASSERT_FALSE(DecodePayload("null", peers));
  EXPECT_TRUE(peers.empty());
}

TEST(MeshProtoTest, EventPayloadsFromNode) {
  MeshPeerEvent pe;
  ASSERT_FALSE(DecodePayload(
      R"({"ip":"100.64.0.5","ipv6":"fd7a::5","hostname":"cam","node_id":"n1","node_hostname":"n1"})",
      pe));
  // The aggregate initialiser follows field order: ip, ipv6, hostname, node_id, node_hostname.
  EXPECT_EQ(pe, (MeshPeerEvent{"100.64.0.5", "fd7a::5", "cam", "n1", "n1"}));
  EXPECT_EQ(EncodePayload(MeshPeerEvent{.IP = "100.64.0.5"}), R"({"ip":"100.64.0.5"})");

  MeshSessionRevokedEvent sr;
  // An empty object is accepted, and the reason stays an empty string.
  ASSERT_FALSE(DecodePayload("{}", sr));
  EXPECT_EQ(sr.Reason, "");
  ASSERT_FALSE(DecodePayload(R"({"reason":"admin_revoked"})", sr));
  EXPECT_EQ(sr.Reason, "admin_revoked");

  MeshNodeDrainingEvent nd;
  // grace_period_sec keeps its sign, and INT64_MAX decodes exactly, so the value is checked for
  // type but not clamped to a range.
  ASSERT_FALSE(DecodePayload(R"({"grace_period_sec":-5})", nd));
  EXPECT_EQ(nd.GracePeriodSec, -5);
  ASSERT_FALSE(DecodePayload(R"({"grace_period_sec":9223372036854775807})", nd));
  EXPECT_EQ(nd.GracePeriodSec, INT64_MAX);

  MeshCertRevokedEvent cr;
  ASSERT_FALSE(DecodePayload(R"({"ca_id":"ca1","serial":"42","reason":"key compromise"})", cr));
  EXPECT_EQ(cr, (MeshCertRevokedEvent{"ca1", "42", "key compromise"}));
  // ca_id is written even when empty, while the empty reason is left out, so not every string
  // field is optional on encode.
  EXPECT_EQ(EncodePayload(MeshCertRevokedEvent{.Serial = "1"}), R"({"ca_id":"","serial":"1"})");

  MeshExitAssignmentEvent ea;
  ASSERT_FALSE(DecodePayload(
      R"({"action":"bind","exit_device_id":"d1","exit_peer_ip":"100.64.0.9","exit_hostname":"x1"})",
      ea));
  EXPECT_EQ(ea, (MeshExitAssignmentEvent{"bind", "d1", "100.64.0.9", "x1"}));
  EXPECT_EQ(EncodePayload(MeshExitAssignmentEvent{.Action = "unbind"}), R"({"action":"unbind"})");

  MeshRouteUpdateEvent ru;
  ASSERT_FALSE(DecodePayload(
      R"({"route_id":"r1","prefix":"10.9.0.0/16","is_exit_node":false,"status":"approved"})", ru));
  // The fifth field is the empty string, which the encoder omits. is_exit_node:false is still
  // written, so this bool is always emitted.
  EXPECT_EQ(ru, (MeshRouteUpdateEvent{"r1", "10.9.0.0/16", false, "approved", ""}));
  EXPECT_EQ(EncodePayload(ru),
            R"({"route_id":"r1","prefix":"10.9.0.0/16","is_exit_node":false,"status":"approved"})");

  MeshCountryPresetUpdatedEvent cu;
  ASSERT_FALSE(DecodePayload(R"({"country_code":"DE","version":7})", cu));
  EXPECT_EQ(cu, (MeshCountryPresetUpdatedEvent{"DE", 7}));
  EXPECT_EQ(EncodePayload(cu), R"({"country_code":"DE","version":7})");

  MeshPathResponse pr;
  ASSERT_FALSE(DecodePayload(
      R"({"hops":[{"node_id":"n1","node_hostname":"n1","underlay_ip":"2001:db8::7"},{"node_id":"n2"}],
          "target_node_id":"n2","notes":"via relay"})",
      pr));
  ASSERT_EQ(pr.Hops.size(), 2u);
  // The JSON key underlay_ip fills the field UnderlayIPv6. The second hop has only node_id and
  // decodes with the rest empty.
  EXPECT_EQ(pr.Hops[0].UnderlayIPv6, "2001:db8::7");
  EXPECT_EQ(pr.TargetNodeID, "n2");
  // An empty path response still writes "hops":[]. A path request encodes its single field as
  // target_ip.
  EXPECT_EQ(EncodePayload(MeshPathResponse{}), R"({"hops":[]})");
  EXPECT_EQ(EncodePayload(MeshPathRequest{"100.64.0.9"}), R"({"target_ip":"100.64.0.9"})");

  SessionExpiringPayload se;
  ASSERT_FALSE(DecodePayload(R"({"expires_in":125})", se));
  EXPECT_EQ(se.ExpiresIn, 125);
  TunnelTerminatePayload tt;
  ASSERT_FALSE(DecodePayload(R"({"reason":"session_limit"})", tt));
  EXPECT_EQ(tt.Reason, "session_limit");
  // The terminate payload encodes its one field as "reason".
  EXPECT_EQ(EncodePayload(TunnelTerminatePayload{"deleted"}), R"({"reason":"deleted"})");
}

// Malformed payloads are refused with an error that names the place, and the target keeps
// what it held.
TEST(MeshProtoTest, MalformedPayloadsAreRefused) {
  using Decoder = std::function<base::Error(std::string_view)>;
  // MTU is seeded with 77 so that a failed decode which wrote part of the record would show. The
  // check runs only when an error came back, because the cases below all expect failure.
  auto tun = [](std::string_view t) {
    TunSetupResponse r;
    r.MTU = 77;
    base::Error err = DecodePayload(t, r);
    if (err) {
      EXPECT_EQ(r.MTU, 77) << "left unchanged on failure: " << t;
    }
    return err;
  };
  // Each wrapper fixes the target type, so one table of std::function decoders can mix records of
  // different kinds.
  auto peerEvent = [](std::string_view t) {
    MeshPeerEvent e;
    return DecodePayload(t, e);
  };
  auto topo = [](std::string_view t) {
    MeshTopologyUpdateEvent e;
    return DecodePayload(t, e);
  };
  auto route = [](std::string_view t) {
    MeshRouteUpdateEvent e;
    return DecodePayload(t, e);
  };
  auto exitEv = [](std::string_view t) {
    MeshExitAssignmentEvent e;
    return DecodePayload(t, e);
  };
  auto expiring = [](std::string_view t) {
    SessionExpiringPayload e;
    return DecodePayload(t, e);
  };
  auto hop = [](std::string_view t) {
    MeshPathResponse e;
    return DecodePayload(t, e);
  };
  auto preset = [](std::string_view t) {
    MeshCountryPresetUpdatedEvent e;
    return DecodePayload(t, e);
  };
  // want is a substring of the error text. An empty want always matches, since find("") returns 0,
  // so those cases only require that decoding fails. The cases cover wrong JSON types, fractions,
  // values of 2^32 and above for mtu, the wrong address family, zones, mapped addresses, prefix
  // lengths over 32, control bytes, ports 0 and 65536, and 100 levels of nesting.
  struct Case {
    const char* name;
    Decoder decode;
    std::string text;
    std::string want;  // part of the error text
  } cases[] = {
      {"empty text", tun, "", "unexpected end of input"},
      {"not JSON", tun, "{client_ip:1}", ""},
      {"trailing garbage", tun, R"({"mtu":1} x)", ""},
      {"an array", tun, "[1,2]", "object"},
      {"a string", peerEvent, R"("ip")", "object"},
      {"mtu as text", tun, R"({"mtu":"1380"})", "field \"mtu\""},
      {"mtu fraction", tun, R"({"mtu":1380.5})", "field \"mtu\""},
      {"mtu overflow", tun, R"({"mtu":4294967296})", "field \"mtu\""},
      {"peers not a list", tun, R"({"peers":{}})", "field \"peers\""},
      {"bad client_ip", tun, R"({"client_ip":"100.64.0.300"})", "field \"client_ip\""},
      {"client_ip with a zone", tun, R"({"client_ip":"fe80::1%eth0"})", "client_ip"},
      {"IPv6 client_ip", tun, R"({"client_ip":"fd00::1"})", "invalid IPv4 address"},
      {"mapped IPv4 client_ip", tun, R"({"client_ip":"::ffff:100.64.0.7"})", "IPv4"},
      {"IPv4 as client_ipv6", tun, R"({"client_ipv6":"100.64.0.7"})", "invalid IPv6 address"},
      {"subnet without length", tun, R"({"subnet":"100.64.0.0"})", "field \"subnet\""},
      {"subnet length too long", tun, R"({"subnet":"100.64.0.0/33"})", "subnet"},
      {"IPv6 subnet as subnet", tun, R"({"subnet":"fd00::/64"})", "IPv4 prefix"},
      {"gateway with control bytes", tun, "{\"gateway\":\"100.64.0.1\\n\"}", "gateway"},
      {"wg endpoint without port", tun, R"({"wg_endpoint":"203.0.113.5"})", "wg_endpoint"},
      {"wg endpoint port 0", tun, R"({"wg_endpoint":"203.0.113.5:0"})", "wg_endpoint"},
      {"wg endpoint port too big", tun, R"({"wg_endpoint":"203.0.113.5:65536"})", "wg_endpoint"},
      {"wg endpoint bad host", tun, R"({"wg_endpoint":"a b:51820"})", "wg_endpoint"},
      {"exit peer bad address", tun, R"({"assigned_exit_peer":{"client_ip":"1"}})",
       "assigned_exit_peer"},
      {"invalid UTF-8", peerEvent, "{\"hostname\":\"\xff\"}", ""},
      {"deep nesting", peerEvent, std::string(100, '[') + std::string(100, ']'), ""},
      {"event ip is a number", peerEvent, R"({"ip":1})", "field \"ip\""},
      {"node endpoint v4 is IPv6", topo, R"({"nodes":[{"ssh_endpoint_v4":"[::1]:22"}]})",
       "ssh_endpoint_v4"},
      {"node endpoint v6 without brackets", topo, R"({"nodes":[{"ssh_endpoint_v6":"::1:22"}]})",
       "ssh_endpoint_v6"},
      {"node endpoint dns with a slash", topo, R"({"nodes":[{"ssh_endpoint_dns":"evil/../x:22"}]})",
       "ssh_endpoint_dns"},
      {"node host name label too long", topo,
       R"({"nodes":[{"hostname":")" + std::string(64, 'a') + R"("}]})", "hostname"},
      {"route prefix bad", route, R"({"prefix":"10.0.0.0/8; drop"})", "field \"prefix\""},
      {"route flag as text", route, R"({"is_exit_node":"yes"})", "is_exit_node"},
      {"exit peer ip bad", exitEv, R"({"exit_peer_ip":"1.2.3"})", "exit_peer_ip"},
      {"expires_in as text", expiring, R"({"expires_in":"10"})", "expires_in"},
      {"expires_in overflow", expiring, R"({"expires_in":9223372036854775808})", "expires_in"},
      {"preset code a number", preset, R"({"country_code":49})", "country_code"},
      {"preset version fraction", preset, R"({"version":1.5})", "version"},
      {"preset not an object", preset, R"(["de"])", "object"},
      {"hop underlay bad", hop, R"({"hops":[{"underlay_ip":"1.2.3.4.5"}]})", "underlay_ip"},
  };
  for (const auto& c : cases) {
    base::Error err = c.decode(c.text);
    // A missing error ends this case at once, before the message is searched.
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
  }
}

// Peer lists describe other hosts: one malformed entry is left out, named for the caller's
// warning, and the rest of the reply stands. Each list of the protocol behaves alike.
TEST(MeshProtoTest, MalformedPeerEntriesAreDroppedAlone) {
  // Decoded pairs the peers that were kept with the drop notes, so the three reply shapes can be
  // checked by the same loop.
  struct Decoded {
    std::vector<MeshPeerInfo> peers;
    DroppedPeers dropped;
  };
  using Decoder = std::function<base::Result<Decoded>(const std::string& list)>;
  struct Source {
    const char* name;
    Decoder decode;
  } sources[] = {
      {"tun-setup",
       [](const std::string& list) -> base::Result<Decoded> {
         TunSetupResponse r;
         // The list is spliced into an otherwise valid reply. The ClientIP check shows that a
         // dropped entry leaves the surrounding fields intact.
         if (base::Error err = DecodePayload(
                 R"({"client_ip":"100.64.0.7","mtu":1280,"peers":)" + list + "}", r)) {
           return err;
         }
         EXPECT_EQ(r.ClientIP, "100.64.0.7");
         return Decoded{r.Peers, r.Dropped};
       }},
      {"mesh-state-sync",
       [](const std::string& list) -> base::Result<Decoded> {
         MeshStateSyncResponse r;
         // team_active is set so the check below shows that a dropped entry leaves the other
         // fields of the reply intact.
         if (base::Error err = DecodePayload(R"({"team_active":true,"peers":)" + list + "}", r)) {
           return err;
         }
         EXPECT_TRUE(r.TeamActive);
         return Decoded{r.Peers, r.Dropped};
       }},
      {"mesh-peers-list",
       [](const std::string& list) -> base::Result<Decoded> {
         // MeshPeerList is the bare-array form that also carries Dropped. A plain vector has
         // nowhere to put the notes.
         MeshPeerList r;
         if (base::Error err = DecodePayload(list, r)) return err;
         return Decoded{r.Peers, r.Dropped};
       }},
  };
  const std::string good = R"({"ip":"100.64.0.2","hostname":"alice"})";
  const std::string good2 = R"({"ip":"100.64.0.3","hostname":"carol"})";
  struct Case {
    const char* name;
    std::string bad;   // the entry between two good ones
    std::string want;  // its description holds this
  } cases[] = {
      {"host name with an apostrophe and a space",
       R"({"ip":"100.64.0.9","hostname":"Bob's laptop"})",
       R"(peers[1] ip "100.64.0.9": field "hostname": invalid host name "Bob's laptop")"},
      {"host name with a newline", "{\"ip\":\"100.64.0.9\",\"hostname\":\"a\\nb\"}",
       R"(invalid host name "a\nb")"},
      {"node host name too long",
       R"({"ip":"100.64.0.9","node_hostname":")" + std::string(64, 'a') + R"("})",
       "field \"node_hostname\""},
      {"bad IPv4 address", R"({"ip":"100.64.0.300","hostname":"bob"})",
       R"(peers[1] ip "100.64.0.300": field "ip": invalid IPv4 address)"},
      {"IPv6 address as ip", R"({"ip":"fd00::9"})", "field \"ip\": invalid IPv4 address"},
      {"bad IPv6 address", R"({"ip":"100.64.0.9","ipv6":"100.64.0.9"})",
       "field \"ipv6\": invalid IPv6 address"},
      {"ip as a number", R"({"ip":9})", "peers[1]: field \"ip\""},
      {"subnet not a prefix", R"({"ip":"100.64.0.9","advertised_subnets":["10.0.0.0/8",""]})",
       "advertised_subnets"},
      {"exit flag as text", R"({"ip":"100.64.0.9","is_exit_node":"yes"})", "is_exit_node"},
      {"not an object", "7", "peers[1]: "},
  };
  for (const auto& s : sources) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      // Each case builds a three-entry array: good, bad, good2.
      auto got = s.decode("[" + good + "," + c.bad + "," + good2 + "]");
      ASSERT_TRUE(got) << got.Err().Message();
      // Only the bad entry is removed, and alice and carol keep their order around the gap.
      ASSERT_EQ(got->peers.size(), 2u);
      EXPECT_EQ(got->peers[0].Hostname, "alice");
      EXPECT_EQ(got->peers[1].Hostname, "carol");
      // count tallies every drop, while described holds the readable notes; one bad entry yields
      // one of each.
      EXPECT_EQ(got->dropped.count, 1u);
      ASSERT_EQ(got->dropped.described.size(), 1u);
      EXPECT_NE(got->dropped.described[0].find(c.want), std::string::npos)
          << got->dropped.described[0];
    }
    // A trace is added for the checks outside the case loop, so their failures name the source.
    SCOPED_TRACE(s.name);
    // A clean list drops nothing; a list that is not a list still fails the reply.
    auto clean = s.decode("[" + good + "]");
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->dropped.count, 0u);
    EXPECT_TRUE(clean->dropped.described.empty());
    // Given "{}", the wrapped sources see peers as an object and the bare-list source sees an
    // object payload. In both cases this is a reply-level error, not a drop.
    EXPECT_FALSE(s.decode("{}"));
    // Many bad entries: all counted, a bounded number described.
    std::string many = "[" + good;
    // A thousand entries with an invalid ip, after one good entry.
    for (int i = 0; i < 1000; i++) many += R"(,{"ip":"x"})";
    auto lots = s.decode(many + "]");
    ASSERT_TRUE(lots);
    EXPECT_EQ(lots->peers.size(), 1u);
    EXPECT_EQ(lots->dropped.count, 1000u);
    // The count keeps all 1000, but described stops at DroppedPeers::kMaxDescribed, so the notes
    // stay bounded however bad the list is.
    EXPECT_EQ(lots->dropped.described.size(), DroppedPeers::kMaxDescribed);
  }
  // The notes are no part of the record: what was kept encodes and decodes to an equal one.
  TunSetupResponse r;
  // The first peer, with ip "x", is dropped, leaving one peer and a drop count of 1 in r.
  ASSERT_FALSE(DecodePayload(R"({"peers":[{"ip":"x"},{"ip":"100.64.0.2"}]})", r));
  TunSetupResponse back;
  ASSERT_FALSE(DecodePayload(EncodePayload(r), back));
  EXPECT_EQ(back, r);
  // Dropped is never encoded, so the re-decoded record counts 0. The equality just above therefore
  // does not compare Dropped.
  EXPECT_EQ(back.Dropped.count, 0u);
  // MeshPeerList encodes as a bare array of its peers, with no trace of the drop notes.
  EXPECT_EQ(EncodePayload(MeshPeerList{r.Peers, {}}), R"([{"ip":"100.64.0.2"}])");
}

// Accepted names include an underscore, upper case, a trailing dot, an all-digit dotted name and
// two 63-character labels. Refused names include empty labels, leading or trailing hyphens,
// spaces, slashes, tabs, colons, non-ASCII bytes, a 64-character label, an embedded NUL, and four
// 63-character labels (255 characters in all).
TEST(MeshProtoTest, HostNames) {
  const std::string l63(63, 'a');
  for (const std::string& ok :
       std::vector<std::string>{"a", "laptop", "node-1.eu.mesh.example", "Host_1", "x.", "1.2.3.4",
                                std::string(63, 'a') + "." + std::string(63, 'b')}) {
    // CheckHostName returns an error that is false for a valid name.
    EXPECT_FALSE(CheckHostName(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", ".", "a..b", ".a", "-a", "a-", "a b", "a/b", "a\tb", "a:b", "ä",
           std::string(64, 'a'), l63 + "." + l63 + "." + l63 + "." + l63, std::string("a\0b", 3)}) {
    // base::Quote makes names with tabs, NUL or non-ASCII bytes readable in the failure message.
    EXPECT_TRUE(CheckHostName(bad)) << base::Quote(bad);
  }
}

}  // namespace
}  // namespace vover::core
