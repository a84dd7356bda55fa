#pragma once

// The records of the mesh-client calls as they travel: requests are encoded with their keys in
// the documented order, empty values left out where the format says so; replies are decoded
// with checked types (integers in range, RFC 3339 times, the zero time for absent ones) and
// unknown keys ignored. No HTTP here, so the core build takes the records.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace vover::api {

// The host facts sent at enrolment and rotation.
struct MeshHostInfo {
  std::string Hostname;              // "hostname", always
  std::string HardwareID;            // "hardware_id", always
  std::string OS;                    // "os", always
  std::string Arch;                  // "arch", always
  std::string Platform;              // "platform"
  std::string PlatformVersion;       // "platform_version"
  std::string KernelVersion;         // "kernel_version"
  std::string KernelArch;            // "kernel_arch"
  std::string VirtualizationSystem;  // "virtualization_system"
  std::string VirtualizationRole;    // "virtualization_role"
  std::string Runtime;               // "runtime", always
  bool operator==(const MeshHostInfo&) const = default;
};

struct MeshDeviceCodeInitOptions {
  std::string PublicSSHKey;  // "public_ssh_key", always: the device key's authorized-keys line
  std::string PublicWGKey;   // "public_wg_key"
  MeshHostInfo HostInfo;     // "hostinfo", always
  std::string Environment;   // "environment"
  std::string RedirectURI;   // "redirect_uri"
};

struct MeshHeadlessEnrollOptions {
  std::string PublicSSHKey;
  std::string PublicWGKey;
  MeshHostInfo HostInfo;
  std::string Environment;
};

struct MeshCertRotateOptions {
  std::string PublicSSHKey;
  std::string PublicWGKey;
  MeshHostInfo HostInfo;
};

struct MeshDeviceCodePollOptions {
  std::string DeviceCode;  // "device_code", always
};

struct MeshNode {
  std::string ID;
  std::string Hostname;
  std::string Region;
  std::string SSHEndpointDNS;
  std::string SSHEndpointV4;
  std::string SSHEndpointV6;
  std::string PublicAddrV4;
  std::string PublicAddrV6;
  std::string Version;
  bool Active = false;
  std::string Status;
  bool operator==(const MeshNode&) const = default;
};

struct MeshDeviceCodeInitResult {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int32_t ExpiresIn = 0;  // seconds
  int32_t Interval = 0;   // seconds between polls
  bool operator==(const MeshDeviceCodeInitResult&) const = default;
};

struct MeshEnrolledResult {
  std::string UserCert;
  std::string DeviceToken;
  base::Time DeviceTokenExpiresAt;
  std::string HostCAPubKey;
  std::string UserCAPubKey;
  std::string DeviceID;
  int64_t TeamID = 0;
  std::string AssignedIP;
  std::string Subnet;
  uint32_t TeamVNI = 0;
  std::vector<MeshNode> MeshNodes;
  base::Time CertValidAfter;
  base::Time CertValidBefore;
  bool operator==(const MeshEnrolledResult&) const = default;
};

// Only the status "approved" carries credentials; the other fields may all be absent.
struct MeshDeviceCodePollResult {
  std::string Status;
  int32_t Interval = 0;
  std::string UserCert;
  std::string DeviceToken;
  base::Time DeviceTokenExpiresAt;
  std::string HostCAPubKey;
  std::string UserCAPubKey;
  std::string DeviceID;
  int64_t TeamID = 0;
  std::string AssignedIP;
  std::string Subnet;
  uint32_t TeamVNI = 0;
  std::vector<MeshNode> MeshNodes;
  base::Time CertValidAfter;
  base::Time CertValidBefore;
  bool operator==(const MeshDeviceCodePollResult&) const = default;
};

struct MeshCertRotateResult {
  std::string UserCert;
  base::Time CertValidAfter;
  base::Time CertValidBefore;
  std::string DeviceToken;          // may be absent
  base::Time DeviceTokenExpiresAt;  // may be absent
  bool operator==(const MeshCertRotateResult&) const = default;
};

struct MeshNodesResult {
  std::string AssignedIP;
  std::string Subnet;
  int64_t TeamID = 0;
  std::string TeamName;
  std::string UserEmail;
  uint32_t TeamVNI = 0;
  std::vector<MeshNode> MeshNodes;
  bool AllSaturated = false;
  bool operator==(const MeshNodesResult&) const = default;
};

struct MeshDeviceSummary {
  std::string ID;
  std::string UserEmail;
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string Platform;
  std::string Runtime;
  std::string Environment;
  std::string EnrolledVia;
  std::string ClientIP;
  std::string ClientIPv6;
  std::string DNSName;
  bool AdvertiseExitNode = false;
  std::vector<std::string> AdvertiseSubnets;
  bool IsOnline = false;
  std::string DataPlane;
  bool IsRevoked = false;
  base::Time RevokedAt;
  base::Time LastConnectedAt;
  base::Time LastSeenAt;
  base::Time CreatedAt;
  bool operator==(const MeshDeviceSummary&) const = default;
};

