#pragma once

// The mesh protocol above the SSH transport: request and channel names, and the JSON records
// the daemon and its mesh node exchange as request payloads and replies.
//
// Decoding ignores unknown keys and leaves missing ones empty. Every address, prefix, endpoint
// and host name a record carries is checked while it is decoded (and addresses are kept in
// their canonical text), so a decoded record holds no text that could mean something else
// further on; a record with a malformed one is refused as a whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/mesh_domain.hpp"
#include "core/mesh_peer_info.hpp"

namespace vover::core {

// The service's domain behind "@" in every request and channel name but the link-level ones.
inline constexpr std::string_view MeshRequestDomain = VOVER_MESH_REQUEST_DOMAIN;

// The SSH user of every mesh session.
inline constexpr std::string_view kMeshSSHUser = "zelk";

// Link-level requests; their names always end in "@zelk".
inline constexpr std::string_view kMeshRequestKeepalive = "keepalive@zelk";
inline constexpr std::string_view kMeshRequestSessionExpiring = "session-expiring@zelk";
inline constexpr std::string_view kMeshRequestTunnelTerminate = "tunnel-terminate@zelk";

// Requests the daemon sends, each with want-reply.
inline constexpr std::string_view kMeshRequestTunSetup = "tun-setup@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshRequestPeersList =
    "mesh-peers-list@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshRequestStateSync =
    "mesh-state-sync@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshRequestPath = "mesh-path@" VOVER_MESH_REQUEST_DOMAIN;

// The channel of the packet relay, opened with no extra data.
inline constexpr std::string_view kMeshChannelTun = "tun@" VOVER_MESH_REQUEST_DOMAIN;

// Requests the node sends (mesh events).
inline constexpr std::string_view kMeshEventCertRevoked = "cert-revoked@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshEventNodeDraining =
    "node-draining@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshEventPeerLeft = "mesh-peer-left@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshEventSessionRevoked =
    "session-revoked@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshEventPeerJoined =
    "mesh-peer-joined@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshEventRouteUpdate =
    "mesh-route-update@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshEventConfigUpdated =
    "mesh-config-updated@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshEventExitAssignment =
    "mesh-exit-assignment@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshEventTopologyUpdate =
    "mesh-topology-update@" VOVER_MESH_REQUEST_DOMAIN;
inline constexpr std::string_view kMeshEventCountryPresetUpdated =
    "country-preset-updated@" VOVER_MESH_REQUEST_DOMAIN;

// "mode" of every TunSetupRequest.
inline constexpr std::string_view kTunSetupModeMesh = "mesh";

// Reasons of a "tunnel-terminate@zelk"; only the session limit ends the session.
inline constexpr std::string_view kTunnelTerminateDeleted = "deleted";
inline constexpr std::string_view kTunnelTerminateSuspended = "suspended";
inline constexpr std::string_view kTunnelTerminateSessionLimit = "session_limit";

// The control plane's values, only shown; empty stands for kMeshSessionRevokedDefault.
using MeshSessionRevokedReason = std::string;
inline constexpr std::string_view kMeshSessionRevokedDefault = "revoked";

using MeshExitAssignmentAction = std::string;
inline constexpr std::string_view kMeshExitAssignmentBind = "bind";
inline constexpr std::string_view kMeshExitAssignmentUnbind = "unbind";

// The control plane's state of a route advertisement, recorded as it comes.
using MeshRouteUpdateStatus = std::string;

// Daemon -> node, the payload of "tun-setup". Every key but "mode" is left out when empty.
struct TunSetupRequest {
  std::string Mode{kTunSetupModeMesh};                  // "mode"
  std::string Hostname;                                 // "hostname", not sanitised
  std::string DesiredIP;                                // "desired_ip"
  std::string HardwareID;                               // "hardware_id"
  bool WGPreferred = false;                             // "wg_preferred"
  bool AdvertiseExitNode = false;                       // "advertise_exit_node"
  std::vector<std::string> AdvertiseRoutes;             // "advertise_routes"
  std::string ExitNode;                                 // "exit_node"
  std::vector<std::string> ExitNodeCountryExclude;      // "exit_node_country_exclude"
  std::vector<std::string> ExitNodeCountryInclude;      // "exit_node_country_include"
  std::vector<std::string> ExitNodeExtraExcludeRoutes;  // "exit_node_extra_exclude_routes"
  std::vector<std::string> ExitNodeExtraIncludeRoutes;  // "exit_node_extra_include_routes"

  bool operator==(const TunSetupRequest&) const = default;
};

// The exit peer the control plane assigned to this device.
struct AssignedExitPeer {
  std::string DeviceID;    // "device_id"
  std::string ClientIP;    // "client_ip", IPv4
  std::string ClientIPv6;  // "client_ipv6", optional
  std::string Hostname;    // "hostname", optional

