/*
 * Adapts the control plane's HTTPS client to the daemon's MeshAPI interface. NewMeshAPIClient
 * builds an api::Client from the options' address, user agent and time-out, adds each default
 * header, and wraps the client in meshAPIClient. Each method of meshAPIClient takes the one mutex
 * and forwards to the same-named call of an api::MeshInternalClientService built over that client.
 * Calls made from several tasks therefore wait for one another rather than overlap on the HTTP
 * client.
 */
#include "vover/mesh_api_client.hpp"

#include <mutex>
#include <utility>

#include "api/client.hpp"
#include "api/mesh_service.hpp"

namespace vover::daemon {

namespace {

class meshAPIClient : public MeshAPI {
 public:
  // svc_ is initialised from client_, which is declared before it and so is already built from the
  // moved-in client; swapping the two fields would hand the service an unconstructed client.
  explicit meshAPIClient(api::Client c) : client_(std::move(c)), svc_(client_) {}

  base::Result<api::MeshDeviceCodeInitResult> DeviceCodeInit(
      const api::MeshDeviceCodeInitOptions& opts) override {
    // The lock is held for the whole request, so a second caller waits until this call has fully
    // returned.
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.DeviceCodeInit(opts);
  }
  base::Result<api::MeshDeviceCodePollResult> DeviceCodePoll(
      const api::MeshDeviceCodePollOptions& opts) override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.DeviceCodePoll(opts);
  }
  base::Result<api::MeshEnrolledResult> HeadlessEnroll(
      const api::MeshHeadlessEnrollOptions& opts) override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.HeadlessEnroll(opts);
  }
  base::Result<api::MeshCertRotateResult> CertRotate(
      const api::MeshCertRotateOptions& opts) override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.CertRotate(opts);
  }
  base::Error SelfRevoke() override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.SelfRevoke();
  }
  base::Result<api::MeshNodesResult> MeshNodes(const std::vector<std::string>& statuses) override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.MeshNodes(statuses);
  }
  base::Result<std::vector<api::MeshDeviceSummary>> TeamDevices() override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.TeamDevices();
  }
  base::Result<std::vector<api::MeshRouteAdvertiseItem>> RouteAdvertise(
      const api::MeshRouteAdvertiseOptions& opts) override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.RouteAdvertise(opts);
  }
  base::Result<api::MeshTeamACLSimulateResult> ACLSimulate(
      const api::MeshTeamACLSimulateOptions& opts) override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.ACLSimulate(opts);
  }
  base::Result<std::optional<api::MeshExitAssignmentResult>> ExitAssignment(
      const api::MeshExitAssignmentOptions& opts) override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.ExitAssignment(opts);
  }
  base::Result<std::vector<api::MeshCountryPresetSummary>> CountryPresetsList() override {
    std::lock_guard<std::mutex> lk(mu_);
    return svc_.CountryPresetsList();
  }
  base::Result<CountryPresetGetResult> CountryPresetGet(const base::Context& ctx,
                                                        std::string_view countryCode,
                                                        std::string_view etag) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto r = svc_.CountryPresetGet(ctx, countryCode, etag);
    // Errors pass through unchanged; a success is rebuilt as the interface's own result type,
    // moving detail and etag out of the service's record and copying the not-modified flag.
    if (!r) return r.Err();
    return CountryPresetGetResult{std::move(r->detail), std::move(r->etag), r->notModified};
  }

 private:
  // The HTTP client serves one call at a time.
  std::mutex mu_;
  api::Client client_;
  api::MeshInternalClientService svc_;
};

}  // namespace

// No step here can fail, so the returned Result always holds a client.
base::Result<std::shared_ptr<MeshAPI>> NewMeshAPIClient(const MeshAPIOptions& options) {
  api::Client c =
      api::New(options.address, {api::WithUserAgent(options.userAgent),
                                 api::WithTimeout(options.timeout)});
  // Headers are added one by one in the order of options.headers, after the user agent and
  // time-out are set.
  for (const auto& [name, value] : options.headers) c.WithHeader(name, value);
  return std::shared_ptr<MeshAPI>(std::make_shared<meshAPIClient>(std::move(c)));
}

}  // namespace vover::daemon
