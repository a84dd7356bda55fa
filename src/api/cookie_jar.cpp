/*
 * Stores cookies from Set-Cookie headers and builds the Cookie header for later requests,
 * following the parsing, domain, path and date rules of RFC 6265. SetCookies hands each header to
 * setOne, which parses the name, value and attributes, then adds, replaces or deletes the matching
 * entry in cookies_. CookieHeader filters those entries by expiry, host, path and scheme, then
 * orders them. seq_ only grows and stamps each new cookie, so "created" gives creation order for
 * both eviction and output order. ParseCookieDate turns an Expires value into a time point, with
 * dates outside the clock's range pinned to its ends.
 */
#include "api/cookie_jar.hpp"

#include <algorithm>

#include "base/netip.hpp"
#include "base/strings.hpp"

namespace vover::api {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isTokenChar(unsigned char c) {
  // Control characters, space, DEL and every byte above 0x7f are refused, then the separator
  // characters listed below.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool validName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// A value goes back in a header line: no control characters, no ";" that would start another
// cookie.
bool validValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == ';';
  });
}

bool isIP(const std::string& host) {
  return base::Addr::Parse(host).Ok();
}

// RFC 6265 section 5.1.3.
bool domainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  // A host that parses as an IP address matches only exactly. A name must end with the domain and
  // have a dot just before it: "a.example.com" matches "example.com", "badexample.com" does not.
  if (isIP(host) || host.size() <= domain.size()) return false;
  return host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string requestPath(const URL& u) {
  // A request path that is empty or not absolute counts as "/", so callers always get a path
  // starting with '/'.
  return u.path.empty() || u.path[0] != '/' ? std::string("/") : u.path;
}

// RFC 6265 section 5.1.4.
std::string defaultPath(const URL& u) {
  std::string p = requestPath(u);
  size_t slash = p.rfind('/');
  // requestPath always starts with '/', so rfind never fails. "/a/b" gives "/a", and "/a" gives
  // slash 0 and so "/".
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool pathMatch(const std::string& reqPath, const std::string& cookiePath) {
  if (reqPath == cookiePath) return true;
  if (reqPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
  // Prefix match only at a segment boundary: cookie path "/a" matches "/a/x" but not "/ab".
  // cookiePath is never empty here, since stored paths start with '/'.
  return cookiePath.back() == '/' || reqPath[cookiePath.size()] == '/';
}

bool isDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
         (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

// 1 to maxDigits digits at the front of s; the rest must be empty or start with a non-digit.
std::optional<int> leadingNumber(std::string_view s, size_t minDigits, size_t maxDigits,
                                 size_t& used) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) n++;
  // Rejects too few or too many digits, so "2015" fails a 1-to-2 digit day test and can be taken
  // as a year instead.
  if (n < minDigits || n > maxDigits) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; i++) v = v * 10 + (s[i] - '0');
  used = n;
  return v;
}

bool parseTime(std::string_view tok, int& h, int& m, int& s) {
  int parts[3];
  for (int i = 0; i < 3; i++) {
    size_t used = 0;
    auto v = leadingNumber(tok, 1, 2, used);
    if (!v) return false;
    parts[i] = *v;
    // Each part is 1 or 2 digits, and parts are split by ':'. "07:28:00" gives 7, 28, 0. Nothing
    // after the seconds is checked.
    tok.remove_prefix(used);
    if (i < 2) {
      if (tok.empty() || tok[0] != ':') return false;
      tok.remove_prefix(1);
    }
  }
  h = parts[0];
  m = parts[1];
  s = parts[2];
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February's leap day falls at the end of the year. Example:
  // 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m is 1 to 12 here, since the caller only sets month from the table index.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The clock counts nanoseconds in 64 bits (about 1678 to 2262): dates outside are its ends.
CookieJar::Time clampedTime(int64_t secsSinceEpoch) {
  // 9e9 seconds stays inside the roughly 9.22e9 seconds that int64 nanoseconds can hold.
  constexpr int64_t kLimit = 9'000'000'000;
  if (secsSinceEpoch >= kLimit) return CookieJar::Time::max();
  if (secsSinceEpoch <= -kLimit) return CookieJar::Time::min();
  return CookieJar::Time(std::chrono::seconds(secsSinceEpoch));
}

}  // namespace

std::optional<CookieJar::Time> ParseCookieDate(std::string_view text) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) i++;
    size_t start = i;
    while (i < text.size() && !isDelimiter(static_cast<unsigned char>(text[i]))) i++;
    std::string_view tok = text.substr(start, i - start);
    if (tok.empty()) continue;
    size_t used = 0;
    // Each token is tried as time, then day, then month, then year, and each field is filled once.
    // In "Wed, 21 Oct 2015 07:28:00 GMT", "Wed" and "GMT" fit nothing, and "21" is taken as the
    // day before "2015" can be.
    if (!haveTime && parseTime(tok, hour, minute, second)) {
      haveTime = true;
    } else if (!haveDay && leadingNumber(tok, 1, 2, used)) {
      day = *leadingNumber(tok, 1, 2, used);
      haveDay = true;
    } else if (!haveMonth && tok.size() >= 3 &&
               std::find_if(std::begin(kMonths), std::end(kMonths), [&](const char* m) {
                 return base::EqualFold(tok.substr(0, 3), m);
               }) != std::end(kMonths)) {
      for (int k = 0; k < 12; k++) {
        // Only the first three letters count, case-folded, so "October" is month 10.
        if (base::EqualFold(tok.substr(0, 3), kMonths[k])) month = k + 1;
      }
      haveMonth = true;
    } else if (!haveYear && leadingNumber(tok, 2, 4, used)) {
      year = *leadingNumber(tok, 2, 4, used);
      haveYear = true;
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  // Two-digit years: 70–99 become 19xx, and 0–69 become 20xx. So "94" is 1994 and "15" is 2015.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (year < 1601 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  return clampedTime(secs);
}

