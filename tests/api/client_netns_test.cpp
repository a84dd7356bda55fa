// The control-plane client against the fake control plane, each case in a fresh network
// namespace with the fake's test CA as the system trust store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "api/client.hpp"
#include "base/build_info.hpp"
#include "core/server_error.hpp"
#include "fake_cp_test.hpp"
#include "fixtures/fakecp/fake_cp.hpp"
#include "fixtures/fallback_dns.hpp"
#include "fixtures/log_capture.hpp"
#include "netutil/ca_pool.hpp"
#include "netutil/test_util.hpp"
#include "support/netns.hpp"

namespace vover::api {
namespace {

using namespace std::chrono_literals;
using base::Json;
using vover::testing::FakeControlPlane;
using vover::testing::LogCapture;
using vover::testing::RecordedHeader;

// Adds one helper so each case reads as a single call returning a base::Error, where a false error
// means success.
class ClientNetnsTest : public FakeCPTest {
 protected:
  // One call: GET or POST of path, with an optional body and result.
  base::Error Call(Client& c, const std::string& method, const std::string& path,
                   const Json* body = nullptr, Json* result = nullptr) {
    // No query is passed. A null body means the request carries no body and, as
    // SendsHeadersBodyQueryAndPath shows, no Content-Type.
    auto r = c.NewRequest(method, path, nullptr, body);
    // A request that cannot be built returns its own error, and DoRequest is never reached.
    if (!r) return r.Err();
    // With a null result, a success body is not decoded at all, so an empty 200 passes. The
    // RepliesToErrorsAndRecords cases show this.
    return c.DoRequest(*r, result);
  }
};

// Each canned reply maps to the exact error text and to whether core::IsPermanentError treats it
// as permanent. In this table only the 404 is permanent. A JSON error with an "error" field gives
// that text plus the code. A JSON body without one gives the generic status line plus the code. A
// non-JSON body gives "failed: " followed by the raw body, even when the body is empty, as with
// the 403.
TEST_F(ClientNetnsTest, RepliesToErrorsAndRecords) {
  struct Case {
    Json reply;
    std::string text;  // "" for success
    // What core::IsPermanentError is expected to return for this reply's error.
    bool permanent;
  } cases[] = {
      {{{"status", 404}, {"json", {{"code", "NotFound"}, {"error", "device not found"}}}},
       "device not found\n  Code: NotFound",
       true},
      {{{"status", 500}, {"json", {{"code", "Internal"}}}},
       "Unexpected response code: 500 Internal Server Error\n  Code: Internal",
       false},
      {{{"status", 502}, {"body", "<html>Bad gateway</html>"}},
       "failed: <html>Bad gateway</html>",
       false},
      {{{"status", 403}, {"body", ""}}, "failed: ", false},
      {{{"status", 204}}, "", false},
  };
  // One client serves every case, so the cases also show that an error reply leaves the client
  // usable for the next call.
  Client c = New(cp_->URL());
  for (const auto& cs : cases) {
    // SetRoutes replaces the whole table, so each case's reply is the only answer for /v1/x, and
    // "*" lets it match any method.
    cp_->SetRoutes(
        {{"routes", Json::array({{{"method", "*"}, {"path", "/v1/x"}, {"reply", cs.reply}}})}});
    base::Error err = Call(c, "GET", "v1/x");
    // Printing the reply on failure shows which case broke.
    EXPECT_EQ(err.Message(), cs.text) << cs.reply.dump();
    EXPECT_EQ(core::IsPermanentError(err), cs.permanent) << cs.reply.dump();
  }

  // A record is decoded only from a success; an empty body fails only when one is wanted.
  Json result;
  // A 200 with a JSON object decodes into result.
  cp_->Route("GET", "/v1/rec", {{"status", 200}, {"json", {{"a", 1}}}});
  ASSERT_FALSE(Call(c, "GET", "v1/rec", nullptr, &result));
  EXPECT_EQ(result, (Json{{"a", 1}}));
  cp_->Route("GET", "/v1/empty", {{"status", 200}, {"body", ""}});
  // An empty body fails only because a result was asked for, and it fails with the JSON parser's
  // end-of-input message.
  EXPECT_EQ(Call(c, "GET", "v1/empty", nullptr, &result).Message(), "unexpected end of JSON input");
  // The same empty 200 with no result pointer is a success.
  EXPECT_FALSE(Call(c, "GET", "v1/empty"));
  cp_->Route("GET", "/v1/html", {{"status", 200}, {"body", "<html>"}});
  // A 200 whose body is not JSON still fails when a result is wanted.
  EXPECT_TRUE(Call(c, "GET", "v1/html", nullptr, &result));
}

// Checks what actually reaches the fake on the wire: the joined path, the sorted and escaped
// query, the JSON body bytes, repeated and canonicalised headers, and which headers the client
// leaves out.
TEST_F(ClientNetnsTest, SendsHeadersBodyQueryAndPath) {
  // The route includes the /api prefix because the base URL below carries it.
  cp_->Route("*", "/api/v1/internal/mesh/client/x", {{"status", 200}, {"json", Json::object()}});
  // A base ending in "/" joined with a path starting with "/" gives a single slash, as the
  // recorded path shows.
  Client c = New(cp_->URL() + "/api/", {WithUserAgent(base::UserAgent())});
  // WithHeader appends rather than replaces, so both tokens are sent, in the order they were
  // added.
  c.WithHeader("X-Mesh-Device-Token", "tok-1").WithHeader("X-Mesh-Device-Token", "tok-2");
  // The lower-case name goes out canonicalised as X-Custom-Thing.
  c.WithHeader("x-custom-thing", "v");
  Query q;
  // Keys are added out of order. Encoding sorts them and escapes the comma:
  // "a=1&status=ready%2Call".
  q.Add("status", "ready,all").Add("a", "1");
  Json body = {{"public_ssh_key", "ssh-ed25519 AAAA"}, {"n", 2}};
  auto r = c.NewRequest("POST", "/v1/internal/mesh/client/x", &q, &body);
  ASSERT_TRUE(r);
  // The 200 carries "{}", and a null result skips decoding.
  ASSERT_FALSE(c.DoRequest(*r, nullptr));
  // Without a user agent of the caller's, the built-in one; no body, no content type.
  Client plain = New(cp_->URL() + "/api");
  auto g = plain.NewRequest("DELETE", "v1/internal/mesh/client/x");
  ASSERT_TRUE(g);
  ASSERT_FALSE(plain.DoRequest(*g, nullptr));

  // Requests lists what the fake received in arrival order. Two calls with no redirects give
  // exactly two entries.
  auto reqs = cp_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& p = reqs[0];
  EXPECT_EQ(p["method"], "POST");
  EXPECT_EQ(p["path"], "/api/v1/internal/mesh/client/x");
  EXPECT_EQ(p["query"], "a=1&status=ready%2Call");
  // The fake's decoded params give the comma back, so the escaping round-trips.
  EXPECT_EQ(p["params"]["status"], Json::array({"ready,all"}));
  // The body is compact JSON with a trailing newline, and its keys stay in insertion order rather
  // than sorted order.
  EXPECT_EQ(p["body"], "{\"public_ssh_key\":\"ssh-ed25519 AAAA\",\"n\":2}\n");
  EXPECT_EQ(RecordedHeader(p, "X-Mesh-Device-Token"), (std::vector<std::string>{"tok-1", "tok-2"}));
  EXPECT_EQ(RecordedHeader(p, "X-Custom-Thing"), std::vector<std::string>{"v"});
  // The caller's agent replaces the built-in one instead of being sent alongside it.
  EXPECT_EQ(RecordedHeader(p, "User-Agent"), std::vector<std::string>{"Zelk-Vover/0.1.2"});
  EXPECT_EQ(RecordedHeader(p, "Content-Type"), std::vector<std::string>{"application/json"});
  // The client adds neither Accept nor Expect on its own.
  EXPECT_TRUE(RecordedHeader(p, "Accept").empty());
  EXPECT_TRUE(RecordedHeader(p, "Expect").empty());

  const Json& d = reqs[1];
  EXPECT_EQ(d["method"], "DELETE");
  EXPECT_EQ(d["body"], "");
  // Without WithUserAgent, the agent is the built-in prefix followed by base::BuildVersion.
  EXPECT_EQ(RecordedHeader(d, "User-Agent"),
            std::vector<std::string>{std::string("Zelk-Client/") + base::BuildVersion});
  EXPECT_TRUE(RecordedHeader(d, "Content-Type").empty());
  // Headers set on the other client do not leak into this one, because each Client keeps its own
  // header set.
  EXPECT_TRUE(RecordedHeader(d, "X-Mesh-Device-Token").empty());
}

// WithTimeout bounds the whole call. The fake accepts the request and never answers, so the error
// must be a timeout of kind kTimeout, raised after about 1 s.
TEST_F(ClientNetnsTest, HangingEndpointEndsAtTheTimeout) {
  cp_->Route("GET", "/v1/hang", {{"hang", true}});
  Client c = New(cp_->URL(), {WithTimeout(1s)});
  auto start = base::SteadyClock::now();
  base::Error err = Call(c, "GET", "v1/hang");
  auto took = base::SteadyClock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Get \"" + cp_->URL() +
                               "/v1/hang\": context deadline exceeded (Client.Timeout exceeded "
                               "while awaiting headers)");
  EXPECT_TRUE(err.Is(base::ErrorKind::kTimeout));
  // The lower bound leaves 100 ms of slack under 1 s. The upper bound shows the call ended at the
  // configured timeout and not at some longer limit.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

// No overall timeout is set, so only the 1 s stall check can end these calls. One route never
// sends headers. The other sends headers and a cut-off body ("{\"a\":") and then goes quiet.
TEST_F(ClientNetnsTest, SilentServerEndsACallWithoutTimeout) {
  cp_->Route("GET", "/v1/hang", {{"hang", true}});
  cp_->Route("GET", "/v1/stall",
             {{"status", 200}, {"body", "{\"a\":"}, {"stall_after_headers", true}});
  Client c = New(cp_->URL(), {WithStallTimeout(1s)});
  // Both kinds of silence must produce the same "no progress" error, well within 3 s.
  for (const char* path : {"v1/hang", "v1/stall"}) {
    auto start = base::SteadyClock::now();
    base::Error err = Call(c, "GET", path);
    ASSERT_TRUE(err) << path;
    EXPECT_NE(err.Message().find("transfer stalled: no progress for 1s"), std::string::npos)
        << err.Message();
    EXPECT_LT(base::SteadyClock::now() - start, 3s);
  }
}

// Redirects are followed only within the request's origin. A 307 keeps the method, body and
// headers. A 302 turns a POST into a bodiless GET. A relative Location resolves against the
// current URL, and a loop stops after 10 follows.
TEST_F(ClientNetnsTest, RedirectsStayWithinTheOrigin) {
  // Both targets use the fake's own port. "other" changes the host name and "plain" changes the
  // scheme to http, so only the origin check can refuse them.
  std::string other = "https://localhost:" + std::to_string(cp_->Port()) + "/v1/stolen";
  std::string plain = "http://127.0.0.1:" + std::to_string(cp_->Port()) + "/v1/stolen";
  cp_->SetRoutes(
      {{"routes",
        Json::array({
            {{"path", "/v1/other-host"},
             {"reply", {{"status", 302}, {"headers", {{"Location", other}}}}}},
            {{"path", "/v1/plain"},
             {"reply", {{"status", 302}, {"headers", {{"Location", plain}}}}}},
            {{"path", "/v1/keep"},
             {"reply", {{"status", 307}, {"headers", {{"Location", "/v1/next"}}}}}},
            {{"path", "/v1/found"},
             {"reply", {{"status", 302}, {"headers", {{"Location", "next"}}}}}},
            {{"path", "/v1/next"}, {"reply", {{"status", 200}, {"json", {{"ok", true}}}}}},
            {{"path", "/v1/loop"},
             {"reply", {{"status", 302}, {"headers", {{"Location", "/v1/loop"}}}}}},
        })}});
  Client c = New(cp_->URL());
  // The token shows that headers are carried along on a same-origin redirect, while the
  // cross-origin targets are never requested.
  c.WithHeader("X-Mesh-Device-Token", "secret-token");
  Json body = {{"k", "v"}};

  LogCapture logs;
  for (const char* path : {"v1/other-host", "v1/plain"}) {
    base::Error err = Call(c, "POST", path, &body);
    // The 3xx is the answer, and an answer outside 2xx is an error.
    EXPECT_EQ(err.Message(), "failed: ") << path;
  }
  // Each refused redirect logs once, so two calls give 2.
  EXPECT_EQ(logs.Count("Control-plane redirect to another origin not followed"), 2);
  auto reqs = cp_->Requests();
  // Only the two original requests arrived. Neither Location was fetched.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_NE(r["path"], "/v1/stolen");

  // 307 keeps the method and the body; 302 turns a POST into a GET without one.
  Json result;
  // POST /v1/keep answers 307 and is followed to /v1/next, recorded as requests 2 and 3.
  ASSERT_FALSE(Call(c, "POST", "v1/keep", &body, &result));
  // "next" resolves against /v1/found to /v1/next, recorded as requests 4 and 5.
  ASSERT_FALSE(Call(c, "POST", "v1/found", &body, &result));
  reqs = cp_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  // Index 3 is the request followed after the 307, which keeps method, body and token.
  EXPECT_EQ(reqs[3]["method"], "POST");
  EXPECT_EQ(reqs[3]["path"], "/v1/next");
  EXPECT_EQ(reqs[3]["body"], "{\"k\":\"v\"}\n");
  EXPECT_EQ(RecordedHeader(reqs[3], "X-Mesh-Device-Token"),
            std::vector<std::string>{"secret-token"});
  // Index 5 is the request followed after the 302: a GET with no body and no Content-Type.
  EXPECT_EQ(reqs[5]["method"], "GET");
  EXPECT_EQ(reqs[5]["body"], "");
  EXPECT_TRUE(RecordedHeader(reqs[5], "Content-Type").empty());

  // /v1/loop redirects to itself. The first request plus 10 follows makes 11 hits before the
  // client stops, so the total is 6 + 11 = 17.
  base::Error err = Call(c, "GET", "v1/loop");
  EXPECT_EQ(err.Message(), "Get \"" + cp_->URL() + "/v1/loop\": stopped after 10 redirects");
  EXPECT_EQ(cp_->Requests().size(), 6u + 11u);
}

// A cookie set during a redirect is sent on the followed request and on later calls from the same
// client. A new client starts with an empty jar.
TEST_F(ClientNetnsTest, CookiesLiveAsLongAsTheClient) {
  // The headers are an ordered list of pairs, so Set-Cookie and Location both arrive in one 302.
  cp_->Route("GET", "/v1/login",
             {{"status", 302},
              {"headers", Json::array({Json::array({"Set-Cookie", "lb=node7; Path=/"}),
                                       Json::array({"Location", "/v1/next"})})}});
  cp_->Route("GET", "/v1/next", {{"status", 200}, {"json", Json::object()}});
  Client c = New(cp_->URL());
  // This one call records two requests: the login without a cookie, then the followed /v1/next
  // with "lb=node7".
  ASSERT_FALSE(Call(c, "GET", "v1/login"));
  ASSERT_FALSE(Call(c, "GET", "v1/next"));
  Client fresh = New(cp_->URL());
  // Request 3 comes from the new client and carries no Cookie.
  ASSERT_FALSE(Call(fresh, "GET", "v1/next"));
  auto reqs = cp_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(RecordedHeader(reqs[0], "Cookie").empty());
  EXPECT_EQ(RecordedHeader(reqs[1], "Cookie"), std::vector<std::string>{"lb=node7"});
  EXPECT_EQ(RecordedHeader(reqs[2], "Cookie"), std::vector<std::string>{"lb=node7"});
  EXPECT_TRUE(RecordedHeader(reqs[3], "Cookie").empty());
}

// By default a client refuses plain http before dialing, so the fake sees nothing.
// WithLoopbackHTTP lets http through to 127.0.0.1. client_test shows the option still refuses a
// non-loopback address.
TEST_F(ClientNetnsTest, PlainHTTPOnlyToLoopbackWhenAsked) {
  FakeControlPlane::Options o;
  o.tls = false;
  FakeControlPlane plain(o);
  ASSERT_TRUE(plain.Start());
  plain.Route("GET", "/v1/x", {{"status", 200}, {"json", Json::object()}});
  Client refused = New(plain.URL());
  // The refusal text must not carry the header value, and the exact message match below confirms
  // this.
  refused.WithHeader("X-Mesh-Enroll-Key", "enroll-secret");
  base::Error err = Call(refused, "GET", "v1/x");
  EXPECT_EQ(err.Message(), "Get \"" + plain.URL() +
                               "/v1/x\": refusing scheme \"http\": the control plane is reached "
                               "over https only");
  EXPECT_TRUE(plain.Requests().empty());
  Client allowed = New(plain.URL(), {WithLoopbackHTTP()});
  EXPECT_FALSE(Call(allowed, "GET", "v1/x"));
  EXPECT_EQ(plain.Requests().size(), 1u);
}

// Body limits: the excerpt taken from an error body is short even when the body is huge, and a
// success body over 32 MiB fails.
TEST_F(ClientNetnsTest, BodiesAreCapped) {
  // A refusal's body is cut at 1 MiB: the excerpt is short, the call still ends.
  cp_->Route("GET", "/v1/big-error", {{"status", 500}, {"body", "x"}, {"body_repeat", 2 << 20}});
  // A success body over 32 MiB is an error.
  cp_->Route("GET", "/v1/huge",
             {{"status", 200}, {"body", "0123456789abcdef"}, {"body_repeat", 2200000}});
  Client c = New(cp_->URL());
  base::Error err = Call(c, "GET", "v1/big-error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed: xxxx", 0), 0u);
  // The excerpt in the message stays under 1 KiB, far shorter than the 1 MiB read.
  EXPECT_LT(err.Message().size(), 1024u);
  err = Call(c, "GET", "v1/huge");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("response body larger than 33554432 bytes"), std::string::npos)
      << err.Message();
}

