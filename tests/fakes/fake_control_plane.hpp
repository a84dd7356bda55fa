/*
 * Lets a test stand in for the control plane: Factory hands the daemon a builder that makes one
 * ClientImpl per set of options, each bound back to this object. Every client method first appends
 * a Call to the shared list under the mutex. It then either returns a "not scripted" error or
 * passes its options and arguments to the matching public handler. Recording comes before the
 * handler check, so unscripted calls still appear in Calls(). Handlers are plain fields read
 * without the lock, so a test sets them before the daemon can call in, while the call list may be
 * read from any thread.
 */
#pragma once

// A scripted control plane for the daemon's ControlPlane seam: every client it builds and every
// call on it is recorded with the client's options and the request's JSON; each call answers
// through a handler the test sets (unset handlers fail with "not scripted").
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vover/enrolment/control_plane.hpp"

namespace vover::fakes {

class FakeControlPlaneAPI {
 public:
  // One recorded call; opts is held by value, so calls from clients built with different options
  // can be told apart.
  struct Call {
    std::string name;  // "HeadlessEnroll", "DeviceCodeInit", ...
    daemon::ControlPlaneOptions opts;
    base::Json body;  // the request record as it would travel; null without one
  };

  // Each handler gets the options of the client that was called first, then the same arguments as
  // the ControlPlane method, and returns what that method returns.
  template <class R, class... A>
  using Handler = std::function<base::Result<R>(const daemon::ControlPlaneOptions&, const A&...)>;

  Handler<api::MeshDeviceCodeInitResult, api::MeshDeviceCodeInitOptions> deviceCodeInit;
  Handler<api::MeshDeviceCodePollResult, api::MeshDeviceCodePollOptions> deviceCodePoll;
  Handler<api::MeshEnrolledResult, api::MeshHeadlessEnrollOptions> headlessEnroll;
  Handler<api::MeshCertRotateResult, api::MeshCertRotateOptions> certRotate;
  std::function<base::Error(const daemon::ControlPlaneOptions&)> selfRevoke;
  // The request is the list of strings itself; it is recorded as a JSON array of those strings.
  Handler<api::MeshNodesResult, std::vector<std::string>> meshNodes;
  // The result is optional, so a handler can answer with success and no assignment at all.
  Handler<std::optional<api::MeshExitAssignmentResult>, api::MeshExitAssignmentOptions>
      exitAssignment;
  std::function<base::Result<std::vector<api::MeshDeviceSummary>>(
      const daemon::ControlPlaneOptions&)>
      teamDevices;
  std::function<base::Result<std::vector<api::MeshCountryPresetSummary>>(
      const daemon::ControlPlaneOptions&)>
      countryPresetsList;
  Handler<std::vector<api::MeshRouteAdvertiseItem>, api::MeshRouteAdvertiseOptions> routeAdvertise;
  // With the call's context, the code and the entity tag sent.
  std::function<base::Result<daemon::CountryPresetReply>(
      const daemon::ControlPlaneOptions&, const base::Context&, std::string_view code,
      std::string_view etag)>
      countryPresetGet;
  Handler<api::MeshTeamACLSimulateResult, api::MeshTeamACLSimulateOptions> aclSimulate;

  // The builder captures this, so the fake must outlive every client it builds; each call makes a
  // fresh client holding its own copy of the options.
  std::function<std::unique_ptr<daemon::ControlPlane>(const daemon::ControlPlaneOptions&)>
  Factory() {
    return [this](const daemon::ControlPlaneOptions& o) -> std::unique_ptr<daemon::ControlPlane> {
      return std::make_unique<ClientImpl>(*this, o);
    };
  }

  // A copy taken under the lock, so a test can walk it while the daemon keeps calling.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Filters one snapshot by exact name outside the lock, keeping the order in which the calls were
  // made.
  std::vector<Call> Calls(const std::string& name) const {
    std::vector<Call> out;
    for (auto& c : Calls()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  // Only the recorded calls go; handlers stay set.
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }
  // No calls recorded, no handlers set.
  void Reset() {
    Clear();
    // Handlers are reset without the lock, so Reset must not run while a client call may be in
    // flight.
    deviceCodeInit = nullptr;
    deviceCodePoll = nullptr;
    headlessEnroll = nullptr;
    certRotate = nullptr;
    selfRevoke = nullptr;
    meshNodes = nullptr;
    exitAssignment = nullptr;
    teamDevices = nullptr;
    countryPresetsList = nullptr;
    routeAdvertise = nullptr;
    countryPresetGet = nullptr;
    aclSimulate = nullptr;
  }

 private:
  // Called by every client method before it looks at its handler; the options are copied into the
  // entry.
  void record(std::string name, const daemon::ControlPlaneOptions& o, base::Json body) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back({std::move(name), o, std::move(body)});
  }

  // The message is the method name followed by ": not scripted", e.g. "SelfRevoke: not scripted".
  static base::Error notScripted(const char* name) {
    return base::Error::New(std::string(name) + ": not scripted");
  }

