// The reconnect loop and the session over a fake connector: back-off series on a fake clock,
// the ends of the loop, the request filter's table, the keepalive and the race between a link
// failure and the handler's result.
#include "client/mesh_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>

#include "base/channel.hpp"
#include "base/strings.hpp"
#include "base/task.hpp"
#include "core/mesh_proto.hpp"
#include "core/server_error.hpp"
#include "fixtures/log_capture.hpp"
#include "log/log.hpp"
#include "recorder.hpp"

namespace vover::client {
namespace {

using base::Context;
using base::Error;
using namespace std::chrono_literals;
using testing::Recorder;

// A request of the node; records every answer.
class FakeRequest : public IncomingRequest {
 public:
  FakeRequest(std::string type, bool wantReply, std::string payload)
      : type_(std::move(type)), wantReply_(wantReply), payload_(std::move(payload)) {}
  const std::string& Type() const override { return type_; }
  bool WantReply() const override { return wantReply_; }
  const std::string& Payload() const override { return payload_; }
  // As the transport: nothing goes out when no reply is wanted.
  Error Reply(bool accepted, std::string_view payload) override {
    // Only a request that wants a reply records its answer, so an empty `replies` proves that none
    // was sent. A second Reply call would be recorded too, which lets RequestFilterTable catch a
    // doubled answer.
    if (wantReply_) replies.TrySend({accepted, std::string(payload)});
    return Error();
  }
  // The first answer; nullopt when none comes within the limit.
  std::optional<RequestReply> WaitReply(base::Duration limit = 5s) const {
    // The wait uses a fresh background Context, so only `limit` bounds it. SessionLimitEndsTheLoop
    // passes 0s to read an answer that must already be there.
    return replies.RecvFor(Context(), limit);
  }

  base::Chan<RequestReply> replies{8};

 private:
  std::string type_;
  bool wantReply_;
  std::string payload_;
};

// How FakeLink answers a keepalive: accepted, refused with accepted=false, blocked until Close, a
// closed-connection error, or another error of the closed kind whose text differs.
enum class Keepalive { kAccept, kRefuse, kHang, kFailClosed, kFailOther };

// A session's connection: keepalives are answered as `keepalive` says, node requests are
// pushed by the test.
class FakeLink : public MeshLink {
 public:
  // Atomic because onLink sets it on the loop's thread while the keepalive reads it on its own;
  // `keepalives` counts only keepalive requests.
  std::atomic<Keepalive> keepalive{Keepalive::kAccept};
  std::atomic<int> keepalives{0};

  base::Result<RequestReply> SendRequest(std::string_view name, bool, std::string_view) override {
    // Every other request is accepted with an empty payload and is not counted.
    if (name != core::kMeshRequestKeepalive) return RequestReply{true, ""};
    keepalives++;
    switch (keepalive.load()) {
      case Keepalive::kAccept:
        break;
      case Keepalive::kRefuse:
        return RequestReply{false, ""};
      case Keepalive::kHang:
        // A hung keepalive returns only once Close fires `closed_`, so only the client's own
        // timeout, by closing the link, can end it.
        closed_.Wait(Context());
        return Error::New("ssh: use of closed network connection", base::ErrorKind::kClosed);
      case Keepalive::kFailClosed:
        return Error::New("ssh: use of closed network connection", base::ErrorKind::kClosed);
      case Keepalive::kFailOther:
        return Error::New("ssh: connection lost: EOF", base::ErrorKind::kClosed);
    }
    // An accepted keepalive on a link that is already closed fails the way a closed transport
    // would.
    if (closed_.Fired()) {
      return Error::New("ssh: use of closed network connection", base::ErrorKind::kClosed);
    }
    return RequestReply{true, ""};
  }
  base::Result<std::shared_ptr<MeshChannel>> OpenChannel(const Context&, std::string_view,
                                                         std::string_view) override {
    return Error::New("no channels");
  }
  void Close() override {
    // Closing the request channel as well lets a blocked NextRequest return nullptr, which is how
    // the client's filter sees the end of the link.
    closed_.Fire();
    requests_.Close();
  }
  std::shared_ptr<IncomingRequest> NextRequest() override {
    // Blocks with no deadline; nullptr once Recv yields nothing after Close.
    auto r = requests_.Recv(Context());
    return r ? *r : nullptr;
  }

  // Queues a node request for the client's filter and hands it back, so the test can wait for its
  // answer.
  std::shared_ptr<FakeRequest> Push(std::string type, bool wantReply, std::string payload = "") {
    auto r = std::make_shared<FakeRequest>(std::move(type), wantReply, std::move(payload));
    requests_.TrySend(r);
    return r;
  }
  bool Closed() const { return closed_.Fired(); }
  bool WaitClosed(base::Duration limit = 5s) const { return closed_.Wait(Context(), limit); }

 private:
  base::Signal closed_;
  base::Chan<std::shared_ptr<IncomingRequest>> requests_{64};
};

// Dials a socket pair and hands out a FakeLink per handshake; either step can be made to fail.
class FakeConnector : public MeshConnector {
 public:
  // A null hook means the step succeeds. onLink runs on each new link before the link is
  // published, so a mode it sets is in place before the session sends its first keepalive.
  std::function<Error()> dialError;
  std::function<Error()> handshakeError;
  std::function<void(FakeLink&)> onLink;

