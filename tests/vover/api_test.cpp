/*
 * Tests the daemon's local HTTP API on a Unix socket in a temporary directory: ownership by caller
 * uid, strict body decoding, methods, the Up, Down, enrolment and logout routes, the server-sent
 * event stream and the two trace routes. The fixture builds a daemon on fake world and
 * control-plane components and serves its handler on a task. Tests then talk to it either from the
 * test process itself, as root, or as another uid through a forked child that drops its ids and
 * pipes the whole response back. start() must run before any request. TearDown stops the server
 * before the daemon is destroyed.
 */
#include "vover/local_api/routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_decode.hpp"
#include "base/task.hpp"
#include "core/naming.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "http_client.hpp"
#include "ipc/socket.hpp"
#include "support/process.hpp"
#include "vover/local_api/request_body.hpp"
#include "vover/session/session.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using namespace std::chrono_literals;
using namespace vover::testing;

// Two arbitrary non-root uids: the first to call claims ownership and the other is then refused.
constexpr uid_t kOwner = 4321;
constexpr uid_t kOther = 4322;
// The exact 403 body, trailing newline included.
const std::string kForbidden = "{\"error\":\"forbidden: not the mesh session owner\"}\n";

// The status body of a daemon that was never enrolled: the state, the local host name and the
// default data-plane mode.
std::string bareStatus(const std::string& state) {
  // The hostname key is left out when the sanitized local host name is empty.
  std::string host = core::SanitizeHostname(localHostname());
  return "{\"state\":\"" + state + "\"," + (host.empty() ? "" : "\"hostname\":\"" + host + "\",") +
         "\"data_plane_mode\":\"auto\",\"enrolled\":false}\n";
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 3000ms) {
  // Polls every 5 ms until the limit, then checks once more after the deadline, so a condition met
  // at the very end still counts.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

std::string request(const std::string& method, const std::string& path,
                    const std::string& body = "") {
  // The request asks the server to close after responding; a POST always states Content-Length,
  // even at 0.
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Callers with other user ids must reach the socket.
    ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
  }

  // upWait is handed to the daemon options; the tests that hang up pass 30 s so only the hang-up
  // can end the wait.
  void start(base::Duration upWait = 300ms) {
    DaemonOptions o;
    o.components = world.Components();
    o.components.newControlPlane = cp.Factory();
    o.upWait = upWait;
    d = Daemon::New(tmp.File("state"), std::move(o));
    // The bypass lookup returns no addresses and the withdraw does nothing, so Up and Down reach
    // no real network.
    A::collectInfraBypassFn(*d) = [](const base::Context&, const std::string&,
                                     const std::vector<std::string>&) {
      return std::vector<base::Addr>{};
    };
    A::withdrawAdvertisedFn(*d) = [] {};
    server = std::make_unique<ipc::HttpServer>(Handler(*d));
    auto fd = ipc::ListenIPC(sock);
    // An ASSERT in a helper only returns from the helper; callers go on even if the listen failed.
    ASSERT_TRUE(fd) << fd.Err().Message();
    listenFd = *fd;
    serving = base::Task::Start("serve", [this] { server->Serve(listenFd); });
  }

  void TearDown() override {
    // The server stops first with a one-second grace, then its task is joined, then the socket is
    // closed and the daemon dropped, so no request can reach a destroyed daemon.
    if (server) server->Shutdown(1s);
    if (serving.Valid()) serving.Join();
    server.reset();
    if (listenFd >= 0) close(listenFd);
    d.reset();
  }

  // One request from a client forked with another user id; the whole response.
  std::string asUser(uid_t uid, const std::string& req) {
    int p[2];
    if (pipe(p) != 0) return "";
    // The child exits with code 2 when it cannot drop its ids and 3 when the pipe write fails; the
    // parent expects exit code 0.
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      // The group is set before the user, since a process that has given up root can no longer
      // change its group; the uid is used as the gid too.
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
      std::string r = Roundtrip(sock, req);
      // Loops until the whole response is written, since write may take only part of it.
      for (size_t off = 0; off < r.size();) {
        ssize_t n = write(p[1], r.data() + off, r.size() - off);
        if (n <= 0) _exit(3);
        off += static_cast<size_t>(n);
      }
      _exit(0);
    }
    // The parent closes its write end so read sees end of file once the child exits.
    close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    return out;
  }
  std::string asRoot(const std::string& req) { return Roundtrip(sock, req); }

  // Reads the owner uid from the persisted record under the daemon mutex; empty means no owner.
  std::optional<uint32_t> owner() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::persistent(*d).OwnerUID;
  }
  // Tests compare this with an empty string when nothing was ever saved.
  std::string stateFile() { return ReadText(tmp.File("state/vover.state")); }

  // An open event stream whose response headers have arrived.
  int openEvents(std::string* head = nullptr) {
    int fd = DialUnix(sock);
    if (fd < 0) return -1;
    SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    // Reads in 20 ms slices until the blank line ending the headers; the fd is returned even if
    // that never arrives, so callers check the status in head.
    eventually([&] {
      got += ReadFor(fd, 20);
      return got.find("\r\n\r\n") != std::string::npos;
    });
    if (head) *head = got;
    return fd;
  }

  // The default is a fixed time, so each frame carries a known timestamp.
  void emit(std::string type, EventData data, base::Time t = base::Time::FromUnix(1700000000)) {
    Event ev;
    ev.type = std::move(type);
    ev.data = std::move(data);
    ev.time = t;
    A::emitEvent(*d, std::move(ev));
  }

  TempDir tmp;
  // Declared after tmp because members are built in declaration order and this path uses tmp.
  std::string sock = tmp.File("vover.sock");
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<ipc::HttpServer> server;
  int listenFd = -1;
  base::Task serving;
};

