/*
 * Maps the local API's enrolment records to and from JSON through field tables: each table pairs a
 * wire key with a member, and DecodeFields or EncodeFields walks it. The request tables are used
 * only for decoding and the response tables only for encoding. hostInfoToAPI copies the collected
 * host facts into the record the enrolment and rotation requests send.
 */
#include <tuple>

#include "base/json_record.hpp"
#include "vover/enrolment/enroll.hpp"

namespace vover::daemon {

namespace {

using base::json::Field;

// The keys are the local API's wire names; renaming one breaks existing clients of that API.
constexpr auto enrollInitRequestFields() {
  using R = EnrollInitRequest;
  return std::tuple{
      Field("zelk_address", &R::ZelkAddress),
      Field("enroll_token", &R::EnrollToken),
      Field("environment", &R::Environment),
      Field("redirect_uri", &R::RedirectURI),
  };
}

constexpr auto enrollPollRequestFields() {
  using R = EnrollPollRequest;
  return std::tuple{Field("zelk_address", &R::ZelkAddress), Field("device_code", &R::DeviceCode)};
}

// Only "flow" lacks OmitEmpty. A headless reply encodes as {"flow":"headless","enrolled":true}; a
// device-code reply has no "enrolled" key, since false is omitted.
constexpr auto enrollInitResponseFields() {
  using R = EnrollInitResponse;
  return std::tuple{
      Field("flow", &R::Flow),
      Field("device_code", &R::DeviceCode).OmitEmpty(),
      Field("user_code", &R::UserCode).OmitEmpty(),
      Field("verification_uri", &R::VerificationURI).OmitEmpty(),
      Field("verification_uri_complete", &R::VerificationURIComplete).OmitEmpty(),
      Field("expires_in", &R::ExpiresIn).OmitEmpty(),
      Field("interval", &R::Interval).OmitEmpty(),
      Field("enrolled", &R::Enrolled).OmitEmpty(),
  };
}

// Error is never set by the daemon, so "error" is normally omitted and a poll reply is "status"
// plus a non-zero "interval".
constexpr auto enrollPollResponseFields() {
  using R = EnrollPollResponse;
  return std::tuple{
      Field("status", &R::Status),
      Field("interval", &R::Interval).OmitEmpty(),
      Field("error", &R::Error).OmitEmpty(),
  };
}

}  // namespace

base::Error FromJson(const base::Json& j, EnrollInitRequest& out) {
  return base::json::DecodeFields(j, out, enrollInitRequestFields());
}

base::Error FromJson(const base::Json& j, EnrollPollRequest& out) {
  return base::json::DecodeFields(j, out, enrollPollRequestFields());
}

base::Json ToJson(const EnrollInitResponse& r) {
  return base::json::EncodeFields(r, enrollInitResponseFields());
}

base::Json ToJson(const EnrollPollResponse& r) {
  return base::json::EncodeFields(r, enrollPollResponseFields());
}

// Fields are copied one by one, so a fact added to hostinfo::Info is not sent until it gets a line
// here.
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
