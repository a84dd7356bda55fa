// URLs and the cookie jar of the control-plane client: pure code, run on the cross target too.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "api/cookie_jar.hpp"
#include "api/url.hpp"

namespace vover::api {
namespace {

using namespace std::chrono_literals;

// Scheme and host are lower-cased, and the port is kept as written. HostPort always includes a
// port, 443 for https when none is given. Authority drops an explicit :443. IPv6 hosts are bare in
// host but bracketed elsewhere. RequestTarget drops the fragment, supplies "/" for an empty path
// and keeps dot segments.
TEST(URLTest, ParsesAbsoluteURLs) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* hostPort;
    const char* authority;
    const char* target;
  } cases[] = {
      {"https://CP.Example/v1/x?a=1", "https", "cp.example", "", "cp.example:443", "cp.example",
       "/v1/x?a=1"},
      {"HTTPS://cp.example:8443", "https", "cp.example", "8443", "cp.example:8443",
       "cp.example:8443", "/"},
      {"https://cp.example:443/", "https", "cp.example", "443", "cp.example:443", "cp.example",
       "/"},
      {"http://127.0.0.1:9/x#frag", "http", "127.0.0.1", "9", "127.0.0.1:9", "127.0.0.1:9", "/x"},
      {"https://[::1]:8443/a", "https", "::1", "8443", "[::1]:8443", "[::1]:8443", "/a"},
      {"https://[2001:DB8::1]/a", "https", "2001:db8::1", "", "[2001:db8::1]:443", "[2001:db8::1]",
       "/a"},
      {"https://cp.example?q", "https", "cp.example", "", "cp.example:443", "cp.example", "/?q"},
      // Bytes that may not stand in a request line go percent-encoded; escapes stay as written.
      {"https://cp.example/a b/\xc3\xa9?x=\"y\"&z=%41", "https", "cp.example", "", "cp.example:443",
       "cp.example", "/a%20b/%C3%A9?x=%22y%22&z=%41"},
      {"https://cp.example/../a/./b", "https", "cp.example", "", "cp.example:443", "cp.example",
       "/../a/./b"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.Err().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->HostPort(), c.hostPort) << c.text;
    EXPECT_EQ(u->Authority(), c.authority) << c.text;
    EXPECT_EQ(u->RequestTarget(), c.target) << c.text;
    // What String() gives parses back to the same URL.
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again) << u->String();
    EXPECT_EQ(again->String(), u->String());
  }
}

// Every message starts with "parse \"" and contains the reason. Zone identifiers, user info, raw
// non-ASCII hosts and control characters are all refused.
TEST(URLTest, RefusesMalformedURLs) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"https://cp exa mple/x", "invalid character \" \" in host name"},
      {"cp.example/x", "missing protocol scheme"},
      {"https:cp.example", "missing authority"},
      {"https:///x", "missing host"},
      {"https://cp.example:99999/", "invalid port \":99999\" after host"},
      {"https://cp.example:80a/", "invalid port \":80a\" after host"},
      {"https://user:pw@cp.example/", "user information in the URL is not supported"},
      {"https://[::1/", "missing ']' in host"},
      {"https://[1.2.3.4]/", "invalid IPv6 address \"1.2.3.4\""},
      {"https://[fe80::1%25eth0]/", "invalid IPv6 address \"fe80::1%25eth0\""},
      {"https://a:b:c/", "invalid character \":\" in host name"},
      {"https://cp.example/x\r\nEvil: 1", "net/url: invalid control character in URL"},
      {"https://caf\xc3\xa9.example/", "invalid character \"\\xc3\" in host name"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.Err().Message().find("parse \""), 0u) << u.Err().Message();
    EXPECT_NE(u.Err().Message().find(c.reason), std::string::npos)
        << c.text << ": " << u.Err().Message();
  }
}

// Relative paths replace the base's last segment. Dot segments are removed, and ".." never climbs
// above the root. A query-only reference keeps the base path, while a fragment-only one keeps the
// base path and query and drops the fragment. A network-path reference takes the base's scheme.
TEST(URLTest, ResolvesReferences) {
  auto base = ParseURL("https://cp.example:8443/api/v1/found?x=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"next", "https://cp.example:8443/api/v1/next"},
      {"/v1/next", "https://cp.example:8443/v1/next"},
      {"../v2/y?z", "https://cp.example:8443/api/v2/y?z"},
      {"./a/../b", "https://cp.example:8443/api/v1/b"},
      {"../../../../x", "https://cp.example:8443/x"},
      {"?only=query", "https://cp.example:8443/api/v1/found?only=query"},
      {"#frag", "https://cp.example:8443/api/v1/found?x=1"},
      {"//other.example/p", "https://other.example/p"},
      {"http://other.example:80/a/./b/../c", "http://other.example:80/a/c"},
      {"HTTPS://CP.EXAMPLE:8443/z", "https://cp.example:8443/z"},
  };
  for (const auto& c : cases) {
    auto u = ResolveReference(*base, c.ref);
    ASSERT_TRUE(u) << c.ref << ": " << u.Err().Message();
    EXPECT_EQ(u->String(), c.want) << c.ref;
  }
  // An invalid host or a control character in the reference is an error, not a partial URL.
  EXPECT_FALSE(ResolveReference(*base, "https://bad host/"));
  EXPECT_FALSE(ResolveReference(*base, "/x\ny"));
}