  // Holds a reference to the fake and its own options; every method follows the same record,
  // check, forward pattern.
  class ClientImpl final : public daemon::ControlPlane {
   public:
    ClientImpl(FakeControlPlaneAPI& f, daemon::ControlPlaneOptions o) : f_(f), o_(std::move(o)) {}

    base::Result<api::MeshDeviceCodeInitResult> DeviceCodeInit(
        const api::MeshDeviceCodeInitOptions& r) override {
      // The body is the request converted by api::ToJson, so a test can assert on the JSON the
      // daemon would have sent.
      f_.record("DeviceCodeInit", o_, api::ToJson(r));
      if (!f_.deviceCodeInit) return notScripted("DeviceCodeInit");
      return f_.deviceCodeInit(o_, r);
    }
    base::Result<api::MeshDeviceCodePollResult> DeviceCodePoll(
        const api::MeshDeviceCodePollOptions& r) override {
      f_.record("DeviceCodePoll", o_, api::ToJson(r));
      if (!f_.deviceCodePoll) return notScripted("DeviceCodePoll");
      return f_.deviceCodePoll(o_, r);
    }
    base::Result<api::MeshEnrolledResult> HeadlessEnroll(
        const api::MeshHeadlessEnrollOptions& r) override {
      f_.record("HeadlessEnroll", o_, api::ToJson(r));
      if (!f_.headlessEnroll) return notScripted("HeadlessEnroll");
      return f_.headlessEnroll(o_, r);
    }
    base::Result<api::MeshCertRotateResult> CertRotate(
        const api::MeshCertRotateOptions& r) override {
      f_.record("CertRotate", o_, api::ToJson(r));
      if (!f_.certRotate) return notScripted("CertRotate");
      return f_.certRotate(o_, r);
    }
    base::Error SelfRevoke() override {
      // There is no request record, so the body is a null Json; the method answers with a plain
      // Error rather than a Result.
      f_.record("SelfRevoke", o_, base::Json());
      if (!f_.selfRevoke) return notScripted("SelfRevoke");
      return f_.selfRevoke(o_);
    }
    base::Result<api::MeshNodesResult> MeshNodes(const std::vector<std::string>& s) override {
      // The list becomes a JSON array of strings in the record.
      f_.record("MeshNodes", o_, base::Json(s));
      if (!f_.meshNodes) return notScripted("MeshNodes");
      return f_.meshNodes(o_, s);
    }
    base::Result<std::vector<api::MeshDeviceSummary>> TeamDevices() override {
      // No request record, so the body is a null Json.
      f_.record("TeamDevices", o_, base::Json());
      if (!f_.teamDevices) return notScripted("TeamDevices");
      return f_.teamDevices(o_);
    }
    base::Result<std::vector<api::MeshRouteAdvertiseItem>> RouteAdvertise(
        const api::MeshRouteAdvertiseOptions& r) override {
      f_.record("RouteAdvertise", o_, api::ToJson(r));
      if (!f_.routeAdvertise) return notScripted("RouteAdvertise");
      return f_.routeAdvertise(o_, r);
    }
    base::Result<api::MeshTeamACLSimulateResult> ACLSimulate(
        const api::MeshTeamACLSimulateOptions& r) override {
      f_.record("ACLSimulate", o_, api::ToJson(r));
      if (!f_.aclSimulate) return notScripted("ACLSimulate");
      return f_.aclSimulate(o_, r);
    }
    base::Result<std::optional<api::MeshExitAssignmentResult>> ExitAssignment(
        const api::MeshExitAssignmentOptions& r) override {
      f_.record("ExitAssignment", o_, api::ToJson(r));
      if (!f_.exitAssignment) return notScripted("ExitAssignment");
      return f_.exitAssignment(o_, r);
    }
    base::Result<std::vector<api::MeshCountryPresetSummary>> CountryPresetsList() override {
      // No request record, so the body is a null Json.
      f_.record("CountryPresetsList", o_, base::Json());
      if (!f_.countryPresetsList) return notScripted("CountryPresetsList");
      return f_.countryPresetsList(o_);
    }
    base::Result<daemon::CountryPresetReply> CountryPresetGet(const base::Context& ctx,
                                                              std::string_view code,
                                                              std::string_view etag) override {
      // With no request record to convert, the fake builds an object holding country_code and
      // etag. The context is not recorded, only handed to the handler.
      base::Json body = base::Json::object();
      body["country_code"] = std::string(code);
      body["etag"] = std::string(etag);
      f_.record("CountryPresetGet", o_, body);
      if (!f_.countryPresetGet) return notScripted("CountryPresetGet");
      return f_.countryPresetGet(o_, ctx, code, etag);
    }

   private:
    // A reference, not ownership: the fake must live as long as this client.
    FakeControlPlaneAPI& f_;
    daemon::ControlPlaneOptions o_;
  };

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace vover::fakes