  base::Result<netutil::TcpConn> Dial(const Context&, const std::string& address) override {
    // The address is recorded before any failure, so `dialed` also lists failed attempts.
    dialed.TrySend(address);
    if (dialError) {
      if (Error err = dialError()) return err;
    }
    int sv[2];
    // A socket pair gives the connection a real descriptor, so the client's socket tuning runs
    // against it and fails, which SessionStartsInOrder checks in the logs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Error::FromErrno(errno, "socketpair");
    }
    // The peer ends are kept for the connector's lifetime so each dialed socket stays open. The
    // mutex guards them because clients on several loop threads may share one connector, as in
    // KeepaliveSendErrors.
    std::lock_guard<std::mutex> lk(mu_);
    peers_.emplace_back(sv[1]);
    return netutil::TcpConn(sv[0]);
  }
  base::Result<std::shared_ptr<MeshLink>> Handshake(const Context&, netutil::TcpConn,
                                                    const MeshCredentials&) override {
    if (handshakeError) {
      if (Error err = handshakeError()) return err;
    }
    auto l = std::make_shared<FakeLink>();
    // onLink is applied before the link is sent on `links`, so a test that gets the link from
    // NextLink sees it already configured.
    if (onLink) onLink(*l);
    links.TrySend(l);
    return std::shared_ptr<MeshLink>(l);
  }
  std::shared_ptr<FakeLink> NextLink(base::Duration limit = 5s) {
    // Returns nullptr when no link arrives within `limit`.
    auto l = links.RecvFor(Context(), limit);
    return l ? *l : nullptr;
  }

  base::Chan<std::string> dialed{256};
  base::Chan<std::shared_ptr<FakeLink>> links{256};

 private:
  std::mutex mu_;
  std::deque<netutil::TcpConn> peers_;
};

// Shrinks the waits so real-clock tests take milliseconds: a failed attempt is retried after 10ms,
// and a hung keepalive ends the session after 200ms. Tests that check the back-off series use
// default MeshTiming on a fake clock instead.
MeshTiming FastTiming() {
  MeshTiming t;
  t.backoffInitial = 10ms;
  t.backoffGrowBelow = 150ms;
  t.backoffResetAfter = 300ms;
  t.keepaliveInterval = 50ms;
  t.keepaliveTimeout = 200ms;
  return t;
}

class MeshLoopTest : public ::testing::Test {
 protected:
  // The options come from RecordingOptions bound to rec_, which is the only source of the
  // connect-error, connected, notify and terminate entries the tests look for.
  MeshLoopTest() { options_ = testing::RecordingOptions(rec_); }

  // Credentials for "node-1:22" unless `creds` says otherwise; the handler waits for the
  // session to end and fails with "handler: session ended".
  void SetUp() override {
    options_.RefreshMeshCredentials = [this](const Context&) -> base::Result<MeshCredentials> {
      // Recorded on every attempt, before credsError can fail it, so the count equals the number
      // of attempts.
      rec_.Add("credentials");
      if (credsError) {
        if (Error err = credsError()) return err;
      }
      return MeshCredentials{"node-1:22", nullptr};
    };
    options_.OnMeshChannel = [this](const Context& session, std::shared_ptr<SSHConn>) -> Error {
      // With no `handler` set, the session runs until its context ends, and the error it then
      // returns is what a test sees as the session's end.
      rec_.Add("handler");
      if (handler) return handler(session);
      session.Wait();
      return Error::New("handler: session ended");
    };
  }

  std::shared_ptr<MeshClient> Build(MeshTiming timing = FastTiming()) {
    // A failed construction is reported through EXPECT_TRUE, and the nullptr return then stops the
    // test at its first use.
    auto c = NewMeshClientWith(&options_, connector_, timing);
    EXPECT_TRUE(c) << c.Err().Message();
    return c ? *c : nullptr;
  }

  // Runs Start in a task; its result arrives on `done`.
  void Run(std::shared_ptr<MeshClient> c) {
    // Kept in client_ so a test can call Stop on the running client. `done_` holds one result,
    // which is all a single Start can send.
    client_ = std::move(c);
    task_ = base::Task::Start("test-loop", [this] { done_.TrySend(client_->Start(ctx_)); });
  }
  std::optional<Error> WaitDone(base::Duration limit = 10s) {
    auto r = done_.RecvFor(Context(), limit);
    // The task is joined only once its result has arrived. On a timeout it keeps running, and
    // TearDown cancels it and joins it.
    if (r) task_.Join();
    return r;
  }
  void TearDown() override {
    // Cancel must come first: joining a loop that nothing ends would block forever.
    cancel_();
    if (task_.Valid()) task_.Join();
  }

  std::function<Error()> credsError;
  std::function<Error(const Context&)> handler;

