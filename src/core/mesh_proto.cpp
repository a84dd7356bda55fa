/*
 * Decodes and encodes the mesh protocol's JSON records and checks every address, prefix, endpoint
 * and host name as it is read. Each record has one constexpr tuple of Field descriptors, and both
 * its FromJson and its ToJson are built from that tuple. Checkers get the key and the value and
 * may rewrite the value to canonical text. In peer lists, decodePeers keeps the entries that
 * decode and counts the rest instead of refusing the reply.
 */
#include "core/mesh_proto.hpp"

#include <charconv>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "base/json_decode.hpp"
#include "base/json_record.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"

namespace vover::core {

using base::Error;
using base::Json;

namespace {

// Outside text quoted for an error message, cut to a readable length.
std::string quoted(std::string_view s) {
  // Truncating before quoting keeps long outside text out of error messages: at most 80 bytes of
  // it are shown.
  return base::Quote(base::Truncate(s, 80));
}

// Builds a kInvalid error such as: field "gateway": invalid IPv4 address, followed by the value
// quoted by base::Quote.
Error fieldError(const char* key, std::string_view what, std::string_view value) {
  return Error::New(fmt::format("field \"{}\": invalid {} {}", key, what, quoted(value)),
                    base::ErrorKind::kInvalid);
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
  // An empty field means absent and is accepted; anything else is replaced by the parsed address's
  // String(), so later code sees one spelling.
  if (v.empty()) return Error();
  auto a = base::Addr::Parse(v);
  if (!a || !familyMatches(*a, f)) return fieldError(key, addrWhat(f), v);
  v = a->String();
  return Error();
}

// Same as checkAddr but for a prefix: the family is judged on the prefix's address, and the text
// becomes Prefix::String().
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

// Entries are checked and rewritten in place; unlike a single field, an empty entry is an error
// here, and the first bad entry ends the check.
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
  // The whole port text must be decimal digits: from_chars takes no sign or space, end must reach
  // the text's end, overflow sets ec, and 0 is refused.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port == 0 || port > 65535) {
    return fieldError(key, "endpoint", v);
  }
  // A host that parses as an address is judged by family even where names are allowed; it is never
  // retried as a name.
  if (auto a = base::Addr::Parse(host)) {
    if (!familyMatches(*a, f)) return fieldError(key, "endpoint", v);
    v = base::JoinHostPort(a->String(), std::to_string(port));
    return Error();
  }
  // A name is kept as sent and only the port is respelled; without allowName, any host that is not
  // an address is refused.
  if (!allowName || CheckHostName(host)) return fieldError(key, "endpoint", v);
  v = base::JoinHostPort(host, std::to_string(port));
  return Error();
}

// A list of peers, entry by entry: the ones that decode are kept, the others noted in
// `dropped`. Only a list that is not a list fails.
Error decodePeers(const Json& j, std::vector<MeshPeerInfo>& out, DroppedPeers& dropped) {
  // Both outputs are reset first, so a reused record keeps nothing from an earlier decode.
  out.clear();
  dropped = DroppedPeers{};
  // A JSON null gives an empty list without error; only a non-array value fails the whole record.
  if (j.is_null()) return Error();
  if (!j.is_array()) return base::json::TypeError(j, "array");
  out.reserve(j.size());
  size_t i = 0;
  for (const auto& e : j) {
    MeshPeerInfo p;
    if (Error err = base::json::Decode(e, p)) {
      // Only the first kMaxDescribed failures get a description, but count takes every one: 20 bad
      // entries give 16 descriptions and count 20.
      if (dropped.described.size() < DroppedPeers::kMaxDescribed) {
        std::string who = fmt::format("peers[{}]", i);
        if (e.is_object()) {
          auto ip = e.find("ip");
          if (ip != e.end() && ip->is_string()) {
            // The ip is added only when the entry is an object holding a string ip, so describing
            // odd input cannot fail.
            who += " ip " + quoted(std::string_view(ip->get_ref<const std::string&>()));
          }
        }
        dropped.described.push_back(who + ": " + err.Message());
      }
      dropped.count++;
    } else {
      out.push_back(std::move(p));
    }
    // i counts kept and dropped entries alike, so "peers[i]" is the position in the list as it was
    // received.
    i++;
  }
  return Error();
}

// Encodes each element with its own ToJson into a JSON array, for the bare peer lists that have no
// record around them.
template <class T>
Json listOf(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(ToJson(e));
  return a;
}

}  // namespace

