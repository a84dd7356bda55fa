// The HTTPS transport of the control-plane client against the fake control plane: framing and
// encodings, caps, stalls, redirects off the origin, certificates, kept-alive connections and
// the caller's cancellation. Each case in a fresh network namespace with the fake's test CA as
// the system trust store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "api/client.hpp"
#include "base/task.hpp"
#include "fake_cp_test.hpp"
#include "fixtures/fakecp/fake_cp.hpp"
#include "netutil/ca_pool.hpp"
#include "support/netns.hpp"

namespace vover::api {
namespace {

using namespace std::chrono_literals;
using base::Json;
using vover::testing::FakeControlPlane;
using vover::testing::RecordedHeader;

class HTTPSTransportTest : public FakeCPTest {
 protected:
  base::Result<Response> Send(Client& c, const std::string& method, const std::string& path,
                              const Json* body = nullptr) {
    auto r = c.NewRequest(method, path, nullptr, body);
    if (!r) return r.Err();
    return c.Send(*r);
  }
  std::string ErrText(const base::Result<Response>& r) {
    return r ? std::string() : r.Err().Message();
  }
};

TEST_F(HTTPSTransportTest, BodiesFramingEncodingsAndCaps) {
  const std::string text(5000, 'q');
  // Only the stall cases run with a short stall time-out: a loaded machine may pause a
  // transfer (the server gzipping 40 MB, say) for longer than a second.
  constexpr base::Duration kNoStall = 60s;
  struct Case {
    std::string name;
    Json reply;
    std::string err;  // a part of the error text; "" for a reply
    int status = 200;
    size_t bodySize = 0;
    bool truncated = false;
    base::Duration stall = kNoStall;
  } cases[] = {
      {"content length", {{"status", 200}, {"body", text}}, "", 200, text.size()},
      {"chunked, small chunks",
       {{"body", text}, {"chunked", true}, {"chunk_size", 7}},
       "",
       200,
       text.size()},
      {"empty chunked body", {{"status", 200}, {"body", ""}, {"chunked", true}}, "", 200, 0},
      {"gzip with a length", {{"body", text}, {"gzip", true}}, "", 200, text.size()},
      {"gzip, chunked",
       {{"body", text}, {"gzip", true}, {"chunked", true}, {"chunk_size", 5}},
       "",
       200,
       text.size()},
      // Slow is not stalled: every write comes within the stall time-out (a tenth of it), the
      // whole body takes twice as long.
      {"trickled over longer than the stall time-out",
       {{"body", text}, {"chunked", true}, {"chunk_size", 250}, {"trickle_ms", 300}},
       "",
       200,
       text.size(),
       false,
       3s},
      {"record over the cap, chunked",
       {{"body", "0123456789abcdef"},
        {"body_repeat", 2200000},
        {"chunked", true},
        {"chunk_size", 1 << 16}},
       "http: response body larger than 33554432 bytes"},
      {"record declared over the cap",
       {{"body", "0123456789abcdef"}, {"body_repeat", 2200000}},
       "http: response body larger than 33554432 bytes"},
      {"gzip record that inflates over the cap",
       {{"body", "0"}, {"body_repeat", 40 << 20}, {"gzip", true}},
       "http: response body larger than 33554432 bytes"},
      {"refusal over its cap, chunked",
       {{"status", 500}, {"body", "x"}, {"body_repeat", 2 << 20}, {"chunked", true}},
       "",
       500,
       kMaxErrorBody,
       true},
      {"stall inside a chunked body",
       {{"body", text}, {"chunked", true}, {"stall_after_headers", true}},
       "net/http: transfer stalled: no progress for 1s",
       200,
       0,
       false,
       1s},
      {"stall inside a body with a length",
       {{"body", text}, {"stall_after_headers", true}},
       "net/http: transfer stalled: no progress for 1s",
       200,
       0,
       false,
       1s},
      {"stall before the reply",
       {{"hang", true}},
       "net/http: transfer stalled: no progress for 1s",
       200,
       0,
       false,
       1s},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Client c = New(cp_->URL(), {WithStallTimeout(cs.stall)});
    cp_->SetRoutes({{"routes", Json::array({{{"path", "/v1/x"}, {"reply", cs.reply}}})}});
    auto start = base::SteadyClock::now();
    auto r = Send(c, "GET", "v1/x");
    if (!cs.err.empty()) {
      EXPECT_NE(ErrText(r).find(cs.err), std::string::npos) << ErrText(r);
      EXPECT_LT(base::SteadyClock::now() - start, 20s);
      continue;
    }
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_EQ(r->body.size(), cs.bodySize);
    EXPECT_EQ(r->bodyTruncated, cs.truncated);
    if (cs.status == 200) {
      EXPECT_TRUE(r->body == text.substr(0, cs.bodySize));
    }
  }
  // Every request offered gzip.
  for (const auto& req : cp_->Requests()) {
    EXPECT_EQ(RecordedHeader(req, "Accept-Encoding"), std::vector<std::string>{"gzip"});
  }
}

TEST_F(HTTPSTransportTest, RedirectToAnotherHostIsNotFollowed) {
  // A second server the redirects point at; both CAs are trusted, so only the policy stops it.
  FakeControlPlane other;
  ASSERT_TRUE(other.Start());
  trust_.reset();
  trust_ = std::make_unique<vover::testing::SystemTrustStore>(cp_->CA().CertPEM() +
                                                              other.CA().CertPEM());
  other.Route("*", "/v1/stolen", {{"status", 200}, {"json", Json::object()}});
  struct Case {
    int status;
    std::string location;
  } cases[] = {
      {302, other.URL() + "/v1/stolen"},
      {307, other.URL() + "/v1/stolen"},
      {308, "//localhost:" + std::to_string(other.Port()) + "/v1/stolen"},
      {301, "https://localhost:" + std::to_string(cp_->Port()) + "/v1/stolen"},
  };
  Client c = New(cp_->URL());
  c.WithHeader("X-Mesh-Device-Token", "secret-token");
  Json body = {{"k", "v"}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.location);
    cp_->SetRoutes(
        {{"routes",
          Json::array(
              {{{"path", "/v1/go"},
                {"reply", {{"status", cs.status}, {"headers", {{"Location", cs.location}}}}}}})}});
    auto r = Send(c, "POST", "v1/go", &body);
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_EQ(HeaderValue(r->headers, "Location"), cs.location);
  }
  EXPECT_TRUE(other.Requests().empty());
  auto reqs = cp_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& req : reqs) EXPECT_EQ(req["path"], "/v1/go");
}