  vover::testing::LogCapture logs_;
  Recorder rec_;
  MeshOptions options_;
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  // ctx_ and cancel_ are references into cc_, so cc_ must be declared, and therefore built, before
  // them.
  std::pair<Context, base::CancelFunc> cc_ = base::WithCancel(Context());
  Context& ctx_ = cc_.first;
  base::CancelFunc& cancel_ = cc_.second;
  std::shared_ptr<MeshClient> client_;
  base::Task task_;
  base::Chan<Error> done_{1};
};

TEST(BackoffTest, Series) {
  MeshTiming t;
  // Default timing. Each Grow doubles the wait while it is under 15s: 1, 2, 4, 8, then 8 doubles
  // to 16, and 16 is no longer under 15, so it stays.
  Backoff b(t);
  std::vector<base::Duration> waits;
  for (int i = 0; i < 8; i++) {
    waits.push_back(b.Current());
    b.Grow();
  }
  EXPECT_EQ(waits, (std::vector<base::Duration>{1s, 2s, 4s, 8s, 16s, 16s, 16s, 16s}))
      << "the doubling stops once the wait reaches 15 s, so 16 s is the ceiling";
  // A session of 29s leaves the wait at 16s, while one of exactly 30s resets it, so the reset
  // threshold is inclusive.
  b.SessionLasted(29s);
  EXPECT_EQ(b.Current(), 16s);
  b.SessionLasted(30s);
  EXPECT_EQ(b.Current(), 1s);
  b.Grow();
  b.Reset();
  EXPECT_EQ(b.Current(), 1s);
}

TEST(MeshClientNamesTest, RequestClassesMessagesAndErrors) {
  // Classification is an exact byte match. A trailing space, a capital letter, a missing suffix,
  // another domain or the empty string all fall to kOther.
  EXPECT_EQ(ClassifyRequest("session-expiring@zelk"), LinkRequest::kSessionExpiring);
  EXPECT_EQ(ClassifyRequest("tunnel-terminate@zelk"), LinkRequest::kTunnelTerminate);
  for (const std::string& other : std::vector<std::string>{
           "keepalive@zelk", "session-expiring@zelk ", "Session-expiring@zelk", "tunnel-terminate",
           "tunnel-terminate@" + std::string(core::MeshRequestDomain),
           std::string("tunnel-terminate@zelk\0", 22), ""}) {
    EXPECT_EQ(ClassifyRequest(other), LinkRequest::kOther) << base::Quote(other);
  }
  // The mapping is case-sensitive: "Deleted" gets the generic text, as does the empty reason.
  EXPECT_EQ(TerminationMessage("deleted"), "Mesh device was deleted");
  EXPECT_EQ(TerminationMessage("suspended"), "Mesh device was suspended");
  EXPECT_EQ(TerminationMessage("session_limit"), "Mesh session time limit reached");
  EXPECT_EQ(TerminationMessage(""), "Mesh session terminated by server");
  EXPECT_EQ(TerminationMessage("Deleted"), "Mesh session terminated by server");

  // An empty reason drops the ": reason" suffix. sessionLimitReason still reports "" for it, which
  // tells an empty reason apart from nullopt, meaning not a session-limit error. It also finds the
  // reason under a Wrap.
  EXPECT_EQ(meshSessionLimitErr("session_limit").Message(), "Session limit reached: session_limit");
  EXPECT_EQ(meshSessionLimitErr("").Message(), "Session limit reached");
  EXPECT_EQ(sessionLimitReason(meshSessionLimitErr("x").Wrap("outer")), "x");
  EXPECT_EQ(sessionLimitReason(meshSessionLimitErr("")), "");
  EXPECT_EQ(sessionLimitReason(Error::New("Session limit reached: fake")), std::nullopt)
      << "told apart by the kind, not the text";
  EXPECT_EQ(sessionLimitReason(Error()), std::nullopt);
  EXPECT_EQ(meshKeepAliveTimeoutErr().Message(), "Keepalive timeout");

  // Detection goes by the message text, including through a Wrap. An error of the closed kind
  // whose text lacks the phrase is not counted.
  EXPECT_FALSE(IsClosedNetwork(Error()));
  EXPECT_TRUE(IsClosedNetwork(Error::New("ssh: use of closed network connection")));
  EXPECT_TRUE(IsClosedNetwork(Error::New("read tcp: use of closed network connection").Wrap("x")));
  EXPECT_FALSE(IsClosedNetwork(Error::New("ssh: connection lost: EOF", base::ErrorKind::kClosed)));

  core::ServerError se;
  se.ErrorCode = "Forbidden";
  se.ErrorDescription = "device revoked";
  // A Forbidden server error counts as permanent even under a Wrap; an Internal one does not.
  EXPECT_TRUE(IsPermanentError(se.AsError().Wrap("listing nodes")));
  se.ErrorCode = "Internal";
  EXPECT_FALSE(IsPermanentError(se.AsError()));
}

TEST_F(MeshLoopTest, NewMeshClientChecksOptionsInOrder) {
  // Each missing piece is reported alone, in this order, and the client builds once both callbacks
  // are set; the other callbacks are optional.
  auto r = NewMeshClientWith(nullptr, connector_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "mesh options is nil");
  MeshOptions empty;
  r = NewMeshClientWith(&empty, connector_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "RefreshMeshCredentials is required");
  empty.RefreshMeshCredentials = options_.RefreshMeshCredentials;
  r = NewMeshClientWith(&empty, connector_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "OnMeshChannel is required");
  empty.OnMeshChannel = options_.OnMeshChannel;
  EXPECT_TRUE(NewMeshClientWith(&empty, connector_));
}

TEST_F(MeshLoopTest, StartOnEndedContextReturnsAtOnce) {
  // With the context ended before Start, no attempt is made, and the log identifier is still
  // "pending" because no session ever connected.
  cancel_();
  auto c = Build();
  EXPECT_FALSE(c->Start(ctx_));
  EXPECT_EQ(rec_.Count("credentials"), 0u);
  EXPECT_EQ(logs_.Count("Mesh stopped: pending"), 1) << logs_.All();
  EXPECT_EQ(logs_.Count("MeshClient is started"), 1);
}

// Four quick failures, then 16 s every time; a switchover reconnects at once without
// OnConnectError, consumes the flag and starts the series again.
TEST_F(MeshLoopTest, BackoffSeriesWithSwitchover) {
  // On the fake clock a wait ends only when the test advances time. WaitForSleepers(1) makes sure
  // the loop is already asleep, so no Advance is lost.
  base::FakeClock clock;
  MeshTiming t;
  t.clock = &clock;
  std::atomic<int> asked{0};
  std::atomic<bool> pending{false};
  options_.ShouldSkipBackoff = [&] {
    asked++;
    // The exchange consumes the flag, so one switchover skips exactly one wait.
    return pending.exchange(false);
  };
  std::vector<base::SteadyTime> attempts;
  std::mutex amu;
  options_.RefreshMeshCredentials = [&](const Context&) -> base::Result<MeshCredentials> {
    {
      std::lock_guard<std::mutex> lk(amu);
      attempts.push_back(clock.Now());
    }
    rec_.Add("credentials");
    return Error::New("no ready node");
  };
  Run(Build(t));
  auto retryFor = [&](size_t k) -> base::Duration {
    // Reads the k-th retry duration from the log lines, so each Advance matches the wait the loop
    // actually chose.
    auto all = testing::RetryIns(logs_.Lines());
    EXPECT_GE(all.size(), k);
    auto d = base::ParseDuration(all[k - 1]);
    EXPECT_TRUE(d);
    return *d;
  };
  // Six waits, then a switchover, then two more waits.
  size_t errors = 0;
  // Attempt 6 fails with a wait of 16s, and the flag is set during that wait. Attempt 7 then
  // fails, finds the flag, and attempt 8 starts after 0s with no connect-error. That gives 8
  // credential calls.
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(rec_.WaitCount("connect-error", ++errors));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // The failure after this wait finds a switchover pending.
    if (i == 5) pending = true;
    clock.Advance(retryFor(errors));
  }
  // Attempt 8 fails and the series restarts at 1s; attempts 9 and 10 follow, and the wait after
  // attempt 10 is cancelled.
  ASSERT_TRUE(rec_.WaitCount("credentials", 8));
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(rec_.WaitCount("connect-error", ++errors));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(retryFor(errors));
  }
  ASSERT_TRUE(rec_.WaitCount("connect-error", ++errors));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel_();
  auto done = WaitDone();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done) << "a cancelled wait ends the loop without an error";

  EXPECT_EQ(testing::RetryIns(logs_.Lines()),
            (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "16s", "1s", "2s", "4s"}));
  std::vector<base::Duration> gaps;
  {
    std::lock_guard<std::mutex> lk(amu);
    for (size_t i = 1; i < attempts.size(); i++) gaps.push_back(attempts[i] - attempts[i - 1]);
  }
  // Ten attempts leave nine gaps; the 0s gap is the switchover, and the series restarts right
  // after it.
  EXPECT_EQ(gaps, (std::vector<base::Duration>{1s, 2s, 4s, 8s, 16s, 16s, 0s, 1s, 2s}));
  EXPECT_EQ(asked.load(), 10) << "asked after every retried failure";
  EXPECT_EQ(rec_.Count("connect-error"), 9u) << "not for the switchover";
  EXPECT_EQ(logs_.Count("Switchover requested, reconnecting immediately: pending"), 1);
  EXPECT_EQ(logs_.Count("Reconnect cancelled: pending"), 1);
  // Eight waits ran to the end, and each logs one reconnect; the switchover logs its own line
  // instead, and the cancelled ninth wait logs the cancellation.
  EXPECT_EQ(logs_.Count("Attempting reconnect: pending"), 8);
}