TEST_F(ApiTest, RootPassesAndIsNeverRecorded) {
  start();
  std::string r = asRoot(request("GET", "/api/v1/status"));
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(r), bareStatus("stopped"));
  EXPECT_EQ(StatusOf(asRoot(request("GET", "/no/such/path"))), 404);
  // Root is never recorded as owner, in memory or in the state file.
  EXPECT_FALSE(owner());
  EXPECT_EQ(stateFile().find("owner_uid"), std::string::npos);
}

TEST_F(ApiTest, FirstOtherCallerBecomesOwnerEvenOnAnUnknownPath) {
  start();
  fakes::LogCapture logs;
  // Even a request for an unknown path claims ownership, before routing gives 404.
  std::string r = asUser(kOwner, request("GET", "/no/such/path"));
  EXPECT_EQ(StatusOf(r), 404) << r;
  EXPECT_EQ(BodyOf(r), "404 page not found\n");
  EXPECT_EQ(owner(), kOwner);
  EXPECT_NE(stateFile().find("\"owner_uid\": 4321"), std::string::npos) << stateFile();
  EXPECT_TRUE(logs.Has("mesh IPC ownership claimed by local user"));
  EXPECT_TRUE(logs.Has("uid=4321"));

  // From now on only the owner and root pass, whatever the route.
  const std::vector<std::string> everyRoute = {
      request("GET", "/api/v1/status"),
      request("POST", "/api/v1/up", "{}"),
      request("POST", "/api/v1/down"),
      request("GET", "/api/v1/events"),
      request("GET", "/no/such/path"),
      request("DELETE", "/api/v1/status"),
      request("GET", "/api/v1/mesh/nodes?probe=1"),
  };
  // Another uid gets the same JSON 403 on every route, unknown ones included.
  for (const auto& req : everyRoute) {
    std::string other = asUser(kOther, req);
    EXPECT_EQ(StatusOf(other), 403) << req;
    EXPECT_NE(other.find("Content-Type: application/json\r\n"), std::string::npos) << req;
    EXPECT_EQ(BodyOf(other), kForbidden) << req;
  }
  // The refused requests reached no operation.
  EXPECT_FALSE(world.log.Has("mesh.New"));
  EXPECT_EQ(owner(), kOwner);
  // The claim is logged only once, despite the many requests that followed.
  EXPECT_EQ(logs.Count("mesh IPC ownership claimed"), 1u);

  EXPECT_EQ(StatusOf(asUser(kOwner, request("GET", "/api/v1/status"))), 200);
  EXPECT_EQ(StatusOf(asRoot(request("GET", "/api/v1/status"))), 200);
}

