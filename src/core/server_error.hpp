#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vover::core {

struct ServerErrorDetail {
  std::string Name;         // "name"
  std::string Environment;  // "environment", omitted when empty
  std::string Message;      // "error"
};

// The control plane's JSON error body, and the error of every call it refuses.
struct ServerError {
  std::string ErrorCode;                  // "code"
  std::string ErrorDescription;           // "error"
  std::vector<ServerErrorDetail> Errors;  // "errors", omitted when empty
  std::string DocumentationURL;           // "documentation_url", omitted when empty
  std::string RequestID;                  // "request_id", omitted when empty

  // The description, then one line per detail, the code, the documentation URL and the
  // request id, each line only when its value is not empty, joined by newlines.
  std::string Error() const;
  // The code is one of NotFound, Forbidden, BadRequest, Unauthorized, PaymentRequired,
  // UpgradeRequired (exact comparison).
  bool IsPermanentError() const;
  // The error value callers get: Error() as its text, kind kPermanent when permanent.
  base::Error AsError() const;
};

base::Error FromJson(const base::Json& j, ServerError& out);
base::Error FromJson(const base::Json& j, ServerErrorDetail& out);
base::Json ToJson(const ServerError& e);
base::Json ToJson(const ServerErrorDetail& d);

// True when the error, or any cause it wraps, is a permanent control-plane refusal.
bool IsPermanentError(const base::Error& err);

// The error of a reply outside 200-299: the body decoded as a ServerError (an empty
// description becomes "Unexpected response code: %d %s"), else "failed: %s" with an escaped
// excerpt of the body, which is never permanent.
base::Error ErrorFromResponse(int status, std::string_view body);

// Longest excerpt of a body that goes into "failed: %s".
inline constexpr size_t kFailedBodyExcerpt = 512;

}  // namespace vover::core