// A session of 29 s keeps the back-off growing, one of 30 s starts it again at 1 s.
TEST_F(MeshLoopTest, LongSessionResetsBackoff) {
  base::FakeClock clock;
  MeshTiming t;
  t.clock = &clock;
  std::atomic<int> attempt{0};
  credsError = [&]() -> Error {
    int a = ++attempt;
    // Attempts 1 and 2 fail and are retried after 1s and 2s; attempts 3 onward connect.
    return a <= 2 ? Error::New("no ready node") : Error();
  };
  std::atomic<int> session{0};
  handler = [&](const Context&) -> Error {
    int n = ++session;
    // The handler moves the fake clock forward to stand for the session's length. Session 1 lasts
    // 29s, so the next wait is 4s; session 2 lasts 30s, so it resets to 1s; session 3 lasts 0s and
    // grows it to 2s.
    clock.Advance(n == 1 ? 29s : n == 2 ? 30s : 0s);
    return Error::New("relay ended");
  };
  Run(Build(t));
  for (size_t k = 1; k <= 4; k++) {
    ASSERT_TRUE(rec_.WaitCount("connect-error", k));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    auto all = testing::RetryIns(logs_.Lines());
    ASSERT_EQ(all.size(), k);
    clock.Advance(*base::ParseDuration(all.back()));
  }
  ASSERT_TRUE(rec_.WaitCount("connect-error", 5));
  cancel_();
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(testing::RetryIns(logs_.Lines()),
            (std::vector<std::string>{"1s", "2s", "4s", "1s", "2s"}));
  auto errs = rec_.Matching("connect-error");
  // The third connect-error is session 1's handler error, reported as it was returned.
  EXPECT_EQ(errs[2], "connect-error relay ended");
}