// Returns an empty Error for a valid name and a kInvalid error that quotes the name otherwise.
Error CheckHostName(std::string_view name) {
  auto bad = [&] {
    return Error::New(fmt::format("invalid host name {}", quoted(name)), base::ErrorKind::kInvalid);
  };
  // One trailing dot is dropped before the checks, so the 253-byte limit does not count it;
  // "a.b.." leaves "a.b.", whose last label is empty and fails.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return bad();
  size_t start = 0;
  // After the last label, start is name.size() plus one, which ends the loop; a leading dot or
  // "a..b" gives an empty label.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    // Each label is 1 to 63 bytes and neither starts nor ends with '-'; '_' is allowed anywhere.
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
// The records' fields, keys in the documented order

namespace {

using base::json::Field;

// These wrappers fix the family, and for endpoints whether names are allowed, at compile time, so
// each has the (key, value) form that Check is given.
template <Family F>
Error addr(const char* key, std::string& v) {
  return checkAddr(key, v, F);
}

template <Family F>
Error prefix(const char* key, std::string& v) {
  return checkPrefixText(key, v, F);
}

Error hostName(const char* key, std::string& v) {
  return checkHostNameField(key, v);
}

template <Family F, bool allowName>
Error endpoint(const char* key, std::string& v) {
  return checkEndpoint(key, v, F, allowName);
}

// "peers" keeps the entries that decode and notes the others.
template <class R>
Error readPeers(const Json& j, R& out) {
  // Used through Read for "peers", so bad entries go to R's Dropped; R needs both Peers and
  // Dropped members.
  return decodePeers(j, out.Peers, out.Dropped);
}

// Only desired_ip is checked here; the other values pass as sent. mode has no OmitEmpty, so it is
// always written.
constexpr auto tunSetupRequestFields() {
  using R = TunSetupRequest;
  return std::tuple{
      Field("mode", &R::Mode),
      Field("hostname", &R::Hostname).OmitEmpty(),
      Field("desired_ip", &R::DesiredIP).OmitEmpty().Check(addr<Family::k4>),
      Field("hardware_id", &R::HardwareID).OmitEmpty(),
      Field("wg_preferred", &R::WGPreferred).OmitEmpty(),
      Field("advertise_exit_node", &R::AdvertiseExitNode).OmitEmpty(),
      Field("advertise_routes", &R::AdvertiseRoutes).OmitEmpty(),
      Field("exit_node", &R::ExitNode).OmitEmpty(),
      Field("exit_node_country_exclude", &R::ExitNodeCountryExclude).OmitEmpty(),
      Field("exit_node_country_include", &R::ExitNodeCountryInclude).OmitEmpty(),
      Field("exit_node_extra_exclude_routes", &R::ExitNodeExtraExcludeRoutes).OmitEmpty(),
      Field("exit_node_extra_include_routes", &R::ExitNodeExtraIncludeRoutes).OmitEmpty(),
  };
}

// client_ip has no OmitEmpty and is always written, yet an empty value still passes checkAddr.
constexpr auto assignedExitPeerFields() {
  using R = AssignedExitPeer;
  return std::tuple{
      Field("device_id", &R::DeviceID),
      Field("client_ip", &R::ClientIP).Check(addr<Family::k4>),
      Field("client_ipv6", &R::ClientIPv6).OmitEmpty().Check(addr<Family::k6>),
      Field("hostname", &R::Hostname).OmitEmpty().Check(hostName),
  };
}

// The keys a peer list entry and a peer event share, in their order.
template <class R>
constexpr auto peerIdentityFields() {
  // Shared by MeshPeerInfo and MeshPeerEvent, so both check these keys the same way and write them
  // in the same order.
  return std::tuple{
      Field("ip", &R::IP).Check(addr<Family::k4>),
      Field("ipv6", &R::IPv6).OmitEmpty().Check(addr<Family::k6>),
      Field("hostname", &R::Hostname).OmitEmpty().Check(hostName),
      Field("node_id", &R::NodeID).OmitEmpty(),
      Field("node_hostname", &R::NodeHostname).OmitEmpty().Check(hostName),
  };
}

constexpr auto meshPeerInfoFields() {
  using R = MeshPeerInfo;
  // The identity keys come first; after them, each advertised_subnets entry must be a non-empty
  // prefix of either family.
  return std::tuple_cat(
      peerIdentityFields<R>(),
      std::tuple{
          Field("is_exit_node", &R::IsExitNode).OmitEmpty(),
          Field("advertised_subnets", &R::AdvertisedSubnets).OmitEmpty().Check(checkPrefixList),
      });
}

constexpr auto tunSetupResponseFields() {
  using R = TunSetupResponse;
  // Only peers tolerates bad entries; a malformed client_ip, gateway, subnet or endpoint refuses
  // the whole reply, and wg_endpoint may name a host.
  return std::tuple{
      Field("client_ip", &R::ClientIP).Check(addr<Family::k4>),
      Field("gateway", &R::Gateway).Check(addr<Family::k4>),
      Field("subnet", &R::Subnet).Check(prefix<Family::k4>),
      Field("mtu", &R::MTU),
      Field("peers", &R::Peers).Read(readPeers<R>),
      Field("client_ipv6", &R::ClientIPv6).OmitEmpty().Check(addr<Family::k6>),
      Field("ipv6_gateway", &R::IPv6Gateway).OmitEmpty().Check(addr<Family::k6>),
      Field("ipv6_subnet", &R::IPv6Subnet).OmitEmpty().Check(prefix<Family::k6>),
      Field("wg_endpoint", &R::WGEndpoint).OmitEmpty().Check(endpoint<Family::kAny, true>),
      Field("wg_server_pubkey", &R::WGServerPubKey).OmitEmpty(),
      Field("assigned_exit_peer", &R::AssignedExitPeer).OmitEmpty(),
  };
}

constexpr auto meshTopologyNodeFields() {
  using R = MeshTopologyNode;
  // ssh_endpoint_dns takes a name or an address of either family; the v4 and v6 endpoints take
  // only an address of their own family.
  return std::tuple{
      Field("node_id", &R::NodeID),
      Field("region", &R::Region).OmitEmpty(),
      Field("hostname", &R::Hostname).OmitEmpty().Check(hostName),
      Field("ssh_endpoint_dns", &R::SSHEndpointDNS).OmitEmpty().Check(endpoint<Family::kAny, true>),
      Field("ssh_endpoint_v4", &R::SSHEndpointV4).OmitEmpty().Check(endpoint<Family::k4, false>),
      Field("ssh_endpoint_v6", &R::SSHEndpointV6).OmitEmpty().Check(endpoint<Family::k6, false>),
  };
}

constexpr auto meshStateSyncResponseFields() {
  using R = MeshStateSyncResponse;
  // peers goes through readPeers as in the tun-setup reply; nodes has no Read, so its entries get
  // the ordinary decoding and checks.
  return std::tuple{
      Field("peers", &R::Peers).Read(readPeers<R>),     Field("nodes", &R::Nodes),
      Field("krl_serials", &R::KRLSerials).OmitEmpty(), Field("team_active", &R::TeamActive),
      Field("role_flags", &R::RoleFlags).OmitEmpty(),
  };
}

constexpr auto meshPeerEventFields() {
  return peerIdentityFields<MeshPeerEvent>();
}

constexpr auto meshTopologyUpdateEventFields() {
  return std::tuple{Field("nodes", &MeshTopologyUpdateEvent::Nodes)};
}

constexpr auto meshSessionRevokedEventFields() {
  return std::tuple{Field("reason", &MeshSessionRevokedEvent::Reason)};
}

constexpr auto meshNodeDrainingEventFields() {
  return std::tuple{Field("grace_period_sec", &MeshNodeDrainingEvent::GracePeriodSec)};
}

constexpr auto meshCertRevokedEventFields() {
  using R = MeshCertRevokedEvent;
  return std::tuple{
      Field("ca_id", &R::CAID),
      Field("serial", &R::Serial),
      Field("reason", &R::Reason).OmitEmpty(),
  };
}

constexpr auto meshExitAssignmentEventFields() {
  using R = MeshExitAssignmentEvent;
  return std::tuple{
      Field("action", &R::Action),
      Field("exit_device_id", &R::ExitDeviceID).OmitEmpty(),
      Field("exit_peer_ip", &R::ExitPeerIP).OmitEmpty().Check(addr<Family::k4>),
      Field("exit_hostname", &R::ExitHostname).OmitEmpty().Check(hostName),
  };
}

constexpr auto meshRouteUpdateEventFields() {
  using R = MeshRouteUpdateEvent;
  // prefix has no OmitEmpty; a non-empty value must parse as a prefix of either family and is
  // stored canonically.
  return std::tuple{
      Field("route_id", &R::RouteID),
      Field("prefix", &R::Prefix).Check(prefix<Family::kAny>),
      Field("is_exit_node", &R::IsExitNode),
      Field("status", &R::Status),
      Field("reason", &R::Reason).OmitEmpty(),
  };
}

constexpr auto meshCountryPresetUpdatedEventFields() {
  using R = MeshCountryPresetUpdatedEvent;
  return std::tuple{Field("country_code", &R::CountryCode), Field("version", &R::Version)};
}

constexpr auto meshPathRequestFields() {
  return std::tuple{Field("target_ip", &MeshPathRequest::TargetIP).Check(addr<Family::k4>)};
}

// underlay_ip takes an address of either family.
constexpr auto meshPathHopFields() {
  using R = MeshPathHop;
  return std::tuple{
      Field("node_id", &R::NodeID),
      Field("node_hostname", &R::NodeHostname).OmitEmpty().Check(hostName),
      Field("underlay_ip", &R::UnderlayIPv6).OmitEmpty().Check(addr<Family::kAny>),
  };
}

constexpr auto meshPathResponseFields() {
  using R = MeshPathResponse;
  return std::tuple{
      Field("hops", &R::Hops),
      Field("target_node_id", &R::TargetNodeID).OmitEmpty(),
      Field("notes", &R::Notes).OmitEmpty(),
  };
}

constexpr auto sessionExpiringPayloadFields() {
  return std::tuple{Field("expires_in", &SessionExpiringPayload::ExpiresIn)};
}

constexpr auto tunnelTerminatePayloadFields() {
  return std::tuple{Field("reason", &TunnelTerminatePayload::Reason)};
}

}  // namespace

// FromJson and ToJson use the same tuple, so a key added to a tuple is both read and written.
#define VOVER_MESH_RECORD(T, fields)                         \
  Error FromJson(const Json& j, T& out) {                    \
    return base::json::DecodeObjectFields(j, out, fields()); \
  }                                                          \
  Json ToJson(const T& v) {                                  \
    return base::json::EncodeFields(v, fields());            \
  }

VOVER_MESH_RECORD(TunSetupRequest, tunSetupRequestFields)
VOVER_MESH_RECORD(AssignedExitPeer, assignedExitPeerFields)
VOVER_MESH_RECORD(MeshPeerInfo, meshPeerInfoFields)
VOVER_MESH_RECORD(TunSetupResponse, tunSetupResponseFields)
VOVER_MESH_RECORD(MeshTopologyNode, meshTopologyNodeFields)
VOVER_MESH_RECORD(MeshStateSyncResponse, meshStateSyncResponseFields)
VOVER_MESH_RECORD(MeshPeerEvent, meshPeerEventFields)
VOVER_MESH_RECORD(MeshTopologyUpdateEvent, meshTopologyUpdateEventFields)
VOVER_MESH_RECORD(MeshSessionRevokedEvent, meshSessionRevokedEventFields)
VOVER_MESH_RECORD(MeshNodeDrainingEvent, meshNodeDrainingEventFields)
VOVER_MESH_RECORD(MeshCertRevokedEvent, meshCertRevokedEventFields)
VOVER_MESH_RECORD(MeshExitAssignmentEvent, meshExitAssignmentEventFields)
VOVER_MESH_RECORD(MeshRouteUpdateEvent, meshRouteUpdateEventFields)
VOVER_MESH_RECORD(MeshCountryPresetUpdatedEvent, meshCountryPresetUpdatedEventFields)
VOVER_MESH_RECORD(MeshPathRequest, meshPathRequestFields)
VOVER_MESH_RECORD(MeshPathHop, meshPathHopFields)
VOVER_MESH_RECORD(MeshPathResponse, meshPathResponseFields)
VOVER_MESH_RECORD(SessionExpiringPayload, sessionExpiringPayloadFields)
VOVER_MESH_RECORD(TunnelTerminatePayload, tunnelTerminatePayloadFields)

#undef VOVER_MESH_RECORD

// The peers list is a bare JSON list, not an object.
Error FromJson(const Json& j, MeshPeerList& out) {
  // A bare JSON list, not an object, decoded with the same per-entry tolerance as the peers
  // fields.
  return decodePeers(j, out.Peers, out.Dropped);
}

Json ToJson(const MeshPeerList& v) {
  return listOf(v.Peers);
}

// ---------------------------------------------------------------------------------------
// Payload texts

template <class T>
Error DecodePayload(std::string_view text, T& out) {
  // Decoding into a fresh value first leaves out unchanged when the text or any field fails.
  T tmp{};
  if (Error err = base::json::DecodeText(text, tmp)) return err;
  out = std::move(tmp);
  return Error();
}

template <class T>
std::string EncodePayload(const T& v) {
  // A list of peers has no ToJson of its own, so this branch is chosen at compile time and encodes
  // it with listOf.
  if constexpr (std::is_same_v<T, std::vector<MeshPeerInfo>>) {
    return base::DumpJson(listOf(v));
  } else {
    return base::DumpJson(ToJson(v));
  }
}

// Explicit instantiations: the header only declares the templates, so these are the only types
// they link for.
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
