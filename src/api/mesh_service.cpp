/*
 * Sends the mesh device's control-plane requests through the held Client. Most methods turn their
 * options into a JSON body, send it to a path under kMeshClientPath and decode the JSON reply
 * through the shared call template. SelfRevoke and the clearing form of ExitAssignment discard the
 * reply. CountryPresetGet uses Send so it can read the status and ETag itself. Only the client
 * pointer is kept, so calls need no order.
 */
#include "api/mesh_service.hpp"

#include "base/json_decode.hpp"
#include "base/strings.hpp"

namespace vover::api {

using base::Error;
using base::Json;

namespace {

std::string meshPath(std::string_view rest) {
  return std::string(kMeshClientPath) + std::string(rest);
}

}  // namespace

// Empty entries are skipped before any comma is placed, so {"online", "", "offline"} gives
// "online,offline" and an all-empty list gives "".
std::string joinNonEmpty(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// A build or send failure is returned as it is, apart from the excerpt stripping below. The reply
// is then decoded into a value-initialised T, and a decode error replaces the result.
template <class T>
base::Result<T> MeshInternalClientService::call(std::string_view method, std::string_view path,
                                                const Query* query, const Json* body) {
  auto req = c_->NewRequest(method, meshPath(path), query, body);
  if (!req) return req.Err();
  Json reply;
  if (Error err = c_->DoRequest(*req, &reply)) {
    // A reply that does not parse is quoted by the parser; it can hold a token.
    return err.Is(base::ErrorKind::kInvalid) ? WithoutExcerpt(err) : err;
  }
  T out{};
  if (Error err = DecodeReplyJson(reply, out)) return err;
  return out;
}

base::Result<MeshDeviceCodeInitResult> MeshInternalClientService::DeviceCodeInit(
    const MeshDeviceCodeInitOptions& opts) {
  Json body = ToJson(opts);
  return call<MeshDeviceCodeInitResult>("POST", "device_code", nullptr, &body);
}

base::Result<MeshDeviceCodePollResult> MeshInternalClientService::DeviceCodePoll(
    const MeshDeviceCodePollOptions& opts) {
  Json body = ToJson(opts);
  return call<MeshDeviceCodePollResult>("POST", "device_code/poll", nullptr, &body);
}

base::Result<MeshEnrolledResult> MeshInternalClientService::HeadlessEnroll(
    const MeshHeadlessEnrollOptions& opts) {
  Json body = ToJson(opts);
  return call<MeshEnrolledResult>("POST", "enroll", nullptr, &body);
}

base::Result<MeshCertRotateResult> MeshInternalClientService::CertRotate(
    const MeshCertRotateOptions& opts) {
  Json body = ToJson(opts);
  return call<MeshCertRotateResult>("POST", "certificate/rotate", nullptr, &body);
}

Error MeshInternalClientService::SelfRevoke() {
  auto req = c_->NewRequest("DELETE", meshPath("self"));
  if (!req) return req.Err();
  return c_->DoRequest(*req, nullptr);
}

base::Result<MeshNodesResult> MeshInternalClientService::MeshNodes(
    const std::vector<std::string>& statuses) {
  Query q;
  std::string status = joinNonEmpty(statuses);
  if (!status.empty()) q.Add("status", status);
  // No query object is passed when no status survived the join, so there is no empty "status"
  // parameter; Query::Encode writes the joined commas as "%2C".
  return call<MeshNodesResult>("GET", "mesh_nodes", q.Empty() ? nullptr : &q, nullptr);
}

base::Result<std::vector<MeshDeviceSummary>> MeshInternalClientService::TeamDevices() {
  return call<std::vector<MeshDeviceSummary>>("GET", "team-devices", nullptr, nullptr);
}

base::Result<std::vector<MeshRouteAdvertiseItem>> MeshInternalClientService::RouteAdvertise(
    const MeshRouteAdvertiseOptions& opts) {
  Json body = ToJson(opts);
  return call<std::vector<MeshRouteAdvertiseItem>>("POST", "route/advertise", nullptr, &body);
}

base::Result<MeshTeamACLSimulateResult> MeshInternalClientService::ACLSimulate(
    const MeshTeamACLSimulateOptions& opts) {
  Json body = ToJson(opts);
  return call<MeshTeamACLSimulateResult>("POST", "acl/simulate", nullptr, &body);
}

base::Result<std::optional<MeshExitAssignmentResult>> MeshInternalClientService::ExitAssignment(
    const MeshExitAssignmentOptions& opts) {
  Json body = ToJson(opts);
  // Clearing sends the same body but passes no reply object, so the server's answer is never
  // decoded. Success gives an empty optional; only a failed build or request is reported.
  if (opts.Clear) {
    auto req = c_->NewRequest("POST", meshPath("exit-assignment"), nullptr, &body);
    if (!req) return req.Err();
    if (Error err = c_->DoRequest(*req, nullptr)) return err;
    return std::optional<MeshExitAssignmentResult>();
  }
  auto r = call<MeshExitAssignmentResult>("POST", "exit-assignment", nullptr, &body);
  if (!r) return r.Err();
  return std::optional<MeshExitAssignmentResult>(std::move(*r));
}

base::Result<std::vector<MeshCountryPresetSummary>>
MeshInternalClientService::CountryPresetsList() {
  return call<std::vector<MeshCountryPresetSummary>>("GET", "country_presets", nullptr, nullptr);
}

base::Result<CountryPresetGetResult> MeshInternalClientService::CountryPresetGet(
    const base::Context& ctx, std::string_view countryCode, std::string_view etag) {
  auto req = c_->NewRequest("GET", meshPath("country_presets/") + std::string(countryCode));
  if (!req) return req.Err();
  // This is the only method here that puts a context on its request, so ctx can bound or cancel
  // this exchange.
  req->ctx = ctx;
  if (!etag.empty()) req->SetHeader("If-None-Match", std::string(etag));
  auto resp = c_->Send(*req);
  if (!resp) return resp.Err();
  CountryPresetGetResult out;
  // The ETag is read before the status check so that a 304 can return it too; it is "" when the
  // header is absent.
  std::string replyETag = HeaderValue(resp->headers, "ETag");
  // On 304 the result has no detail, only the tag and notModified, so the caller reuses what it
  // already holds for that tag.
  if (resp->status == 304) {
    out.etag = std::move(replyETag);
    out.notModified = true;
    return out;
  }
  // Any other status outside 200..299, other 3xx codes included, becomes an error built from the
  // status alone, without reading the body.
  if (resp->status < 200 || resp->status > 299) {
    return base::Errorf("country preset get {}: http {}", base::Quote(countryCode), resp->status);
  }
  MeshCountryPresetDetail detail;
  if (Error err = DecodeReply(resp->body, detail)) {
    return err.Wrap(fmt::format("decode country preset {}", base::Quote(countryCode)));
  }
  out.detail = std::move(detail);
  out.etag = std::move(replyETag);
  return out;
}

}  // namespace vover::api