TEST_F(MeshLoopTest, PermanentErrorEndsTheLoop) {
  core::ServerError se;
  se.ErrorCode = "Unauthorized";
  se.ErrorDescription = "device token expired";
  // A permanent error is returned at once: one credential call, with no connect-error, switchover
  // question or retry.
  credsError = [&] { return se.AsError(); };
  auto c = Build();
  Error err = c->Start(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), se.Error()) << "returned without wrapping";
  EXPECT_EQ(rec_.Count("credentials"), 1u);
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
  EXPECT_EQ(rec_.Count("skip?"), 0u);
  EXPECT_EQ(rec_.Count("terminate"), 0u);

  // A refusal behind a dial failure is permanent too.
  credsError = nullptr;
  // A dial failure gets the prefix "Failed to connect to mesh node: ", but IsPermanentError still
  // finds the server error under it, and the loop ends.
  connector_->dialError = [&] { return se.AsError(); };
  err = Build()->Start(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Failed to connect to mesh node: " + se.Error());
}

TEST_F(MeshLoopTest, StepFailuresAreWrappedAndRetried) {
  std::atomic<int> dials{0}, handshakes{0};
  // Dial 1 fails; dial 2 succeeds but handshake 1 fails; attempt 3 reaches the handler. With
  // FastTiming each retry waits only 10ms or 20ms.
  connector_->dialError = [&] { return ++dials == 1 ? Error::New("connection refused") : Error(); };
  connector_->handshakeError = [&] {
    return ++handshakes == 1 ? Error::New("ssh: handshake did not complete") : Error();
  };
  Run(Build());
  ASSERT_TRUE(rec_.WaitCount("connect-error", 2));
  ASSERT_TRUE(rec_.WaitCount("handler", 1));
  cancel_();
  ASSERT_TRUE(WaitDone());
  auto errs = rec_.Matching("connect-error");
  EXPECT_EQ(errs[0], "connect-error Failed to connect to mesh node: connection refused");
  EXPECT_EQ(
      errs[1],
      "connect-error Failed to establish mesh SSH connection: ssh: handshake did not complete");
  // Both failures happen before any session, so the identifier in each log line is still
  // "pending".
  EXPECT_EQ(logs_.Count("Connection lost, reconnecting: pending"), 2);
  EXPECT_EQ(rec_.Count("connected"), 1u) << "only the third attempt got that far";
}

// A failure met after the connection context ended is the end, not an error.
TEST_F(MeshLoopTest, FailureAfterCancelEndsCleanly) {
  credsError = [&] {
    // The context ends inside the attempt, so its failure ends the loop without an error and
    // without OnConnectError.
    cancel_();
    return Error::New("interrupted");
  };
  auto c = Build();
  EXPECT_FALSE(c->Start(ctx_));
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
}

TEST_F(MeshLoopTest, SessionStartsInOrderAndEndsCleanlyOnNoError) {
  handler = [&](const Context&) -> Error { return Error(); };
  // The address in the record is empty here, as "connected " shows.
  options_.OnConnected = [&](const std::string& addr) { rec_.Add("connected " + addr); };
  connector_->onLink = [&](FakeLink&) { rec_.Add("link"); };
  auto c = Build();
  EXPECT_FALSE(c->Start(ctx_)) << "a handler that returns no error ends the loop";
  auto calls = rec_.Calls();
  // Credentials come before the handshake, OnConnected after it, and the handler last.
  std::vector<std::string> want = {"credentials", "link", "connected ", "handler"};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(logs_.Count("mesh SSH session established"), 1);
  EXPECT_EQ(logs_.Count("node=\"node-1:22\""), 1) << logs_.All();
  EXPECT_EQ(logs_.Count("Mesh session ended cleanly (context cancelled), stopping reconnect loop"),
            1);
  auto dialed = connector_->dialed.TryRecv();
  ASSERT_TRUE(dialed);
  EXPECT_EQ(*dialed, "node-1:22");
  // The identifier is the last session's address from now on.
  cancel_();
  EXPECT_FALSE(c->Start(ctx_));
  EXPECT_EQ(logs_.Count("Mesh stopped: node-1:22"), 1);
  // The socket tuning failed on a socket pair, and the session went on.
  EXPECT_EQ(logs_.Count("Failed to set TCP_NOTSENT_LOWAT on mesh socket"), 1);
  // Each tuning failure is logged once and does not stop the session.
  EXPECT_EQ(logs_.Count("TCP_CONGESTION setsockopt failed, using kernel default"), 1);
  EXPECT_EQ(logs_.Count("algo=bbr"), 1);
}

