// The mesh client on the real SSH transport against the Go fake mesh node (x/crypto/ssh):
// keepalive, the link-level requests, the request filter's table, the reconnect loop and its
// ends, and the connection handles the daemon's handler gets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/channel.hpp"
#include "base/task.hpp"
#include "client/ssh_link.hpp"
#include "core/mesh_proto.hpp"
#include "core/server_error.hpp"
#include "fixtures/log_capture.hpp"
#include "log/log.hpp"
#include "recorder.hpp"
#include "ssh/support.hpp"

namespace vover::client {
namespace {

using base::Context;
using base::Error;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Recorder;

// Short timings let the backoff and keepalive cases finish in seconds. Retry waits start at 50ms,
// with 750ms and 1500ms as the backoff growth and reset settings. A keepalive goes out every 100ms
// and has 300ms for its answer.
MeshTiming Fast() {
  MeshTiming t;
  t.backoffInitial = 50ms;
  t.backoffGrowBelow = 750ms;
  t.backoffResetAfter = 1500ms;
  t.keepaliveInterval = 100ms;
  t.keepaliveTimeout = 300ms;
  return t;
}

class ClientFakeNodeTest : public ::testing::Test {
 protected:
  // The credentials and handler callbacks read the fixture's fields, so a test changes their
  // behaviour by setting credsError, handler, address or handshakeTimeout before Run.
  void SetUp() override {
    keys_ = ssh::testing::MakeKeys();
    ASSERT_NE(keys_, nullptr);
    options_ = testing::RecordingOptions(rec_);
    options_.RefreshMeshCredentials = [this](const Context&) -> base::Result<MeshCredentials> {
      rec_.Add("credentials");
      // An empty Error from credsError lets the refresh go on; a set one is returned as the
      // refresh failure.
      if (credsError) {
        if (Error err = credsError()) return err;
      }
      auto cfg = std::make_shared<ssh::ClientConfig>(ssh::testing::MakeConfig(*keys_, "zelk"));
      cfg->timeout = handshakeTimeout;
      // An empty address means the fake node's own address; tests set it to point at other
      // listeners.
      return MeshCredentials{address.empty() ? node_.Address() : address, cfg};
    };
    options_.OnMeshChannel = [this](const Context& session, std::shared_ptr<SSHConn> c) -> Error {
      rec_.Add("handler");
      if (handler) return handler(session, c);
      // With no handler set, the session is held until its context ends and is then reported as
      // ended with an error.
      session.Wait();
      return Error::New("handler: session ended");
    };
  }
  void TearDown() override {
    // Cancelling first lets the client's Start return, so the join below does not wait on a live
    // loop.
    cancel_();
    if (task_.Valid()) task_.Join();
  }

