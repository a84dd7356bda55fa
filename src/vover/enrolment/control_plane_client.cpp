/*
 * Implements ControlPlane by forwarding each call to an api::MeshInternalClientService built over
 * a single api::Client. The client gets the daemon's user agent and the options' timeout, then
 * each default header in order. Every method passes its arguments straight through, and only
 * CountryPresetGet repackages the service's reply as a CountryPresetReply. NewControlPlane returns
 * the object behind a unique_ptr, so it stays at one address for its whole life.
 */
#include "vover/enrolment/control_plane_client.hpp"

#include <utility>

#include "api/client.hpp"
#include "api/mesh_service.hpp"
#include "base/build_info.hpp"

namespace vover::daemon {

namespace {

class APIControlPlane final : public ControlPlane {
 public:
  // client_ is declared before svc_, so it is built first and svc_ is constructed over a finished
  // client; the headers are added once both exist.
  explicit APIControlPlane(const ControlPlaneOptions& opts)
      : client_(api::New(opts.address,
                         {api::WithUserAgent(base::UserAgent()), api::WithTimeout(opts.timeout)})),
        svc_(client_) {
    for (const auto& [name, value] : opts.headers) client_.WithHeader(name, value);
  }
  // Copy and assignment are deleted, so the object cannot be duplicated away from its own client.
  APIControlPlane(const APIControlPlane&) = delete;
  APIControlPlane& operator=(const APIControlPlane&) = delete;

  base::Result<api::MeshDeviceCodeInitResult> DeviceCodeInit(
      const api::MeshDeviceCodeInitOptions& opts) override {
    return svc_.DeviceCodeInit(opts);
  }
  base::Result<api::MeshDeviceCodePollResult> DeviceCodePoll(
      const api::MeshDeviceCodePollOptions& opts) override {
    return svc_.DeviceCodePoll(opts);
  }
  base::Result<api::MeshEnrolledResult> HeadlessEnroll(
      const api::MeshHeadlessEnrollOptions& opts) override {
    return svc_.HeadlessEnroll(opts);
  }
  base::Result<api::MeshCertRotateResult> CertRotate(
      const api::MeshCertRotateOptions& opts) override {
    return svc_.CertRotate(opts);
  }
  base::Error SelfRevoke() override { return svc_.SelfRevoke(); }
  base::Result<api::MeshNodesResult> MeshNodes(const std::vector<std::string>& statuses) override {
    return svc_.MeshNodes(statuses);
  }
  base::Result<std::vector<api::MeshDeviceSummary>> TeamDevices() override {
    return svc_.TeamDevices();
  }
  base::Result<std::vector<api::MeshRouteAdvertiseItem>> RouteAdvertise(
      const api::MeshRouteAdvertiseOptions& opts) override {
    return svc_.RouteAdvertise(opts);
  }
  base::Result<api::MeshTeamACLSimulateResult> ACLSimulate(
      const api::MeshTeamACLSimulateOptions& opts) override {
    return svc_.ACLSimulate(opts);
  }
  base::Result<std::optional<api::MeshExitAssignmentResult>> ExitAssignment(
      const api::MeshExitAssignmentOptions& opts) override {
    return svc_.ExitAssignment(opts);
  }
  base::Result<std::vector<api::MeshCountryPresetSummary>> CountryPresetsList() override {
    return svc_.CountryPresetsList();
  }
  base::Result<CountryPresetReply> CountryPresetGet(const base::Context& ctx,
                                                    std::string_view countryCode,
                                                    std::string_view etag) override {
    auto r = svc_.CountryPresetGet(ctx, countryCode, etag);
    // An error is passed up unchanged; on success the detail and the ETag are moved out of the
    // service's reply.
    if (!r) return r.Err();
    return CountryPresetReply{std::move(r->detail), std::move(r->etag), r->notModified};
  }

 private:
  // svc_ keeps a pointer to client_: the object is never moved.
  api::Client client_;
  api::MeshInternalClientService svc_;
};

}  // namespace

std::unique_ptr<ControlPlane> NewControlPlane(const ControlPlaneOptions& opts) {
  return std::make_unique<APIControlPlane>(opts);
}

}  // namespace vover::daemon