// The keepalive ends a session whose node stops answering; the handler's own error, which
// follows from that end, loses to the link error.
TEST_F(MeshLoopTest, UnansweredKeepaliveEndsTheSessionAndTheLinkErrorWins) {
  // The keepalive never returns until the link is closed, so only the 200ms keepalive timeout can
  // end this session.
  connector_->onLink = [](FakeLink& l) { l.keepalive = Keepalive::kHang; };
  // Timed from before the dial: the keepalive's clock starts with the link, which may be well
  // before NextLink returns here.
  auto start = base::SteadyClock::now();
  Run(Build());
  auto link = connector_->NextLink();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(rec_.WaitCount("connect-error", 1));
  auto took = base::SteadyClock::now() - start;
  // At least the 200ms timeout, less 10ms of slack for timer granularity, and well under 2s.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(link->Closed());
  // The handler's "handler: session ended", caused by the same end, is not what gets reported.
  EXPECT_EQ(rec_.Matching("connect-error")[0], "connect-error Keepalive timeout");
  EXPECT_EQ(logs_.Count("Mesh SSH keepalive timed out after 200ms"), 1);
  // The loop reconnects.
  ASSERT_NE(connector_->NextLink(), nullptr);
  cancel_();
  ASSERT_TRUE(WaitDone());
}

TEST_F(MeshLoopTest, RefusedKeepaliveKeepsTheSession) {
  connector_->onLink = [](FakeLink& l) { l.keepalive = Keepalive::kRefuse; };
  Run(Build());
  auto link = connector_->NextLink();
  ASSERT_NE(link, nullptr);
  // With a 50ms interval, 600ms allows about a dozen keepalives; asking for 5 leaves room for a
  // slow scheduler.
  std::this_thread::sleep_for(600ms);
  EXPECT_GE(link->keepalives.load(), 5) << "one at once, then one per interval";
  EXPECT_FALSE(link->Closed());
  // A refused keepalive still proves the node answers, so the session stays up.
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
  cancel_();
  auto done = WaitDone();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_TRUE(link->Closed());
}

// A send that fails because this side closed the connection is not reported as a failed
// keepalive; any other send error is.
TEST_F(MeshLoopTest, KeepaliveSendErrors) {
  for (auto mode : {Keepalive::kFailClosed, Keepalive::kFailOther}) {
    // A fresh log capture and recorder for each mode keep the two runs' counts apart. The copied
    // options get their own OnConnectError, so the fixture's rec_ stays unused.
    vover::testing::LogCapture logs;
    Recorder rec;
    MeshOptions o = options_;
    o.OnConnectError = [&](const Error& err) { rec.Add("connect-error " + err.Message()); };
    connector_->onLink = [mode](FakeLink& l) { l.keepalive = mode; };
    auto [ctx, cancel] = base::WithCancel(Context());
    auto c = *NewMeshClientWith(&o, connector_, FastTiming());
    // The task holds its own reference to the client, so the client outlives the loop even though
    // `c` is local to this iteration.
    base::Task t = base::Task::Start("test-loop", [c, ctx = ctx] { c->Start(ctx); });
    ASSERT_TRUE(rec.WaitCount("connect-error", 1));
    cancel();
    t.Join();
    EXPECT_EQ(rec.Matching("connect-error")[0], "connect-error Keepalive timeout");
    int failedLines = logs.Count("Mesh SSH keepalive failed: ");
    // The closed-connection text is recognised by IsClosedNetwork and not logged. The EOF error,
    // though of the closed kind, has other text and is logged. Either way the session ends with
    // "Keepalive timeout".
    if (mode == Keepalive::kFailClosed) {
      EXPECT_EQ(failedLines, 0);
    } else {
      EXPECT_GE(failedLines, 1);
      EXPECT_GE(logs.Count("Mesh SSH keepalive failed: ssh: connection lost: EOF"), 1);
    }
  }
}