TEST_F(HTTPSTransportTest, Certificates) {
  struct Case {
    std::string name;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ips;
    std::string host;
    bool systemTrusts;
    bool fallbackTrusts;
    std::string err;  // "" for success
    Json sni;         // the server name the server was asked for
  } cases[] = {
      {"a name of the certificate", {"localhost"}, {}, "localhost", true, false, "", "localhost"},
      {"an address of the certificate, no server name",
       {},
       {"127.0.0.1"},
       "127.0.0.1",
       true,
       false,
       "",
       nullptr},
      {"a certificate for another name",
       {"other.test"},
       {"127.0.0.1"},
       "localhost",
       true,
       false,
       "tls: failed to verify certificate: hostname mismatch"},
      {"a certificate for another address",
       {"localhost"},
       {"127.0.0.2"},
       "127.0.0.1",
       true,
       false,
       "tls: failed to verify certificate: IP address mismatch"},
      {"a wildcard does not cover the name itself",
       {"*.localhost"},
       {},
       "localhost",
       true,
       false,
       "tls: failed to verify certificate: hostname mismatch"},
      {"trusted only by the fallback roots",
       {"localhost"},
       {},
       "localhost",
       false,
       true,
       "",
       "localhost"},
      {"trusted by neither",
       {"localhost"},
       {},
       "localhost",
       false,
       false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    FakeControlPlane::Options o;
    o.dnsNames = cs.dnsNames;
    o.ips = cs.ips;
    StartCP(o);
    // The system store holds the real public roots, or the test CA as well.
    std::string pub(netutil::EmbeddedCABundle());
    trust_.reset();
    trust_ = std::make_unique<vover::testing::SystemTrustStore>(
        cs.systemTrusts ? pub + cp_->CA().CertPEM() : pub);
    netutil::SetFallbackBundleForTest(cs.fallbackTrusts ? pub + cp_->CA().CertPEM() : pub);
    cp_->Route("GET", "/v1/x", {{"status", 200}, {"json", Json::object()}});
    Client c = New("https://" + cs.host + ":" + std::to_string(cp_->Port()));
    auto r = Send(c, "GET", "v1/x");
    if (!cs.err.empty()) {
      EXPECT_EQ(ErrText(r), "Get \"https://" + cs.host + ":" + std::to_string(cp_->Port()) +
                                "/v1/x\": " + cs.err);
      EXPECT_TRUE(cp_->Requests().empty());
      continue;
    }
    ASSERT_TRUE(r) << ErrText(r);
    auto reqs = cp_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["sni"], cs.sni);
  }
}

