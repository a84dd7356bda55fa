#include "core/mesh_proto.hpp"

#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "base/json_decode.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"

namespace vover::core {

using base::Error;
using base::Json;

namespace {

// Outside text quoted for an error message, cut to a readable length.
std::string quoted(std::string_view s) {
  return base::Quote(base::Truncate(s, 80));
}

Error fieldError(const char* key, std::string_view what, std::string_view value) {
  return Error::New(fmt::format("field \"{}\": invalid {} {}", key, what, quoted(value)),
                    base::ErrorKind::kInvalid);
}

Error requireObject(const Json& j) {
  if (!j.is_object()) return base::json::TypeError(j, "object");
  return Error();
}

enum class Family { kAny, k4, k6 };

bool familyMatches(const base::Addr& a, Family f) {
  return f == Family::kAny || (f == Family::k4 && a.Is4()) || (f == Family::k6 && a.Is6());
}

const char* addrWhat(Family f) {
  return f == Family::k4 ? "IPv4 address" : f == Family::k6 ? "IPv6 address" : "IP address";
}

// An address field: empty stays empty, anything else must parse and is kept canonical.
Error checkAddr(const char* key, std::string& v, Family f) {
  if (v.empty()) return Error();
  auto a = base::Addr::Parse(v);
  if (!a || !familyMatches(*a, f)) return fieldError(key, addrWhat(f), v);
  v = a->String();
  return Error();
}

Error checkPrefixText(const char* key, std::string& v, Family f) {
  if (v.empty()) return Error();
  auto p = base::Prefix::Parse(v);
  if (!p || !familyMatches(p->Address(), f)) {
    return fieldError(key,
                      f == Family::k4   ? "IPv4 prefix"
                      : f == Family::k6 ? "IPv6 prefix"
                                        : "prefix",
                      v);
  }
  v = p->String();
  return Error();
}

Error checkPrefixList(const char* key, std::vector<std::string>& list) {
  for (auto& v : list) {
    if (v.empty()) return fieldError(key, "prefix", v);
    if (Error err = checkPrefixText(key, v, Family::kAny)) return err;
  }
  return Error();
}

Error checkHostNameField(const char* key, const std::string& v) {
  if (v.empty()) return Error();
  if (CheckHostName(v)) return fieldError(key, "host name", v);
  return Error();
}

// "host:port" with a decimal port from 1 to 65535. The host is an address of the family, or,
// with allowName, a host name. Addresses are kept canonical.
Error checkEndpoint(const char* key, std::string& v, Family f, bool allowName) {
  if (v.empty()) return Error();
  auto hp = base::SplitHostPort(v);
  if (!hp) return fieldError(key, "endpoint", v);
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port == 0 || port > 65535) {
    return fieldError(key, "endpoint", v);
  }
  if (auto a = base::Addr::Parse(host)) {
    if (!familyMatches(*a, f)) return fieldError(key, "endpoint", v);
    v = base::JoinHostPort(a->String(), std::to_string(port));
    return Error();
  }
  if (!allowName || CheckHostName(host)) return fieldError(key, "endpoint", v);
  v = base::JoinHostPort(host, std::to_string(port));
  return Error();
}

// A list of peers, entry by entry: the ones that decode are kept, the others noted in
// `dropped`. Only a list that is not a list fails.
Error decodePeers(const Json& j, std::vector<MeshPeerInfo>& out, DroppedPeers& dropped) {
  out.clear();
  dropped = DroppedPeers{};
  if (j.is_null()) return Error();
  if (!j.is_array()) return base::json::TypeError(j, "array");
  out.reserve(j.size());
  size_t i = 0;
  for (const auto& e : j) {
    MeshPeerInfo p;
    if (Error err = base::json::Decode(e, p)) {
      if (dropped.described.size() < DroppedPeers::kMaxDescribed) {
        std::string who = fmt::format("peers[{}]", i);
        if (e.is_object()) {
          auto ip = e.find("ip");
          if (ip != e.end() && ip->is_string()) {
            who += " ip " + quoted(std::string_view(ip->get_ref<const std::string&>()));
          }
        }
        dropped.described.push_back(who + ": " + err.Message());
      }
      dropped.count++;
    } else {
      out.push_back(std::move(p));
    }
    i++;
  }
  return Error();
}

template <class T>
Json listOf(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(ToJson(e));
  return a;
}

}  // namespace

Error CheckHostName(std::string_view name) {
  auto bad = [&] {
    return Error::New(fmt::format("invalid host name {}", quoted(name)), base::ErrorKind::kInvalid);
  };
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return bad();
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return bad();
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return bad();
    }
    start = dot + 1;
  }
  return Error();
}