// Each row of the incoming-request table, as the filter answers it.
TEST_F(MeshLoopTest, RequestFilterTable) {
  std::vector<std::string> seen;
  std::mutex smu;
  // A dispatcher as the daemon's: event names are handled (answered per its own table or left
  // unanswered), anything else is not.
  options_.OnMeshGlobalRequest = [&](std::shared_ptr<IncomingRequest> req) {
    {
      // Locked because the client calls this dispatcher on its own thread, while the test reads
      // `seen` below.
      std::lock_guard<std::mutex> lk(smu);
      seen.push_back(req->Type());
    }
    const std::string& n = req->Type();
    if (n == core::kMeshEventPeerJoined || n == core::kMeshEventPeerLeft) {
      // Peer events are accepted only for a payload of "{}": peer-joined with "{}" gets true,
      // peer-left with "not json" gets false.
      req->Reply(req->Payload() == "{}", "");
      req->Reply(true, "twice");  // a second answer goes nowhere
      return true;
    }
    // The filter must survive the throw: it logs once and answers false.
    if (n == "throws@test") throw std::runtime_error("boom");
    // Revocation events count as handled, yet the dispatcher never answers them; the filter
    // answers false for any that want a reply.
    return n == core::kMeshEventCertRevoked || n == core::kMeshEventSessionRevoked;
  };
  Run(Build());
  auto link = connector_->NextLink();
  ASSERT_NE(link, nullptr);
  struct Row {
    std::string name;
    bool wantReply;
    std::string payload;
    std::optional<bool> answer;  // nullopt: no reply at all
  } rows[] = {
      {"session-expiring@zelk", true, R"({"expires_in":125})", true},
      {"session-expiring@zelk", false, R"({"expires_in":1})", std::nullopt},
      {std::string(core::kMeshEventPeerJoined), true, "{}", true},
      {std::string(core::kMeshEventPeerLeft), true, "not json", false},
      // Handled but never answered by the daemon: answered false all the same.
      {std::string(core::kMeshEventCertRevoked), true, "{}", false},
      {std::string(core::kMeshEventSessionRevoked), false, "{}", std::nullopt},
      {"keepalive@zelk", true, "", false},
      {"unknown@" + std::string(core::MeshRequestDomain), true, "x", false},
      {"unknown-no-reply", false, "", std::nullopt},
      {"throws@test", true, "", false},
      {"tunnel-terminate@zelk", true, R"({"reason":"deleted"})", true},
  };
  std::vector<std::shared_ptr<FakeRequest>> pushed;
  // All rows are queued before any answer is read, so the filter handles them one after another in
  // this order.
  for (const auto& r : rows) pushed.push_back(link->Push(r.name, r.wantReply, r.payload));
  for (size_t i = 0; i < std::size(rows); i++) {
    const auto& r = rows[i];
    if (!r.answer) continue;
    // Rows with a nullopt answer want no reply; their empty channels are checked below.
    auto got = pushed[i]->WaitReply();
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->accepted, *r.answer) << r.name;
    EXPECT_EQ(got->payload, "") << r.name;
  }
  // The notify comes from the last row, so by then the filter has been through every row before
  // it.
  ASSERT_TRUE(rec_.WaitCount("notify", 1));
  for (size_t i = 0; i < std::size(rows); i++) {
    // Exactly one reply each (none where no reply is wanted: the fake records every call).
    EXPECT_EQ(pushed[i]->replies.Size(), 0u) << rows[i].name;
  }
  {
    std::lock_guard<std::mutex> lk(smu);
    EXPECT_EQ(
        seen,
        (std::vector<std::string>{
            std::string(core::kMeshEventPeerJoined), std::string(core::kMeshEventPeerLeft),
            std::string(core::kMeshEventCertRevoked), std::string(core::kMeshEventSessionRevoked),
            "keepalive@zelk", "unknown@" + std::string(core::MeshRequestDomain), "unknown-no-reply",
            "throws@test"}))
        << "the two link-level requests never reach the daemon";
  }
  // 125s is printed as 2m5s, which is 2×60+5.
  EXPECT_EQ(logs_.Count("Mesh session will expire in 2m5s"), 1);
  EXPECT_EQ(logs_.Count("Mesh session will expire in 1s"), 1);
  EXPECT_EQ(logs_.Count("mesh request handler failed"), 1);
  EXPECT_EQ(rec_.Matching("notify"),
            std::vector<std::string>{"notify deleted | Mesh device was deleted"});
  EXPECT_FALSE(link->Closed()) << "none of these ends the session";
  cancel_();
  ASSERT_TRUE(WaitDone());
}

