#include "api/mesh_records.hpp"

#include "base/json_decode.hpp"
#include "base/strings.hpp"

namespace vover::api {

using base::Error;
using base::Json;
using base::json::ObjectReader;

namespace {

void putIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putIf(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

// The keys the three enrolment and rotation requests share, in their order.
void keyFields(Json& j, const std::string& ssh, const std::string& wg, const MeshHostInfo& hi) {
  j["public_ssh_key"] = ssh;
  putIf(j, "public_wg_key", wg);
  j["hostinfo"] = ToJson(hi);
}

}  // namespace

Json ToJson(const MeshHostInfo& r) {
  Json j = Json::object();
  j["hostname"] = r.Hostname;
  j["hardware_id"] = r.HardwareID;
  j["os"] = r.OS;
  j["arch"] = r.Arch;
  putIf(j, "platform", r.Platform);
  putIf(j, "platform_version", r.PlatformVersion);
  putIf(j, "kernel_version", r.KernelVersion);
  putIf(j, "kernel_arch", r.KernelArch);
  putIf(j, "virtualization_system", r.VirtualizationSystem);
  putIf(j, "virtualization_role", r.VirtualizationRole);
  j["runtime"] = r.Runtime;
  return j;
}

Json ToJson(const MeshDeviceCodeInitOptions& r) {
  Json j = Json::object();
  keyFields(j, r.PublicSSHKey, r.PublicWGKey, r.HostInfo);
  putIf(j, "environment", r.Environment);
  putIf(j, "redirect_uri", r.RedirectURI);
  return j;
}

Json ToJson(const MeshHeadlessEnrollOptions& r) {
  Json j = Json::object();
  keyFields(j, r.PublicSSHKey, r.PublicWGKey, r.HostInfo);
  putIf(j, "environment", r.Environment);
  return j;
}

Json ToJson(const MeshCertRotateOptions& r) {
  Json j = Json::object();
  keyFields(j, r.PublicSSHKey, r.PublicWGKey, r.HostInfo);
  return j;
}

Json ToJson(const MeshDeviceCodePollOptions& r) {
  Json j = Json::object();
  j["device_code"] = r.DeviceCode;
  return j;
}

Json ToJson(const MeshRouteAdvertiseOptions& r) {
  Json j = Json::object();
  putIf(j, "advertise_exit_node", r.AdvertiseExitNode);
  putIf(j, "advertise_exit_v6", r.AdvertiseExitV6);
  base::PutList(j, "advertise_routes", r.AdvertiseRoutes);
  return j;
}

Json ToJson(const MeshTeamACLSimulateOptions& r) {
  Json j = Json::object();
  putIf(j, "src_type", r.SrcType);
  putIf(j, "src_value", r.SrcValue);
  putIf(j, "dst_type", r.DstType);
  putIf(j, "dst_value", r.DstValue);
  putIf(j, "src_device_id", r.SrcDeviceID);
  putIf(j, "src_ip", r.SrcIP);
  putIf(j, "dst_device_id", r.DstDeviceID);
  putIf(j, "dst_ip", r.DstIP);
  j["proto"] = r.Proto;
  if (r.Port != 0) j["port"] = r.Port;
  return j;
}

Json ToJson(const MeshExitAssignmentOptions& r) {
  Json j = Json::object();
  putIf(j, "exit_peer_ip", r.ExitPeerIP);
  putIf(j, "prefix", r.Prefix);
  putIf(j, "clear", r.Clear);
  return j;
}

Error FromJson(const Json& j, MeshNode& o) {
  ObjectReader r(j);
  r.Field("id", o.ID)
      .Field("hostname", o.Hostname)
      .Field("region", o.Region)
      .Field("ssh_endpoint_dns", o.SSHEndpointDNS)
      .Field("ssh_endpoint_v4", o.SSHEndpointV4)
      .Field("ssh_endpoint_v6", o.SSHEndpointV6)
      .Field("public_addr_v4", o.PublicAddrV4)
      .Field("public_addr_v6", o.PublicAddrV6)
      .Field("version", o.Version)
      .Field("active", o.Active)
      .Field("status", o.Status);
  return r.Finish();
}

Error FromJson(const Json& j, MeshDeviceCodeInitResult& o) {
  ObjectReader r(j);
  r.Field("device_code", o.DeviceCode)
      .Field("user_code", o.UserCode)
      .Field("verification_uri", o.VerificationURI)
      .Field("verification_uri_complete", o.VerificationURIComplete)
      .Field("expires_in", o.ExpiresIn)
      .Field("interval", o.Interval);
  return r.Finish();
}

namespace {

// The credential fields that an enrolment and an approved poll share.
template <class R>
void credentialFields(ObjectReader& r, R& o) {
  r.Field("user_cert", o.UserCert)
      .Field("device_token", o.DeviceToken)
      .Field("device_token_expires_at", o.DeviceTokenExpiresAt)
      .Field("host_ca_pubkey", o.HostCAPubKey)
      .Field("user_ca_pubkey", o.UserCAPubKey)
      .Field("device_id", o.DeviceID)
      .Field("team_id", o.TeamID)
      .Field("assigned_ip", o.AssignedIP)
      .Field("subnet", o.Subnet)
      .Field("team_vni", o.TeamVNI)
      .Field("mesh_nodes", o.MeshNodes)
      .Field("cert_valid_after", o.CertValidAfter)
      .Field("cert_valid_before", o.CertValidBefore);
}

}  // namespace

Error FromJson(const Json& j, MeshEnrolledResult& o) {
  ObjectReader r(j);
  credentialFields(r, o);
  return r.Finish();
}

Error FromJson(const Json& j, MeshDeviceCodePollResult& o) {
  ObjectReader r(j);
  r.Field("status", o.Status).Field("interval", o.Interval);
  credentialFields(r, o);
  return r.Finish();
}

Error FromJson(const Json& j, MeshCertRotateResult& o) {
  ObjectReader r(j);
  r.Field("user_cert", o.UserCert)
      .Field("cert_valid_after", o.CertValidAfter)
      .Field("cert_valid_before", o.CertValidBefore)
      .Field("device_token", o.DeviceToken)
      .Field("device_token_expires_at", o.DeviceTokenExpiresAt);
  return r.Finish();
}

Error FromJson(const Json& j, MeshNodesResult& o) {
  ObjectReader r(j);
  r.Field("assigned_ip", o.AssignedIP)
      .Field("subnet", o.Subnet)
      .Field("team_id", o.TeamID)
      .Field("team_name", o.TeamName)
      .Field("user_email", o.UserEmail)
      .Field("team_vni", o.TeamVNI)
      .Field("mesh_nodes", o.MeshNodes)
      .Field("all_saturated", o.AllSaturated);
  return r.Finish();
}

Error FromJson(const Json& j, MeshDeviceSummary& o) {
  ObjectReader r(j);
  r.Field("id", o.ID)
      .Field("user_email", o.UserEmail)
      .Field("hostname", o.Hostname)
      .Field("os", o.OS)
      .Field("arch", o.Arch)
      .Field("platform", o.Platform)
      .Field("runtime", o.Runtime)
      .Field("environment", o.Environment)
      .Field("enrolled_via", o.EnrolledVia)
      .Field("client_ip", o.ClientIP)
      .Field("client_ipv6", o.ClientIPv6)
      .Field("dns_name", o.DNSName)
      .Field("advertise_exit_node", o.AdvertiseExitNode)
      .Field("advertise_subnets", o.AdvertiseSubnets)
      .Field("is_online", o.IsOnline)
      .Field("data_plane", o.DataPlane)
      .Field("is_revoked", o.IsRevoked)
      .Field("revoked_at", o.RevokedAt)
      .Field("last_connected_at", o.LastConnectedAt)
      .Field("last_seen_at", o.LastSeenAt)
      .Field("created_at", o.CreatedAt);
  return r.Finish();
}

Error FromJson(const Json& j, MeshRouteAdvertiseItem& o) {
  ObjectReader r(j);
  r.Field("route_id", o.RouteID).Field("prefix", o.Prefix).Field("is_exit_node", o.IsExitNode);
  return r.Finish();
}

Error FromJson(const Json& j, MeshTeamACLSimulateResult& o) {
  ObjectReader r(j);
  r.Field("result", o.Result)
      .Field("mode", o.Mode)
      .Field("matched_rule_id", o.MatchedRuleID)
      .Field("matched_priority", o.MatchedPriority)
      .Field("explanation", o.Explanation)
      .Field("src_label", o.SrcLabel)
      .Field("dst_label", o.DstLabel);
  return r.Finish();
}

Error FromJson(const Json& j, MeshExitAssignmentResult& o) {
  ObjectReader r(j);
  r.Field("assignment_id", o.AssignmentID)
      .Field("exit_device_id", o.ExitDeviceID)
      .Field("exit_peer_ip", o.ExitPeerIP)
      .Field("exit_hostname", o.ExitHostname);
  return r.Finish();
}

Error FromJson(const Json& j, MeshCountryPresetSummary& o) {
  ObjectReader r(j);
  r.Field("country_code", o.CountryCode)
      .Field("name", o.Name)
      .Field("version", o.Version)
      .Field("checksum_sha256", o.ChecksumSHA256)
      .Field("size_v4", o.SizeV4)
      .Field("size_v6", o.SizeV6)
      .Field("source_url", o.SourceURL)
      .Field("updated_at", o.UpdatedAt);
  return r.Finish();
}

Error FromJson(const Json& j, MeshCountryPresetDetail& o) {
  ObjectReader r(j);
  r.Field("country_code", o.CountryCode)
      .Field("version", o.Version)
      .Field("checksum_sha256", o.ChecksumSHA256)
      .Field("cidrs_v4", o.CIDRsV4)
      .Field("cidrs_v6", o.CIDRsV6)
      .Field("source_url", o.SourceURL)
      .Field("updated_at", o.UpdatedAt);
  return r.Finish();
}

Error WithoutExcerpt(const Error& err) {
  const std::string& msg = err.Message();
  auto pos = msg.find("; last read:");
  if (pos == std::string::npos) return err;
  return Error::New(msg.substr(0, pos), err.Kind());
}

template <class T>
Error DecodeReplyJson(const Json& j, T& out) {
  T tmp{};
  if (Error err = base::json::Decode(j, tmp)) return err.Wrap("json");
  out = std::move(tmp);
  return Error();
}

template <class T>
Error DecodeReply(std::string_view text, T& out) {
  if (base::TrimSpace(text).empty()) return Error::New("unexpected end of JSON input");
  auto parsed = base::ParseJson(text);
  if (!parsed) return WithoutExcerpt(parsed.Err());
  return DecodeReplyJson(*parsed, out);
}

#define VOVER_API_REPLY(T)                                  \
  template Error DecodeReplyJson<T>(const Json& j, T& out); \
  template Error DecodeReply<T>(std::string_view text, T & out);

VOVER_API_REPLY(MeshNode)
VOVER_API_REPLY(MeshDeviceCodeInitResult)
VOVER_API_REPLY(MeshEnrolledResult)
VOVER_API_REPLY(MeshDeviceCodePollResult)
VOVER_API_REPLY(MeshCertRotateResult)
VOVER_API_REPLY(MeshNodesResult)
VOVER_API_REPLY(std::vector<MeshDeviceSummary>)
VOVER_API_REPLY(std::vector<MeshRouteAdvertiseItem>)
VOVER_API_REPLY(MeshTeamACLSimulateResult)
VOVER_API_REPLY(MeshExitAssignmentResult)
VOVER_API_REPLY(std::vector<MeshCountryPresetSummary>)
VOVER_API_REPLY(MeshCountryPresetDetail)

#undef VOVER_API_REPLY

}  // namespace vover::api