  bool operator==(const AssignedExitPeer&) const = default;
};

// One mesh peer; "ip" is its identity in every list.
// MeshPeerInfo: core/mesh_peer_info.hpp.

// The peer entries a list left out because they did not decode (a host name that is no DNS
// name, an address that does not parse), each described for the caller's warning. A list of
// peers describes other hosts, named whatever those hosts are called: one odd entry must not
// spoil the reply. Never encoded, and no part of a record's value.
struct DroppedPeers {
  static constexpr size_t kMaxDescribed = 16;
  std::vector<std::string> described;  // the first kMaxDescribed
  size_t count = 0;                    // all of them
  bool operator==(const DroppedPeers&) const { return true; }
};

// The reply of "mesh-peers-list": a JSON list of peers.
struct MeshPeerList {
  std::vector<MeshPeerInfo> Peers;
  DroppedPeers Dropped;
  bool operator==(const MeshPeerList&) const = default;
};

// Node -> daemon, the accepted reply of "tun-setup".
struct TunSetupResponse {
  std::string ClientIP;                                    // "client_ip", IPv4
  std::string Gateway;                                     // "gateway", IPv4
  std::string Subnet;                                      // "subnet", IPv4 prefix
  int MTU = 0;                                             // "mtu"
  std::vector<MeshPeerInfo> Peers;                         // "peers"
  std::string ClientIPv6;                                  // "client_ipv6", optional
  std::string IPv6Gateway;                                 // "ipv6_gateway", optional
  std::string IPv6Subnet;                                  // "ipv6_subnet", optional
  std::string WGEndpoint;                                  // "wg_endpoint", optional: host:port
  std::string WGServerPubKey;                              // "wg_server_pubkey", optional, base64
  std::optional<core::AssignedExitPeer> AssignedExitPeer;  // "assigned_exit_peer", optional
  DroppedPeers Dropped;                                    // malformed entries of "peers"

  bool operator==(const TunSetupResponse&) const = default;
};

// One mesh node.
struct MeshTopologyNode {
  std::string NodeID;          // "node_id"
  std::string Region;          // "region", optional
  std::string Hostname;        // "hostname", optional
  std::string SSHEndpointDNS;  // "ssh_endpoint_dns", optional: host name and port
  std::string SSHEndpointV4;   // "ssh_endpoint_v4", optional: IPv4 and port
  std::string SSHEndpointV6;   // "ssh_endpoint_v6", optional: [IPv6]:port

  bool operator==(const MeshTopologyNode&) const = default;
};

// The reply of "mesh-state-sync".
struct MeshStateSyncResponse {
  std::vector<MeshPeerInfo> Peers;      // "peers"
  std::vector<MeshTopologyNode> Nodes;  // "nodes"
  std::vector<std::string> KRLSerials;  // "krl_serials", optional
  bool TeamActive = false;              // "team_active"
  std::vector<std::string> RoleFlags;   // "role_flags", optional
  DroppedPeers Dropped;                 // malformed entries of "peers"

  bool operator==(const MeshStateSyncResponse&) const = default;
};

// The payload of "mesh-peer-joined" and "mesh-peer-left".
struct MeshPeerEvent {
  std::string IP;            // "ip", IPv4
  std::string IPv6;          // "ipv6", optional
  std::string Hostname;      // "hostname", optional
  std::string NodeID;        // "node_id", optional
  std::string NodeHostname;  // "node_hostname", optional

  bool operator==(const MeshPeerEvent&) const = default;
};

struct MeshTopologyUpdateEvent {
  std::vector<MeshTopologyNode> Nodes;  // "nodes": the whole current node set

  bool operator==(const MeshTopologyUpdateEvent&) const = default;
};

struct MeshSessionRevokedEvent {
  MeshSessionRevokedReason Reason;  // "reason"

  bool operator==(const MeshSessionRevokedEvent&) const = default;
};

struct MeshNodeDrainingEvent {
  int64_t GracePeriodSec = 0;  // "grace_period_sec"; 0 or less: no grace period

  bool operator==(const MeshNodeDrainingEvent&) const = default;
};

struct MeshCertRevokedEvent {
  std::string CAID;    // "ca_id"
  std::string Serial;  // "serial"
  std::string Reason;  // "reason", optional

  bool operator==(const MeshCertRevokedEvent&) const = default;
};

struct MeshExitAssignmentEvent {
  MeshExitAssignmentAction Action;  // "action": "bind" or "unbind"
  std::string ExitDeviceID;         // "exit_device_id", optional
  std::string ExitPeerIP;           // "exit_peer_ip", optional, IPv4
  std::string ExitHostname;         // "exit_hostname", optional

  bool operator==(const MeshExitAssignmentEvent&) const = default;
};

struct MeshRouteUpdateEvent {
  std::string RouteID;           // "route_id"
  std::string Prefix;            // "prefix"
  bool IsExitNode = false;       // "is_exit_node"
  MeshRouteUpdateStatus Status;  // "status"
  std::string Reason;            // "reason", optional