TEST_F(MeshLoopTest, TunnelTerminateReasons) {
  Run(Build());
  auto link = connector_->NextLink();
  ASSERT_NE(link, nullptr);
  struct Case {
    std::string payload;
    std::string notify;
  } cases[] = {
      {R"({"reason":"deleted"})", "notify deleted | Mesh device was deleted"},
      {R"({"reason":"suspended"})", "notify suspended | Mesh device was suspended"},
      {R"({"reason":"over quota"})", "notify over quota | Mesh session terminated by server"},
      {"", "notify  | Mesh session terminated by server"},
      {R"({"reason":7})", "notify  | Mesh session terminated by server"},
      {"{", "notify  | Mesh session terminated by server"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto req = link->Push("tunnel-terminate@zelk", true, c.payload);
    auto got = req->WaitReply();
    ASSERT_TRUE(got) << c.payload;
    EXPECT_TRUE(got->accepted);
    ASSERT_TRUE(rec_.WaitCount("notify", ++n));
    EXPECT_EQ(rec_.Matching("notify").back(), c.notify);
  }
  // Three payloads yield an empty reason, but only two log a parse failure.
  EXPECT_EQ(logs_.Count("Failed to parse mesh tunnel-terminate payload"), 2);
  // Every ordinary termination is logged at error level; session_limit is logged at warning, as
  // the next test shows.
  EXPECT_EQ(logs_.Count("level=error msg=\"Received mesh tunnel terminate from server\""), 6)
      << logs_.All();
  // Apart from session_limit, a termination is answered, logged and notified, but the session goes
  // on.
  EXPECT_FALSE(link->Closed());
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
  cancel_();
  ASSERT_TRUE(WaitDone());
}

// "session_limit" ends the loop for good: the link error wins over the handler's result, the
// daemon is told, the connection is closed.
TEST_F(MeshLoopTest, SessionLimitEndsTheLoop) {
  Run(Build());
  auto link = connector_->NextLink();
  ASSERT_NE(link, nullptr);
  // Waiting for the handler puts the session fully up before the termination arrives.
  ASSERT_TRUE(rec_.WaitCount("handler", 1));
  auto req = link->Push("tunnel-terminate@zelk", true, R"({"reason":"session_limit"})");
  auto done = WaitDone();
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  EXPECT_EQ(done->Message(), "Session limit reached: session_limit");
  EXPECT_TRUE(done->Is(base::ErrorKind::kSessionLimit));
  // The reply was sent before the loop returned, so a 0s wait is enough.
  auto got = req->WaitReply(0s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->accepted);
  EXPECT_TRUE(link->Closed());
  EXPECT_EQ(rec_.Matching("notify"),
            std::vector<std::string>{"notify session_limit | Mesh session time limit reached"});
  EXPECT_EQ(rec_.Matching("terminate"), std::vector<std::string>{"terminate session_limit"});
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
  // One credential call: the loop did not try again after the limit.
  EXPECT_EQ(rec_.Count("credentials"), 1u);
  EXPECT_EQ(logs_.Count("level=warning msg=\"Received mesh tunnel terminate from server\""), 1);
}

// With no TerminationNotify the client logs the notice itself.
TEST_F(MeshLoopTest, DefaultTerminationNotice) {
  options_.TerminationNotify = nullptr;
  Run(Build());
  auto link = connector_->NextLink();
  ASSERT_NE(link, nullptr);
  // No reply is wanted here, so the test polls the log for up to 5s instead of waiting on an
  // answer.
  link->Push("tunnel-terminate@zelk", false, R"({"reason":"suspended"})");
  auto until = base::SteadyClock::now() + 5s;
  while (logs_.Count("mesh tunnel terminated by control plane") == 0 &&
         base::SteadyClock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logs_.Count("msg=\"mesh tunnel terminated by control plane\" message=\"Mesh device "
                        "was suspended\" reason=suspended"),
            1)
      << logs_.All();
}

TEST_F(MeshLoopTest, HandlerErrorIsRetriedAndStopEndsOnlyTheSession) {
  std::atomic<int> sessions{0};
  handler = [&](const Context& s) -> Error {
    // The first session's handler fails at once. The error is reported as given, its connection is
    // closed, and the loop reconnects.
    if (++sessions == 1) return Error::New("tun-setup rejected: no details (check corvd logs)");
    s.Wait();
    return Error::New("handler: session ended");
  };
  Run(Build());
  ASSERT_TRUE(rec_.WaitCount("connect-error", 1));
  EXPECT_EQ(rec_.Matching("connect-error")[0],
            "connect-error tun-setup rejected: no details (check corvd logs)");
  auto first = connector_->NextLink();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->WaitClosed()) << "the session's end closes its connection";
  auto second = connector_->NextLink();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(rec_.WaitCount("handler", 2));
  // Stop ends the current session: its handler sees the end, its connection closes, its error is
  // reported, and the loop reconnects.
  client_->Stop();
  EXPECT_TRUE(second->WaitClosed());
  ASSERT_TRUE(rec_.WaitCount("connect-error", 2));
  EXPECT_EQ(rec_.Matching("connect-error")[1], "connect-error handler: session ended");
  // When no session is running, Stop has nothing to end.
  client_->Stop();  // between sessions: nothing to do
  ASSERT_NE(connector_->NextLink(), nullptr) << "the loop goes on after Stop";
  cancel_();
  ASSERT_TRUE(WaitDone());
}

// A cancelled connection context ends the session, the loop and every task at once.
TEST_F(MeshLoopTest, CancelEndsEverythingPromptly) {
  ASSERT_TRUE(testing::StartProcessThreads());
  // The thread count before the client runs is the baseline that every task the client starts must
  // return to.
  int before = testing::ThreadCount();
  connector_->onLink = [](FakeLink& l) { l.keepalive = Keepalive::kRefuse; };
  std::atomic<bool> handlerSawEnd{false};
  // The handler returns only when the session context ends, so handlerSawEnd shows that cancelling
  // reached it.
  handler = [&](const Context& s) -> Error {
    s.Wait();
    handlerSawEnd = true;
    return Error::New("handler: session ended");
  };
  Run(Build());
  auto link = connector_->NextLink();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(rec_.WaitCount("handler", 1));
  // The filter waits for requests, the keepalive for its tick, the handler for the session.
  auto start = base::SteadyClock::now();
  cancel_();
  auto done = WaitDone(2s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  // The 500ms limit is only a few 50ms keepalive intervals, so the cancel must wake each waiting
  // task directly rather than let it finish its own wait.
  EXPECT_LT(base::SteadyClock::now() - start, 500ms);
  EXPECT_TRUE(handlerSawEnd);
  EXPECT_TRUE(link->Closed());
  EXPECT_EQ(rec_.Count("connect-error"), 0u);
  link.reset();
  // The test's link reference is dropped first, and every thread the client started must then have
  // ended.
  EXPECT_LE(testing::WaitThreadsAtMost(before), before) << testing::ThreadNames();
}

}  // namespace
}  // namespace vover::client