TEST_F(ApiTest, FailedOwnerSaveStillLetsTheCallerIn) {
  start();
  // A regular file where the state directory should be: every save fails.
  WriteText(tmp.File("blocker"), "x");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // A path inside a regular file, so every save fails.
    A::statePath(*d) = tmp.File("blocker") + "/vover.state";
  }
  fakes::LogCapture logs;
  EXPECT_EQ(StatusOf(asUser(kOwner, request("GET", "/api/v1/status"))), 200);
  EXPECT_EQ(logs.Count(log::Level::kError, "failed to persist mesh IPC owner uid"), 1u);
  // The owner is kept in memory even though the save failed.
  EXPECT_EQ(owner(), kOwner);
  // The in-memory owner alone still guards the socket.
  EXPECT_EQ(StatusOf(asUser(kOther, request("GET", "/api/v1/status"))), 403);
  EXPECT_EQ(StatusOf(asUser(kOwner, request("GET", "/api/v1/status"))), 200);
}

// A response writer that keeps what the handler wrote.
class RecordingWriter : public ipc::ResponseWriter {
 public:
  // A header set twice keeps only its last value.
  void SetHeader(std::string name, std::string value) override { headers[name] = value; }
  void WriteHeader(int s) override { status = s; }
  bool Write(std::string_view data) override {
    body.append(data);
    return true;
  }
  bool Flush() override { return true; }
  std::map<std::string, std::string> headers;
  // Stays 200 when the handler writes a body without calling WriteHeader.
  int status = 200;
  std::string body;
};

TEST_F(ApiTest, UnknownCredentialsAreRefused) {
  start();
  ipc::Handler h = Handler(*d);
  ipc::Request req;
  req.method = "GET";
  req.path = "/api/v1/status";
  req.peer.known = false;  // uid 0, but unread
  RecordingWriter w;
  // The handler is called directly, with no socket, so the unread peer can be built by hand.
  h(req, w);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  EXPECT_EQ(w.body, kForbidden);
  EXPECT_FALSE(owner());
  // With false as the second argument the check refuses kOwner, and no owner gets recorded.
  EXPECT_FALSE(d->authorizeIPCPeer(kOwner, false));
  EXPECT_FALSE(owner());
}

TEST_F(ApiTest, UpBodyIsDecodedStrictly) {
  start();
  struct Case {
    std::string body;
    std::string error;  // the whole message; empty: only the prefix is checked
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"{", ""},
      {"{\"zelk_address\":", ""},
      {"[]", "invalid JSON: cannot unmarshal array into object"},
      {"\"up\"", "invalid JSON: cannot unmarshal string into object"},
      {"{\"zelk_address\":5}",
       "invalid JSON: field \"zelk_address\": cannot unmarshal number into string"},
      {"{\"advertise_exit_node\":\"yes\"}",
       "invalid JSON: field \"advertise_exit_node\": cannot unmarshal string into bool"},
      {"{\"advertise_routes\":\"10.0.0.0/8\"}",
       "invalid JSON: field \"advertise_routes\": cannot unmarshal string into array"},
      {"{\"advertise_routes\":[\"a\",1]}",
       "invalid JSON: field \"advertise_routes\": [1]: cannot unmarshal number into string"},
      {"{\"fallback_to_direct\":1}",
       "invalid JSON: field \"fallback_to_direct\": cannot unmarshal number into bool"},
  };
  for (const auto& c : cases) {
    // Each bad body is posted as root and must come back as a 400 with a JSON error.
    std::string r = asRoot(request("POST", "/api/v1/up", c.body));
    EXPECT_EQ(StatusOf(r), 400) << c.body << "\n" << r;
    auto j = base::ParseJson(BodyOf(r));
    ASSERT_TRUE(j) << r;
    std::string msg = (*j)["error"].get<std::string>();
    if (c.error.empty()) {
      EXPECT_EQ(msg.rfind("invalid JSON: ", 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
  }
  // Not one reached Up.
  EXPECT_FALSE(world.log.Has("mesh.New"));
  // No case wrote the state file.
  EXPECT_EQ(stateFile(), "");
}

TEST_F(ApiTest, UpWithEmptyRecordUsesThePersistedOptions) {
  start();
  // No address anywhere: Up's own error, 500.
  std::string r = asRoot(request("POST", "/api/v1/up", "{}"));
  EXPECT_EQ(StatusOf(r), 500);
  EXPECT_EQ(BodyOf(r), "{\"error\":\"zelk_address is required (run `zelk mesh enroll` first)\"}\n");

  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).ZelkAddress = "https://cp.example.test";
  }
  // What follows the first value is not read.
  r = asRoot(request("POST", "/api/v1/up", "{} and more"));
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(BodyOf(r), bareStatus("connecting"));
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // The empty record takes the persisted address, and the data-plane mode defaults to "auto".
    EXPECT_EQ(A::lastReq(*d).ZelkAddress, "https://cp.example.test");
    EXPECT_EQ(A::lastReq(*d).DataPlane, "auto");
  }

  // Down ignores its body.
  r = asRoot(request("POST", "/api/v1/down", "ignored"));
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(BodyOf(r), bareStatus("stopped"));
  // The state file records that the session was taken down.
  EXPECT_NE(stateFile().find("\"state\": \"down\""), std::string::npos);
}

