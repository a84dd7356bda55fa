/*
 * Turns the control plane's error replies into base::Error values. ErrorFromResponse parses the
 * body and decodes it through the same field tables that ToJson encodes with. It fills in a
 * description from the status when none came, and AsError gives the text from Error() and the kind
 * from the code. Changing a field table changes decoding and encoding together.
 */
#include "core/server_error.hpp"

#include "base/http_status.hpp"

#include <fmt/format.h>

#include <tuple>

#include "base/json_record.hpp"
#include "base/strings.hpp"

namespace vover::core {

std::string ServerError::Error() const {
  std::string out = ErrorDescription;
  for (const auto& d : Errors) {
    // Each detail gets its own indented line: description "bad" with detail name "x", message "y"
    // and no environment gives "bad\n  - x: y".
    out += fmt::format("\n  - {}: {}", d.Name, d.Message);
    if (!d.Environment.empty()) out += fmt::format(" (environment {})", d.Environment);
  }
  if (!ErrorCode.empty()) out += fmt::format("\n  Code: {}", ErrorCode);
  if (!DocumentationURL.empty()) out += fmt::format("\n  Details: {}", DocumentationURL);
  if (!RequestID.empty()) out += fmt::format("\n  Request ID: {}", RequestID);
  return out;
}

// Case-sensitive: "notfound" is not permanent.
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

namespace {

using base::json::Field;

// One Field per member pairs a JSON key with a member pointer; OmitEmpty marks the keys that are
// left out when empty.
constexpr auto detailFields() {
  using R = ServerErrorDetail;
  return std::tuple{
      Field("name", &R::Name),
      Field("environment", &R::Environment).OmitEmpty(),
      Field("error", &R::Message),
  };
}

constexpr auto serverErrorFields() {
  using R = ServerError;
  return std::tuple{
      Field("code", &R::ErrorCode),
      Field("error", &R::ErrorDescription),
      Field("errors", &R::Errors).OmitEmpty(),
      Field("documentation_url", &R::DocumentationURL).OmitEmpty(),
      Field("request_id", &R::RequestID).OmitEmpty(),
  };
}

}  // namespace

base::Error FromJson(const base::Json& j, ServerErrorDetail& out) {
  return base::json::DecodeObjectFields(j, out, detailFields());
}

base::Error FromJson(const base::Json& j, ServerError& out) {
  return base::json::DecodeObjectFields(j, out, serverErrorFields());
}

base::Json ToJson(const ServerErrorDetail& d) {
  return base::json::EncodeFields(d, detailFields());
}

base::Json ToJson(const ServerError& e) {
  return base::json::EncodeFields(e, serverErrorFields());
}

// Only the kind is checked, so a ServerError rendered by AsError counts only when its code is
// permanent.
bool IsPermanentError(const base::Error& err) {
  return err.Is(base::ErrorKind::kPermanent);
}

base::Error ErrorFromResponse(int status, std::string_view body) {
  ServerError se;
  auto parsed = base::ParseJson(body);
  // JSON null decodes as an empty record, as any object of other keys does.
  if (!parsed || (!parsed->is_object() && !parsed->is_null()) ||
      (parsed->is_object() && FromJson(*parsed, se))) {
    // Taken for a body that is not JSON, JSON that is neither an object nor null, or an object
    // that fails to decode (FromJson returns an error that tests true). An HTML page, for example,
    // ends up here as a generic error.
    return base::Error::New(
        fmt::format("failed: {}", base::EscapeControl(base::Truncate(body, kFailedBodyExcerpt))));
  }
  // A 503 whose body is "{}" gets "Unexpected response code: 503" followed by the status text.
  if (se.ErrorDescription.empty()) {
    se.ErrorDescription =
        fmt::format("Unexpected response code: {} {}", status, base::HTTPStatusText(status));
  }
  return se.AsError();
}

}  // namespace vover::core