  void StartNode(const json& script = json::object()) {
    ASSERT_TRUE(node_.Start({"-hostca", keys_->hostCA, "-userca", keys_->userCA + ".pub"}, script));
  }
  void Run(MeshTiming timing = Fast()) {
    auto c = NewMeshClientWithTiming(options_, timing);
    ASSERT_TRUE(c) << c.Err().Message();
    client_ = *c;
    // Start's one result goes into done_, which has room for it, so this thread never blocks on
    // the send.
    task_ = base::Task::Start("test-loop", [this] { done_.TrySend(client_->Start(ctx_)); });
  }
  std::optional<Error> WaitDone(base::Duration limit = 10s) {
    auto r = done_.RecvFor(Context(), limit);
    // Joins only when a result arrived; after a time-out the thread may still run, and TearDown
    // joins it.
    if (r) task_.Join();
    return r;
  }
  // Events of the node named `name` (and, when given, whose "name" field is `request`).
  size_t NodeEvents(const std::string& name, const std::string& request = "") const {
    // Rescans all of the node's recorded events on every call.
    size_t n = 0;
    for (const auto& e : node_.Events()) {
      if (e.value("event", "") != name) continue;
      if (!request.empty() && e.value("name", "") != request) continue;
      n++;
    }
    return n;
  }
  bool WaitNodeEvents(const std::string& name, size_t n, base::Duration limit = 10s) const {
    auto until = base::SteadyClock::now() + limit;
    // Polls every 10ms until the count reaches n or the limit passes.
    while (NodeEvents(name) < n) {
      if (base::SteadyClock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  json Push(const std::string& name, const std::string& payload, bool wantReply = true) {
    // Asks the node to send a global request to the client, and returns the node's record of the
    // reply.
    return node_.Command(
        {{"cmd", "push"}, {"name", name}, {"want_reply", wantReply}, {"payload", payload}});
  }

  std::function<Error()> credsError;
  std::function<Error(const Context&, std::shared_ptr<SSHConn>)> handler;
  std::string address;
  base::Duration handshakeTimeout = 5s;

  vover::testing::LogCapture logs_;
  std::unique_ptr<ssh::testing::Keys> keys_;
  ssh::testing::FakeNode node_;
  Recorder rec_;
  MeshOptions options_;
  // ctx_ and cancel_ are references into cc_, which is declared before them, so they bind to an
  // initialised pair.
  std::pair<Context, base::CancelFunc> cc_ = base::WithCancel(Context());
  Context& ctx_ = cc_.first;
  base::CancelFunc& cancel_ = cc_.second;
  std::shared_ptr<MeshClient> client_;
  base::Task task_;
  // Room for one holds the single result of Start.
  base::Chan<Error> done_{1};
};

// The daemon's factory builds the real client.
TEST_F(ClientFakeNodeTest, FactoryFitsTheDaemon) {
  // NewMeshClient fits the daemon's MeshClientFactory type; a default MeshOptions lacks
  // RefreshMeshCredentials and is refused.
  MeshClientFactory factory = NewMeshClient;
  EXPECT_TRUE(factory(options_));
  MeshOptions none;
  auto c = factory(none);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.Err().Message(), "RefreshMeshCredentials is required");
}

// A keepalive at session start and then one per interval; the node refuses them (it knows no
// such request), which keeps the session.
TEST_F(ClientFakeNodeTest, KeepaliveRefusedKeepsTheSession) {
  StartNode();
  Run();
  ASSERT_TRUE(rec_.WaitCount("handler", 1));
  // 650ms at a 100ms interval leaves room for about six keepalives after the first, so five is a
  // safe lower bound.
  std::this_thread::sleep_for(650ms);
  EXPECT_GE(NodeEvents("request", "keepalive@zelk"), 5u) << node_.Log();
  for (const auto& e : node_.Events()) {
    if (e.value("name", "") == "keepalive@zelk") {
      EXPECT_EQ(e.value("want_reply", false), true);
      EXPECT_EQ(e.value("payload", "x"), "");
    }
  }
  EXPECT_EQ(NodeEvents("conn_closed"), 0u);
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
  // One connection for the whole run shows that the refused keepalives never caused a reconnect.
  EXPECT_EQ(rec_.Matching("connected"), std::vector<std::string>{"connected " + node_.Address()});
  EXPECT_EQ(logs_.Count("mesh SSH session established"), 1);
  auto auth = node_.WaitEvent("auth");
  EXPECT_EQ(auth.value("user", ""), "zelk");
  cancel_();
  auto done = WaitDone();
  ASSERT_TRUE(done);
  // Cancellation ends Start without an error.
  EXPECT_FALSE(*done);
  EXPECT_TRUE(WaitNodeEvents("conn_closed", 1));
}

// A node that stops answering: the session ends after the keepalive time-out with the link
// error (not the handler's own), and the loop connects again.
TEST_F(ClientFakeNodeTest, UnansweredKeepaliveEndsTheSessionAndTheLoopReconnects) {
  // The script makes the node hang on keepalive requests without ever replying.
  StartNode({{"replies", {{"keepalive@zelk", {{"hang", true}}}}}});
  Run();
  ASSERT_TRUE(rec_.WaitCount("handler", 1));
  auto start = base::SteadyClock::now();
  ASSERT_TRUE(rec_.WaitCount("connect-error", 1));
  auto took = base::SteadyClock::now() - start;
  // The loss is noticed no sooner than close to the 300ms keepalive time-out, and well within
  // three seconds.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // The recorded error is the keepalive time-out, not the handler's "session ended".
  EXPECT_EQ(rec_.Matching("connect-error")[0], "connect-error Keepalive timeout");
  EXPECT_EQ(logs_.Count("Mesh SSH keepalive timed out after 300ms"), 1);
  EXPECT_TRUE(WaitNodeEvents("conn_closed", 1));
  EXPECT_TRUE(WaitNodeEvents("connected", 2)) << "the loop reconnects";
  ASSERT_TRUE(rec_.WaitCount("handler", 2));
  cancel_();
  ASSERT_TRUE(WaitDone());
}

TEST_F(ClientFakeNodeTest, TunnelTerminateOtherReasonGoesOnSessionLimitEndsTheLoop) {
  StartNode();
  Run();
  ASSERT_TRUE(rec_.WaitCount("handler", 1));
  // A terminate with a reason other than session_limit is acknowledged with an empty payload.
  json r = Push("tunnel-terminate@zelk", R"({"reason":"deleted"})");
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r.value("payload", "x"), "");
  // Answered first, then notified.
  ASSERT_TRUE(rec_.WaitCount("notify", 1));
  // The notify record pairs the reason with its user-facing text.
  EXPECT_EQ(rec_.Matching("notify"),
            std::vector<std::string>{"notify deleted | Mesh device was deleted"});
  EXPECT_EQ(logs_.Count("level=error msg=\"Received mesh tunnel terminate from server\" "
                        "reason=deleted"),
            1);
  size_t pings = NodeEvents("request", "keepalive@zelk");
  std::this_thread::sleep_for(300ms);
  // Keepalives still flow after that terminate, so the session is live.
  EXPECT_GT(NodeEvents("request", "keepalive@zelk"), pings) << "the session goes on";
  EXPECT_EQ(NodeEvents("conn_closed"), 0u);

  r = Push("tunnel-terminate@zelk", R"({"reason":"session_limit"})");
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
  auto done = WaitDone();
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  // session_limit ends Start with this error, and the loop does not reconnect.
  EXPECT_EQ(done->Message(), "Session limit reached: session_limit");
  EXPECT_EQ(rec_.Matching("terminate"), std::vector<std::string>{"terminate session_limit"});
  // No connect-error and only the first credential refresh confirm that no retry was attempted.
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
  EXPECT_EQ(rec_.Count("credentials"), 1u) << "ended for good";
  EXPECT_TRUE(WaitNodeEvents("conn_closed", 1));
}

TEST_F(ClientFakeNodeTest, SessionExpiringIsAnswered) {
  StartNode();
  Run();
  ASSERT_TRUE(rec_.WaitCount("handler", 1));
  // 3725 seconds is logged as 1h2m5s (3600 + 120 + 5).
  json r = Push("session-expiring@zelk", R"({"expires_in":3725})");
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r.value("payload", "x"), "");
  EXPECT_TRUE(logs_.WaitCount("Mesh session will expire in 1h2m5s", 1)) << logs_.All();
  // An unparsable payload is still acknowledged; the log then shows an expiry of 0s and one
  // parse-failure line.
  r = Push("session-expiring@zelk", "[not an object]");
  EXPECT_EQ(r.value("ok", false), true);
  EXPECT_TRUE(logs_.WaitCount("Mesh session will expire in 0s", 1)) << logs_.All();
  EXPECT_EQ(logs_.Count("Failed to parse mesh session-expiring payload"), 1);
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
}

// Every row of the incoming-request table, with a dispatcher that behaves as the daemon's:
// the requests it never answers still get exactly one reply (false), so the node, which
// waits for each reply before its next request, is never left waiting and no reply shifts.
TEST_F(ClientFakeNodeTest, RequestFilterAnswersEveryRequestOnce) {
  const std::string d(core::MeshRequestDomain);
  std::mutex mu;
  std::vector<std::shared_ptr<IncomingRequest>> kept;
  // This dispatcher answers the first group of events, replying true only for payloads that start
  // with "{". It keeps the second group without replying, and returns false for anything else to
  // report it as not handled.
  options_.OnMeshGlobalRequest = [&](std::shared_ptr<IncomingRequest> req) {
    const std::string& n = req->Type();
    for (auto answered : {core::kMeshEventPeerLeft, core::kMeshEventPeerJoined,
                          core::kMeshEventRouteUpdate, core::kMeshEventExitAssignment}) {
      if (n == answered) {
        // rfind at position 0 is a starts-with test, so "garbage" gets false while JSON objects
        // get true.
        req->Reply(req->Payload().rfind("{", 0) == 0, "");
        return true;
      }
    }
    for (auto never : {core::kMeshEventCertRevoked, core::kMeshEventNodeDraining,
                       core::kMeshEventSessionRevoked, core::kMeshEventConfigUpdated,
                       core::kMeshEventTopologyUpdate, core::kMeshEventCountryPresetUpdated}) {
      if (n == never) {
        // Holds on to it, as a handler that keeps the request around would.
        std::lock_guard<std::mutex> lk(mu);
        // Kept without a reply; the rows still expect exactly one false answer for these from the
        // client.
        kept.push_back(req);
        return true;
      }
    }
    return false;
  };
  StartNode();
  Run();
  ASSERT_TRUE(rec_.WaitCount("handler", 1));
  struct Row {
    std::string name, payload;
    bool ok;
  } rows[] = {
      {"session-expiring@zelk", R"({"expires_in":60})", true},
      {"tunnel-terminate@zelk", R"({"reason":"suspended"})", true},
      {"cert-revoked@" + d, R"({"serial":"1"})", false},
      {"node-draining@" + d, R"({"grace_period_sec":45})", false},
      {"mesh-peer-left@" + d, R"({"ip":"100.64.0.5"})", true},
      {"mesh-peer-left@" + d, "garbage", false},
      {"session-revoked@" + d, R"({"reason":"x"})", false},
      {"mesh-peer-joined@" + d, R"({"ip":"100.64.0.5"})", true},
      {"mesh-route-update@" + d, R"({"prefix":"10.0.0.0/8"})", true},
      {"mesh-config-updated@" + d, "", false},
      {"mesh-exit-assignment@" + d, R"({"action":"bind"})", true},
      {"mesh-topology-update@" + d, R"({"nodes":[]})", false},
      {"country-preset-updated@" + d, R"({"country_code":"de","version":3})", false},
      {"keepalive@zelk", "", false},
      {"something-else@" + d, "{}", false},
      {"mesh-peer-joined@" + d, R"({"ip":"100.64.0.6"})", true},
  };
  for (const auto& row : rows) {
    // Each push waits for the node's reply. A missing answer shows as a null reply, and a
    // duplicate shows as an ok meant for another row.
    json r = Push(row.name, row.payload);
    ASSERT_FALSE(r.is_null()) << row.name << ": no reply came\n" << node_.Log();
    EXPECT_FALSE(r.contains("error")) << r.dump();
    // The default is the opposite of the expected value, so a reply without "ok" fails the check.
    EXPECT_EQ(r.value("ok", !row.ok), row.ok) << row.name << " " << row.payload;
    EXPECT_EQ(r.value("payload", "x"), "") << row.name;
  }
  // A request that wants no reply gets none, and the next one is still answered in step.
  EXPECT_FALSE(Push("cert-revoked@" + d, "{}", false).contains("error"));
  // This answer matching its own request shows the unanswered request left no reply in the queue.
  EXPECT_EQ(Push("mesh-peer-joined@" + d, R"({"ip":"100.64.0.7"})").value("ok", false), true);
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
  EXPECT_EQ(NodeEvents("conn_closed"), 0u);
}

// Channels the node opens are refused; the handler's connection sends requests and opens
// channels of its own.
TEST_F(ClientFakeNodeTest, HandlerConnectionRequestsAndChannels) {
  const std::string tunSetup(core::kMeshRequestTunSetup);
  const std::string tun(core::kMeshChannelTun);
  StartNode(
      {{"replies",
        {{tunSetup, {{"ok", true}, {"payload", R"({"client_ip":"100.64.0.7","mtu":1280})"}}}}},
       {"channels", {{tun, {{"mode", "echo"}}}}}});
  base::Chan<std::string> out(4);
  handler = [&](const Context& session, std::shared_ptr<SSHConn> c) -> Error {
    // Sends the tun setup request with want-reply set and decodes the node's scripted payload into
    // TunSetupResponse.
    auto r = c->SendRequest(tunSetup, true, core::EncodePayload(core::TunSetupRequest{}));
    if (!r) return r.Err();
    core::TunSetupResponse resp;
    if (Error err = core::DecodePayload(r->payload, resp)) return err;
    out.TrySend(resp.ClientIP);
    // The node's script echoes on this channel type, so the 5 bytes written come back.
    auto ch = c->OpenChannel(session, tun, "");
    if (!ch) return ch.Err();
    if (Error err = (*ch)->Write(session, "frame", 5)) return err;
    char buf[16];
    auto n = (*ch)->Read(session, buf, sizeof buf);
    if (!n) return n.Err();
    out.TrySend(std::string(buf, *n));
    (*ch)->Close();
    // Holds the session open so the later node-side checks run against a live connection.
    session.Wait();
    return Error::New("handler: session ended");
  };
  Run();
  // The results arrive on out in order: the client IP first, then the echoed frame.
  auto ip = out.RecvFor(Context(), 10s);
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "100.64.0.7");
  auto echoed = out.RecvFor(Context(), 10s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "frame");
  auto req = node_.WaitEvent([&](const json& e) { return e.value("name", "") == tunSetup; });
  // An empty TunSetupRequest encodes as mode "mesh".
  EXPECT_EQ(req.value("payload", ""), R"({"mode":"mesh"})");
  auto ch = node_.WaitEvent("channel");
  EXPECT_EQ(ch.value("type", ""), tun);
  EXPECT_EQ(ch.value("extra", "x"), "");

