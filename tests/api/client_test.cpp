/*
 * Unit tests of the client's pieces that need no network: joining a base URL with a path,
 * canonical header names, query encoding, request building, option defaults and the checks that
 * fail a call before it dials. Most cases build a request with NewRequest and inspect its method,
 * URL, body and headers directly. Only the last test calls DoRequest, and every one of its cases
 * is expected to fail with a refusal or a header check, and never to reach a connection error.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_info.hpp"

namespace vover::api {
namespace {

// Any run of slashes on either side of the join becomes one slash. A trailing slash on the path is
// kept, and an empty path still yields "/".
TEST(ClientTest, JoinURLPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://cp.example", "v1/x", "https://cp.example/v1/x"},
      {"https://cp.example/", "/v1/x", "https://cp.example/v1/x"},
      {"https://cp.example///", "///v1/x", "https://cp.example/v1/x"},
      {"https://cp.example/api", "v1/x", "https://cp.example/api/v1/x"},
      {"https://cp.example/api/", "/v1/x/", "https://cp.example/api/v1/x/"},
      {"https://cp.example", "", "https://cp.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinURLPath(c.base, c.path), c.want) << c.base << c.path;
}

TEST(ClientTest, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("x-mesh-device-token"), "X-Mesh-Device-Token");
  EXPECT_EQ(CanonicalHeaderKey("X-MESH-ENROLL-KEY"), "X-Mesh-Enroll-Key");
  // Only the first letter of each hyphen-separated part is capitalised, so "etag" becomes "Etag",
  // not "ETag".
  EXPECT_EQ(CanonicalHeaderKey("etag"), "Etag");
  EXPECT_EQ(CanonicalHeaderKey("if-none-match"), "If-None-Match");
  // Not a token: left as it is.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  // An empty name stays empty.
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

TEST(ClientTest, QueryKeysSortedAndValuesEscaped) {
  Query q;
  q.Add("status", "ready,all").Add("a", "x y").Add("status", "é&=").Add("b", "");
  // Keys are sorted, while values under one key keep their insertion order. A space becomes "+",
  // "é" becomes its UTF-8 bytes %C3%A9, "&" and "=" are escaped, and an empty value still gives
  // "b=".
  EXPECT_EQ(q.Encode(), "a=x+y&b=&status=ready%2Call&status=%C3%A9%26%3D");
  EXPECT_EQ(Query().Encode(), "");
  // Unreserved characters pass through unchanged.
  EXPECT_EQ(QueryEscape("A-z_0.9~"), "A-z_0.9~");
}

TEST(ClientTest, NewRequestBuildsURLHeadersAndBody) {
  Client c = New("https://cp.example/api/");
  c.WithHeader("x-mesh-device-token", "t1").WithHeader("x-mesh-device-token", "t2");
  Query q;
  q.Add("status", "ready");
  base::Json body = {{"device_code", "abc"}, {"n", 1}};
  auto r = c.NewRequest("POST", "/v1/internal/mesh/client/x", &q, &body);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->url, "https://cp.example/api/v1/internal/mesh/client/x?status=ready");
  ASSERT_TRUE(r->body);
  EXPECT_EQ(*r->body, "{\"device_code\":\"abc\",\"n\":1}\n");
  // Order: User-Agent first, then the client's headers in the order they were added, then
  // Content-Type because there is a body.
  Headers want = {{"User-Agent", std::string("Zelk-Client/") + base::BuildVersion},
                  {"X-Mesh-Device-Token", "t1"},
                  {"X-Mesh-Device-Token", "t2"},
                  {"Content-Type", "application/json"}};
  EXPECT_EQ(r->headers, want);

  auto get = c.NewRequest("GET", "v1/y");
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->body);
  // HeaderValue returns "" for a header that is absent. A GET with no body gets no Content-Type.
  EXPECT_EQ(HeaderValue(get->headers, "content-type"), "");
  get->SetHeader("if-none-match", "\"v1\"");
  get->SetHeader("If-None-Match", "\"v2\"");
  // SetHeader matches names in any case and replaces the value. The count stays at 4: User-Agent,
  // the two tokens and one If-None-Match.
  EXPECT_EQ(HeaderValue(get->headers, "IF-NONE-MATCH"), "\"v2\"");
  EXPECT_EQ(get->headers.size(), 4u);
}

TEST(ClientTest, OptionsAndDefaults) {
  // An empty endpoint falls back to DefaultAPIEndpoint. The defaults are a zero overall timeout,
  // the kStallTimeout stall bound and no loopback http.
  Client d = New("");
  EXPECT_EQ(d.Endpoint(), DefaultAPIEndpoint);
  EXPECT_EQ(std::string(DefaultAPIEndpoint).rfind("https://", 0), 0u);
  EXPECT_EQ(d.Options().timeout, base::Duration::zero());
  EXPECT_EQ(d.Options().stallTimeout, kStallTimeout);
  EXPECT_FALSE(d.Options().allowLoopbackHTTP);

  // Options apply in order, so the second WithUserAgent overrides "first".
  Client c =
      New("https://cp.example", {WithUserAgent("first"), WithTimeout(std::chrono::seconds(30)),
                                 WithUserAgent(base::UserAgent())});
  EXPECT_EQ(c.Options().userAgent, "Zelk-Vover/0.1.2");
  EXPECT_EQ(c.Options().timeout, std::chrono::seconds(30));
  auto r = c.NewRequest("GET", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(HeaderValue(r->headers, "user-agent"), "Zelk-Vover/0.1.2");
}

TEST(ClientTest, UnparsableURLIsTheError) {
  Client c = New("https://cp exa mple");
  auto r = c.NewRequest("GET", "x");
  ASSERT_FALSE(r);
  // The parse error quotes the joined URL, path included.
  EXPECT_EQ(r.Err().Message().rfind("parse \"https://cp exa mple/x\": ", 0), 0u)
      << r.Err().Message();
}

// Every case fails inside DoRequest before dialing. The cases are: http to loopback without the
// option, http to a non-loopback address even with it, a CR/LF in a header value, and a space in a
// header name. The message names the header but must never contain its value.
TEST(ClientTest, RefusedBeforeAnyConnection) {
  struct Case {
    const char* base;
    bool loopbackHTTP;
    const char* header;
    const char* value;
    const char* text;
  } cases[] = {
      {"http://127.0.0.1:9", false, "X-A", "v",
       "Get \"http://127.0.0.1:9/x\": refusing scheme \"http\": the control plane is reached over "
       "https only"},
      {"http://192.0.2.1:9", true, "X-A", "v",
       "Get \"http://192.0.2.1:9/x\": refusing scheme \"http\": the control plane is reached over "
       "https only"},
      {"https://127.0.0.1:9", false, "X-Mesh-Device-Token", "secret\r\nX-Evil: 1",
       "Get \"https://127.0.0.1:9/x\": net/http: invalid header field value for "
       "\"X-Mesh-Device-Token\""},
      {"https://127.0.0.1:9", false, "Bad Name", "v",
       "Get \"https://127.0.0.1:9/x\": net/http: invalid header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    // The header is attached only after the client is built, so it is the request checks that
    // reject it.
    Client cl = c.loopbackHTTP ? New(c.base, {WithLoopbackHTTP()}) : New(c.base);
    cl.WithHeader(c.header, c.value);
    auto r = cl.NewRequest("GET", "x");
    ASSERT_TRUE(r);
    base::Error err = cl.DoRequest(*r, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(err.Message().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vover::api