// Scheme, host and port must match. An explicit :443 equals the https default, host case is
// ignored, and look-alike suffixes or prefixes differ.
TEST(URLTest, SameOriginComparesSchemeHostAndPort) {
  auto a = *ParseURL("https://cp.example/x");
  struct Case {
    const char* other;
    bool same;
  } cases[] = {
      {"https://cp.example:443/y", true},  {"https://CP.example/", true},
      {"http://cp.example/", false},       {"https://cp.example:8443/", false},
      {"https://cp.example.evil/", false}, {"https://evil.cp.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a.SameOrigin(*ParseURL(c.other)), c.same) << c.other;
}

TEST(CookieDateTest, ReadsTheUsualForms) {
  using Clock = std::chrono::system_clock;
  // Seconds since the epoch. 1445412480 is 21 Oct 2015 07:28:00 UTC, the time the first four forms
  // all encode.
  auto at = [](int64_t secs) { return Clock::time_point(std::chrono::seconds(secs)); };
  struct Case {
    const char* text;
    std::optional<Clock::time_point> want;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", at(1445412480)},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", at(1445412480)},
      {"Wed Oct 21 07:28:00 2015", at(1445412480)},
      {"21 oct 2015 7:28:0", at(1445412480)},
      {"Thu, 01 Jan 1970 00:00:00 GMT", at(0)},
      {"Sat, 29 Feb 2020 00:00:00 GMT", at(1582934400)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", Clock::time_point::max()},
      {"Sun, 30 Feb 2020 00:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 1500 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCookieDate(c.text), c.want) << c.text;
}

class CookieJarTest : public ::testing::Test {
 protected:
  URL U(const char* text) { return *ParseURL(text); }
  // A fixed clock of 1700000000 s keeps expiry checks deterministic. Each test gets a new, empty
  // jar.
  CookieJar::Time now_ = CookieJar::Time(std::chrono::seconds(1700000000));
  CookieJar jar_;
};

TEST_F(CookieJarTest, StoresAndMatches) {
  URL set = U("https://cp.example/v1/login/start");
  // These entries are dropped: no "=", an empty name, a space in the name, a control byte, a
  // Domain the host is not within, and a Domain below the setting host. Without Path, "here" gets
  // /v1/login, the directory of /v1/login/start.
  jar_.SetCookies(set,
                  {"lb=node7; Path=/", "sess=abc; Path=/v1; Secure; HttpOnly",
                   "here=1",  // default path /v1/login
                   "wide=1; Domain=.CP.example; Path=/", "nameless", "=novalue", "bad name=1",
                   "ctl=a\x01b", "other=1; Domain=other.example", "sub=1; Domain=api.cp.example"},
                  now_);
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://cp.example/", "lb=node7; wide=1"},
      {"https://cp.example/v1/x", "sess=abc; lb=node7; wide=1"},
      {"https://cp.example/v1/login/other", "here=1; sess=abc; lb=node7; wide=1"},
      {"https://cp.example/v1/loginx", "sess=abc; lb=node7; wide=1"},
      {"https://cp.example/v10", "lb=node7; wide=1"},
      {"http://cp.example/v1/x", "lb=node7; wide=1"},
      // Only a cookie with a Domain goes to a host below the one that set it.
      {"https://api.cp.example/v1/x", "wide=1"},
      {"https://other.example/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jar_.CookieHeader(U(c.url), now_), c.want) << c.url;
}

// Max-Age=60 from now_ expires at +60, so the cookie is gone at +61. A same-key cookie keeps its
// original place.
TEST_F(CookieJarTest, ReplacesAndExpires) {
  URL u = U("https://cp.example/");
  jar_.SetCookies(u, {"a=1", "b=1; Max-Age=60", "c=1; Expires=Wed, 21 Oct 2099 07:28:00 GMT"},
                  now_);
  EXPECT_EQ(jar_.CookieHeader(u, now_), "a=1; b=1; c=1");
  // The same name, domain and path replace the value and keep the first place.
  jar_.SetCookies(u, {"a=2"}, now_);
  EXPECT_EQ(jar_.CookieHeader(u, now_), "a=2; b=1; c=1");
  EXPECT_EQ(jar_.CookieHeader(u, now_ + 61s), "a=2; c=1");
  // Max-Age wins over Expires; zero, negative or a past date removes.
  jar_.SetCookies(u,
                  {"c=1; Max-Age=0; Expires=Wed, 21 Oct 2099 07:28:00 GMT",
                   "a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "b=1; Max-Age=-1",
                   "d=1; Max-Age=99999999999999999999", "e=1; Max-Age=abc"},
                  now_);
  // The oversized Max-Age still keeps d, and the unreadable one leaves e as a session cookie. Size
  // 2 shows that removed cookies are dropped from storage, not just hidden.
  EXPECT_EQ(jar_.CookieHeader(u, now_), "d=1; e=1");
  EXPECT_EQ(jar_.Size(), 2u);
}

TEST_F(CookieJarTest, IsBounded) {
  URL u = U("https://cp.example/");
  std::vector<std::string> many;
  // kMaxCookies + 10 names: k0 to k9 are evicted oldest first, so the jar ends exactly at
  // kMaxCookies.
  for (size_t i = 0; i < CookieJar::kMaxCookies + 10; i++) many.push_back(fmt::format("k{}=v", i));
  // "big=" plus kMaxCookieBytes of data is over the size limit, so it is refused rather than
  // stored.
  many.push_back("big=" + std::string(CookieJar::kMaxCookieBytes, 'x'));
  jar_.SetCookies(u, many, now_);
  EXPECT_EQ(jar_.Size(), CookieJar::kMaxCookies);
  std::string h = jar_.CookieHeader(u, now_);
  // The oldest went first.
  EXPECT_EQ(h.find("k0=v;"), std::string::npos);
  EXPECT_NE(h.find("k73=v"), std::string::npos);
  EXPECT_EQ(h.find("big="), std::string::npos);
}

}  // namespace
}  // namespace vover::api