TEST_F(ApiTest, EnrolmentAndLogoutRoutes) {
  start();
  for (const char* path : {"/api/v1/mesh/enroll/init", "/api/v1/mesh/enroll/poll"}) {
    // Empty, array and wrongly typed bodies are refused as 400 by both enrolment routes.
    for (const char* body : {"", "[]", "{\"zelk_address\":1}"}) {
      std::string r = asRoot(request("POST", path, body));
      EXPECT_EQ(StatusOf(r), 400) << path << " " << body;
      auto j = base::ParseJson(BodyOf(r));
      ASSERT_TRUE(j) << r;
      EXPECT_EQ((*j)["error"].get<std::string>().rfind("invalid JSON: ", 0), 0u) << r;
    }
  }
  // The operations' own errors.
  std::string r = asRoot(request("POST", "/api/v1/mesh/enroll/init", "{\"enroll_token\":\"k\"}"));
  EXPECT_EQ(StatusOf(r), 500);
  EXPECT_EQ(BodyOf(r), "{\"error\":\"zelk_address required\"}\n");
  r = asRoot(request("POST", "/api/v1/mesh/enroll/poll", "{\"zelk_address\":\"https://cp\"}"));
  EXPECT_EQ(StatusOf(r), 500);
  EXPECT_EQ(BodyOf(r), "{\"error\":\"zelk_address and device_code required\"}\n");
  // Logout only takes POST.
  EXPECT_EQ(StatusOf(asRoot(request("GET", "/api/v1/mesh/logout"))), 405);

  // Logout answers with the status and gives up the owner, so another user may claim it.
  EXPECT_EQ(StatusOf(asUser(kOwner, request("GET", "/api/v1/status"))), 200);
  EXPECT_EQ(owner(), kOwner);
  // The other user is still refused on logout itself.
  EXPECT_EQ(StatusOf(asUser(kOther, request("POST", "/api/v1/mesh/logout"))), 403);
  r = asUser(kOwner, request("POST", "/api/v1/mesh/logout", "ignored"));
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(BodyOf(r), bareStatus("stopped"));
  // Logout clears the owner in memory and in the file, and the next non-root caller claims it.
  EXPECT_FALSE(owner());
  EXPECT_EQ(stateFile().find("owner_uid"), std::string::npos) << stateFile();
  EXPECT_EQ(StatusOf(asUser(kOther, request("GET", "/api/v1/status"))), 200);
  EXPECT_EQ(owner(), kOther);
}

TEST_F(ApiTest, UpStopsWaitingWhenTheCallerHangsUp) {
  start(30s);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).ZelkAddress = "https://cp.example.test";
  }
  int fd = DialUnix(sock);
  ASSERT_GE(fd, 0);
  SendAll(fd, request("POST", "/api/v1/up", "{}"));
  // Waiting for mesh.Start makes sure the request is already inside Up's wait before the hang-up.
  ASSERT_TRUE(world.log.WaitFor("mesh.Start"));
  EXPECT_EQ(server->ActiveConnections(), 1u);
  auto closed = std::chrono::steady_clock::now();
  close(fd);
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
  // The wait ends well within 3 s of the hang-up, far short of the 30 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
  // Only the wait ended: the connection goes on.
  EXPECT_EQ(d->Status().State, "connecting");
}

TEST_F(ApiTest, MethodsAndHead) {
  start();
  std::string r = asRoot(request("POST", "/api/v1/status"));
  EXPECT_EQ(StatusOf(r), 405);
  // A wrong method gets 405 with an Allow header naming the methods the route takes.
  EXPECT_NE(r.find("Allow: GET, HEAD\r\n"), std::string::npos) << r;
  r = asRoot(request("GET", "/api/v1/up"));
  EXPECT_EQ(StatusOf(r), 405);
  EXPECT_NE(r.find("Allow: POST\r\n"), std::string::npos) << r;
  int fd = DialUnix(sock);
  // HEAD is sent on a raw socket; the response must have the headers and no body.
  SendAll(fd, request("HEAD", "/api/v1/status"));
  r = ReadFor(fd, 1000);
  close(fd);
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "");
}