// Send returns the raw response, so a 304 comes back as a status and not as an error. HeaderValue
// matches names in any case.
TEST_F(ClientNetnsTest, ETagAndNotModified) {
  cp_->Route("GET", "/v1/preset", {{"status", 200}, {"json", {{"v", 1}}}, {"etag", "\"v1\""}});
  Client c = New(cp_->URL());
  auto r = c.NewRequest("GET", "v1/preset");
  ASSERT_TRUE(r);
  auto resp = c.Send(*r);
  ASSERT_TRUE(resp) << resp.Err().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(HeaderValue(resp->headers, "etag"), "\"v1\"");
  // The same request is sent again with If-None-Match added. The fake answers 304 with the ETag
  // and an empty body.
  r->SetHeader("If-None-Match", "\"v1\"");
  resp = c.Send(*r);
  ASSERT_TRUE(resp) << resp.Err().Message();
  EXPECT_EQ(resp->status, 304);
  EXPECT_EQ(HeaderValue(resp->headers, "ETag"), "\"v1\"");
  EXPECT_EQ(resp->body, "");
}

// With the test CA in the system store, the log reports a combined pool, once for one call. The
// second half checks that the certificate is verified against the host named in the URL.
TEST_F(ClientNetnsTest, TrustSystemPoolOnly) {
  LogCapture logs;
  cp_->Route("GET", "/v1/x", {{"status", 200}, {"json", Json::object()}});
  Client c = New(cp_->URL());
  EXPECT_FALSE(Call(c, "GET", "v1/x"));
  EXPECT_EQ(logs.Count("Using combined CA pool (system + embedded)"), 1) << logs.All();
  // The certificate is checked against the host of the URL.
  FakeControlPlane::Options o;
  o.listen = "0.0.0.0";
  StartCP(o);
  cp_->Route("GET", "/v1/x", {{"status", 200}, {"json", Json::object()}});
  Client wrong = New("https://127.0.0.2:" + std::to_string(cp_->Port()));
  base::Error err = Call(wrong, "GET", "v1/x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("tls: "), std::string::npos) << err.Message();
  // The handshake fails before any request is sent.
  EXPECT_TRUE(cp_->Requests().empty());
}

// The system store gets only the embedded roots, and the test CA is put into the fallback bundle
// instead. A call verifies. Once the fallback goes back to the embedded roots, a new client fails
// verification.
TEST_F(ClientNetnsTest, TrustEmbeddedSetOnly) {
  // The system store holds only the real public roots; the test CA is "compiled in".
  trust_ =
      std::make_unique<vover::testing::SystemTrustStore>(std::string(netutil::EmbeddedCABundle()));
  netutil::SetFallbackBundleForTest(cp_->CA().CertPEM());
  cp_->Route("GET", "/v1/x", {{"status", 200}, {"json", Json::object()}});
  Client c = New(cp_->URL());
  EXPECT_FALSE(Call(c, "GET", "v1/x"));

  // Without it in either set, verification fails.
  netutil::SetFallbackBundleForTest(std::string(netutil::EmbeddedCABundle()));
  Client untrusted = New(cp_->URL());
  base::Error err = Call(untrusted, "GET", "v1/x");
  EXPECT_EQ(err.Message(), "Get \"" + cp_->URL() +
                               "/v1/x\": tls: failed to verify certificate: unable to get local "
                               "issuer certificate");
  // Only the first client's request arrived. The second stopped in the handshake.
  EXPECT_EQ(cp_->Requests().size(), 1u);
}

// An empty system store makes the client log that it uses the embedded set only, and the test CA
// placed there is enough to verify.
TEST_F(ClientNetnsTest, TrustWithoutSystemPool) {
  trust_ = std::make_unique<vover::testing::SystemTrustStore>("");
  netutil::SetFallbackBundleForTest(cp_->CA().CertPEM());
  cp_->Route("GET", "/v1/x", {{"status", 200}, {"json", Json::object()}});
  LogCapture logs;
  Client c = New(cp_->URL());
  EXPECT_FALSE(Call(c, "GET", "v1/x"));
  EXPECT_EQ(logs.Count("System CA pool unavailable, using embedded certificates only"), 1)
      << logs.All();
}

TEST_F(ClientNetnsTest, TLSHandshakeIsBounded) {
  // The kernel completes TCP handshakes for a listener that never accepts, and then nobody
  // speaks TLS.
  int port = 0;
  // Listen fills in the chosen port.
  int fd = netutil::testutil::Listen("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // No timeout option is set, so only a handshake limit can end this call.
  Client c = New("https://127.0.0.1:" + std::to_string(port));
  auto start = base::SteadyClock::now();
  base::Error err = Call(c, "GET", "v1/x");
  auto took = base::SteadyClock::now() - start;
  ::close(fd);
  EXPECT_EQ(err.Message(), "Get \"https://127.0.0.1:" + std::to_string(port) +
                               "/v1/x\": net/http: TLS handshake timeout");
  // The bounds bracket a handshake limit of about 10 s.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 13s);
}

// "cp.test" is known only to the fallback resolver, which maps it to 127.0.0.1. The first
// connection fails, the client logs its IPv4 fallback once, and the request still reaches the
// fake.
TEST_F(ClientNetnsTest, DNSFailureFallsBackToIPv4) {
  vover::testing::FallbackDNS dns(
      vover::testing::FallbackDNS::AllServers({{"cp.test", {"127.0.0.1"}}}));
  ASSERT_TRUE(dns.Ok());
  cp_->Route("GET", "/v1/x", {{"status", 200}, {"json", Json::object()}});
  LogCapture logs;
  Client c = New("https://cp.test:" + std::to_string(cp_->Port()));
  ASSERT_FALSE(Call(c, "GET", "v1/x"));
  EXPECT_EQ(logs.Count("Connection failed, falling back to IPv4 with fallback DNS"), 1)
      << logs.All();
  auto reqs = cp_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Connected to the fallback's address, and still speaking to (and verifying) the URL's host.
  EXPECT_EQ(RecordedHeader(reqs[0], "Host"),
            std::vector<std::string>{"cp.test:" + std::to_string(cp_->Port())});
  // An exact count, so any change in how many A queries the fallback sends fails here.
  EXPECT_EQ(dns.Queries("A", "cp.test"), 5);
}

// A refused connection is reported as it is, without the fallback path, even though a fallback
// resolver is present to answer.
TEST_F(ClientNetnsTest, RefusedConnectionIsNotRetried) {
  vover::testing::FallbackDNS dns(vover::testing::FallbackDNS::AllServers({}));
  ASSERT_TRUE(dns.Ok());
  int port = netutil::testutil::UnusedPort();
  LogCapture logs;
  Client c = New("https://127.0.0.1:" + std::to_string(port));
  base::Error err = Call(c, "GET", "v1/x");
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(err.Message(), "Get \"" + url + "/v1/x\": dial tcp 127.0.0.1:" + std::to_string(port) +
                               ": connect: connection refused");
  EXPECT_EQ(logs.Count("falling back"), 0);
}

// The fallback resolver returns a silent address first and the fake's address second. The call
// still succeeds with one request to the fake.
TEST_F(ClientNetnsTest, SilentFirstAddressThenTheSecond) {
  FakeControlPlane::Options o;
  o.dnsNames = {"multi.test"};
  StartCP(o);
  vover::testing::FallbackDNS dns(
      vover::testing::FallbackDNS::AllServers({{"multi.test", {"10.55.0.1", "127.0.0.1"}}}));
  ASSERT_TRUE(dns.Ok());
  vover::testing::MustSh("ip addr add 10.55.0.1/32 dev lo");
  vover::testing::DropTcpTo({"10.55.0.1"});
  cp_->Route("GET", "/v1/x", {{"status", 200}, {"json", Json::object()}});
  Client c = New("https://multi.test:" + std::to_string(cp_->Port()));
  auto start = base::SteadyClock::now();
  base::Error err = Call(c, "GET", "v1/x");
  auto took = base::SteadyClock::now() - start;
  EXPECT_FALSE(err) << err.Message();
  // The whole call lasts between 7 and 10 s, so the silent address is given up after a bounded
  // wait.
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(cp_->Requests().size(), 1u);
}

}  // namespace
}  // namespace vover::api
