/*
 * Exercises HttpServer over a real Unix socket. The fixture registers four routes on a Mux, then
 * runs Serve on its own Task. Tests speak raw HTTP through the http_client helpers and fork
 * children under other uids, to check peer credentials and per-user and reserved connection
 * limits. Handlers that block on the request context set atomic flags that the test thread polls,
 * and TearDown shuts down, joins and destroys the server before closing the listening socket.
 */
#include "ipc/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "base/task.hpp"
#include "http_client.hpp"
#include "log/log.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::ipc {
namespace {

using namespace vover::testing;

class HttpServerTest : public ::testing::Test {
 protected:
  // Every route is registered before the server is built. Tests may add further routes to mux_
  // before calling Start.
  void Start(ServerOptions opts = {}) {
    mux_.Handle("GET", "/api/v1/status", [](Request& r, ResponseWriter& w) {
      w.SetHeader("Content-Type", "application/json");
      // With a repeated key the first value wins ("probe=1&probe=2" gives "1"), and "-" means the
      // key is absent.
      w.Write("{\"uid\":" + std::to_string(r.peer.uid) + ",\"probe\":\"" +
              r.QueryValue("probe").value_or("-") + "\"}\n");
    });
    mux_.Handle("POST", "/api/v1/up", [](Request& r, ResponseWriter& w) {
      w.SetHeader("Content-Type", "application/json");
      w.Write("{\"len\":" + std::to_string(r.body.size()) + "}\n");
    });
    // Blocks until the request context ends, either because the client disconnects or because of
    // shutdown, and only then sets ended_.
    mux_.Handle("GET", "/api/v1/wait", [this](Request& r, ResponseWriter& w) {
      waiting_ = true;
      r.ctx.Wait();
      ended_ = true;
      w.Write("late");
    });
    // WriteHeader and Flush send the headers before any data. With no Content-Length the body goes
    // out chunked, and each Flush pushes one event to the client at once.
    mux_.Handle("GET", "/api/v1/events", [this](Request& r, ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/event-stream");
      w.SetHeader("Connection", "keep-alive");
      w.WriteHeader(200);
      w.Flush();
      for (int i = 0; i < 2; i++) {
        w.Write("data: {\"n\":" + std::to_string(i) + "}\n\n");
        w.Flush();
      }
      waiting_ = true;
      r.ctx.Wait();
      ended_ = true;
    });
    server_ = std::make_unique<HttpServer>(
        [this](Request& r, ResponseWriter& w) { mux_.Serve(r, w); }, opts);
    chmod(tmp_.Path().c_str(), 0755);  // other users must reach the socket
    auto fd = ListenIPC(sock_);
    ASSERT_TRUE(fd);
    listenFd_ = *fd;
    // Serve's return value is kept in serveErr_ so the shutdown test can check that Serve ended
    // without error.
    serve_ = base::Task::Start("serve", [this] { serveErr_ = server_->Serve(listenFd_); });
  }
  // Shutdown comes first so Serve returns and the Task can be joined, and the server is destroyed
  // before its listening descriptor is closed.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(1));
    serve_.Join(std::chrono::seconds(5));
    server_.reset();
    if (listenFd_ >= 0) close(listenFd_);
  }
  std::string Get(const std::string& target) {
    // Connection: close makes the server end the connection after the answer, and Roundtrip then
    // closes its side.
    return Roundtrip(sock_, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  TempDir tmp_;
  // Initialised from tmp_, which works only because tmp_ is declared before it: members are
  // initialised in declaration order.
  std::string sock_ = tmp_.File("vover.sock");
  Mux mux_;
  std::unique_ptr<HttpServer> server_;
  int listenFd_ = -1;
  base::Task serve_;
  base::Error serveErr_;
  // Atomic because handler threads write these flags while the test thread reads them.
  std::atomic<bool> waiting_{false}, ended_{false};
};

// uid 0 in the body shows the test process runs as root. The HEAD answer's Content-Length of 22 is
// the length of the GET body {"uid":0,"probe":"-"} plus its newline, sent without the body. The
// 405 answer lists HEAD because the GET route also serves HEAD.
TEST_F(HttpServerTest, RoutesJsonAndPlainAnswers) {
  Start();
  std::string r = Get("/api/v1/status?probe=1&probe=2");
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(r), "{\"uid\":0,\"probe\":\"1\"}\n");

  r = Get("/api/v1/nope");
  EXPECT_EQ(StatusOf(r), 404);
  EXPECT_EQ(BodyOf(r), "404 page not found\n");

  r = Roundtrip(sock_, "DELETE /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 405);
  EXPECT_NE(r.find("Allow: GET, HEAD\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(r), "Method Not Allowed\n");

  r = Roundtrip(sock_, "HEAD /api/v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_NE(r.find("Content-Length: 22\r\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "");
}

// Each ReadResponse stops at Content-Length, so the next request can be sent on the same
// connection.
TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start();
  int fd = DialUnix(sock_);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(SendAll(fd, "POST /api/v1/up HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    std::string r = ReadResponse(fd);
    EXPECT_EQ(StatusOf(r), 200) << r;
    EXPECT_EQ(BodyOf(r), "{\"len\":2}\n");
  }
  close(fd);
}

// The child switches to uid 4321 and reports through its exit code. The uid in the body therefore
// comes from the socket credentials, since the request carries none.
TEST_F(HttpServerTest, PeerCredentialsComeFromTheSocket) {
  Start();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(4321) != 0 || setuid(4321) != 0) _exit(2);
    std::string r = Roundtrip(sock_, "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
    _exit(BodyOf(r) == "{\"uid\":4321,\"probe\":\"-\"}\n" ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A 2048-byte body over the 1024 limit gives 413, a 70000-byte header line gives 431, and a
// malformed request line gives 400.
TEST_F(HttpServerTest, BodyAndHeaderLimits) {
  ServerOptions o;
  o.maxBodyBytes = 1024;
  Start(o);
  std::string big(2048, 'x');
  std::string r =
      Roundtrip(sock_, "POST /api/v1/up HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + big);
  EXPECT_EQ(StatusOf(r), 413);
  r = Roundtrip(sock_, "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nX-Big: " +
                           std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 431);
  r = Roundtrip(sock_, "garbage\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 400);
}

// ReadFor would wait up to 3 s, so an answer within 2 s shows the server timed out the unfinished
// headers after 200 ms.
TEST_F(HttpServerTest, SlowHeadersTimeOut) {
  ServerOptions o;
  o.requestReadTimeout = std::chrono::milliseconds(200);
  Start(o);
  int fd = DialUnix(sock_);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /api/v1/status HTTP/1.1\r\n");  // never finished
  auto start = std::chrono::steady_clock::now();
  std::string r = ReadFor(fd, 3000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(StatusOf(r), 408);
  close(fd);
}

TEST_F(HttpServerTest, RequestContextEndsWhenClientDisconnects) {
  Start();
  int fd = DialUnix(sock_);
  SendAll(fd, "GET /api/v1/wait HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && !waiting_; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting_);
  close(fd);
  for (int i = 0; i < 200 && !ended_; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended_);
}

TEST_F(HttpServerTest, StreamIsChunkedAndFlushedPiecewise) {
  Start();
  int fd = DialUnix(sock_);
  SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  // The stream never ends, so it reads only what arrives within 300 ms.
  std::string r = ReadFor(fd, 300);  // the stream stays open: read what has arrived
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_NE(r.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(r.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(Dechunk(r), "data: {\"n\":0}\n\ndata: {\"n\":1}\n\n");
  close(fd);
}

// The events handler waits on its context, so Shutdown uses its full 300 ms and reports the
// deadline, while Serve still returns no error. The idle connection is closed without a single
// byte.
TEST_F(HttpServerTest, ShutdownWaitsForStreamUntilDeadline) {
  Start();
  int fd = DialUnix(sock_);
  SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  int idle = DialUnix(sock_);  // an idle connection is closed at once
  for (int i = 0; i < 200 && !waiting_; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  base::Error err = server_->Shutdown(std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_TRUE(serve_.Join(std::chrono::seconds(2)));
  EXPECT_FALSE(serveErr_);
  for (int i = 0; i < 200 && !ended_; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended_);
  EXPECT_EQ(ReadFor(idle, 500), "");
  close(fd);
  close(idle);
}

// The child opens two connections and waits 100 ms so the server has taken both. Its third
// connection is then over the per-user limit of 2 and gets 503.
TEST_F(HttpServerTest, OneUserCannotTakeEveryConnection) {
  ServerOptions o;
  o.maxConnectionsPerUser = 2;
  Start(o);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(4321) != 0 || setuid(4321) != 0) _exit(2);
    int a = DialUnix(sock_), b = DialUnix(sock_);
    usleep(100000);
    int c = DialUnix(sock_);
    SendAll(c, "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = ReadResponse(c);
    _exit(StatusOf(r) == 503 && a >= 0 && b >= 0 ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // Root is not limited by another user's connections.
  EXPECT_EQ(StatusOf(Get("/api/v1/status")), 200);
}

TEST_F(HttpServerTest, UnparsedInputIsBounded) {
  Start();
  // A chunk-size line that never ends, and a header block that never ends: each is answered
  // and closed long before the client has sent what it wanted to.
  struct Case {
    const char* name;
    std::string head;
    char filler;
    int status;
  } cases[] = {
      {"chunk extension",
       "POST /api/v1/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=", 'b', 413},
      {"chunk size", "POST /api/v1/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       '0', 413},
      {"header line", "GET /api/v1/status HTTP/1.1\r\nX-Long: ", 'a', 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = DialUnix(sock_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.head));
    // 64 KiB blocks up to 64 MiB. The server must give up before 8 MiB have gone out, and
    // SO_SNDTIMEO turns a full send buffer into a failure after 2 s instead of a hang.
    std::string block(64 * 1024, c.filler);
    size_t sent = 0;
    // The server stops reading: the send fails (or blocks) once it has closed.
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    while (sent < (64u << 20) && SendAll(fd, block)) sent += block.size();
    EXPECT_LT(sent, 8u << 20);
    std::string r = ReadFor(fd, 2000);
    EXPECT_EQ(StatusOf(r), c.status) << r.substr(0, 200);
    close(fd);
  }
  // The server is still there.
  EXPECT_EQ(StatusOf(Get("/api/v1/status")), 200);
}

// 8 connections with 3 reserved leave 5 open slots. Users a and b take 4 and c gets only the
// fifth. After that the open slots are full, so uid 4404 is refused while the owner and root get
// reserved slots. The owner's holder is still capped at 2 by the per-user limit, which leaves 1
// reserved slot for root's final request.
TEST_F(HttpServerTest, ReservedSlotsKeepRootAndTheOwnerServed) {
  constexpr uint32_t kOwner = 4400;
  ServerOptions o;
  o.maxConnections = 8;
  o.maxConnectionsPerUser = 2;
  o.reservedConnections = 3;
  std::atomic<int> asked{0};
  o.mayUseReserved = [&](uint32_t uid) {
    asked++;
    return uid == kOwner;
  };
  Start(o);
  auto status = [this] {
    return StatusOf(Roundtrip(sock_, "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  };
  // Two users fill four of the five open slots; nobody else is asked about the reserve.
  ConnectionHolder a(sock_, 4401, 2), b(sock_, 4402, 2);
  EXPECT_EQ(a.Held(), 2);
  EXPECT_EQ(b.Held(), 2);
  EXPECT_EQ(asked, 0);
  ConnectionHolder c(sock_, 4403, 2);
  EXPECT_EQ(c.Held(), 1);
  // The open slots are full: another user is refused, the owner and root are not.
  EXPECT_EQ(RunAs(4404, [&] { return status() == 503 ? 0 : 1; }), 0);
  EXPECT_EQ(RunAs(kOwner, [&] { return status() == 200 ? 0 : 1; }), 0);
  EXPECT_EQ(status(), 200);
  EXPECT_GE(asked, 2);
  // The owner still has a share of its own, like everyone: two at once, not the whole reserve.
  ConnectionHolder owner(sock_, kOwner, 3);
  EXPECT_EQ(owner.Held(), 2);
  EXPECT_EQ(status(), 200);
}

// The first 200 answer keeps the connection open, so the close that follows comes from the 403
// alone.
TEST_F(HttpServerTest, ForbiddenAnswerClosesItsConnection) {
  mux_.Handle("GET", "/api/v1/refused", [](Request&, ResponseWriter& w) {
    w.WriteHeader(403);
    w.Write("{\"error\":\"no\"}\n");
  });
  Start();
  int fd = DialUnix(sock_);
  ASSERT_GE(fd, 0);
  // Keep-alive is asked for and given to other answers, never to a 403.
  ASSERT_TRUE(SendAll(fd, "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(StatusOf(ReadResponse(fd)), 200);
  ASSERT_TRUE(SendAll(fd, "GET /api/v1/refused HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string r = ReadResponse(fd);
  EXPECT_EQ(StatusOf(r), 403);
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(ClosedWithin(fd, 2000));
  close(fd);
}

// The std::bad_alloc escapes the handler. The server logs the failed task and drops only that
// connection, so the active count falls to 0 and the next request is still served.
TEST_F(HttpServerTest, AThrowingHandlerEndsOnlyItsConnection) {
  std::atomic<bool> logged{false};
  log::SetHook([&](log::Level, std::string_view line) {
    if (line.find("http: connection task failed") != std::string_view::npos) logged = true;
  });
  mux_.Handle("POST", "/api/v1/huge", [](Request&, ResponseWriter&) { throw std::bad_alloc(); });
  Start();
  int fd = DialUnix(sock_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /api/v1/huge HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_TRUE(ClosedWithin(fd, 2000));
  close(fd);
  for (int i = 0; i < 200 && server_->ActiveConnections() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  EXPECT_TRUE(logged);
  EXPECT_EQ(StatusOf(Get("/api/v1/status")), 200);
  log::SetHook(nullptr);
}

// Runs in a child because the descriptor limit applies to the whole process. The client socket is
// made before the limit is tightened, so connect still succeeds and only the server's accept
// fails. Once the limit is restored, the queued connection is accepted and answered.
TEST(HttpServerAcceptTest, RunningOutOfDescriptorsIsRetried) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own (to check memory) and reports
  // false errors when none is free.
  GTEST_SKIP() << "no free descriptor is a false error under the sanitizers";
#endif
  // In a child process: the descriptor limit is the whole process's.
  EXPECT_EQ(RunInChild(
                [] {
                  TempDir tmp;
                  std::string sock = tmp.File("vover.sock");
                  HttpServer server([](Request&, ResponseWriter& w) { w.Write("ok\n"); });
                  auto lfd = ListenIPC(sock);
                  ASSERT_TRUE(lfd);
                  std::atomic<bool> retried{false};
                  log::SetHook([&](log::Level, std::string_view line) {
                    if (line.find("http: accept error; retrying") != std::string_view::npos)
                      retried = true;
                  });
                  base::Task serve = base::Task::Start("serve", [&] { server.Serve(*lfd); });
                  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                  sockaddr_un a{};
                  a.sun_family = AF_UNIX;
                  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
                  // No descriptor is free from here on: accept fails with EMFILE.
                  struct rlimit old {};
                  getrlimit(RLIMIT_NOFILE, &old);
                  // dup returns the lowest free descriptor. For example, if 0 to 6 are in use it
                  // returns 7, and a limit of 7 then allows only 0 to 6, so no new descriptor can
                  // be opened.
                  int lowest = dup(0);
                  close(lowest);
                  struct rlimit tight = {static_cast<rlim_t>(lowest), old.rlim_max};
                  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
                  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                  for (int i = 0; i < 400 && !retried; i++) usleep(5000);
                  EXPECT_TRUE(retried);
                  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
                  // The server is still there and takes the waiting connection.
                  SendAll(c, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
                  std::string r = ReadResponse(c);
                  EXPECT_EQ(StatusOf(r), 200) << r;
                  close(c);
                  server.Shutdown(std::chrono::seconds(1));
                  serve.Join();
                  log::SetHook(nullptr);
                  close(*lfd);
                },
                false, false),
            0);
}

// The second argument makes '+' decode to a space, as in a query. A truncated or non-hex escape
// makes decoding fail.
TEST(PercentDecodeTest, Table) {
  EXPECT_EQ(PercentDecode("/api/v1/st%61tus", false), "/api/v1/status");
  EXPECT_EQ(PercentDecode("a+b", true), "a b");
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
  EXPECT_FALSE(PercentDecode("%4", false));
  EXPECT_FALSE(PercentDecode("%zz", false));
}

}  // namespace
}  // namespace vover::ipc
