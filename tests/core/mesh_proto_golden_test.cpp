// The exact bytes of every mesh record and the exact error of every malformed body: the node
// and older daemons read these texts, so a moved key, a changed omission rule or a different
// first error is a break even where a round trip still holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/mesh_proto.hpp"
#include "core/server_error.hpp"

namespace vover::core {
namespace {

// A mismatch also prints the text that came out, ready to paste.
void expectGolden(const char* id, const std::string& got, std::string_view want) {
  // got is printed as the dump of a JSON string, so its quotes and newlines come out escaped on a
  // single GOLDEN|id| line.
  EXPECT_EQ(got, want) << id;
  if (got != want) std::cout << "GOLDEN|" << id << "|" << base::DumpJson(base::Json(got)) << "\n";
}

// Every field distinct, so a swapped key shows.
MeshPeerInfo peer() {
  // Every field is set, so the full encoding of a peer shows each key once.
  return {.IP = "100.64.0.2",
          .IPv6 = "fd00::2",
          .Hostname = "peer-a",
          .NodeID = "node-a",
          .NodeHostname = "node-host-a",
          .IsExitNode = true,
          .AdvertisedSubnets = {"10.2.0.0/24", "fd00:2::/64"}};
}

MeshPeerInfo peer2() {
  return {.IP = "100.64.0.4", .Hostname = "peer-b"};
}

// All four fields are set; the empty case shows that device_id and client_ip are written even when
// empty.
AssignedExitPeer assignedExit() {
  return {.DeviceID = "dev-1",
          .ClientIP = "100.64.0.9",
          .ClientIPv6 = "fd00::9",
          .Hostname = "exit-host"};
}

// Built field by field; its encoding still starts with "mode":"mesh", a key that no field set here
// supplies.
TunSetupRequest tunSetupRequest() {
  TunSetupRequest r;
  r.Hostname = "host-a";
  r.DesiredIP = "100.64.0.7";
  r.HardwareID = "hw-b";
  r.WGPreferred = true;
  r.AdvertiseExitNode = true;
  r.AdvertiseRoutes = {"10.1.0.0/16"};
  r.ExitNode = "exit-c";
  r.ExitNodeCountryExclude = {"de"};
  r.ExitNodeCountryInclude = {"fr"};
  r.ExitNodeExtraExcludeRoutes = {"1.2.3.0/24"};
  r.ExitNodeExtraIncludeRoutes = {"4.5.6.0/24"};
  return r;
}

// Holds both peer fixtures and a nested assigned exit peer, so one golden covers nested objects
// and arrays of objects.
TunSetupResponse tunSetupResponse() {
  TunSetupResponse r;
  r.ClientIP = "100.64.0.3";
  r.Gateway = "100.64.0.1";
  r.Subnet = "100.64.0.0/10";
  r.MTU = 1280;
  r.Peers = {peer(), peer2()};
  r.ClientIPv6 = "fd00::3";
  r.IPv6Gateway = "fd00::1";
  r.IPv6Subnet = "fd00::/64";
  r.WGEndpoint = "192.0.2.1:51820";
  r.WGServerPubKey = "c2VydmVyLWtleQ==";
  r.AssignedExitPeer = assignedExit();
  return r;
}

// The three SSH endpoint fields hold the shapes the decoder accepts for each in these tests: a
// name with port, an IPv4 address with port, and a bracketed IPv6 address with port.
MeshTopologyNode topologyNode() {
  return {.NodeID = "node-b",
          .Region = "eu-west",
          .Hostname = "node-b-host",
          .SSHEndpointDNS = "node.example.net:22",
          .SSHEndpointV4 = "192.0.2.5:2222",
          .SSHEndpointV6 = "[2001:db8::5]:2223"};
}

// The second node has only NodeID set and encodes as {"node_id":"node-c"}.
MeshStateSyncResponse stateSync() {
  return {.Peers = {peer(), peer2()},
          .Nodes = {topologyNode(), {.NodeID = "node-c"}},
          .KRLSerials = {"serial-1", "serial-2"},
          .TeamActive = true,
          .RoleFlags = {"role-x"}};
}

MeshPeerEvent peerEvent() {
  return {.IP = "100.64.0.5",
          .IPv6 = "fd00::5",
          .Hostname = "joiner",
          .NodeID = "node-d",
          .NodeHostname = "node-d-host"};
}

// UnderlayIPv6 is written under the key underlay_ip.
MeshPathHop pathHop() {
  return {.NodeID = "hop-1", .NodeHostname = "hop-host", .UnderlayIPv6 = "2001:db8::7"};
}

// Encodes `v`, checks the text, and decodes the text back into the same value.
template <class T>
void golden(const char* id, const T& v, std::string_view want) {
  // DecodePayload returns a base::Error, so ASSERT_FALSE below means the encoded text decoded
  // without error.
  std::string got = EncodePayload(v);
  expectGolden(id, got, want);
  // Decoding into a fresh zero value and comparing with == catches a field the text carries but
  // the decoder drops.
  T back{};
  ASSERT_FALSE(DecodePayload(got, back)) << id;
  EXPECT_EQ(back, v) << id;
}

// Keys come out in the record's own field order, not sorted: mode is first in the request, and ip
// leads each peer.
TEST(MeshProtoGoldenTest, EncodeFull) {
  golden(
      "TunSetupRequest", tunSetupRequest(),
      R"({"mode":"mesh","hostname":"host-a","desired_ip":"100.64.0.7","hardware_id":"hw-b","wg_preferred":true,"advertise_exit_node":true,"advertise_routes":["10.1.0.0/16"],"exit_node":"exit-c","exit_node_country_exclude":["de"],"exit_node_country_include":["fr"],"exit_node_extra_exclude_routes":["1.2.3.0/24"],"exit_node_extra_include_routes":["4.5.6.0/24"]})");
  golden(
      "AssignedExitPeer", assignedExit(),
      R"({"device_id":"dev-1","client_ip":"100.64.0.9","client_ipv6":"fd00::9","hostname":"exit-host"})");
  golden(
      "MeshPeerInfo", peer(),
      R"({"ip":"100.64.0.2","ipv6":"fd00::2","hostname":"peer-a","node_id":"node-a","node_hostname":"node-host-a","is_exit_node":true,"advertised_subnets":["10.2.0.0/24","fd00:2::/64"]})");
  // A bare vector of peers encodes as a top-level JSON array.
  golden(
      "PeerVector", std::vector<MeshPeerInfo>{peer(), peer2()},
      R"([{"ip":"100.64.0.2","ipv6":"fd00::2","hostname":"peer-a","node_id":"node-a","node_hostname":"node-host-a","is_exit_node":true,"advertised_subnets":["10.2.0.0/24","fd00:2::/64"]},{"ip":"100.64.0.4","hostname":"peer-b"}])");
  // MeshPeerList encodes exactly like the bare vector: as an array, not as an object with a peers
  // key.
  golden(
      "MeshPeerList", MeshPeerList{.Peers = {peer(), peer2()}},
      R"([{"ip":"100.64.0.2","ipv6":"fd00::2","hostname":"peer-a","node_id":"node-a","node_hostname":"node-host-a","is_exit_node":true,"advertised_subnets":["10.2.0.0/24","fd00:2::/64"]},{"ip":"100.64.0.4","hostname":"peer-b"}])");
  // Nested records keep their own encoding, with peer2 still missing its empty keys.
  golden(
      "TunSetupResponse", tunSetupResponse(),
      R"({"client_ip":"100.64.0.3","gateway":"100.64.0.1","subnet":"100.64.0.0/10","mtu":1280,"peers":[{"ip":"100.64.0.2","ipv6":"fd00::2","hostname":"peer-a","node_id":"node-a","node_hostname":"node-host-a","is_exit_node":true,"advertised_subnets":["10.2.0.0/24","fd00:2::/64"]},{"ip":"100.64.0.4","hostname":"peer-b"}],"client_ipv6":"fd00::3","ipv6_gateway":"fd00::1","ipv6_subnet":"fd00::/64","wg_endpoint":"192.0.2.1:51820","wg_server_pubkey":"c2VydmVyLWtleQ==","assigned_exit_peer":{"device_id":"dev-1","client_ip":"100.64.0.9","client_ipv6":"fd00::9","hostname":"exit-host"}})");
  golden(
      "MeshTopologyNode", topologyNode(),
      R"({"node_id":"node-b","region":"eu-west","hostname":"node-b-host","ssh_endpoint_dns":"node.example.net:22","ssh_endpoint_v4":"192.0.2.5:2222","ssh_endpoint_v6":"[2001:db8::5]:2223"})");
  // krl_serials and role_flags appear here only because they are non-empty; the empty case leaves
  // them out.
  golden(
      "MeshStateSyncResponse", stateSync(),
      R"({"peers":[{"ip":"100.64.0.2","ipv6":"fd00::2","hostname":"peer-a","node_id":"node-a","node_hostname":"node-host-a","is_exit_node":true,"advertised_subnets":["10.2.0.0/24","fd00:2::/64"]},{"ip":"100.64.0.4","hostname":"peer-b"}],"nodes":[{"node_id":"node-b","region":"eu-west","hostname":"node-b-host","ssh_endpoint_dns":"node.example.net:22","ssh_endpoint_v4":"192.0.2.5:2222","ssh_endpoint_v6":"[2001:db8::5]:2223"},{"node_id":"node-c"}],"krl_serials":["serial-1","serial-2"],"team_active":true,"role_flags":["role-x"]})");
  golden(
      "MeshPeerEvent", peerEvent(),
      R"({"ip":"100.64.0.5","ipv6":"fd00::5","hostname":"joiner","node_id":"node-d","node_hostname":"node-d-host"})");
  golden(
      "MeshTopologyUpdateEvent",
      MeshTopologyUpdateEvent{.Nodes = {topologyNode(), {.NodeID = "node-e"}}},
      R"({"nodes":[{"node_id":"node-b","region":"eu-west","hostname":"node-b-host","ssh_endpoint_dns":"node.example.net:22","ssh_endpoint_v4":"192.0.2.5:2222","ssh_endpoint_v6":"[2001:db8::5]:2223"},{"node_id":"node-e"}]})");
  golden("MeshSessionRevokedEvent", MeshSessionRevokedEvent{.Reason = "kicked"},
         R"({"reason":"kicked"})");
  // Integer fields are written as plain JSON numbers.
  golden("MeshNodeDrainingEvent", MeshNodeDrainingEvent{.GracePeriodSec = 30},
         R"({"grace_period_sec":30})");
  golden("MeshCertRevokedEvent",
         MeshCertRevokedEvent{.CAID = "ca-1", .Serial = "42", .Reason = "lost"},
         R"({"ca_id":"ca-1","serial":"42","reason":"lost"})");
  golden(
      "MeshExitAssignmentEvent",
      MeshExitAssignmentEvent{.Action = "bind",
                              .ExitDeviceID = "dev-x",
                              .ExitPeerIP = "100.64.0.10",
                              .ExitHostname = "exit-x"},
      R"({"action":"bind","exit_device_id":"dev-x","exit_peer_ip":"100.64.0.10","exit_hostname":"exit-x"})");
  // is_exit_node is written as true here, and the empty case writes it as false.
  golden(
      "MeshRouteUpdateEvent",
      MeshRouteUpdateEvent{.RouteID = "route-1",
                           .Prefix = "10.3.0.0/16",
                           .IsExitNode = true,
                           .Status = "approved",
                           .Reason = "why"},
      R"({"route_id":"route-1","prefix":"10.3.0.0/16","is_exit_node":true,"status":"approved","reason":"why"})");
  golden("MeshCountryPresetUpdatedEvent",
         MeshCountryPresetUpdatedEvent{.CountryCode = "nl", .Version = 7},
         R"({"country_code":"nl","version":7})");
  golden("MeshPathRequest", MeshPathRequest{.TargetIP = "100.64.0.11"},
         R"({"target_ip":"100.64.0.11"})");
  golden("MeshPathHop", pathHop(),
         R"({"node_id":"hop-1","node_hostname":"hop-host","underlay_ip":"2001:db8::7"})");
  // The second hop shows that a nested hop drops its empty keys too.
  golden(
      "MeshPathResponse",
      MeshPathResponse{
          .Hops = {pathHop(), {.NodeID = "hop-2"}}, .TargetNodeID = "node-t", .Notes = "via two"},
      R"({"hops":[{"node_id":"hop-1","node_hostname":"hop-host","underlay_ip":"2001:db8::7"},{"node_id":"hop-2"}],"target_node_id":"node-t","notes":"via two"})");
  golden("SessionExpiringPayload", SessionExpiringPayload{.ExpiresIn = 600},
         R"({"expires_in":600})");
  golden("TunnelTerminatePayload", TunnelTerminatePayload{.Reason = "deleted"},
         R"({"reason":"deleted"})");
}

// The zero value of every record: what is always written and what is left out.
TEST(MeshProtoGoldenTest, EncodeEmpty) {
  // The request's only always-written key is mode, fixed to mesh.
  golden("TunSetupRequest.empty", TunSetupRequest{}, R"({"mode":"mesh"})");
  // device_id and client_ip are written as empty strings, while client_ipv6 and hostname are
  // omitted.
  golden("AssignedExitPeer.empty", AssignedExitPeer{}, R"({"device_id":"","client_ip":""})");
  // An empty peer keeps only ip, and drops is_exit_node when it is false.
  golden("MeshPeerInfo.empty", MeshPeerInfo{}, R"({"ip":""})");
  golden("PeerVector.empty", std::vector<MeshPeerInfo>{}, R"([])");
  // An empty list is still a top-level array.
  golden("MeshPeerList.empty", MeshPeerList{}, R"([])");
  // Five keys are always written, mtu as 0 and peers as an empty array; the IPv6, WireGuard and
  // exit fields are omitted.
  golden("TunSetupResponse.empty", TunSetupResponse{},
         R"({"client_ip":"","gateway":"","subnet":"","mtu":0,"peers":[]})");
  golden("MeshTopologyNode.empty", MeshTopologyNode{}, R"({"node_id":""})");
  // team_active is written even when false, unlike a peer's is_exit_node; krl_serials and
  // role_flags are omitted when empty, while peers and nodes are not.
  golden("MeshStateSyncResponse.empty", MeshStateSyncResponse{},
         R"({"peers":[],"nodes":[],"team_active":false})");
  golden("MeshPeerEvent.empty", MeshPeerEvent{}, R"({"ip":""})");
  golden("MeshTopologyUpdateEvent.empty", MeshTopologyUpdateEvent{}, R"({"nodes":[]})");
  golden("MeshSessionRevokedEvent.empty", MeshSessionRevokedEvent{}, R"({"reason":""})");
  golden("MeshNodeDrainingEvent.empty", MeshNodeDrainingEvent{}, R"({"grace_period_sec":0})");
  // ca_id and serial are always written; reason is omitted when empty.
  golden("MeshCertRevokedEvent.empty", MeshCertRevokedEvent{}, R"({"ca_id":"","serial":""})");
  golden("MeshExitAssignmentEvent.empty", MeshExitAssignmentEvent{}, R"({"action":""})");
  // is_exit_node is written here as false, while reason is omitted.
  golden("MeshRouteUpdateEvent.empty", MeshRouteUpdateEvent{},
         R"({"route_id":"","prefix":"","is_exit_node":false,"status":""})");
  golden("MeshCountryPresetUpdatedEvent.empty", MeshCountryPresetUpdatedEvent{},
         R"({"country_code":"","version":0})");
  golden("MeshPathRequest.empty", MeshPathRequest{}, R"({"target_ip":""})");
  golden("MeshPathHop.empty", MeshPathHop{}, R"({"node_id":""})");
  // hops is always written; target_node_id and notes are omitted when empty.
  golden("MeshPathResponse.empty", MeshPathResponse{}, R"({"hops":[]})");
  golden("SessionExpiringPayload.empty", SessionExpiringPayload{}, R"({"expires_in":0})");
  golden("TunnelTerminatePayload.empty", TunnelTerminatePayload{}, R"({"reason":""})");
}

// Returns "ok" when decoding succeeds, so a body that should fail but decodes shows up as that
// word in the mismatch.
template <class T>
std::string decodeError(std::string_view body) {
  T v{};
  base::Error err = DecodePayload(body, v);
  return err ? err.Message() : "ok";
}

// got is filled in when the array is built, so every decode runs before the first comparison.
struct BadBody {
  const char* id;
  std::string got;
  const char* want;
};

// One case per check, and bodies with two faults to pin which one is reported.
TEST(MeshProtoGoldenTest, MalformedBodies) {
  // The two-fault bodies pin the order of checks. A type error anywhere wins over a value check
  // (req.type_before_check, event.ip). Among type errors, the field that comes earlier in encoding
  // order wins (req.first_type, cert.serial). peers is the exception: it is reported after
  // assigned_exit_peer and role_flags (resp.field_before_peers, sync.nodes_before_peers), yet
  // still before value checks (resp.peers). Value checks also follow field order (exit.order,
  // event.checks, hop.order). A null is_exit_node ahead of status is not reported (route.exit).
  const BadBody cases[] = {
      {"req.notobject", decodeError<TunSetupRequest>("[1]"),
       R"(json: cannot unmarshal array into object)"},
      {"req.mode", decodeError<TunSetupRequest>(R"({"mode":1})"),
       R"(json: field "mode": cannot unmarshal number into string)"},
      {"req.desired_ip", decodeError<TunSetupRequest>(R"({"desired_ip":"1.2.3"})"),
       R"(json: field "desired_ip": invalid IPv4 address "1.2.3")"},
      {"req.type_before_check",
       decodeError<TunSetupRequest>(R"({"desired_ip":"x","exit_node_extra_include_routes":7})"),
       R"(json: field "exit_node_extra_include_routes": cannot unmarshal number into array)"},
      {"req.first_type",
       decodeError<TunSetupRequest>(R"({"advertise_routes":"a","wg_preferred":"b"})"),
       R"(json: field "wg_preferred": cannot unmarshal string into bool)"},
      {"exit.notobject", decodeError<AssignedExitPeer>(R"("x")"),
       R"(json: cannot unmarshal string into object)"},
      {"exit.order",
       decodeError<AssignedExitPeer>(
           R"({"hostname":"-bad","client_ipv6":"100.64.0.1","client_ip":"fd00::1"})"),
       R"(json: field "client_ip": invalid IPv4 address "fd00::1")"},
      {"exit.v6",
       decodeError<AssignedExitPeer>(R"({"hostname":"-bad","client_ipv6":"100.64.0.1"})"),
       R"(json: field "client_ipv6": invalid IPv6 address "100.64.0.1")"},
      {"exit.host", decodeError<AssignedExitPeer>(R"({"hostname":"-bad"})"),
       R"(json: field "hostname": invalid host name "-bad")"},
      {"peer.ip", decodeError<MeshPeerInfo>(R"({"ip":"fd00::1","ipv6":"1.2.3.4"})"),
       R"(json: field "ip": invalid IPv4 address "fd00::1")"},
      {"peer.ipv6", decodeError<MeshPeerInfo>(R"({"ipv6":"1.2.3.4","hostname":"a b"})"),
       R"(json: field "ipv6": invalid IPv6 address "1.2.3.4")"},
      {"peer.hostname", decodeError<MeshPeerInfo>(R"({"hostname":"a b","node_hostname":"c d"})"),
       R"(json: field "hostname": invalid host name "a b")"},
      {"peer.node_hostname",
       decodeError<MeshPeerInfo>(R"({"node_hostname":"c d","advertised_subnets":["x"]})"),
       R"(json: field "node_hostname": invalid host name "c d")"},
      {"peer.subnets", decodeError<MeshPeerInfo>(R"({"advertised_subnets":["10.0.0.0/8","x"]})"),
       R"(json: field "advertised_subnets": invalid prefix "x")"},
      {"peer.subnets_empty", decodeError<MeshPeerInfo>(R"({"advertised_subnets":[""]})"),
       R"(json: field "advertised_subnets": invalid prefix "")"},
      {"peer.is_exit", decodeError<MeshPeerInfo>(R"({"ip":"x","is_exit_node":1})"),
       R"(json: field "is_exit_node": cannot unmarshal number into bool)"},
      {"peerlist.notarray", decodeError<MeshPeerList>(R"({"ip":"1.2.3.4"})"),
       R"(json: cannot unmarshal object into array)"},
      {"peervec.entry", decodeError<std::vector<MeshPeerInfo>>(R"([{"ip":"1.2.3.4"},{"ip":5}])"),
       R"(json: [1]: field "ip": cannot unmarshal number into string)"},
      {"resp.notobject", decodeError<TunSetupResponse>("null x"),
       R"(parse error at line 1, column 6: syntax error while parsing value - invalid literal; last read: 'null x'; expected end of input)"},
      {"resp.mtu", decodeError<TunSetupResponse>(R"({"mtu":1.5})"),
       R"(json: field "mtu": cannot unmarshal number 1.5 into integer)"},
      {"resp.mtu_range", decodeError<TunSetupResponse>(R"({"mtu":4294967296})"),
       R"(json: field "mtu": number 4294967296 overflows 32-bit integer)"},
      {"resp.field_before_peers",
       decodeError<TunSetupResponse>(R"({"peers":5,"assigned_exit_peer":7})"),
       R"(json: field "assigned_exit_peer": cannot unmarshal number into object)"},
      {"resp.peers", decodeError<TunSetupResponse>(R"({"peers":5,"client_ip":"x"})"),
       R"(json: field "peers": cannot unmarshal number into array)"},
      {"resp.exit_peer",
       decodeError<TunSetupResponse>(R"({"assigned_exit_peer":{"client_ip":"x"}})"),
       R"(json: field "assigned_exit_peer": field "client_ip": invalid IPv4 address "x")"},
      {"resp.client_ip",
       decodeError<TunSetupResponse>(R"({"gateway":"y","client_ip":"x","subnet":"z"})"),
       R"(json: field "client_ip": invalid IPv4 address "x")"},
      {"resp.gateway", decodeError<TunSetupResponse>(R"({"gateway":"fd00::1","subnet":"z"})"),
       R"(json: field "gateway": invalid IPv4 address "fd00::1")"},
      {"resp.subnet", decodeError<TunSetupResponse>(R"({"subnet":"fd00::/64","client_ipv6":"x"})"),
       R"(json: field "subnet": invalid IPv4 prefix "fd00::/64")"},
      {"resp.client_ipv6",
       decodeError<TunSetupResponse>(R"({"client_ipv6":"1.2.3.4","ipv6_gateway":"x"})"),
       R"(json: field "client_ipv6": invalid IPv6 address "1.2.3.4")"},
      {"resp.ipv6_gateway",
       decodeError<TunSetupResponse>(R"({"ipv6_gateway":"1.2.3.4","ipv6_subnet":"x"})"),
       R"(json: field "ipv6_gateway": invalid IPv6 address "1.2.3.4")"},
      {"resp.ipv6_subnet",
       decodeError<TunSetupResponse>(R"({"ipv6_subnet":"10.0.0.0/8","wg_endpoint":"x"})"),
       R"(json: field "ipv6_subnet": invalid IPv6 prefix "10.0.0.0/8")"},
      {"resp.wg_endpoint", decodeError<TunSetupResponse>(R"({"wg_endpoint":"host:0"})"),
       R"(json: field "wg_endpoint": invalid endpoint "host:0")"},
      {"resp.wg_pubkey", decodeError<TunSetupResponse>(R"({"wg_server_pubkey":false})"),
       R"(json: field "wg_server_pubkey": cannot unmarshal bool into string)"},
      {"node.hostname",
       decodeError<MeshTopologyNode>(R"({"hostname":"x y","ssh_endpoint_dns":"a"})"),
       R"(json: field "hostname": invalid host name "x y")"},
      {"node.dns",
       decodeError<MeshTopologyNode>(R"({"ssh_endpoint_dns":"a","ssh_endpoint_v4":"b"})"),
       R"(json: field "ssh_endpoint_dns": invalid endpoint "a")"},
      {"node.v4",
       decodeError<MeshTopologyNode>(R"({"ssh_endpoint_v4":"[fd00::1]:22","ssh_endpoint_v6":"b"})"),
       R"(json: field "ssh_endpoint_v4": invalid endpoint "[fd00::1]:22")"},
      {"node.v4_name", decodeError<MeshTopologyNode>(R"({"ssh_endpoint_v4":"host:22"})"),
       R"(json: field "ssh_endpoint_v4": invalid endpoint "host:22")"},
      {"node.v6", decodeError<MeshTopologyNode>(R"({"ssh_endpoint_v6":"1.2.3.4:22"})"),
       R"(json: field "ssh_endpoint_v6": invalid endpoint "1.2.3.4:22")"},
      {"node.region", decodeError<MeshTopologyNode>(R"({"region":[]})"),
       R"(json: field "region": cannot unmarshal array into string)"},
      {"sync.nodes_before_peers",
       decodeError<MeshStateSyncResponse>(R"({"peers":1,"role_flags":2})"),
       R"(json: field "role_flags": cannot unmarshal number into array)"},
      {"sync.peers", decodeError<MeshStateSyncResponse>(R"({"peers":1})"),
       R"(json: field "peers": cannot unmarshal number into array)"},
      {"sync.node", decodeError<MeshStateSyncResponse>(R"({"nodes":[{"hostname":"-"}]})"),
       R"(json: field "nodes": [0]: field "hostname": invalid host name "-")"},
      {"sync.team", decodeError<MeshStateSyncResponse>(R"({"team_active":"yes"})"),
       R"(json: field "team_active": cannot unmarshal string into bool)"},
      {"event.ip", decodeError<MeshPeerEvent>(R"({"ip":"x","node_id":3})"),
       R"(json: field "node_id": cannot unmarshal number into string)"},
      {"event.checks",
       decodeError<MeshPeerEvent>(R"({"node_hostname":"a b","hostname":"c d","ipv6":"x"})"),
       R"(json: field "ipv6": invalid IPv6 address "x")"},
      {"event.node_hostname", decodeError<MeshPeerEvent>(R"({"node_hostname":"a b"})"),
       R"(json: field "node_hostname": invalid host name "a b")"},
      {"topology.nodes", decodeError<MeshTopologyUpdateEvent>(R"({"nodes":{}})"),
       R"(json: field "nodes": cannot unmarshal object into array)"},
      {"revoked.reason", decodeError<MeshSessionRevokedEvent>(R"({"reason":1})"),
       R"(json: field "reason": cannot unmarshal number into string)"},
      {"draining.grace", decodeError<MeshNodeDrainingEvent>(R"({"grace_period_sec":"1"})"),
       R"(json: field "grace_period_sec": cannot unmarshal string into integer)"},
      {"cert.serial", decodeError<MeshCertRevokedEvent>(R"({"serial":42,"ca_id":1})"),
       R"(json: field "ca_id": cannot unmarshal number into string)"},
      {"assign.peer_ip",
       decodeError<MeshExitAssignmentEvent>(R"({"exit_peer_ip":"fd00::1","exit_hostname":"-"})"),
       R"(json: field "exit_peer_ip": invalid IPv4 address "fd00::1")"},
      {"assign.hostname", decodeError<MeshExitAssignmentEvent>(R"({"exit_hostname":"-"})"),
       R"(json: field "exit_hostname": invalid host name "-")"},
      {"route.prefix", decodeError<MeshRouteUpdateEvent>(R"({"prefix":"10.0.0.1"})"),
       R"(json: field "prefix": invalid prefix "10.0.0.1")"},
      {"route.exit",
       decodeError<MeshRouteUpdateEvent>(R"({"prefix":"x","is_exit_node":null,"status":0})"),
       R"(json: field "status": cannot unmarshal number into string)"},
      {"preset.version", decodeError<MeshCountryPresetUpdatedEvent>(R"({"version":-1.0})"),
       R"(json: field "version": cannot unmarshal number -1.0 into integer)"},
      {"path.target", decodeError<MeshPathRequest>(R"({"target_ip":"fd00::1"})"),
       R"(json: field "target_ip": invalid IPv4 address "fd00::1")"},
      {"hop.order", decodeError<MeshPathHop>(R"({"underlay_ip":"x","node_hostname":"a b"})"),
       R"(json: field "node_hostname": invalid host name "a b")"},
      {"hop.underlay", decodeError<MeshPathHop>(R"({"underlay_ip":"x"})"),
       R"(json: field "underlay_ip": invalid IP address "x")"},
      {"pathresp.hop", decodeError<MeshPathResponse>(R"({"hops":[{"underlay_ip":"x"}]})"),
       R"(json: field "hops": [0]: field "underlay_ip": invalid IP address "x")"},
      {"expiring.range", decodeError<SessionExpiringPayload>(R"({"expires_in":1e30})"),
       R"(json: field "expires_in": cannot unmarshal number 1e+30 into integer)"},
      {"terminate.reason", decodeError<TunnelTerminatePayload>(R"({"reason":{}})"),
       R"(json: field "reason": cannot unmarshal object into string)"},
      {"terminate.garbage", decodeError<TunnelTerminatePayload>(R"({"reason":"a"} x)"),
       R"(parse error at line 1, column 16: syntax error while parsing value - invalid literal; last read: '"a"} x'; expected end of input)"},
  };
  // Messages nest: an element error gets an [i]: prefix, and an error inside a field gets field
  // "name": before it. One bad element of a bare vector, nodes or hops fails the whole decode. A
  // JSON syntax error comes from the parser with no json: prefix. A number that fails conversion
  // is printed from its parsed value, so 1e30 appears as 1e+30.
  for (const auto& c : cases) expectGolden(c.id, c.got, c.want);
}

// A bad peer entry is dropped and described, the rest kept.
TEST(MeshProtoGoldenTest, DroppedPeersDescribed) {
  // Unlike a bare peer vector, where one bad entry fails the decode, the response's peers drop bad
  // entries and the decode still succeeds.
  TunSetupResponse r;
  // Entry 0 is valid; entry 1 has a bad ip, entry 2 is a number, and entry 3 has a bad hostname.
  ASSERT_FALSE(DecodePayload(
      R"({"peers":[{"ip":"100.64.0.2"},{"ip":"1.2.3"},7,{"ip":"100.64.0.3","hostname":"a b"}]})",
      r));
  ASSERT_EQ(r.Peers.size(), 1u);
  // count covers only the dropped entries: 3 of the 4 here.
  EXPECT_EQ(r.Dropped.count, 3u);
  std::string described;
  for (const auto& d : r.Dropped.described) described += d + "\n";
  // Each line gives the entry's index, then its ip when the entry is an object with a readable ip
  // (not for the number 7), then the field error.
  expectGolden("dropped", described,
               R"(peers[1] ip "1.2.3": field "ip": invalid IPv4 address "1.2.3"
peers[2]: cannot unmarshal number into object
peers[3] ip "100.64.0.3": field "hostname": invalid host name "a b"
)");
}

TEST(ServerErrorGoldenTest, EncodeAndDecode) {
  ServerError e;
  e.ErrorCode = "Forbidden";
  e.ErrorDescription = "no access";
  e.Errors = {{.Name = "field-a", .Environment = "prod", .Message = "bad a"},
              {.Name = "field-b", .Message = "bad b"}};
  e.DocumentationURL = "https://docs.example/x";
  e.RequestID = "req-9";
  // Keys come out as code, error, errors, documentation_url and request_id, with each detail's
  // Message written under error and an empty environment left out.
  std::string got = base::DumpJson(ToJson(e));
  expectGolden(
      "ServerError", got,
      R"({"code":"Forbidden","error":"no access","errors":[{"name":"field-a","environment":"prod","error":"bad a"},{"name":"field-b","error":"bad b"}],"documentation_url":"https://docs.example/x","request_id":"req-9"})");
  // An empty ServerError writes only code and error, both as empty strings.
  expectGolden("ServerError.empty", base::DumpJson(ToJson(ServerError{})),
               R"({"code":"","error":""})");
  auto parsed = base::ParseJson(got);
  ASSERT_TRUE(parsed);
  ServerError back;
  ASSERT_FALSE(FromJson(*parsed, back));
  EXPECT_EQ(back.ErrorCode, e.ErrorCode);
  EXPECT_EQ(back.ErrorDescription, e.ErrorDescription);
  ASSERT_EQ(back.Errors.size(), 2u);
  EXPECT_EQ(back.Errors[0].Name, "field-a");
  EXPECT_EQ(back.Errors[0].Environment, "prod");
  EXPECT_EQ(back.Errors[0].Message, "bad a");
  // A missing environment decodes to the empty string.
  EXPECT_EQ(back.Errors[1].Environment, "");
  EXPECT_EQ(back.DocumentationURL, e.DocumentationURL);
  EXPECT_EQ(back.RequestID, e.RequestID);

  // A parse failure returns the parser's message; otherwise FromJson's message is returned, which
  // lacks the json: prefix that DecodePayload puts on its errors.
  auto decodeErr = [](std::string_view body) -> std::string {
    auto j = base::ParseJson(body);
    if (!j) return j.Err().Message();
    ServerError se;
    base::Error err = FromJson(*j, se);
    return err ? err.Message() : "ok";
  };
  expectGolden("se.notobject", decodeErr("[]"), R"(cannot unmarshal array into object)");
  // Both values are numbers; code comes before request_id in field order and is the one reported.
  expectGolden("se.order", decodeErr(R"({"request_id":1,"code":2})"),
               R"(field "code": cannot unmarshal number into string)");
  // The second detail's error field fails, and the message carries the index and the outer field
  // as prefixes.
  expectGolden("se.detail", decodeErr(R"({"errors":[{"name":"a"},{"error":5}]})"),
               R"(field "errors": [1]: field "error": cannot unmarshal number into string)");
  expectGolden("se.detail_notobject", decodeErr(R"({"errors":["a"]})"),
               R"(field "errors": [0]: cannot unmarshal string into object)");
  // ErrorFromResponse builds a multi-line message: the status with its reason phrase (403
  // Forbidden), one indented "- name: error" line per detail, then the code taken from the body.
  expectGolden("se.response",
               ErrorFromResponse(403, R"({"code":"NotFound","errors":[{"name":"n","error":"m"}]})")
                   .Message(),
               R"(Unexpected response code: 403 Forbidden
  - n: m
  Code: NotFound)");
}

}  // namespace
}  // namespace vover::core