TEST_F(HTTPSTransportTest, KeptAliveConnections) {
  Json ok = {{"status", 200}, {"json", {{"ok", true}}}};
  Json drop = {{"drop", true}};
  Json okThenClose = {{"status", 200}, {"json", {{"ok", true}}}, {"close_silently", true}};
  auto replies = [&](std::vector<Json> list) {
    cp_->SetRoutes({{"routes", Json::array({{{"path", "/v1/x"}, {"replies", list}}})}});
  };
  auto ports = [&] {
    std::vector<int> out;
    for (const auto& r : cp_->Requests()) out.push_back(r["client_port"].get<int>());
    return out;
  };
  Json body = {{"k", "v"}};

  // Calls of one client share one connection.
  replies({ok});
  {
    Client c = New(cp_->URL());
    for (int i = 0; i < 3; i++) ASSERT_TRUE(Send(c, "GET", "v1/x"));
    auto p = ports();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
  }

  struct Case {
    std::string name;
    std::string method;
    std::vector<Json> replies;
    bool waitForClose;  // the server's close has happened before the second call
    std::string err;    // of the second call; "" for success
    size_t requests;    // the server saw, in all
    bool secondOnFreshConnection;
  } cases[] = {
      // The server let go of the connection just as the request went out: an idempotent
      // request goes again on a fresh connection, others fail.
      {"GET on a connection the server drops", "GET", {ok, drop, ok}, false, "", 3, true},
      {"DELETE on a connection the server drops", "DELETE", {ok, drop, ok}, false, "", 3, true},
      {"POST on a connection the server drops", "POST", {ok, drop, ok}, false, "EOF", 2, false},
      // A connection the server closed while it was idle is not used again, whatever the method.
      {"POST after the server closed the idle connection",
       "POST",
       {okThenClose, ok},
       true,
       "",
       2,
       true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    StartCP(FakeControlPlane::Options{});
    replies(cs.replies);
    Client c = New(cp_->URL());
    const Json* b = cs.method == "POST" ? &body : nullptr;
    ASSERT_TRUE(Send(c, cs.method, "v1/x", b));
    if (cs.waitForClose) {
      ASSERT_TRUE(cp_->WaitForClosed(1));
    }
    auto r = Send(c, cs.method, "v1/x", b);
    if (cs.err.empty()) {
      ASSERT_TRUE(r) << ErrText(r);
      EXPECT_EQ(r->status, 200);
    } else {
      EXPECT_EQ(ErrText(r), std::string(cs.method == "POST" ? "Post" : "Get") + " \"" + cp_->URL() +
                                "/v1/x\": " + cs.err);
      EXPECT_TRUE(r.Err().Is(base::ErrorKind::kClosed));
    }
    auto p = ports();
    ASSERT_EQ(p.size(), cs.requests);
    if (cs.secondOnFreshConnection) {
      EXPECT_NE(p.back(), p.front());
    }
    // A connection that is fresh already is never tried twice.
    if (!cs.err.empty()) {
      cp_->SetRoutes({{"routes", Json::array({{{"path", "/v1/x"}, {"reply", drop}}})}});
      Client fresh = New(cp_->URL());
      EXPECT_EQ(ErrText(Send(fresh, "GET", "v1/x")), "Get \"" + cp_->URL() + "/v1/x\": EOF");
      EXPECT_EQ(ports().size(), cs.requests + 1);
    }
  }
}

TEST_F(HTTPSTransportTest, TheCallersContextEndsTheCall) {
  cp_->Route("GET", "/v1/hang", {{"hang", true}});
  Client c = New(cp_->URL());
  auto r = c.NewRequest("GET", "v1/hang");
  ASSERT_TRUE(r);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  r->ctx = ctx;
  // Cancelled once the server holds the request, so the wait is on the reply.
  std::thread canceller([&, cancel = cancel] {
    cp_->WaitForRequests(1, 20s);
    cancel();
  });
  auto start = base::SteadyClock::now();
  auto resp = c.Send(*r);
  canceller.join();
  EXPECT_EQ(ErrText(resp), "Get \"" + cp_->URL() + "/v1/hang\": context canceled");
  EXPECT_TRUE(resp.Err().Is(base::ErrorKind::kCancelled));
  EXPECT_LT(base::SteadyClock::now() - start, 15s);

  // A context that has ended already sends nothing.
  size_t before = cp_->Requests().size();
  resp = c.Send(*r);
  EXPECT_EQ(ErrText(resp), "Get \"" + cp_->URL() + "/v1/hang\": context canceled");
  EXPECT_EQ(cp_->Requests().size(), before);
}

}  // namespace
}  // namespace vover::api