// ---------------------------------------------------------------------------------------
// Decoding

Error FromJson(const Json& j, TunSetupRequest& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("mode", out.Mode)
      .Field("hostname", out.Hostname)
      .Field("desired_ip", out.DesiredIP)
      .Field("hardware_id", out.HardwareID)
      .Field("wg_preferred", out.WGPreferred)
      .Field("advertise_exit_node", out.AdvertiseExitNode)
      .Field("advertise_routes", out.AdvertiseRoutes)
      .Field("exit_node", out.ExitNode)
      .Field("exit_node_country_exclude", out.ExitNodeCountryExclude)
      .Field("exit_node_country_include", out.ExitNodeCountryInclude)
      .Field("exit_node_extra_exclude_routes", out.ExitNodeExtraExcludeRoutes)
      .Field("exit_node_extra_include_routes", out.ExitNodeExtraIncludeRoutes);
  if (Error err = r.Finish()) return err;
  return checkAddr("desired_ip", out.DesiredIP, Family::k4);
}

Error FromJson(const Json& j, AssignedExitPeer& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("device_id", out.DeviceID)
      .Field("client_ip", out.ClientIP)
      .Field("client_ipv6", out.ClientIPv6)
      .Field("hostname", out.Hostname);
  if (Error err = r.Finish()) return err;
  if (Error err = checkAddr("client_ip", out.ClientIP, Family::k4)) return err;
  if (Error err = checkAddr("client_ipv6", out.ClientIPv6, Family::k6)) return err;
  return checkHostNameField("hostname", out.Hostname);
}

Error FromJson(const Json& j, MeshPeerInfo& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("ip", out.IP)
      .Field("ipv6", out.IPv6)
      .Field("hostname", out.Hostname)
      .Field("node_id", out.NodeID)
      .Field("node_hostname", out.NodeHostname)
      .Field("is_exit_node", out.IsExitNode)
      .Field("advertised_subnets", out.AdvertisedSubnets);
  if (Error err = r.Finish()) return err;
  if (Error err = checkAddr("ip", out.IP, Family::k4)) return err;
  if (Error err = checkAddr("ipv6", out.IPv6, Family::k6)) return err;
  if (Error err = checkHostNameField("hostname", out.Hostname)) return err;
  if (Error err = checkHostNameField("node_hostname", out.NodeHostname)) return err;
  return checkPrefixList("advertised_subnets", out.AdvertisedSubnets);
}

Error FromJson(const Json& j, MeshPeerList& out) {
  if (Error err = decodePeers(j, out.Peers, out.Dropped)) return err;
  return Error();
}

Error FromJson(const Json& j, TunSetupResponse& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("client_ip", out.ClientIP)
      .Field("gateway", out.Gateway)
      .Field("subnet", out.Subnet)
      .Field("mtu", out.MTU)
      .Field("client_ipv6", out.ClientIPv6)
      .Field("ipv6_gateway", out.IPv6Gateway)
      .Field("ipv6_subnet", out.IPv6Subnet)
      .Field("wg_endpoint", out.WGEndpoint)
      .Field("wg_server_pubkey", out.WGServerPubKey)
      .Field("assigned_exit_peer", out.AssignedExitPeer);
  if (Error err = r.Finish()) return err;
  if (auto it = j.find("peers"); it != j.end()) {
    if (Error err = decodePeers(*it, out.Peers, out.Dropped)) {
      return err.Wrap("field \"peers\"");
    }
  }
  if (Error err = checkAddr("client_ip", out.ClientIP, Family::k4)) return err;
  if (Error err = checkAddr("gateway", out.Gateway, Family::k4)) return err;
  if (Error err = checkPrefixText("subnet", out.Subnet, Family::k4)) return err;
  if (Error err = checkAddr("client_ipv6", out.ClientIPv6, Family::k6)) return err;
  if (Error err = checkAddr("ipv6_gateway", out.IPv6Gateway, Family::k6)) return err;
  if (Error err = checkPrefixText("ipv6_subnet", out.IPv6Subnet, Family::k6)) return err;
  return checkEndpoint("wg_endpoint", out.WGEndpoint, Family::kAny, true);
}