  bool operator==(const MeshRouteUpdateEvent&) const = default;
};

// The payload of "country-preset-updated": a country's preset changed on the control plane.
struct MeshCountryPresetUpdatedEvent {
  std::string CountryCode;  // "country_code"
  int64_t Version = 0;      // "version"

  bool operator==(const MeshCountryPresetUpdatedEvent&) const = default;
};

struct MeshPathRequest {
  std::string TargetIP;  // "target_ip", IPv4

  bool operator==(const MeshPathRequest&) const = default;
};

struct MeshPathHop {
  std::string NodeID;        // "node_id"
  std::string NodeHostname;  // "node_hostname", optional
  std::string UnderlayIPv6;  // "underlay_ip", optional: the hop's underlay address

  bool operator==(const MeshPathHop&) const = default;
};

struct MeshPathResponse {
  std::vector<MeshPathHop> Hops;  // "hops"
  std::string TargetNodeID;       // "target_node_id", optional
  std::string Notes;              // "notes", optional

  bool operator==(const MeshPathResponse&) const = default;
};

struct SessionExpiringPayload {
  int64_t ExpiresIn = 0;  // "expires_in", seconds

  bool operator==(const SessionExpiringPayload&) const = default;
};

struct TunnelTerminatePayload {
  std::string Reason;  // "reason"

  bool operator==(const TunnelTerminatePayload&) const = default;
};

base::Error FromJson(const base::Json& j, TunSetupRequest& out);
base::Error FromJson(const base::Json& j, AssignedExitPeer& out);
base::Error FromJson(const base::Json& j, MeshPeerInfo& out);
base::Error FromJson(const base::Json& j, MeshPeerList& out);
base::Error FromJson(const base::Json& j, TunSetupResponse& out);
base::Error FromJson(const base::Json& j, MeshTopologyNode& out);
base::Error FromJson(const base::Json& j, MeshStateSyncResponse& out);
base::Error FromJson(const base::Json& j, MeshPeerEvent& out);
base::Error FromJson(const base::Json& j, MeshTopologyUpdateEvent& out);
base::Error FromJson(const base::Json& j, MeshSessionRevokedEvent& out);
base::Error FromJson(const base::Json& j, MeshNodeDrainingEvent& out);
base::Error FromJson(const base::Json& j, MeshCertRevokedEvent& out);
base::Error FromJson(const base::Json& j, MeshExitAssignmentEvent& out);
base::Error FromJson(const base::Json& j, MeshRouteUpdateEvent& out);
base::Error FromJson(const base::Json& j, MeshCountryPresetUpdatedEvent& out);
base::Error FromJson(const base::Json& j, MeshPathRequest& out);
base::Error FromJson(const base::Json& j, MeshPathHop& out);
base::Error FromJson(const base::Json& j, MeshPathResponse& out);
base::Error FromJson(const base::Json& j, SessionExpiringPayload& out);
base::Error FromJson(const base::Json& j, TunnelTerminatePayload& out);

base::Json ToJson(const TunSetupRequest& v);
base::Json ToJson(const AssignedExitPeer& v);
base::Json ToJson(const MeshPeerInfo& v);
base::Json ToJson(const MeshPeerList& v);
base::Json ToJson(const TunSetupResponse& v);
base::Json ToJson(const MeshTopologyNode& v);
base::Json ToJson(const MeshStateSyncResponse& v);
base::Json ToJson(const MeshPeerEvent& v);
base::Json ToJson(const MeshTopologyUpdateEvent& v);
base::Json ToJson(const MeshSessionRevokedEvent& v);
base::Json ToJson(const MeshNodeDrainingEvent& v);
base::Json ToJson(const MeshCertRevokedEvent& v);
base::Json ToJson(const MeshExitAssignmentEvent& v);
base::Json ToJson(const MeshRouteUpdateEvent& v);
base::Json ToJson(const MeshCountryPresetUpdatedEvent& v);
base::Json ToJson(const MeshPathRequest& v);
base::Json ToJson(const MeshPathHop& v);
base::Json ToJson(const MeshPathResponse& v);
base::Json ToJson(const SessionExpiringPayload& v);
base::Json ToJson(const TunnelTerminatePayload& v);

// One payload text into a record (or, for the "mesh-peers-list" reply, a
// std::vector<MeshPeerInfo>). `out` is changed only on success. Defined for the records above.
template <class T>
base::Error DecodePayload(std::string_view text, T& out);
// The compact JSON text of a record, or of a list of peers.
template <class T>
std::string EncodePayload(const T& v);

// A DNS host name: labels of letters, digits, "-" and "_", 1 to 63 bytes each and neither
// starting nor ending with "-", at most 253 bytes in all; one trailing dot is allowed.
base::Error CheckHostName(std::string_view name);

}  // namespace vover::core
