// The node, country and team-device queries: the control plane's answers reshaped into the
// local API's records.
#include "vover/local_api/queries.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "vover/daemon.hpp"
#include "vover/enrolment/credentials.hpp"

namespace vover::daemon {

using base::Error;

namespace {

// Nodes and countries are written as null when empty, devices as an empty list.
template <class T>
base::Json listOrNull(const std::vector<T>& v) {
  // An empty vector gives JSON null rather than [], e.g. no nodes gives "nodes": null.
  if (v.empty()) return base::Json();
  base::Json a = base::Json::array();
  for (const auto& x : v) a.push_back(ToJson(x));
  return a;
}

// Bounds ProbeAll when Nodes is called with probe set.
constexpr base::Duration kNodesProbeLimit = std::chrono::seconds(5);

}  // namespace

// id, hostname, region and active are always written. rtt_ms appears only when nonzero, so an
// unmeasured node and one measured at 0 ms look alike. current and failed appear only when true.
base::Json ToJson(const NodeInfo& v) {
  base::Json j = base::Json::object();
  j["id"] = v.ID;
  j["hostname"] = v.Hostname;
  j["region"] = v.Region;
  base::PutText(j, "ssh_endpoint_v4", v.SSHEndpointV4);
  base::PutText(j, "ssh_endpoint_v6", v.SSHEndpointV6);
  base::PutText(j, "public_addr_v4", v.PublicAddrV4);
  base::PutText(j, "public_addr_v6", v.PublicAddrV6);
  base::PutText(j, "version", v.Version);
  j["active"] = v.Active;
  base::PutText(j, "status", v.Status);
  if (v.RTTMs != 0) j["rtt_ms"] = v.RTTMs;
  if (v.Current) j["current"] = true;
  if (v.Failed) j["failed"] = true;
  return j;
}

// all_saturated is written only when true.
base::Json ToJson(const NodesResponse& v) {
  base::Json j = base::Json::object();
  j["nodes"] = listOrNull(v.Nodes);
  if (v.AllSaturated) j["all_saturated"] = true;
  return j;
}

// routes_v4 and routes_v6 carry the SizeV4 and SizeV6 counts that Countries copies from each
// preset.
base::Json ToJson(const CountryPresetInfo& v) {
  base::Json j = base::Json::object();
  j["code"] = v.Code;
  base::PutText(j, "name", v.Name);
  j["routes_v4"] = v.RoutesV4;
  j["routes_v6"] = v.RoutesV6;
  return j;
}

base::Json ToJson(const CountriesResponse& v) {
  base::Json j = base::Json::object();
  j["countries"] = listOrNull(v.Countries);
  base::PutText(j, "updated_at", v.UpdatedAt);
  return j;
}

// is_online is always written; is_self and is_exit_node appear only when true.
base::Json ToJson(const MeshDeviceInfo& v) {
  base::Json j = base::Json::object();
  j["device_id"] = v.DeviceID;
  base::PutText(j, "hostname", v.Hostname);
  base::PutText(j, "dns_name", v.DNSName);
  base::PutText(j, "client_ip", v.ClientIP);
  base::PutText(j, "client_ipv6", v.ClientIPv6);
  base::PutText(j, "os", v.OS);
  base::PutText(j, "runtime", v.Runtime);
  base::PutText(j, "environment", v.Environment);
  j["is_online"] = v.IsOnline;
  if (v.IsSelf) j["is_self"] = true;
  if (v.IsExitNode) j["is_exit_node"] = true;
  base::PutList(j, "advertised_subnets", v.AdvertisedSubnets);
  return j;
}

// Unlike nodes and countries, an empty device list is written as [].
base::Json ToJson(const MeshDevicesResponse& v) {
  base::Json devices = base::Json::array();
  for (const auto& d : v.Devices) devices.push_back(ToJson(d));
  base::Json j = base::Json::object();
  j["devices"] = std::move(devices);
  return j;
}

// Copies enrolment, address and optionally the current node ID under mu, then builds the API
// outside it. Fails when there is no user SSH cert or no address.
base::Result<Daemon::queryClient> Daemon::queryStart(std::string* currentNode) {
  std::optional<MeshEnrollment> enrollment;
  std::string address;
  {
    std::lock_guard<std::mutex> lk(mu);
    enrollment = persistent.MeshEnrollment;
    address = persistent.ZelkAddress;
    if (currentNode != nullptr) *currentNode = mesh.currentNodeID;
  }
  if (!enrollment || enrollment->UserCertSSH.empty()) {
    return Error::New("mesh not enrolled (run `zelk mesh enroll`)");
  }
  if (address.empty()) return Error::New("zelk_address is not set (run `zelk mesh enroll` first)");
  auto api = newDeviceTokenAPI(address, enrollment->DeviceToken);
  if (!api) return api.Err();
  return queryClient{std::move(*api), std::move(*enrollment)};
}

// Fetches all nodes. With probe set, the selector's candidates are replaced by this list and all
// are probed within five seconds. Nodes missing from the snapshot keep RTT 0 and not failed, so
// their rtt_ms is omitted.
base::Result<NodesResponse> Daemon::Nodes(const base::Context& ctx, bool probe) {
  std::string current;
  auto q = queryStart(&current);
  if (!q) return q.Err();
  auto list = q->api->MeshNodes({"all"});
  if (!list) return list.Err().Wrap("fetch mesh nodes");

  std::map<std::string, RTTSnapshot> snap;
  if (mesh.nodeSelector) {
    if (probe) {
      mesh.nodeSelector->SetCandidatesFromAPI(list->MeshNodes);
      auto [pctx, cancel] = base::WithTimeout(ctx, kNodesProbeLimit);
      mesh.nodeSelector->ProbeAll(pctx);
      cancel();
    }
    // Also without a probe: the report shows what the periodic probe measured last.
    snap = mesh.nodeSelector->SnapshotByID();
  }

  NodesResponse out;
  out.AllSaturated = list->AllSaturated;
  for (const auto& n : list->MeshNodes) {
    NodeInfo info;
    info.ID = n.ID;
    info.Hostname = n.Hostname;
    info.Region = n.Region;
    info.SSHEndpointV4 = n.SSHEndpointV4;
    info.SSHEndpointV6 = n.SSHEndpointV6;
    info.PublicAddrV4 = n.PublicAddrV4;
    info.PublicAddrV6 = n.PublicAddrV6;
    info.Version = n.Version;
    info.Active = n.Active;
    info.Status = n.Status;
    // A node counts as current only when a current node ID is set; with no connection, no node is
    // marked, even one with an empty ID.
    info.Current = !current.empty() && current == n.ID;
    if (auto it = snap.find(n.ID); it != snap.end()) {
      info.RTTMs = base::Milliseconds(it->second.RTT);
      info.Failed = it->second.Failed;
    }
    out.Nodes.push_back(std::move(info));
  }
  return out;
}

// updated_at comes from the first preset whose UpdatedAt is nonempty: if the first is empty and
// the second is "X", it is "X".
base::Result<CountriesResponse> Daemon::Countries(const base::Context&) {
  auto q = queryStart(nullptr);
  if (!q) return q.Err();
  auto list = q->api->CountryPresetsList();
  if (!list) return list.Err().Wrap("fetch country presets");
  CountriesResponse out;
  for (const auto& p : *list) {
    out.Countries.push_back(CountryPresetInfo{p.CountryCode, p.Name, p.SizeV4, p.SizeV6});
    if (out.UpdatedAt.empty()) out.UpdatedAt = p.UpdatedAt;
  }
  return out;
}

// The device whose ID matches the one in this device's user cert extensions is marked as self.
base::Result<MeshDevicesResponse> Daemon::TeamDevices(const base::Context&) {
  auto q = queryStart(nullptr);
  if (!q) return q.Err();
  // Without readable extensions no device is marked as this one.
  std::string selfID;
  if (auto ext = parseCertExtensions(q->enrollment.UserCertSSH)) selfID = ext->DeviceID;
  auto list = q->api->TeamDevices();
  if (!list) return list.Err().Wrap("fetch team devices");
  MeshDevicesResponse out;
  for (const auto& d : *list) {
    MeshDeviceInfo info;
    info.DeviceID = d.ID;
    info.Hostname = d.Hostname;
    info.DNSName = d.DNSName;
    info.ClientIP = d.ClientIP;
    info.ClientIPv6 = d.ClientIPv6;
    info.OS = d.OS;
    info.Runtime = d.Runtime;
    info.Environment = d.Environment;
    info.IsOnline = d.IsOnline;
    info.IsSelf = !selfID.empty() && d.ID == selfID;
    // The control plane's AdvertiseExitNode flag becomes is_exit_node.
    info.IsExitNode = d.AdvertiseExitNode;
    info.AdvertisedSubnets = d.AdvertiseSubnets;
    out.Devices.push_back(std::move(info));
  }
  return out;
}

}  // namespace vover::daemon
