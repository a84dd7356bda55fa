#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/url.hpp"

namespace vover::api {

// The in-memory cookie jar of one control-plane client (RFC 6265 storage and matching), so a
// load balancer's affinity cookie set on one reply goes back on the next request of the same
// operation. It lives as long as its client and is never written anywhere.
//
// A client speaks to one origin only (redirects elsewhere are not followed): a cookie goes back
// to the host that set it (and, with a Domain attribute, which must domain-match that host, to
// the hosts below that domain). With no second host ever reached, a public-suffix list could
// not change what is sent, so the jar has none.
class CookieJar {
 public:
  using Time = std::chrono::system_clock::time_point;

  static constexpr size_t kMaxCookies = 64;
  static constexpr size_t kMaxCookieBytes = 4096;  // name and value together

  // Takes the Set-Cookie values of a reply from `url`. Malformed cookies are skipped.
  void SetCookies(const URL& url, const std::vector<std::string>& setCookies, Time now);
  // The Cookie header value for a request to `url` ("" when no cookie applies): the cookies
  // with the longest paths first, then the oldest.
  std::string CookieHeader(const URL& url, Time now) const;
  size_t Size() const { return cookies_.size(); }

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool hostOnly = true;
    bool secure = false;
    std::optional<Time> expires;
    uint64_t created = 0;
  };
  void setOne(const URL& url, std::string_view header, Time now);
  std::vector<Cookie> cookies_;
  uint64_t seq_ = 0;
};

// RFC 6265 section 5.1.1 cookie-date ("Wed, 21 Oct 2015 07:28:00 GMT" and the older forms).
std::optional<CookieJar::Time> ParseCookieDate(std::string_view text);

}  // namespace vover::api