TEST_F(ApiTest, EventFramesAreExactAndFlushedOneByOne) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  start();
  // Emitted before anyone listens: never seen.
  emit("peer_left", RawEventData{R"({"ip":"100.100.1.9"})"});
  std::string head;
  int fd = openEvents(&head);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(StatusOf(head), 200) << head;
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                        "Connection: keep-alive\r\n", "X-Accel-Buffering: no\r\n",
                        "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h << head;
  }
  // Nothing follows the headers until an event is emitted.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

  emit("state_changed", StateChangedData{State::kStopped, State::kConnecting});
  emit("session_terminated", SessionTerminatedData{"session_limit"});
  // The raw data has spaces; the expected frame shows it written compactly.
  emit("peer_joined", RawEventData{R"({ "ip" : "100.100.1.3", "hostname" : "laptop" })"});
  const std::vector<std::string> frames = {
      "data: "
      "{\"type\":\"state_changed\",\"data\":{\"from\":\"stopped\",\"to\":\"connecting\"},"
      "\"time\":\"2023-11-14T22:13:20Z\"}\n\n",
      "data: "
      "{\"type\":\"session_terminated\",\"data\":{\"reason\":\"session_limit\"},"
      "\"time\":\"2023-11-14T22:13:20Z\"}\n\n",
      "data: "
      "{\"type\":\"peer_joined\",\"data\":{\"ip\":\"100.100.1.3\",\"hostname\":\"laptop\"},"
      "\"time\":\"2023-11-14T22:13:20Z\"}\n\n",
  };
  std::string want;
  // Each frame is expected as one chunk of its own: its size in hex, CRLF, the frame, CRLF.
  for (const auto& f : frames) want += fmt::format("{:x}\r\n{}\r\n", f.size(), f);
  std::string got;
  eventually([&] {
    got += ReadFor(fd, 20);
    return got.size() >= want.size();
  });
  // Each event in a chunk of its own: flushed as it came.
  EXPECT_EQ(got, want);
  close(fd);
}

TEST_F(ApiTest, UnencodableEventIsSkipped) {
  start();
  fakes::LogCapture logs;
  int fd = openEvents();
  ASSERT_GE(fd, 0);
  // The broken raw data cannot be serialized, so it is skipped with one error, and the next event
  // still arrives.
  emit("peer_joined", RawEventData{"{broken"});
  emit("peer_left", RawEventData{R"({"ip":"100.100.1.3"})"});
  std::string got;
  eventually([&] {
    got += ReadFor(fd, 20);
    return got.find("peer_left") != std::string::npos;
  });
  close(fd);
  EXPECT_NE(got.find("peer_left"), std::string::npos);
  EXPECT_EQ(got.find("peer_joined"), std::string::npos);
  EXPECT_EQ(logs.Count(log::Level::kError, "failed to serialize SSE event"), 1u);
}