struct MeshRouteAdvertiseOptions {
  bool AdvertiseExitNode = false;            // "advertise_exit_node"
  bool AdvertiseExitV6 = false;              // "advertise_exit_v6"
  std::vector<std::string> AdvertiseRoutes;  // "advertise_routes", prefix texts
};

struct MeshRouteAdvertiseItem {
  std::string RouteID;
  std::string Prefix;
  bool IsExitNode = false;
  bool operator==(const MeshRouteAdvertiseItem&) const = default;
};

struct MeshTeamACLSimulateOptions {
  std::string SrcType;
  std::string SrcValue;
  std::string DstType;
  std::string DstValue;
  std::string SrcDeviceID;
  std::string SrcIP;
  std::string DstDeviceID;
  std::string DstIP;
  std::string Proto;  // "proto", always
  int32_t Port = 0;   // "port", omitted when zero
};

struct MeshTeamACLSimulateResult {
  std::string Result;
  std::string Mode;
  std::string MatchedRuleID;
  int32_t MatchedPriority = 0;
  std::string Explanation;
  std::string SrcLabel;
  std::string DstLabel;
  bool operator==(const MeshTeamACLSimulateResult&) const = default;
};

struct MeshExitAssignmentOptions {
  std::string ExitPeerIP;  // "exit_peer_ip"
  std::string Prefix;      // "prefix"
  bool Clear = false;      // "clear"
};

struct MeshExitAssignmentResult {
  std::string AssignmentID;
  std::string ExitDeviceID;
  std::string ExitPeerIP;
  std::string ExitHostname;
  bool operator==(const MeshExitAssignmentResult&) const = default;
};

struct MeshCountryPresetSummary {
  std::string CountryCode;
  std::string Name;
  int64_t Version = 0;
  std::string ChecksumSHA256;
  int32_t SizeV4 = 0;
  int32_t SizeV6 = 0;
  std::string SourceURL;
  std::string UpdatedAt;  // held as text
  bool operator==(const MeshCountryPresetSummary&) const = default;
};

struct MeshCountryPresetDetail {
  std::string CountryCode;
  int64_t Version = 0;
  std::string ChecksumSHA256;
  std::vector<std::string> CIDRsV4;
  std::vector<std::string> CIDRsV6;
  std::string SourceURL;
  std::string UpdatedAt;
  bool operator==(const MeshCountryPresetDetail&) const = default;
};

// Request records.
base::Json ToJson(const MeshHostInfo& r);
base::Json ToJson(const MeshDeviceCodeInitOptions& r);
base::Json ToJson(const MeshHeadlessEnrollOptions& r);
base::Json ToJson(const MeshCertRotateOptions& r);
base::Json ToJson(const MeshDeviceCodePollOptions& r);
base::Json ToJson(const MeshRouteAdvertiseOptions& r);
base::Json ToJson(const MeshTeamACLSimulateOptions& r);
base::Json ToJson(const MeshExitAssignmentOptions& r);

// Reply records. A JSON null leaves the record empty; another non-object is an error.
base::Error FromJson(const base::Json& j, MeshNode& out);
base::Error FromJson(const base::Json& j, MeshDeviceCodeInitResult& out);
base::Error FromJson(const base::Json& j, MeshEnrolledResult& out);
base::Error FromJson(const base::Json& j, MeshDeviceCodePollResult& out);
base::Error FromJson(const base::Json& j, MeshCertRotateResult& out);
base::Error FromJson(const base::Json& j, MeshNodesResult& out);
base::Error FromJson(const base::Json& j, MeshDeviceSummary& out);
base::Error FromJson(const base::Json& j, MeshRouteAdvertiseItem& out);
base::Error FromJson(const base::Json& j, MeshTeamACLSimulateResult& out);
base::Error FromJson(const base::Json& j, MeshExitAssignmentResult& out);
base::Error FromJson(const base::Json& j, MeshCountryPresetSummary& out);
base::Error FromJson(const base::Json& j, MeshCountryPresetDetail& out);
// The detail as a reply carries it; the daemon keeps it so in its preset cache.
base::Json ToJson(const MeshCountryPresetDetail& d);

// A reply decoded into one of the records above or a list of them (std::vector of
// MeshDeviceSummary, MeshRouteAdvertiseItem or MeshCountryPresetSummary). Errors read
// "json: ..."; `out` is left as it was on failure.
template <class T>
base::Error DecodeReplyJson(const base::Json& j, T& out);
// The same from the reply's text. Parse errors carry no excerpt of the text: replies hold
// device tokens and certificates, and errors reach the log.
template <class T>
base::Error DecodeReply(std::string_view text, T& out);

// The error without the parser's "; last read: ..." excerpt.
base::Error WithoutExcerpt(const base::Error& err);

}  // namespace vover::api