Error FromJson(const Json& j, MeshTopologyNode& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("node_id", out.NodeID)
      .Field("region", out.Region)
      .Field("hostname", out.Hostname)
      .Field("ssh_endpoint_dns", out.SSHEndpointDNS)
      .Field("ssh_endpoint_v4", out.SSHEndpointV4)
      .Field("ssh_endpoint_v6", out.SSHEndpointV6);
  if (Error err = r.Finish()) return err;
  if (Error err = checkHostNameField("hostname", out.Hostname)) return err;
  if (Error err = checkEndpoint("ssh_endpoint_dns", out.SSHEndpointDNS, Family::kAny, true)) {
    return err;
  }
  if (Error err = checkEndpoint("ssh_endpoint_v4", out.SSHEndpointV4, Family::k4, false)) {
    return err;
  }
  return checkEndpoint("ssh_endpoint_v6", out.SSHEndpointV6, Family::k6, false);
}

Error FromJson(const Json& j, MeshStateSyncResponse& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("nodes", out.Nodes)
      .Field("krl_serials", out.KRLSerials)
      .Field("team_active", out.TeamActive)
      .Field("role_flags", out.RoleFlags);
  if (Error err = r.Finish()) return err;
  if (auto it = j.find("peers"); it != j.end()) {
    if (Error err = decodePeers(*it, out.Peers, out.Dropped)) {
      return err.Wrap("field \"peers\"");
    }
  }
  return Error();
}

Error FromJson(const Json& j, MeshPeerEvent& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("ip", out.IP)
      .Field("ipv6", out.IPv6)
      .Field("hostname", out.Hostname)
      .Field("node_id", out.NodeID)
      .Field("node_hostname", out.NodeHostname);
  if (Error err = r.Finish()) return err;
  if (Error err = checkAddr("ip", out.IP, Family::k4)) return err;
  if (Error err = checkAddr("ipv6", out.IPv6, Family::k6)) return err;
  if (Error err = checkHostNameField("hostname", out.Hostname)) return err;
  return checkHostNameField("node_hostname", out.NodeHostname);
}

Error FromJson(const Json& j, MeshTopologyUpdateEvent& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("nodes", out.Nodes);
  return r.Finish();
}

Error FromJson(const Json& j, MeshSessionRevokedEvent& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("reason", out.Reason);
  return r.Finish();
}

Error FromJson(const Json& j, MeshNodeDrainingEvent& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("grace_period_sec", out.GracePeriodSec);
  return r.Finish();
}

Error FromJson(const Json& j, MeshCertRevokedEvent& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("ca_id", out.CAID).Field("serial", out.Serial).Field("reason", out.Reason);
  return r.Finish();
}

Error FromJson(const Json& j, MeshExitAssignmentEvent& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("action", out.Action)
      .Field("exit_device_id", out.ExitDeviceID)
      .Field("exit_peer_ip", out.ExitPeerIP)
      .Field("exit_hostname", out.ExitHostname);
  if (Error err = r.Finish()) return err;
  if (Error err = checkAddr("exit_peer_ip", out.ExitPeerIP, Family::k4)) return err;
  return checkHostNameField("exit_hostname", out.ExitHostname);
}

Error FromJson(const Json& j, MeshCountryPresetUpdatedEvent& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("country_code", out.CountryCode).Field("version", out.Version);
  return r.Finish();
}

Error FromJson(const Json& j, MeshRouteUpdateEvent& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("route_id", out.RouteID)
      .Field("prefix", out.Prefix)
      .Field("is_exit_node", out.IsExitNode)
      .Field("status", out.Status)
      .Field("reason", out.Reason);
  if (Error err = r.Finish()) return err;
  return checkPrefixText("prefix", out.Prefix, Family::kAny);
}

Error FromJson(const Json& j, MeshPathRequest& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("target_ip", out.TargetIP);
  if (Error err = r.Finish()) return err;
  return checkAddr("target_ip", out.TargetIP, Family::k4);
}

Error FromJson(const Json& j, MeshPathHop& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("node_id", out.NodeID)
      .Field("node_hostname", out.NodeHostname)
      .Field("underlay_ip", out.UnderlayIPv6);
  if (Error err = r.Finish()) return err;
  if (Error err = checkHostNameField("node_hostname", out.NodeHostname)) return err;
  return checkAddr("underlay_ip", out.UnderlayIPv6, Family::kAny);
}

Error FromJson(const Json& j, MeshPathResponse& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("hops", out.Hops).Field("target_node_id", out.TargetNodeID).Field("notes", out.Notes);
  return r.Finish();
}

Error FromJson(const Json& j, SessionExpiringPayload& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("expires_in", out.ExpiresIn);
  return r.Finish();
}

Error FromJson(const Json& j, TunnelTerminatePayload& out) {
  if (Error err = requireObject(j)) return err;
  base::json::ObjectReader r(j);
  r.Field("reason", out.Reason);
  return r.Finish();
}