  // The node tries to open a channel toward the client, which refuses it as an unknown type.
  json r = node_.Command({{"cmd", "open_channel"}, {"type", tun}});
  EXPECT_NE(r.value("error", "").find("unknown channel type"), std::string::npos) << r.dump();
  EXPECT_EQ(rec_.Count("connect-error"), 0u) << "the refusal leaves the session alone";
}

// Sessions that the node ends, with a switchover on the third loss: the waits double from
// the first, the switchover reconnects at once without OnConnectError and starts them again.
TEST_F(ClientFakeNodeTest, BackoffWithSwitchover) {
  // The script makes the node end each session 20ms after it starts, so every session is lost.
  StartNode({{"close_after_ms", 20}});
  std::atomic<int> losses{0};
  options_.ShouldSkipBackoff = [&] {
    rec_.Add("skip?");
    // Only the third lost session asks for a switchover.
    return ++losses == 3;
  };
  Run();
  ASSERT_TRUE(rec_.WaitCount("connect-error", 5, 20s));
  cancel_();
  ASSERT_TRUE(WaitDone());
  auto retries = testing::RetryIns(logs_.Lines());
  ASSERT_GE(retries.size(), 5u);
  retries.resize(5);
  // Six losses give five logged waits: the skipped third logs none, and the next wait starts again
  // at 50ms.
  EXPECT_EQ(retries, (std::vector<std::string>{"50ms", "100ms", "50ms", "100ms", "200ms"}));
  EXPECT_EQ(logs_.Count("Switchover requested, reconnecting immediately: " + node_.Address()), 1);
  // At least six connections: the first, one after each of the two waits, the switchover's, and
  // those after later waits.
  EXPECT_GE(NodeEvents("connected"), 6u);
  for (const auto& e : rec_.Matching("connect-error")) {
    EXPECT_EQ(e, "connect-error Keepalive timeout") << "the keepalive finds every lost session";
  }
}

TEST_F(ClientFakeNodeTest, PermanentCredentialErrorEndsTheLoop) {
  StartNode({{"close_after_ms", 100}});
  std::atomic<int> calls{0};
  core::ServerError se;
  se.ErrorCode = "Forbidden";
  se.ErrorDescription = "device revoked";
  // The first refresh succeeds so a session is made; the refresh after that session is lost fails
  // with a permanent server error.
  credsError = [&]() -> Error { return ++calls == 1 ? Error() : se.AsError(); };
  Run();
  auto done = WaitDone();
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  // The permanent error is returned from Start with the server error's own text.
  EXPECT_TRUE(IsPermanentError(*done));
  EXPECT_EQ(done->Message(), se.Error());
  EXPECT_EQ(rec_.Count("connect-error"), 1u) << "only for the lost session";
  EXPECT_EQ(rec_.Count("credentials"), 2u);
}

// A cancelled connection context ends the session, the loop and every task promptly.
TEST_F(ClientFakeNodeTest, CancelEndsEverythingPromptly) {
  StartNode();
  // The thread count is taken before Run, so the later check shows that the client's threads have
  // ended.
  ASSERT_TRUE(testing::StartProcessThreads());
  int before = testing::ThreadCount();
  Run();
  ASSERT_TRUE(rec_.WaitCount("handler", 1));
  // Two requests from the client show that the session is fully up before cancel.
  ASSERT_TRUE(WaitNodeEvents("request", 2));
  auto start = base::SteadyClock::now();
  cancel_();
  auto done = WaitDone(3s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_LT(base::SteadyClock::now() - start, 1s);
  EXPECT_TRUE(WaitNodeEvents("conn_closed", 1));
  // The client is released before threads are counted, so threads it owns count toward the check.
  client_.reset();
  EXPECT_LE(testing::WaitThreadsAtMost(before), before) << testing::ThreadNames();
}

// A listener that accepts and never speaks: the handshake fails after the configuration's
// time-out, and the loop tries again.
TEST_F(ClientFakeNodeTest, SilentNodeFailsTheHandshake) {
  // The kernel completes connections into the backlog although accept is never called, so the
  // client connects but receives no SSH greeting.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The socket was bound to port 0, so getsockname supplies the port the kernel chose.
  address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // The limit goes into the ClientConfig that the credentials callback builds.
  handshakeTimeout = 300ms;
  Run();
  ASSERT_TRUE(rec_.WaitCount("connect-error", 2));
  cancel_();
  ASSERT_TRUE(WaitDone());
  ::close(lfd);
  auto errs = rec_.Matching("connect-error");
  EXPECT_EQ(errs[0],
            "connect-error Failed to establish mesh SSH connection: ssh: handshake did not "
            "complete within 300ms");
  // No handshake completed, so the handler was never called.
  EXPECT_EQ(rec_.Count("handler"), 0u);
}

TEST_F(ClientFakeNodeTest, RefusedDialIsRetried) {
  // A port with nothing listening on it, so each dial is refused.
  address = "127.0.0.1:" + std::to_string(ssh::testing::FreePort());
  Run();
  ASSERT_TRUE(rec_.WaitCount("connect-error", 2));
  cancel_();
  ASSERT_TRUE(WaitDone());
  auto errs = rec_.Matching("connect-error");
  // rfind at 0 checks the message prefix, and the system error text after it is only checked for
  // "refused".
  EXPECT_EQ(errs[0].rfind("connect-error Failed to connect to mesh node: ", 0), 0u) << errs[0];
  EXPECT_NE(errs[0].find("refused"), std::string::npos) << errs[0];
}

}  // namespace
}  // namespace vover::client
