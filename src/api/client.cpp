/*
 * Builds and sends the control plane's JSON requests over HTTP. New applies the options to a fresh
 * Impl and only then builds the transport, so the stall time-out it is given is the configured
 * one. NewRequest composes the URL, the User-Agent, the default headers and a JSON body. Send
 * checks the method, the scheme and every header on each hop, adds cookies from the client's jar,
 * stores any Set-Cookie it gets back, and follows redirects only within one origin. DoRequest adds
 * the status check and JSON parsing on top of Send.
 */
#include "api/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/cookie_jar.hpp"
#include "api/http_transport.hpp"
#include "api/url.hpp"
#include "base/build_info.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "core/server_error.hpp"
#include "log/log.hpp"
#include "netutil/transport.hpp"

namespace vover::api {

// Taken from a macro supplied at build time.
const char* const DefaultAPIEndpoint = VOVER_DEFAULT_API_ENDPOINT;

namespace {

using base::Error;

// Letters, digits and the listed punctuation form the HTTP token set. The c != '\0' test is needed
// because strchr also finds the string's terminator when asked for byte 0.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// An empty name or method is never a token.
bool validToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Control characters (tab aside) would let a value end its header line and start another.
bool validHeaderValue(std::string_view s) {
  // Also rejects DEL (0x7f).
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// "GET" -> "Get", as transport errors name the operation.
std::string displayMethod(std::string_view m) {
  // "POST" becomes "Post": the first byte is kept and the rest is lowered. An empty method is
  // shown as "Get".
  if (m.empty()) return "Get";
  std::string out(1, m[0]);
  out += base::ToLower(m.substr(1));
  return out;
}

// Keeps err as the cause, so its kind survives behind the message "<Method> <quoted url>: <err>".
Error urlError(std::string_view method, std::string_view url, const Error& err) {
  return Error::WithCause(fmt::format("{} {}: {}", displayMethod(method), base::Quote(url), err),
                          err);
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  auto a = base::Addr::Parse(host);
  return a && a->Unmap().IsLoopback();
}

Error checkScheme(const URL& u, const ClientOptions& opts) {
  if (u.scheme == "https") return Error();
  // Plain http passes only when WithLoopbackHTTP was given and the host is loopback.
  if (u.scheme == "http" && opts.allowLoopbackHTTP && isLoopbackHost(u.host)) return Error();
  // The device token and the enrolment key travel in headers: never in the clear.
  return base::KindErrorf(base::ErrorKind::kInvalid,
                          "refusing scheme {}: the control plane is reached over https only",
                          base::Quote(u.scheme));
}

// Any other status, 304 included, is handed back as the reply.
bool isRedirectStatus(int s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

}  // namespace

// State shared by every call on one client: the base URL, the options, the default headers in a
// map sorted by name, one transport and the cookie jar.
struct Client::Impl {
  std::string endpoint;
  ClientOptions opts;
  std::map<std::string, std::vector<std::string>> headers;
  std::unique_ptr<detail::Transport> transport;
  CookieJar jar;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// A null option is skipped. Options run before the transport is built because the transport reads
// opts.stallTimeout.
Client New(std::string_view baseURL, std::initializer_list<Option> opts) {
  auto impl = std::make_unique<Client::Impl>();
  impl->endpoint = baseURL.empty() ? std::string(DefaultAPIEndpoint) : std::string(baseURL);
  netutil::HTTPTransport settings = netutil::NewHTTPTransport();
  for (const auto& o : opts) {
    if (o) o(impl->opts);
  }
  impl->transport =
      std::make_unique<detail::Transport>(std::move(settings), impl->opts.stallTimeout);
  return Client(std::move(impl));
}

Option WithUserAgent(std::string userAgent) {
  return [ua = std::move(userAgent)](ClientOptions& o) { o.userAgent = ua; };
}
Option WithTimeout(base::Duration timeout) {
  return [timeout](ClientOptions& o) { o.timeout = timeout; };
}
Option WithStallTimeout(base::Duration stall) {
  return [stall](ClientOptions& o) { o.stallTimeout = stall; };
}
Option WithLoopbackHTTP() {
  return [](ClientOptions& o) { o.allowLoopbackHTTP = true; };
}

Client& Client::WithHeader(std::string_view name, std::string value) {
  // Appends rather than replaces. Map keys are case-sensitive, so "x-a" and "X-A" stay separate
  // entries; both are canonicalised in NewRequest.
  impl_->headers[std::string(name)].push_back(std::move(value));
  return *this;
}

const std::string& Client::Endpoint() const {
  return impl_->endpoint;
}
const ClientOptions& Client::Options() const {
  return impl_->opts;
}
const std::map<std::string, std::vector<std::string>>& Client::DefaultHeaders() const {
  return impl_->headers;
}

void Request::SetHeader(std::string_view name, std::string value) {
  // Drops every value whose name matches without regard to case, then appends the canonical name,
  // so the header moves to the end of the send order.
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header& h) { return base::EqualFold(h.name, name); }),
                headers.end());
  headers.push_back({CanonicalHeaderKey(name), std::move(value)});
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

// A letter at the start or right after '-' is raised and every other letter lowered:
// "CONTENT-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name) {
  if (!validToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string joinURLPath(std::string_view base, std::string_view path) {
  return std::string(base::TrimRight(base, "/")) + "/" + std::string(base::TrimLeft(path, "/"));
}

// Headers come out as User-Agent, then the defaults in map order, then Content-Type when there is
// a body. A query that encodes to nothing adds no "?". The scheme is checked only later, in Send.
base::Result<Request> Client::NewRequest(std::string_view method, std::string_view path,
                                         const Query* query, const base::Json* body) const {
  Request r;
  r.method = std::string(method);
  r.url = joinURLPath(impl_->endpoint, path);
  if (query != nullptr) {
    std::string enc = query->Encode();
    if (!enc.empty()) r.url += "?" + enc;
  }
  if (body != nullptr) r.body = base::DumpJson(*body) + "\n";
  auto parts = ParseURL(r.url);
  if (!parts) return parts.Err();
  const std::string& ua = impl_->opts.userAgent;
  r.headers.push_back(
      {"User-Agent", ua.empty() ? fmt::format("Zelk-Client/{}", base::BuildVersion) : ua});
  for (const auto& [name, values] : impl_->headers) {
    for (const auto& v : values) r.headers.push_back({CanonicalHeaderKey(name), v});
  }
  if (body != nullptr) r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

base::Result<Response> Client::Send(const Request& req) {
  Impl& c = *impl_;
  // Working copies: a redirect may rewrite the method, URL, body and headers between hops.
  std::string method = req.method;
  std::string url = req.url;
  std::optional<std::string> body = req.body;
  Headers headers = req.headers;

  base::Context rctx = req.ctx;
  base::CancelFunc cancel;
  // Set once before the loop, so the time-out bounds the whole call, every redirect hop included.
  // The guard cancels it on each return.
  if (c.opts.timeout > base::Duration::zero()) {
    std::tie(rctx, cancel) = base::WithTimeout(req.ctx, c.opts.timeout);
  }
  base::ScopedCancel guard(cancel);

  for (int hop = 0;; hop++) {
    // Checked again on every hop because the URL and method can change after a redirect.
    if (!validToken(method)) {
      return urlError(method, url,
                      base::Errorf("net/http: invalid method {}", base::Quote(method)));
    }
    auto parts = ParseURL(url);
    if (!parts) return urlError(method, url, parts.Err());
    if (Error err = checkScheme(*parts, c.opts)) return urlError(method, url, err);
    for (const auto& h : headers) {
      if (!validToken(h.name)) {
        return urlError(
            method, url,
            base::Errorf("net/http: invalid header field name {}", base::Quote(h.name)));
      }
      // The value is never quoted: it may be a secret.
      if (!validHeaderValue(h.value)) {
        return urlError(
            method, url,
            base::Errorf("net/http: invalid header field value for {}", base::Quote(h.name)));
      }
    }

    detail::RoundTripRequest rt;
    rt.method = method;
    rt.url = *parts;
    rt.headers = headers;
    rt.body = &body;
    rt.ctx = rctx;
    rt.callerCtx = req.ctx;
    // Cookies are looked up again for each hop's URL. They go only into rt.headers, so the next
    // hop does not carry stale ones.
    std::string cookies = c.jar.CookieHeader(*parts, std::chrono::system_clock::now());
    if (!cookies.empty()) rt.headers.push_back({"Cookie", std::move(cookies)});
    auto sent = c.transport->RoundTrip(rt);
    if (!sent) return urlError(method, url, sent.Err());
    Response resp = std::move(*sent);
    resp.url = url;
    std::vector<std::string> setCookies;
    // Stored before the redirect decision, so a cookie set by a 3xx goes with the next hop.
    for (const auto& h : resp.headers) {
      if (base::EqualFold(h.name, "Set-Cookie")) setCookies.push_back(h.value);
    }
    if (!setCookies.empty()) {
      c.jar.SetCookies(*parts, setCookies, std::chrono::system_clock::now());
    }

    std::string location = HeaderValue(resp.headers, "Location");
    if (!isRedirectStatus(resp.status) || location.empty()) return resp;
    // A Location that does not parse is not followed: the 3xx is the answer.
    auto next = ResolveReference(*parts, location);
    if (!next) return resp;
    std::string target = next->String();
    if (!next->SameOrigin(*parts)) {
      // The headers would go along: the 3xx itself is the caller's answer.
      log::Warn("Control-plane redirect to another origin not followed",
                {{"status", resp.status},
                 {"location", base::EscapeControl(base::Truncate(target, 256))}});
      return resp;
    }
    // hop counts the redirects already followed: ten are followed, and an eleventh redirect reply
    // ends the call with an error naming its target.
    if (hop >= kMaxRedirects) {
      return urlError(method, target, base::Errorf("stopped after {} redirects", kMaxRedirects));
    }
    // 301, 302 and 303 turn any method other than GET or HEAD into a GET with no body and no
    // Content-Type. 307 and 308 keep the method and the body.
    if ((resp.status == 301 || resp.status == 302 || resp.status == 303) && method != "GET" &&
        method != "HEAD") {
      method = "GET";
      body.reset();
      headers.erase(
          std::remove_if(headers.begin(), headers.end(),
                         [](const Header& h) { return base::EqualFold(h.name, "Content-Type"); }),
          headers.end());
    }
    url = target;
  }
}

base::Error Client::DoRequest(const Request& req, base::Json* result) {
  auto resp = Send(req);
  if (!resp) return resp.Err();
  if (Error err = checkResponse(*resp)) return err;
  if (result == nullptr) return Error();
  // With a result wanted, a blank body is an error rather than an empty value. Without one, the
  // body is ignored.
  if (base::TrimSpace(resp->body).empty()) return Error::New("unexpected end of JSON input");
  auto parsed = base::ParseJson(resp->body);
  if (!parsed) return parsed.Err();
  *result = std::move(*parsed);
  return Error();
}

base::Error checkResponse(const Response& resp) {
  // Any 2xx is success. Every other status is turned into an error from the status and body by
  // core::ErrorFromResponse.
  if (resp.status >= 200 && resp.status <= 299) return Error();
  return core::ErrorFromResponse(resp.status, resp.body);
}

}  // namespace vover::api