// ---------------------------------------------------------------------------------------
// Encoding, keys in the documented order

Json ToJson(const TunSetupRequest& v) {
  Json j = Json::object();
  j["mode"] = v.Mode;
  base::PutText(j, "hostname", v.Hostname);
  base::PutText(j, "desired_ip", v.DesiredIP);
  base::PutText(j, "hardware_id", v.HardwareID);
  base::PutFlag(j, "wg_preferred", v.WGPreferred);
  base::PutFlag(j, "advertise_exit_node", v.AdvertiseExitNode);
  base::PutList(j, "advertise_routes", v.AdvertiseRoutes);
  base::PutText(j, "exit_node", v.ExitNode);
  base::PutList(j, "exit_node_country_exclude", v.ExitNodeCountryExclude);
  base::PutList(j, "exit_node_country_include", v.ExitNodeCountryInclude);
  base::PutList(j, "exit_node_extra_exclude_routes", v.ExitNodeExtraExcludeRoutes);
  base::PutList(j, "exit_node_extra_include_routes", v.ExitNodeExtraIncludeRoutes);
  return j;
}

Json ToJson(const AssignedExitPeer& v) {
  Json j = Json::object();
  j["device_id"] = v.DeviceID;
  j["client_ip"] = v.ClientIP;
  base::PutText(j, "client_ipv6", v.ClientIPv6);
  base::PutText(j, "hostname", v.Hostname);
  return j;
}

Json ToJson(const MeshPeerList& v) {
  return listOf(v.Peers);
}

Json ToJson(const MeshPeerInfo& v) {
  Json j = Json::object();
  j["ip"] = v.IP;
  base::PutText(j, "ipv6", v.IPv6);
  base::PutText(j, "hostname", v.Hostname);
  base::PutText(j, "node_id", v.NodeID);
  base::PutText(j, "node_hostname", v.NodeHostname);
  base::PutFlag(j, "is_exit_node", v.IsExitNode);
  base::PutList(j, "advertised_subnets", v.AdvertisedSubnets);
  return j;
}

Json ToJson(const TunSetupResponse& v) {
  Json j = Json::object();
  j["client_ip"] = v.ClientIP;
  j["gateway"] = v.Gateway;
  j["subnet"] = v.Subnet;
  j["mtu"] = v.MTU;
  j["peers"] = listOf(v.Peers);
  base::PutText(j, "client_ipv6", v.ClientIPv6);
  base::PutText(j, "ipv6_gateway", v.IPv6Gateway);
  base::PutText(j, "ipv6_subnet", v.IPv6Subnet);
  base::PutText(j, "wg_endpoint", v.WGEndpoint);
  base::PutText(j, "wg_server_pubkey", v.WGServerPubKey);
  if (v.AssignedExitPeer) j["assigned_exit_peer"] = ToJson(*v.AssignedExitPeer);
  return j;
}

Json ToJson(const MeshTopologyNode& v) {
  Json j = Json::object();
  j["node_id"] = v.NodeID;
  base::PutText(j, "region", v.Region);
  base::PutText(j, "hostname", v.Hostname);
  base::PutText(j, "ssh_endpoint_dns", v.SSHEndpointDNS);
  base::PutText(j, "ssh_endpoint_v4", v.SSHEndpointV4);
  base::PutText(j, "ssh_endpoint_v6", v.SSHEndpointV6);
  return j;
}

Json ToJson(const MeshStateSyncResponse& v) {
  Json j = Json::object();
  j["peers"] = listOf(v.Peers);
  j["nodes"] = listOf(v.Nodes);
  base::PutList(j, "krl_serials", v.KRLSerials);
  j["team_active"] = v.TeamActive;
  base::PutList(j, "role_flags", v.RoleFlags);
  return j;
}

Json ToJson(const MeshPeerEvent& v) {
  Json j = Json::object();
  j["ip"] = v.IP;
  base::PutText(j, "ipv6", v.IPv6);
  base::PutText(j, "hostname", v.Hostname);
  base::PutText(j, "node_id", v.NodeID);
  base::PutText(j, "node_hostname", v.NodeHostname);
  return j;
}

Json ToJson(const MeshTopologyUpdateEvent& v) {
  Json j = Json::object();
  j["nodes"] = listOf(v.Nodes);
  return j;
}

Json ToJson(const MeshSessionRevokedEvent& v) {
  Json j = Json::object();
  j["reason"] = v.Reason;
  return j;
}

Json ToJson(const MeshNodeDrainingEvent& v) {
  Json j = Json::object();
  j["grace_period_sec"] = v.GracePeriodSec;
  return j;
}

