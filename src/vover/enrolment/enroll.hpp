#pragma once

// Enrolment's records of the local API ("POST /api/v1/mesh/enroll/init" and ".../poll") and
// the host facts as the enrolment and rotation requests carry them.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/mesh_records.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "hostinfo/hostinfo.hpp"
#include "vover/enrolment/credentials.hpp"

namespace vover::daemon {

inline constexpr std::string_view kEnrollFlowHeadless = "headless";
inline constexpr std::string_view kEnrollFlowDevice = "device";
inline constexpr std::string_view kDeviceCodeApproved = "approved";

// The control-plane calls' overall time-outs. The enrolment calls have none of their own in the
// protocol; a bound keeps a control plane that never answers from holding the caller.
inline constexpr base::Duration kEnrollCallTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kRotateTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kRevokeTimeout = std::chrono::seconds(8);
// The rotation task: a check at once, then one per period; a failed attempt waits before the
// next tick.
inline constexpr base::Duration kCertRotationPeriod = std::chrono::minutes(30);
inline constexpr base::Duration kCertRotationRetryWait = std::chrono::minutes(5);

struct EnrollInitRequest {
  std::string ZelkAddress;  // "zelk_address"
  std::string EnrollToken;  // "enroll_token": selects the headless flow
  std::string Environment;  // "environment"
  std::string RedirectURI;  // "redirect_uri": device-code flow only
  bool operator==(const EnrollInitRequest&) const = default;
};

struct EnrollInitResponse {
  std::string Flow;  // "headless" or "device"
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int32_t ExpiresIn = 0;  // seconds
  int32_t Interval = 0;   // seconds
  bool Enrolled = false;
  bool operator==(const EnrollInitResponse&) const = default;
};

struct EnrollPollRequest {
  std::string ZelkAddress;  // "zelk_address"
  std::string DeviceCode;   // "device_code"
  bool operator==(const EnrollPollRequest&) const = default;
};

struct EnrollPollResponse {
  std::string Status;  // the control plane's; "approved" when done
  int32_t Interval = 0;
  // Never filled by the daemon: failures are the API's error record.
  std::string Error;
  bool operator==(const EnrollPollResponse&) const = default;
};

// Every key optional, unknown keys ignored.
base::Error FromJson(const base::Json& j, EnrollInitRequest& out);
base::Error FromJson(const base::Json& j, EnrollPollRequest& out);
// "flow" and "status" always; the other keys only when not empty, zero or false.
base::Json ToJson(const EnrollInitResponse& r);
base::Json ToJson(const EnrollPollResponse& r);

// An enrolment reply that may replace the enrolment: a certificate issued for the device key,
// a host CA key that parses, a device token. Errors: "empty user cert in enroll response",
// "invalid user cert in enroll response: %w", "host_ca_pubkey missing in enroll response",
// "invalid host_ca_pubkey in enroll response: %w", "device_token missing in enroll response".
base::Error checkEnrollReply(const std::string& cert, const std::string& hostCA,
                             const std::string& token, const DeviceKey& key);

// The ten host facts into the request record; "kernel_arch" stays empty.
api::MeshHostInfo hostInfoToAPI(const hostinfo::Info& info);

}  // namespace vover::daemon
