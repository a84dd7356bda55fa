#pragma once

// The local API's answers to the control-plane queries: the mesh nodes (with this daemon's
// probe results), the country presets and the team's devices.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vover::daemon {

struct NodeInfo {
  std::string ID;             // "id"
  std::string Hostname;       // "hostname"
  std::string Region;         // "region"
  std::string SSHEndpointV4;  // "ssh_endpoint_v4", left out when empty
  std::string SSHEndpointV6;  // "ssh_endpoint_v6", left out when empty
  std::string PublicAddrV4;   // "public_addr_v4", left out when empty
  std::string PublicAddrV6;   // "public_addr_v6", left out when empty
  std::string Version;        // "version", left out when empty
  bool Active = false;        // "active"
  std::string Status;         // "status", left out when empty
  int64_t RTTMs = 0;          // "rtt_ms", left out when 0
  bool Current = false;       // "current", left out when false
  bool Failed = false;        // "failed", left out when false

  bool operator==(const NodeInfo&) const = default;
};

struct NodesResponse {
  std::vector<NodeInfo> Nodes;  // "nodes": null when empty
  bool AllSaturated = false;    // "all_saturated", left out when false

  bool operator==(const NodesResponse&) const = default;
};

struct CountryPresetInfo {
  std::string Code;      // "code"
  std::string Name;      // "name", left out when empty
  int64_t RoutesV4 = 0;  // "routes_v4"
  int64_t RoutesV6 = 0;  // "routes_v6"

  bool operator==(const CountryPresetInfo&) const = default;
};

struct CountriesResponse {
  std::vector<CountryPresetInfo> Countries;  // "countries": null when empty
  std::string UpdatedAt;                     // "updated_at", left out when empty

  bool operator==(const CountriesResponse&) const = default;
};

struct MeshDeviceInfo {
  std::string DeviceID;                        // "device_id"
  std::string Hostname;                        // "hostname", left out when empty
  std::string DNSName;                         // "dns_name", left out when empty
  std::string ClientIP;                        // "client_ip", left out when empty
  std::string ClientIPv6;                      // "client_ipv6", left out when empty
  std::string OS;                              // "os", left out when empty
  std::string Runtime;                         // "runtime", left out when empty
  std::string Environment;                     // "environment", left out when empty
  bool IsOnline = false;                       // "is_online", always
  bool IsSelf = false;                         // "is_self", left out when false
  bool IsExitNode = false;                     // "is_exit_node", left out when false
  std::vector<std::string> AdvertisedSubnets;  // "advertised_subnets", left out when empty

  bool operator==(const MeshDeviceInfo&) const = default;
};

struct MeshDevicesResponse {
  std::vector<MeshDeviceInfo> Devices;  // "devices": [] when empty

  bool operator==(const MeshDevicesResponse&) const = default;
};

base::Json ToJson(const NodeInfo& v);
base::Json ToJson(const NodesResponse& v);
base::Json ToJson(const CountryPresetInfo& v);
base::Json ToJson(const CountriesResponse& v);
base::Json ToJson(const MeshDeviceInfo& v);
base::Json ToJson(const MeshDevicesResponse& v);

}  // namespace vover::daemon
