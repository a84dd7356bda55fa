#include "core/server_error.hpp"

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
  if (!e.DocumentationURL.empty()) j["documentation_url"] = e.DocumentationURL;
  if (!e.RequestID.empty()) j["request_id"] = e.RequestID;
  return j;
}

bool IsPermanentError(const base::Error& err) {
  return err.Is(base::ErrorKind::kPermanent);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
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
        fmt::format("Unexpected response code: {} {}", status, StatusText(status));
  }
  return se.AsError();
}

}  // namespace vover::core