TEST_F(ApiTest, SlowReaderLosesEventsBeyondTheBuffer) {
  start();
  fakes::LogCapture logs;
  int fd = openEvents();
  ASSERT_GE(fd, 0);
  // Large events fill the socket, so the stream's task blocks and its buffer of 64 fills.
  const std::string pad(16 * 1024, 'x');
  constexpr int kEmitted = 200;
  for (int i = 0; i < kEmitted; i++) {
    emit("peer_joined", RawEventData{fmt::format(R"({{"n":{},"pad":"{}"}})", i, pad)});
  }
  // Each drop is logged, and the drops are counted right after emitting.
  size_t dropped = logs.Count("subscriber buffer full, event dropped");
  EXPECT_GT(dropped, 0u);

  // Now read everything that was kept, then one more event arrives as usual.
  std::string raw;
  auto frameCount = [&] {
    // Puts a synthetic chunked header before the bytes read so far, so Dechunk can decode the
    // frames.
    return Dechunk("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + raw);
  };
  std::vector<int> seen;
  eventually(
      [&] {
        raw += ReadFor(fd, 50);
        std::string body = frameCount();
        seen.clear();
        // Collects the n of every kept event, in stream order.
        for (size_t pos = 0; (pos = body.find("{\"n\":", pos)) != std::string::npos; pos++) {
          seen.push_back(std::stoi(body.substr(pos + 5)));
        }
        // Reading is done once every emitted event is either seen or counted as dropped.
        return seen.size() + dropped >= static_cast<size_t>(kEmitted);
      },
      10000ms);
  EXPECT_EQ(seen.size() + dropped, static_cast<size_t>(kEmitted));
  // At least a full buffer's worth is kept.
  EXPECT_GE(seen.size(), kSubscriberBuffer);
  // Strictly increasing n means no event came twice or out of order.
  for (size_t i = 1; i < seen.size(); i++) EXPECT_LT(seen[i - 1], seen[i]);
  // Event 0 is never dropped.
  EXPECT_EQ(seen.front(), 0);

  // After the drops the stream still delivers a new event as usual.
  emit("peer_left", RawEventData{R"({"ip":"100.100.1.3"})"});
  std::string tail;
  EXPECT_TRUE(eventually([&] {
    tail += ReadFor(fd, 20);
    return tail.find("peer_left") != std::string::npos;
  }));
  close(fd);
}

TEST_F(ApiTest, StreamUnsubscribesWhenTheClientGoes) {
  start();
  EXPECT_EQ(A::subscriberCount(*d), 0u);
  int a = openEvents();
  int b = openEvents();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Each open stream is one subscriber, and closing a client's socket removes its subscriber.
  EXPECT_EQ(A::subscriberCount(*d), 2u);
  close(a);
  EXPECT_TRUE(eventually([&] { return A::subscriberCount(*d) == 1; }));
  close(b);
  EXPECT_TRUE(eventually([&] { return A::subscriberCount(*d) == 0; }));
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
}

// The two traces: bodies decoded strictly, every failure of the operations answered 400.
class ApiTraceTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    start();
    // The probe gives one 4.2 ms sample per call unless cancelled; the trace answer below shows it
    // as 4.
    A::pingProbeFn(*d) = [](const base::Context& ctx, const base::Addr&, int,
                            base::Duration) -> std::vector<base::Duration> {
      if (ctx.Done()) return {};
      return {std::chrono::microseconds(4200)};
    };
    conn = std::make_shared<fakes::FakeSSHConn>(world.log);
  }
  void TearDown() override {
    // The fake connection is closed before the base teardown stops the server.
    conn->Close();
    ApiTest::TearDown();
  }
  // A running session with one peer, enrolled.
  void running() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::state(*d) = State::kRunning;
    A::clientIP(*d) = "100.64.0.2";
    A::nodeHostname(*d) = "node-fra-1";
    A::activeConn(*d) = conn;
    A::peers(*d) = {Peer{.IP = "100.64.0.3", .Hostname = "laptop"}};
    A::persistent(*d).ZelkAddress = "https://cp.example.test";
    A::persistent(*d).MeshEnrollment = MeshEnrollment{};
    A::persistent(*d).MeshEnrollment->UserCertSSH = "cert";
    A::persistent(*d).MeshEnrollment->DeviceToken = "dtok-1";
  }
  std::string error(const std::string& r) {
    auto j = base::ParseJson(BodyOf(r));
    // Returns the error field when the body is a JSON object that has one, or else the whole
    // response, so a failed check shows it all.
    return j && j->is_object() && j->contains("error") ? (*j)["error"].get<std::string>() : r;
  }

  std::shared_ptr<fakes::FakeSSHConn> conn;
};

