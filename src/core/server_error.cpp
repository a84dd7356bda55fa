#include "core/server_error.hpp"

#include "base/http_status.hpp"

#include <fmt/format.h>

#include "base/json_decode.hpp"
#include "base/strings.hpp"

namespace vover::core {

std::string ServerError::Error() const {
  std::string out = ErrorDescription;
  for (const auto& d : Errors) {
    out += fmt::format("\n  - {}: {}", d.Name, d.Message);
    if (!d.Environment.empty()) out += fmt::format(" (environment {})", d.Environment);
  }
  if (!ErrorCode.empty()) out += fmt::format("\n  Code: {}", ErrorCode);
  if (!DocumentationURL.empty()) out += fmt::format("\n  Details: {}", DocumentationURL);
  if (!RequestID.empty()) out += fmt::format("\n  Request ID: {}", RequestID);
  return out;
}

bool ServerError::IsPermanentError() const {
  static constexpr std::string_view kPermanent[] = {
      "NotFound", "Forbidden", "BadRequest", "Unauthorized", "PaymentRequired", "UpgradeRequired"};
  for (auto c : kPermanent) {
    if (ErrorCode == c) return true;
  }
  return false;
}

base::Error ServerError::AsError() const {
  return base::Error::New(
      Error(), IsPermanentError() ? base::ErrorKind::kPermanent : base::ErrorKind::kGeneric);
}

base::Error FromJson(const base::Json& j, ServerErrorDetail& out) {
  if (!j.is_object()) return base::json::TypeError(j, "object");
  base::json::ObjectReader r(j);
  r.Field("name", out.Name).Field("environment", out.Environment).Field("error", out.Message);
  return r.Finish();
}

base::Error FromJson(const base::Json& j, ServerError& out) {
  if (!j.is_object()) return base::json::TypeError(j, "object");
  base::json::ObjectReader r(j);
  r.Field("code", out.ErrorCode)
      .Field("error", out.ErrorDescription)
      .Field("errors", out.Errors)
      .Field("documentation_url", out.DocumentationURL)
      .Field("request_id", out.RequestID);
  return r.Finish();
}

base::Json ToJson(const ServerError& e) {
  base::Json j = base::Json::object();
  j["code"] = e.ErrorCode;
  j["error"] = e.ErrorDescription;
  if (!e.Errors.empty()) {
    base::Json list = base::Json::array();
    for (const auto& d : e.Errors) {
      base::Json dj = base::Json::object();
      dj["name"] = d.Name;
      if (!d.Environment.empty()) dj["environment"] = d.Environment;
      dj["error"] = d.Message;
      list.push_back(std::move(dj));
    }
    j["errors"] = std::move(list);
  }
  base::PutText(j, "documentation_url", e.DocumentationURL);
  base::PutText(j, "request_id", e.RequestID);
  return j;
}

bool IsPermanentError(const base::Error& err) {
  return err.Is(base::ErrorKind::kPermanent);
}

base::Error ErrorFromResponse(int status, std::string_view body) {
  ServerError se;
  auto parsed = base::ParseJson(body);
  // JSON null decodes as an empty record, as any object of other keys does.
  if (!parsed || (!parsed->is_object() && !parsed->is_null()) ||
      (parsed->is_object() && FromJson(*parsed, se))) {
    return base::Error::New(
        fmt::format("failed: {}", base::EscapeControl(base::Truncate(body, kFailedBodyExcerpt))));
  }
  if (se.ErrorDescription.empty()) {
    se.ErrorDescription =
        fmt::format("Unexpected response code: {} {}", status, base::HTTPStatusText(status));
  }
  return se.AsError();
}

}  // namespace vover::core
