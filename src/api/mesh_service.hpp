#pragma once

// MeshInternalClientService: the control-plane calls a mesh device makes, each one request on
// the Client it holds a reference to. The caller picks the client's time-out and its
// authentication header ("X-Mesh-Device-Token", "X-Mesh-Enroll-Key") when it builds the client;
// the calls take no cancellation, CountryPresetGet aside.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/mesh_records.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace vover::api {

inline constexpr std::string_view kMeshClientPath = "v1/internal/mesh/client/";

// What CountryPresetGet gives: the detail (none when unchanged), the reply's ETag ("" when
// absent) and whether the server answered 304.
struct CountryPresetGetResult {
  std::optional<MeshCountryPresetDetail> detail;
  std::string etag;
  bool notModified = false;
};

class MeshInternalClientService {
 public:
  explicit MeshInternalClientService(Client& client) : c_(&client) {}

  // POST "v1/internal/mesh/client/device_code".
  base::Result<MeshDeviceCodeInitResult> DeviceCodeInit(const MeshDeviceCodeInitOptions& opts);
  // POST "v1/internal/mesh/client/device_code/poll".
  base::Result<MeshDeviceCodePollResult> DeviceCodePoll(const MeshDeviceCodePollOptions& opts);
  // POST "v1/internal/mesh/client/enroll", with "X-Mesh-Enroll-Key".
  base::Result<MeshEnrolledResult> HeadlessEnroll(const MeshHeadlessEnrollOptions& opts);
  // POST "v1/internal/mesh/client/certificate/rotate".
  base::Result<MeshCertRotateResult> CertRotate(const MeshCertRotateOptions& opts);
  // DELETE "v1/internal/mesh/client/self"; the reply body is discarded.
  base::Error SelfRevoke();
  // GET "v1/internal/mesh/client/mesh_nodes" with "status" = the non-empty statuses joined by
  // ","; no parameter when none is left.
  base::Result<MeshNodesResult> MeshNodes(const std::vector<std::string>& statuses);
  // GET "v1/internal/mesh/client/team-devices".
  base::Result<std::vector<MeshDeviceSummary>> TeamDevices();
  // POST "v1/internal/mesh/client/route/advertise".
  base::Result<std::vector<MeshRouteAdvertiseItem>> RouteAdvertise(
      const MeshRouteAdvertiseOptions& opts);
  // POST "v1/internal/mesh/client/acl/simulate".
  base::Result<MeshTeamACLSimulateResult> ACLSimulate(const MeshTeamACLSimulateOptions& opts);
  // POST "v1/internal/mesh/client/exit-assignment". Clearing decodes no reply and gives none.
  base::Result<std::optional<MeshExitAssignmentResult>> ExitAssignment(
      const MeshExitAssignmentOptions& opts);
  // GET "v1/internal/mesh/client/country_presets".
  base::Result<std::vector<MeshCountryPresetSummary>> CountryPresetsList();
  // GET "v1/internal/mesh/client/country_presets/" + code, under ctx (which bounds the whole
  // exchange), with "If-None-Match" when etag is not empty. A refusal is "country preset get
  // %q: http %d", never a ServerError; a bad body "decode country preset %q: %w".
  base::Result<CountryPresetGetResult> CountryPresetGet(const base::Context& ctx,
                                                        std::string_view countryCode,
                                                        std::string_view etag);

 private:
  template <class T>
  base::Result<T> call(std::string_view method, std::string_view path, const Query* query,
                       const base::Json* body);
  Client* c_;
};

// The non-empty texts joined by ",".
std::string joinNonEmpty(const std::vector<std::string>& parts);

}  // namespace vover::api
