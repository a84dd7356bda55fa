/*
 * Binds each mesh-client record to a tuple of JSON key bindings, then builds every ToJson and
 * FromJson from those tuples through base::json::EncodeFields and DecodeFields. Request tables
 * mark the keys that may be left out, while reply tables bind every key the decoder reads. Tables
 * shared by several records (device keys, credentials) are spliced in with std::tuple_cat, so a
 * shared key keeps the same place in each record. DecodeReply and DecodeReplyJson sit on top: they
 * parse the text, strip the parser's excerpt from errors, and decode into a scratch record that
 * reaches the caller only on success.
 */
#include "api/mesh_records.hpp"

#include <tuple>

#include "base/json_decode.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"

namespace vover::api {

using base::Error;
using base::Json;

namespace {

using base::json::Field;

// ---------------------------------------------------------------------------------------
// Requests, keys in the documented order

constexpr auto meshHostInfoFields() {
  using R = MeshHostInfo;
  // Hostname, hardware_id, os, arch and runtime carry no OmitEmpty and so are sent even when
  // empty; the six platform, kernel and virtualization keys are the optional ones.
  return std::tuple{
      Field("hostname", &R::Hostname),
      Field("hardware_id", &R::HardwareID),
      Field("os", &R::OS),
      Field("arch", &R::Arch),
      Field("platform", &R::Platform).OmitEmpty(),
      Field("platform_version", &R::PlatformVersion).OmitEmpty(),
      Field("kernel_version", &R::KernelVersion).OmitEmpty(),
      Field("kernel_arch", &R::KernelArch).OmitEmpty(),
      Field("virtualization_system", &R::VirtualizationSystem).OmitEmpty(),
      Field("virtualization_role", &R::VirtualizationRole).OmitEmpty(),
      Field("runtime", &R::Runtime),
  };
}

// The keys the three enrolment and rotation requests share, in their order.
template <class R>
constexpr auto deviceKeyFields() {
  // Templated on the record so the same three bindings resolve to each options struct's own
  // members; any struct passed here must have PublicSSHKey, PublicWGKey and HostInfo. Of the
  // three, public_wg_key is the only optional key.
  return std::tuple{
      Field("public_ssh_key", &R::PublicSSHKey),
      Field("public_wg_key", &R::PublicWGKey).OmitEmpty(),
      Field("hostinfo", &R::HostInfo),
  };
}

constexpr auto meshDeviceCodeInitOptionsFields() {
  using R = MeshDeviceCodeInitOptions;
  // The shared keys come first, so this record's key order is public_ssh_key, public_wg_key,
  // hostinfo, environment, redirect_uri.
  return std::tuple_cat(deviceKeyFields<R>(),
                        std::tuple{
                            Field("environment", &R::Environment).OmitEmpty(),
                            Field("redirect_uri", &R::RedirectURI).OmitEmpty(),
                        });
}

constexpr auto meshHeadlessEnrollOptionsFields() {
  using R = MeshHeadlessEnrollOptions;
  // The same as the device-code request minus redirect_uri.
  return std::tuple_cat(deviceKeyFields<R>(),
                        std::tuple{Field("environment", &R::Environment).OmitEmpty()});
}

constexpr auto meshCertRotateOptionsFields() {
  // Rotation sends the shared device keys only, with no environment.
  return deviceKeyFields<MeshCertRotateOptions>();
}

constexpr auto meshDeviceCodePollOptionsFields() {
  // No OmitEmpty, so an empty DeviceCode is still sent as the key.
  return std::tuple{Field("device_code", &MeshDeviceCodePollOptions::DeviceCode)};
}

constexpr auto meshRouteAdvertiseOptionsFields() {
  using R = MeshRouteAdvertiseOptions;
  // Every key here is optional.
  return std::tuple{
      Field("advertise_exit_node", &R::AdvertiseExitNode).OmitEmpty(),
      Field("advertise_exit_v6", &R::AdvertiseExitV6).OmitEmpty(),
      Field("advertise_routes", &R::AdvertiseRoutes).OmitEmpty(),
  };
}

constexpr auto meshTeamACLSimulateOptionsFields() {
  using R = MeshTeamACLSimulateOptions;
  // Proto is the only key without OmitEmpty; per the header a Port of 0 is left out, so a record
  // with only Proto "tcp" set sends just "proto".
  return std::tuple{
      Field("src_type", &R::SrcType).OmitEmpty(),
      Field("src_value", &R::SrcValue).OmitEmpty(),
      Field("dst_type", &R::DstType).OmitEmpty(),
      Field("dst_value", &R::DstValue).OmitEmpty(),
      Field("src_device_id", &R::SrcDeviceID).OmitEmpty(),
      Field("src_ip", &R::SrcIP).OmitEmpty(),
      Field("dst_device_id", &R::DstDeviceID).OmitEmpty(),
      Field("dst_ip", &R::DstIP).OmitEmpty(),
      Field("proto", &R::Proto),
      Field("port", &R::Port).OmitEmpty(),
  };
}

constexpr auto meshExitAssignmentOptionsFields() {
  using R = MeshExitAssignmentOptions;
  return std::tuple{
      Field("exit_peer_ip", &R::ExitPeerIP).OmitEmpty(),
      Field("prefix", &R::Prefix).OmitEmpty(),
      Field("clear", &R::Clear).OmitEmpty(),
  };
}

// ---------------------------------------------------------------------------------------
// Replies

constexpr auto meshNodeFields() {
  using R = MeshNode;
  // Reply tables use no OmitEmpty, since they only matter for decoding; keys the server sends
  // beyond these are ignored.
  return std::tuple{
      Field("id", &R::ID),
      Field("hostname", &R::Hostname),
      Field("region", &R::Region),
      Field("ssh_endpoint_dns", &R::SSHEndpointDNS),
      Field("ssh_endpoint_v4", &R::SSHEndpointV4),
      Field("ssh_endpoint_v6", &R::SSHEndpointV6),
      Field("public_addr_v4", &R::PublicAddrV4),
      Field("public_addr_v6", &R::PublicAddrV6),
      Field("version", &R::Version),
      Field("active", &R::Active),
      Field("status", &R::Status),
  };
}

constexpr auto meshDeviceCodeInitResultFields() {
  using R = MeshDeviceCodeInitResult;
  // Both counts decode into int32_t, so per the header a value out of that range is a decode error
  // rather than a wrapped number.
  return std::tuple{
      Field("device_code", &R::DeviceCode),
      Field("user_code", &R::UserCode),
      Field("verification_uri", &R::VerificationURI),
      Field("verification_uri_complete", &R::VerificationURIComplete),
      Field("expires_in", &R::ExpiresIn),
      Field("interval", &R::Interval),
  };
}

// The credential fields that an enrolment and an approved poll share.
template <class R>
constexpr auto credentialFields() {
  // Shared by the enrolment reply and the approved poll reply, so a change here changes both
  // records at once.
  return std::tuple{
      Field("user_cert", &R::UserCert),
      Field("device_token", &R::DeviceToken),
      Field("device_token_expires_at", &R::DeviceTokenExpiresAt),
      Field("host_ca_pubkey", &R::HostCAPubKey),
      Field("user_ca_pubkey", &R::UserCAPubKey),
      Field("device_id", &R::DeviceID),
      Field("team_id", &R::TeamID),
      Field("assigned_ip", &R::AssignedIP),
      Field("subnet", &R::Subnet),
      Field("team_vni", &R::TeamVNI),
      Field("mesh_nodes", &R::MeshNodes),
      Field("cert_valid_after", &R::CertValidAfter),
      Field("cert_valid_before", &R::CertValidBefore),
  };
}

constexpr auto meshEnrolledResultFields() {
  return credentialFields<MeshEnrolledResult>();
}

constexpr auto meshDeviceCodePollResultFields() {
  using R = MeshDeviceCodePollResult;
  // Status and interval come before the credential keys. A poll that is not yet approved may carry
  // only these two, leaving every credential field at its default.
  return std::tuple_cat(std::tuple{Field("status", &R::Status), Field("interval", &R::Interval)},
                        credentialFields<R>());
}

constexpr auto meshCertRotateResultFields() {
  using R = MeshCertRotateResult;
  // The token pair may be absent from the reply; absent times decode to the zero time per the
  // header.
  return std::tuple{
      Field("user_cert", &R::UserCert),
      Field("cert_valid_after", &R::CertValidAfter),
      Field("cert_valid_before", &R::CertValidBefore),
      Field("device_token", &R::DeviceToken),
      Field("device_token_expires_at", &R::DeviceTokenExpiresAt),
  };
}

constexpr auto meshNodesResultFields() {
  using R = MeshNodesResult;
  return std::tuple{
      Field("assigned_ip", &R::AssignedIP), Field("subnet", &R::Subnet),
      Field("team_id", &R::TeamID),         Field("team_name", &R::TeamName),
      Field("user_email", &R::UserEmail),   Field("team_vni", &R::TeamVNI),
      Field("mesh_nodes", &R::MeshNodes),   Field("all_saturated", &R::AllSaturated),
  };
}

constexpr auto meshDeviceSummaryFields() {
  using R = MeshDeviceSummary;
  return std::tuple{
      Field("id", &R::ID),
      Field("user_email", &R::UserEmail),
      Field("hostname", &R::Hostname),
      Field("os", &R::OS),
      Field("arch", &R::Arch),
      Field("platform", &R::Platform),
      Field("runtime", &R::Runtime),
      Field("environment", &R::Environment),
      Field("enrolled_via", &R::EnrolledVia),
      Field("client_ip", &R::ClientIP),
      Field("client_ipv6", &R::ClientIPv6),
      Field("dns_name", &R::DNSName),
      Field("advertise_exit_node", &R::AdvertiseExitNode),
      Field("advertise_subnets", &R::AdvertiseSubnets),
      Field("is_online", &R::IsOnline),
      Field("data_plane", &R::DataPlane),
      Field("is_revoked", &R::IsRevoked),
      Field("revoked_at", &R::RevokedAt),
      Field("last_connected_at", &R::LastConnectedAt),
      Field("last_seen_at", &R::LastSeenAt),
      Field("created_at", &R::CreatedAt),
  };
}

constexpr auto meshRouteAdvertiseItemFields() {
  using R = MeshRouteAdvertiseItem;
  return std::tuple{
      Field("route_id", &R::RouteID),
      Field("prefix", &R::Prefix),
      Field("is_exit_node", &R::IsExitNode),
  };
}

constexpr auto meshTeamACLSimulateResultFields() {
  using R = MeshTeamACLSimulateResult;
  return std::tuple{
      Field("result", &R::Result),
      Field("mode", &R::Mode),
      Field("matched_rule_id", &R::MatchedRuleID),
      Field("matched_priority", &R::MatchedPriority),
      Field("explanation", &R::Explanation),
      Field("src_label", &R::SrcLabel),
      Field("dst_label", &R::DstLabel),
  };
}

constexpr auto meshExitAssignmentResultFields() {
  using R = MeshExitAssignmentResult;
  return std::tuple{
      Field("assignment_id", &R::AssignmentID),
      Field("exit_device_id", &R::ExitDeviceID),
      Field("exit_peer_ip", &R::ExitPeerIP),
      Field("exit_hostname", &R::ExitHostname),
  };
}

constexpr auto meshCountryPresetSummaryFields() {
  using R = MeshCountryPresetSummary;
  // UpdatedAt is a std::string in this record, so the value is kept as text and not checked as an
  // RFC 3339 time.
  return std::tuple{
      Field("country_code", &R::CountryCode), Field("name", &R::Name),
      Field("version", &R::Version),          Field("checksum_sha256", &R::ChecksumSHA256),
      Field("size_v4", &R::SizeV4),           Field("size_v6", &R::SizeV6),
      Field("source_url", &R::SourceURL),     Field("updated_at", &R::UpdatedAt),
  };
}

constexpr auto meshCountryPresetDetailFields() {
  using R = MeshCountryPresetDetail;
  // ToJson for the detail reuses this reply table, so the cached copy has the same keys in the
  // same order as the reply, with nothing omitted.
  return std::tuple{
      Field("country_code", &R::CountryCode),
      Field("version", &R::Version),
      Field("checksum_sha256", &R::ChecksumSHA256),
      Field("cidrs_v4", &R::CIDRsV4),
      Field("cidrs_v6", &R::CIDRsV6),
      Field("source_url", &R::SourceURL),
      Field("updated_at", &R::UpdatedAt),
  };
}

}  // namespace

// Each expansion defines one public ToJson in vover::api that builds its field table on every call
// and hands it to EncodeFields.
#define VOVER_API_ENCODER(T, fields)              \
  Json ToJson(const T& r) {                       \
    return base::json::EncodeFields(r, fields()); \
  }

// MeshCountryPresetDetail is the one record listed both here and among the decoders.
VOVER_API_ENCODER(MeshHostInfo, meshHostInfoFields)
VOVER_API_ENCODER(MeshDeviceCodeInitOptions, meshDeviceCodeInitOptionsFields)
VOVER_API_ENCODER(MeshHeadlessEnrollOptions, meshHeadlessEnrollOptionsFields)
VOVER_API_ENCODER(MeshCertRotateOptions, meshCertRotateOptionsFields)
VOVER_API_ENCODER(MeshDeviceCodePollOptions, meshDeviceCodePollOptionsFields)
VOVER_API_ENCODER(MeshRouteAdvertiseOptions, meshRouteAdvertiseOptionsFields)
VOVER_API_ENCODER(MeshTeamACLSimulateOptions, meshTeamACLSimulateOptionsFields)
VOVER_API_ENCODER(MeshExitAssignmentOptions, meshExitAssignmentOptionsFields)
VOVER_API_ENCODER(MeshCountryPresetDetail, meshCountryPresetDetailFields)

#undef VOVER_API_ENCODER

#define VOVER_API_DECODER(T, fields)                 \
  Error FromJson(const Json& j, T& o) {              \
    return base::json::DecodeFields(j, o, fields()); \
  }

VOVER_API_DECODER(MeshNode, meshNodeFields)
VOVER_API_DECODER(MeshDeviceCodeInitResult, meshDeviceCodeInitResultFields)
VOVER_API_DECODER(MeshEnrolledResult, meshEnrolledResultFields)
VOVER_API_DECODER(MeshDeviceCodePollResult, meshDeviceCodePollResultFields)
VOVER_API_DECODER(MeshCertRotateResult, meshCertRotateResultFields)
VOVER_API_DECODER(MeshNodesResult, meshNodesResultFields)
VOVER_API_DECODER(MeshDeviceSummary, meshDeviceSummaryFields)
VOVER_API_DECODER(MeshRouteAdvertiseItem, meshRouteAdvertiseItemFields)
VOVER_API_DECODER(MeshTeamACLSimulateResult, meshTeamACLSimulateResultFields)
VOVER_API_DECODER(MeshExitAssignmentResult, meshExitAssignmentResultFields)
VOVER_API_DECODER(MeshCountryPresetSummary, meshCountryPresetSummaryFields)
VOVER_API_DECODER(MeshCountryPresetDetail, meshCountryPresetDetailFields)

#undef VOVER_API_DECODER

Error WithoutExcerpt(const Error& err) {
  // A reference into err; substr below makes the copy that outlives it.
  const std::string& msg = err.Message();
  // Only the first "; last read:" counts and everything after it is dropped. For example "invalid
  // value; last read: abc" becomes "invalid value". The error kind is carried over; a message
  // without the marker returns err unchanged.
  auto pos = msg.find("; last read:");
  if (pos == std::string::npos) return err;
  return Error::New(msg.substr(0, pos), err.Kind());
}

template <class T>
Error DecodeReplyJson(const Json& j, T& out) {
  // Decoding into a fresh value is what keeps `out` untouched on failure: a half-filled record
  // never reaches the caller.
  T tmp{};
  // Decode errors get the "json" prefix here; parse errors and the empty-input error in
  // DecodeReply return without it.
  if (Error err = base::json::Decode(j, tmp)) return err.Wrap("json");
  out = std::move(tmp);
  return Error();
}

template <class T>
Error DecodeReply(std::string_view text, T& out) {
  // An empty or whitespace-only body is rejected before parsing with a fixed message, so it never
  // decodes to an empty record.
  if (base::TrimSpace(text).empty()) return Error::New("unexpected end of JSON input");
  auto parsed = base::ParseJson(text);
  // The excerpt is stripped because it could echo token or certificate text into the log.
  if (!parsed) return WithoutExcerpt(parsed.Err());
  return DecodeReplyJson(*parsed, out);
}

// The templates are defined only in this file, so only the types instantiated below link. A new
// reply type needs a line here. The vector forms rely on base::json::Decode handling std::vector
// through the element FromJson.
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