void CookieJar::SetCookies(const URL& url, const std::vector<std::string>& setCookies, Time now) {
  for (const auto& h : setCookies) setOne(url, h, now);
}

void CookieJar::setOne(const URL& url, std::string_view header, Time now) {
  // This cheap length check runs before parsing. The name-and-value cap is checked after trimming.
  if (header.size() > 2 * kMaxCookieBytes) return;
  size_t semi = header.find(';');
  std::string_view pair = header.substr(0, semi);
  std::string_view attrs = semi == std::string_view::npos ? "" : header.substr(semi + 1);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.name = std::string(base::TrimSpace(pair.substr(0, eq)));
  c.value = std::string(base::TrimSpace(pair.substr(eq + 1)));
  if (!validName(c.name) || !validValue(c.value)) return;
  if (c.name.size() + c.value.size() > kMaxCookieBytes) return;

  std::optional<Time> maxAge;
  std::optional<Time> expires;
  std::string domain;
  std::string path;
  while (!attrs.empty()) {
    size_t next = attrs.find(';');
    std::string_view av = attrs.substr(0, next);
    attrs = next == std::string_view::npos ? "" : attrs.substr(next + 1);
    size_t aeq = av.find('=');
    std::string_view name = base::TrimSpace(av.substr(0, aeq));
    std::string_view value =
        aeq == std::string_view::npos ? std::string_view() : base::TrimSpace(av.substr(aeq + 1));
    if (base::EqualFold(name, "expires")) {
      // A later Expires replaces an earlier one. An unparseable date clears it to none.
      expires = ParseCookieDate(value);
    } else if (base::EqualFold(name, "max-age")) {
      bool neg = !value.empty() && value[0] == '-';
      std::string_view digits = neg ? value.substr(1) : value;
      // A Max-Age with no digits or with any non-digit is ignored, and an earlier Max-Age is kept.
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) continue;
      // Ten digits are over 300 years: longer is the same as that.
      int64_t secs = 0;
      // "12345678901" reads as 1234567890.
      for (char d : digits.substr(0, 10)) secs = secs * 10 + (d - '0');
      if (neg || secs == 0) {
        // Zero or negative becomes the earliest time, so the cookie is already expired and is
        // deleted below.
        maxAge = Time::min();
      } else {
        int64_t nowSecs =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        maxAge = clampedTime(nowSecs + secs);
      }
    } else if (base::EqualFold(name, "domain")) {
      if (value.empty()) continue;
      if (value[0] == '.') value.remove_prefix(1);
      // A leading dot is dropped and the domain lowercased, so ".Example.COM" is stored as
      // "example.com".
      domain = base::ToLower(value);
    } else if (base::EqualFold(name, "path")) {
      // A Path that is not absolute is cleared, so the default path from the request URL is used.
      path = value.empty() || value[0] != '/' ? std::string() : std::string(value);
    } else if (base::EqualFold(name, "secure")) {
      c.secure = true;
    }
  }
  // Max-Age wins over Expires.
  c.expires = maxAge ? maxAge : expires;
  if (!domain.empty()) {
    // A Domain the request host does not domain-match rejects the whole cookie.
    if (!domainMatch(url.host, domain)) return;
    c.domain = domain;
    c.hostOnly = false;
  } else {
    c.domain = url.host;
  }
  c.path = path.empty() ? defaultPath(url) : path;
  if (!validValue(c.path) || c.path.size() > kMaxCookieBytes) return;

  bool expired = c.expires && *c.expires <= now;
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  if (same != cookies_.end()) {
    // A replacement keeps the old creation stamp, so its place in eviction and header order stays
    // the same.
    c.created = same->created;
    if (expired) {
      // Setting an already expired cookie deletes the stored one with the same name, domain and
      // path.
      cookies_.erase(same);
    } else {
      *same = std::move(c);
    }
    return;
  }
  if (expired) return;
  c.created = ++seq_;
  // The jar is full: one entry is removed before the new one is added, so Size never exceeds
  // kMaxCookies.
  if (cookies_.size() >= kMaxCookies) {
    // Expired cookies go first, then the oldest.
    auto drop = std::find_if(cookies_.begin(), cookies_.end(),
                             [&](const Cookie& o) { return o.expires && *o.expires <= now; });
    if (drop == cookies_.end()) {
      drop =
          std::min_element(cookies_.begin(), cookies_.end(),
                           [](const Cookie& a, const Cookie& b) { return a.created < b.created; });
    }
    cookies_.erase(drop);
  }
  cookies_.push_back(std::move(c));
}

std::string CookieJar::CookieHeader(const URL& url, Time now) const {
  std::string reqPath = requestPath(url);
  std::vector<const Cookie*> out;
  for (const auto& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    // Host-only cookies need an exact host. Domain cookies also go to hosts below the domain.
    if (c.hostOnly ? url.host != c.domain : !domainMatch(url.host, c.domain)) continue;
    if (!pathMatch(reqPath, c.path)) continue;
    if (c.secure && url.scheme != "https") continue;
    out.push_back(&c);
  }
  // Longer paths come first, then smaller created stamps. Cookies with paths "/a/b" and "/a" go
  // out in that order.
  std::stable_sort(out.begin(), out.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string header;
  for (const Cookie* c : out) {
    if (!header.empty()) header += "; ";
    header += c->name + "=" + c->value;
  }
  return header;
}

}  // namespace vover::api
