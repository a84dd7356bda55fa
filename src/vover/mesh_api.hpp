#pragma once

// The control plane's mesh-client calls as the daemon makes them. The daemon holds no HTTPS
// client of its own (libcurl stays out of the core build): it asks Components::newMeshAPI for
// one client per operation, configured with MeshAPIOptions, and drops it afterwards. The calls
// and their errors are those of api::MeshInternalClientService.
#include <functional>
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

// How one client is built: the control plane's base address, the user agent, an overall
// time-out per call (zero: none), then default headers sent with every call, in order.
struct MeshAPIOptions {
  std::string address;
  std::string userAgent;
  base::Duration timeout{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

// Adjusts the options of one client; applied in the order given.
using MeshAPIOption = std::function<void(MeshAPIOptions&)>;
MeshAPIOption withMeshAPITimeout(base::Duration timeout);

// The device's header of every device-token call.
inline constexpr std::string_view kDeviceTokenHeader = "X-Mesh-Device-Token";

// One client of the mesh-client calls. Not for use from several tasks at once.
class MeshAPI {
 public:
  virtual ~MeshAPI() = default;
  virtual base::Result<api::MeshDeviceCodeInitResult> DeviceCodeInit(
      const api::MeshDeviceCodeInitOptions& opts) = 0;
  virtual base::Result<api::MeshDeviceCodePollResult> DeviceCodePoll(
      const api::MeshDeviceCodePollOptions& opts) = 0;
  virtual base::Result<api::MeshEnrolledResult> HeadlessEnroll(
      const api::MeshHeadlessEnrollOptions& opts) = 0;
  virtual base::Result<api::MeshCertRotateResult> CertRotate(
      const api::MeshCertRotateOptions& opts) = 0;
  virtual base::Error SelfRevoke() = 0;
  // "status" = the non-empty statuses joined by ",".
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
  // Under ctx; "If-None-Match" when etag is not empty.
  struct CountryPresetGetResult {
    std::optional<api::MeshCountryPresetDetail> detail;
    std::string etag;
    bool notModified = false;
  };
  virtual base::Result<CountryPresetGetResult> CountryPresetGet(const base::Context& ctx,
                                                                std::string_view countryCode,
                                                                std::string_view etag) = 0;
};

using MeshAPIFactory =
    std::function<base::Result<std::shared_ptr<MeshAPI>>(const MeshAPIOptions& options)>;

}  // namespace vover::daemon
