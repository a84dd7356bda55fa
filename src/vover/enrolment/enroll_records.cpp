#include "base/json_decode.hpp"
#include "vover/enrolment/enroll.hpp"

namespace vover::daemon {

base::Error FromJson(const base::Json& j, EnrollInitRequest& out) {
  base::json::ObjectReader r(j);
  r.Field("zelk_address", out.ZelkAddress)
      .Field("enroll_token", out.EnrollToken)
      .Field("environment", out.Environment)
      .Field("redirect_uri", out.RedirectURI);
  return r.Finish();
}

base::Error FromJson(const base::Json& j, EnrollPollRequest& out) {
  base::json::ObjectReader r(j);
  r.Field("zelk_address", out.ZelkAddress).Field("device_code", out.DeviceCode);
  return r.Finish();
}

base::Json ToJson(const EnrollInitResponse& r) {
  base::Json j = base::Json::object();
  j["flow"] = r.Flow;
  base::PutText(j, "device_code", r.DeviceCode);
  base::PutText(j, "user_code", r.UserCode);
  base::PutText(j, "verification_uri", r.VerificationURI);
  base::PutText(j, "verification_uri_complete", r.VerificationURIComplete);
  if (r.ExpiresIn != 0) j["expires_in"] = r.ExpiresIn;
  if (r.Interval != 0) j["interval"] = r.Interval;
  if (r.Enrolled) j["enrolled"] = true;
  return j;
}

base::Json ToJson(const EnrollPollResponse& r) {
  base::Json j = base::Json::object();
  j["status"] = r.Status;
  if (r.Interval != 0) j["interval"] = r.Interval;
  base::PutText(j, "error", r.Error);
  return j;
}

api::MeshHostInfo hostInfoToAPI(const hostinfo::Info& info) {
  api::MeshHostInfo h;
  h.Hostname = info.Hostname;
  h.HardwareID = info.HardwareID;
  h.OS = info.OS;
  h.Arch = info.Arch;
  h.Platform = info.Platform;
  h.PlatformVersion = info.PlatformVersion;
  h.KernelVersion = info.KernelVersion;
  h.VirtualizationSystem = info.VirtualizationSystem;
  h.VirtualizationRole = info.VirtualizationRole;
  h.Runtime = info.Runtime;
  return h;
}

}  // namespace vover::daemon