Json ToJson(const MeshCertRevokedEvent& v) {
  Json j = Json::object();
  j["ca_id"] = v.CAID;
  j["serial"] = v.Serial;
  base::PutText(j, "reason", v.Reason);
  return j;
}

Json ToJson(const MeshExitAssignmentEvent& v) {
  Json j = Json::object();
  j["action"] = v.Action;
  base::PutText(j, "exit_device_id", v.ExitDeviceID);
  base::PutText(j, "exit_peer_ip", v.ExitPeerIP);
  base::PutText(j, "exit_hostname", v.ExitHostname);
  return j;
}

Json ToJson(const MeshCountryPresetUpdatedEvent& v) {
  Json j = Json::object();
  j["country_code"] = v.CountryCode;
  j["version"] = v.Version;
  return j;
}

Json ToJson(const MeshRouteUpdateEvent& v) {
  Json j = Json::object();
  j["route_id"] = v.RouteID;
  j["prefix"] = v.Prefix;
  j["is_exit_node"] = v.IsExitNode;
  j["status"] = v.Status;
  base::PutText(j, "reason", v.Reason);
  return j;
}

Json ToJson(const MeshPathRequest& v) {
  Json j = Json::object();
  j["target_ip"] = v.TargetIP;
  return j;
}

Json ToJson(const MeshPathHop& v) {
  Json j = Json::object();
  j["node_id"] = v.NodeID;
  base::PutText(j, "node_hostname", v.NodeHostname);
  base::PutText(j, "underlay_ip", v.UnderlayIPv6);
  return j;
}

Json ToJson(const MeshPathResponse& v) {
  Json j = Json::object();
  j["hops"] = listOf(v.Hops);
  base::PutText(j, "target_node_id", v.TargetNodeID);
  base::PutText(j, "notes", v.Notes);
  return j;
}

Json ToJson(const SessionExpiringPayload& v) {
  Json j = Json::object();
  j["expires_in"] = v.ExpiresIn;
  return j;
}

Json ToJson(const TunnelTerminatePayload& v) {
  Json j = Json::object();
  j["reason"] = v.Reason;
  return j;
}

// ---------------------------------------------------------------------------------------
// Payload texts

template <class T>
Error DecodePayload(std::string_view text, T& out) {
  T tmp{};
  if (Error err = base::json::DecodeText(text, tmp)) return err;
  out = std::move(tmp);
  return Error();
}

template <class T>
std::string EncodePayload(const T& v) {
  if constexpr (std::is_same_v<T, std::vector<MeshPeerInfo>>) {
    return base::DumpJson(listOf(v));
  } else {
    return base::DumpJson(ToJson(v));
  }
}

#define VOVER_MESH_PAYLOAD(T)                                      \
  template Error DecodePayload<T>(std::string_view text, T & out); \
  template std::string EncodePayload<T>(const T& v);

VOVER_MESH_PAYLOAD(TunSetupRequest)
VOVER_MESH_PAYLOAD(AssignedExitPeer)
VOVER_MESH_PAYLOAD(MeshPeerInfo)
VOVER_MESH_PAYLOAD(std::vector<MeshPeerInfo>)
VOVER_MESH_PAYLOAD(MeshPeerList)
VOVER_MESH_PAYLOAD(TunSetupResponse)
VOVER_MESH_PAYLOAD(MeshTopologyNode)
VOVER_MESH_PAYLOAD(MeshStateSyncResponse)
VOVER_MESH_PAYLOAD(MeshPeerEvent)
VOVER_MESH_PAYLOAD(MeshTopologyUpdateEvent)
VOVER_MESH_PAYLOAD(MeshSessionRevokedEvent)
VOVER_MESH_PAYLOAD(MeshNodeDrainingEvent)
VOVER_MESH_PAYLOAD(MeshCertRevokedEvent)
VOVER_MESH_PAYLOAD(MeshExitAssignmentEvent)
VOVER_MESH_PAYLOAD(MeshRouteUpdateEvent)
VOVER_MESH_PAYLOAD(MeshCountryPresetUpdatedEvent)
VOVER_MESH_PAYLOAD(MeshPathRequest)
VOVER_MESH_PAYLOAD(MeshPathHop)
VOVER_MESH_PAYLOAD(MeshPathResponse)
VOVER_MESH_PAYLOAD(SessionExpiringPayload)
VOVER_MESH_PAYLOAD(TunnelTerminatePayload)

#undef VOVER_MESH_PAYLOAD

}  // namespace vover::core