TEST_F(ApiTraceTest, FailuresAre400) {
  struct Case {
    const char* path;
    std::string body;
    std::string error;  // ends with "…": only the prefix is checked
  } cases[] = {
      {"/api/v1/mesh/trace", "", "invalid JSON: …"},
      {"/api/v1/mesh/trace", "[1]", "invalid JSON: cannot unmarshal array into object"},
      {"/api/v1/mesh/trace", R"({"probes":"5"})",
       "invalid JSON: field \"probes\": cannot unmarshal string into integer"},
      {"/api/v1/mesh/trace", R"({"probes":2.5})", "invalid JSON: field \"probes\": …"},
      {"/api/v1/mesh/trace", "{}", "trace: target is required"},
      {"/api/v1/mesh/trace", R"({"target":"laptop"})",
       "mesh session is not up (current state: stopped)"},
      // Refused before the state is even looked at.
      {"/api/v1/mesh/trace", R"({"target":"laptop","probes":21})",
       "trace: probes must be at most 20"},
      {"/api/v1/mesh/trace", R"({"target":"laptop","probes":2147483648})",
       "trace: probes must be at most 20"},
      {"/api/v1/mesh/debug/acl-trace", "", "invalid JSON: …"},
      {"/api/v1/mesh/debug/acl-trace", R"({"port":"443"})", "invalid JSON: field \"port\": …"},
      {"/api/v1/mesh/debug/acl-trace", R"({"port":4294967296})", "invalid JSON: field \"port\": …"},
      {"/api/v1/mesh/debug/acl-trace", R"({"src":"me"})", "debug trace: src and dst are required"},
      {"/api/v1/mesh/debug/acl-trace", R"({"src":"me","dst":"laptop"})",
       "mesh not enrolled (run `zelk mesh enroll`)"},
  };
  for (const auto& c : cases) {
    std::string r = asRoot(request("POST", c.path, c.body));
    EXPECT_EQ(StatusOf(r), 400) << c.path << " " << c.body << "\n" << r;
    std::string want = c.error;
    std::string got = error(r);
    // "…" is 3 bytes in UTF-8, so a trailing ellipsis marks a prefix-only check.
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "…") == 0) {
      want.resize(want.size() - 3);
      EXPECT_EQ(got.rfind(want, 0), 0u) << c.body << ": " << got;
    } else {
      EXPECT_EQ(got, want) << c.body;
    }
  }
  // No failing request reached the node or the control plane.
  EXPECT_FALSE(world.log.Has("ssh.SendRequest " + std::string(core::kMeshRequestPath)));
  EXPECT_TRUE(cp.Calls().empty());
  // Both trace routes only take POST.
  EXPECT_EQ(StatusOf(asRoot(request("GET", "/api/v1/mesh/trace"))), 405);
  EXPECT_EQ(StatusOf(asRoot(request("GET", "/api/v1/mesh/debug/acl-trace"))), 405);

  // The simulation's own failure, and the owner check in front of both.
  running();
  cp.aclSimulate =
      [](const ControlPlaneOptions&,
         const api::MeshTeamACLSimulateOptions&) -> base::Result<api::MeshTeamACLSimulateResult> {
    return base::Error::New("invalid or revoked device token");
  };
  std::string r =
      asRoot(request("POST", "/api/v1/mesh/debug/acl-trace", R"({"src":"me","dst":"laptop"})"));
  EXPECT_EQ(StatusOf(r), 400) << r;
  EXPECT_EQ(error(r), "acl simulate: invalid or revoked device token");
  // kOwner claims ownership first, so kOther is refused on the trace route.
  EXPECT_EQ(StatusOf(asUser(kOwner, request("GET", "/api/v1/status"))), 200);
  r = asUser(kOther, request("POST", "/api/v1/mesh/trace", R"({"target":"laptop"})"));
  EXPECT_EQ(StatusOf(r), 403);
  EXPECT_EQ(BodyOf(r), kForbidden);
}

TEST_F(ApiTraceTest, AnswersAsRecords) {
  running();
  {
    std::lock_guard<std::mutex> lk(conn->mu);
    // The fake connection answers the mesh request with one hop.
    conn->replies[std::string(core::kMeshRequestPath)] = client::RequestReply{
        true, R"({"hops":[{"node_id":"n1","node_hostname":"fra-1","underlay_ip":"2001:db8::1"}]})"};
  }
  std::string r =
      asRoot(request("POST", "/api/v1/mesh/trace", R"({"target":"Laptop.zelk","probes":2})"));
  EXPECT_EQ(StatusOf(r), 200) << r;
  // The "you" hop is built the same way as the daemon builds it, so the machine's host name does
  // not matter.
  std::string you = base::DumpJson(ToJson(TraceHop{
      .Kind = "you", .Label = core::SanitizeHostname(localHostname()), .IP = "100.64.0.2"}));
  EXPECT_EQ(BodyOf(r),
            R"({"target_ip":"100.64.0.3","target_hostname":"laptop","hops":[)" + you +
                R"(,{"kind":"mesh_node","label":"fra-1","notes":"2001:db8::1"},)"
                R"({"kind":"target_peer","label":"laptop","ip":"100.64.0.3"}],)"
                R"("rtt_samples_ms":[4],"rtt_avg_ms":4,"rtt_attempts":2,"rtt_success":1})"
                "\n");

  cp.aclSimulate =
      [](const ControlPlaneOptions&,
         const api::MeshTeamACLSimulateOptions&) -> base::Result<api::MeshTeamACLSimulateResult> {
    return api::MeshTeamACLSimulateResult{"allow", "enforce", "rule-1", 100, "ok", "", ""};
  };
  r = asRoot(request("POST", "/api/v1/mesh/debug/acl-trace",
                     R"({"src":"me","dst":"laptop","proto":"UDP","port":53})"));
  EXPECT_EQ(StatusOf(r), 200) << r;
  EXPECT_EQ(BodyOf(r),
            R"({"result":"allow","matched_rule_id":"rule-1","matched_priority":100,)"
            R"("explanation":"ok","resolved_src_ip":"100.64.0.2","resolved_dst_ip":"100.64.0.3"})"
            "\n");
}

