#pragma once

// The control plane as the daemon reaches it: the mesh-client calls on a client of their own,
// built for one operation with the address, the overall time-out and the default headers the
// operation chooses. The records are those of api/mesh_records.hpp (pure); the HTTPS client
// behind them (Asio and OpenSSL) is wired by the process entry, so the core builds without it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/mesh_records.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace vover::daemon {

inline constexpr std::string_view kDeviceTokenHeader = "X-Mesh-Device-Token";
inline constexpr std::string_view kEnrollKeyHeader = "X-Mesh-Enroll-Key";

struct ControlPlaneOptions {
  // The control plane's base URL.
  std::string address;
  // Covers the whole exchange; zero means none.
  base::Duration timeout{0};
  // Sent with every request, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// What CountryPresetGet gives: the detail (none when unchanged), the reply's ETag and whether
// the server answered 304.
struct CountryPresetReply {
  std::optional<api::MeshCountryPresetDetail> detail;
  std::string etag;
  bool notModified = false;
};

// One client's calls (every client carries the daemon's user agent). Not safe for use from
// several tasks at once; the calls take no cancellation, CountryPresetGet aside.
class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  virtual base::Result<api::MeshDeviceCodeInitResult> DeviceCodeInit(
      const api::MeshDeviceCodeInitOptions& opts) = 0;
  virtual base::Result<api::MeshDeviceCodePollResult> DeviceCodePoll(
      const api::MeshDeviceCodePollOptions& opts) = 0;
  virtual base::Result<api::MeshEnrolledResult> HeadlessEnroll(
      const api::MeshHeadlessEnrollOptions& opts) = 0;
  virtual base::Result<api::MeshCertRotateResult> CertRotate(
      const api::MeshCertRotateOptions& opts) = 0;
  virtual base::Error SelfRevoke() = 0;
  virtual base::Result<api::MeshNodesResult> MeshNodes(
      const std::vector<std::string>& statuses) = 0;
  virtual base::Result<std::vector<api::MeshDeviceSummary>> TeamDevices() = 0;
  virtual base::Result<std::vector<api::MeshRouteAdvertiseItem>> RouteAdvertise(
      const api::MeshRouteAdvertiseOptions& opts) = 0;
  virtual base::Result<api::MeshTeamACLSimulateResult> ACLSimulate(
      const api::MeshTeamACLSimulateOptions& opts) = 0;
  virtual base::Result<std::optional<api::MeshExitAssignmentResult>> ExitAssignment(
      const api::MeshExitAssignmentOptions& opts) = 0;
  virtual base::Result<std::vector<api::MeshCountryPresetSummary>> CountryPresetsList() = 0;
  virtual base::Result<CountryPresetReply> CountryPresetGet(const base::Context& ctx,
                                                            std::string_view countryCode,
                                                            std::string_view etag) = 0;
};

}  // namespace vover::daemon
