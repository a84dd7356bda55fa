#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/query.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace vover::api {

// The control plane's default base URL (a build setting).
extern const char* const DefaultAPIEndpoint;

// Caps on what a reply body may hold in memory.
inline constexpr size_t kMaxErrorBody = 1u << 20;    // a refusal's body is cut here
inline constexpr size_t kMaxRecordBody = 32u << 20;  // a larger success body is an error
// A transfer that moves no byte for this long is aborted, so a silent server cannot hold a
// call that has no overall time-out.
inline constexpr base::Duration kStallTimeout = std::chrono::seconds(60);
inline constexpr int kMaxRedirects = 10;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of a header (names compared without regard to case); "" when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);
// "x-mesh-device-token" -> "X-Mesh-Device-Token"; a name with characters outside the HTTP
// token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  std::string method;
  std::string url;
  Headers headers;  // sent in this order
  std::optional<std::string> body;
  // Bounds the exchange besides the client's own limits; the background context by default,
  // as the control-plane calls take no cancellation from their callers.
  base::Context ctx;

  // Replaces every value of the header.
  void SetHeader(std::string_view name, std::string value);
};

struct Response {
  int status = 0;
  std::string reason;  // the server's reason phrase
  Headers headers;
  std::string body;
  bool bodyTruncated = false;  // a refusal's body longer than kMaxErrorBody
  std::string url;             // after the redirects followed
};

struct ClientOptions {
  std::string userAgent;  // empty: "Zelk-Client/<version>"
  // Covers connecting, sending, waiting and reading the whole reply; zero means none.
  base::Duration timeout{0};
  base::Duration stallTimeout = kStallTimeout;
  // Plain http to a loopback address, for tests against a local server. Never the default.
  bool allowLoopbackHTTP = false;
};

// Adjusts a client while New builds it; options run in the order given.
using Option = std::function<void(ClientOptions&)>;
Option WithUserAgent(std::string userAgent);
Option WithTimeout(base::Duration timeout);
Option WithStallTimeout(base::Duration stall);
Option WithLoopbackHTTP();

// The HTTPS JSON client of the control plane, over HTTP/1.1. One client serves one operation:
// built, given its headers, used, dropped; nothing (connections, cookies) is shared between
// clients. Only https is spoken (see WithLoopbackHTTP); a redirect is followed only within the
// same scheme, host and port. One attempt per call: no retries beyond the dial policy's IPv4
// retry of a connection, and one resend of an idempotent request on a fresh connection when
// the server had closed the kept-alive one it went out on.
// Not safe for use from several tasks at once.
class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Appends a value to the default header `name`, sent with every later request.
  Client& WithHeader(std::string_view name, std::string value);

  // The request for endpoint + path, with the query's parameters and, with a body, its JSON
  // text and a newline as the body. A URL that does not parse is the error.
  base::Result<Request> NewRequest(std::string_view method, std::string_view path,
                                   const Query* query = nullptr,
                                   const base::Json* body = nullptr) const;
  // One exchange. A transport failure (no connection, TLS, time-out) is the error; any HTTP
  // status is a response.
  base::Result<Response> Send(const Request& req);
  // Send, then checkResponse, then, with a result, the body parsed as one JSON value.
  base::Error DoRequest(const Request& req, base::Json* result);

  const std::string& Endpoint() const;
  const ClientOptions& Options() const;
  const std::map<std::string, std::vector<std::string>>& DefaultHeaders() const;

  struct Impl;

 private:
  friend Client New(std::string_view baseURL, std::initializer_list<Option> opts);
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a client for the base URL (DefaultAPIEndpoint when empty). Always succeeds.
Client New(std::string_view baseURL, std::initializer_list<Option> opts = {});

// Success for 200-299; otherwise the ServerError of the body or "failed: %s".
base::Error checkResponse(const Response& resp);
// base without its trailing "/", "/", path without its leading "/".
std::string joinURLPath(std::string_view base, std::string_view path);

}  // namespace vover::api