// The mesh request is never answered and the path wait is 30 s, so only the hang-up can end the
// trace within the 3 s the test allows.
TEST_F(ApiTraceTest, TraceStopsWhenTheCallerHangsUp) {
  running();
  {
    std::lock_guard<std::mutex> lk(conn->mu);
    conn->unanswered.insert(std::string(core::kMeshRequestPath));
  }
  A::meshPathWait(*d) = 30s;
  int fd = DialUnix(sock);
  ASSERT_GE(fd, 0);
  SendAll(fd, request("POST", "/api/v1/mesh/trace", R"({"target":"laptop"})"));
  ASSERT_TRUE(world.log.WaitFor("ssh.SendRequest " + std::string(core::kMeshRequestPath)));
  auto closed = std::chrono::steady_clock::now();
  close(fd);
  EXPECT_TRUE(eventually([&] { return server->ActiveConnections() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
}

// The decoder behind every request body, with integer fields as later records have them.
struct IntRecord {
  // Integer fields of different widths and signedness, to test range checks.
  int64_t probes = 0;
  uint16_t port = 0;
  std::string target;
};
// Reads the three named fields and returns Finish's result; keys not named here are ignored, as
// the last check shows.
base::Error FromJson(const base::Json& j, IntRecord& out) {
  base::json::ObjectReader r(j);
  r.Field("probes", out.probes).Field("port", out.port).Field("target", out.target);
  return r.Finish();
}

TEST(DecodeBodyTest, Table) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"probes":3,"port":443,"target":"laptop"})", ""},
      {R"({"probes":3} {"probes":4})", ""},
      {"null", ""},
      {R"({"probes":1.5})",
       "invalid JSON: field \"probes\": cannot unmarshal number 1.5 into integer"},
      {R"({"port":65536})", "invalid JSON: field \"port\": number 65536 overflows 16-bit integer"},
      {R"({"port":-1})",
       "invalid JSON: field \"port\": number -1 out of range for unsigned integer"},
      {R"({"probes":18446744073709551616})", ""},  // decoded as a float by the parser: refused
      {R"({"probes":9223372036854775808})",
       "invalid JSON: field \"probes\": number 9223372036854775808 overflows 64-bit integer"},
      {R"({"target":true})", "invalid JSON: field \"target\": cannot unmarshal bool into string"},
      {R"({"target":null})", ""},
  };
  for (const auto& c : cases) {
    IntRecord rec;
    base::Error err = decodeBody(c.body, rec);
    // The parser reads 2^64 as a float, so only the message prefix is checked.
    if (c.body == R"({"probes":18446744073709551616})") {
      ASSERT_TRUE(err) << c.body;
      EXPECT_EQ(err.Message().rfind("invalid JSON: field \"probes\": cannot unmarshal number", 0),
                0u)
          << err.Message();
      continue;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.body;
    }
  }
  IntRecord rec;
  // An unknown extra field is ignored, and the named fields are still decoded.
  ASSERT_FALSE(decodeBody(R"({"probes":3,"port":443,"target":"laptop","extra":[1]})", rec));
  EXPECT_EQ(rec.probes, 3);
  EXPECT_EQ(rec.port, 443);
  EXPECT_EQ(rec.target, "laptop");
}

}  // namespace
}  // namespace vover::daemon
