/*
 * Tests two ways runDaemon can fail. The first starts it on a task under a cancellable context and
 * finds its listening socket through /proc/self/fd. It then shuts that socket down so accept
 * fails, and checks that the run ends with that error and leaves the socket file in place. The
 * second puts a regular file at the socket path, so the run fails before starting.
 */
#include "cmd/vover/run.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/task.hpp"
#include "fakes/log_capture.hpp"
#include "support/process.hpp"

namespace vover::entry {
namespace {

using namespace std::chrono_literals;
using vover::testing::TempDir;

// The descriptor of this process's listening socket bound at path, -1 when none.
int listenerAt(const std::string& path) {
  // Walks every open descriptor, including the directory's own and the . and .. entries, which
  // atoi turns into 0; any that is not a Unix socket fails the checks below, and the last match
  // wins.
  DIR* dir = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    sockaddr_un a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    // Only a Unix socket bound at exactly this path, and in the listening state, matches.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sun_family == AF_UNIX &&
        path == a.sun_path && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) == 0 &&
        listening) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

TEST(RunDaemonTest, AServingFailureEndsTheRunAndKeepsTheSocket) {
  TempDir tmp;
  RunOptions o;
  o.socketPath = tmp.File("vover.sock");
  o.stateDir = tmp.File("state");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  fakes::LogCapture logs;
  base::Error result;
  // The context is copied into the task; result is read only after Join.
  base::Task run = base::Task::Start("run", [&, ctx = ctx] { result = runDaemon(ctx, o); });
  int fd = -1;
  // Up to 500 tries 10 ms apart, about 5 seconds, first for the start log line and then for the
  // listener.
  for (int i = 0; i < 500 && fd < 0; i++) {
    if (logs.Has("daemon started")) fd = listenerAt(o.socketPath);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(fd, 0);
  // A listener shut down under the server cannot accept any more.
  ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
  for (int i = 0; i < 500 && !logs.Has("http server failed"); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.Has("http server failed"));
  cancel();
  // Join waits for runDaemon to return, so result is set by the time it is read.
  run.Join();
  EXPECT_EQ(result.Message(), "daemon error: accept: the listener was shut down");
  EXPECT_FALSE(logs.Has("daemon stopped"));
  // access returns 0, so the socket file was not removed.
  EXPECT_EQ(access(o.socketPath.c_str(), F_OK), 0);
}

TEST(RunDaemonTest, SocketErrorsEndTheRunBeforeAnythingStarts) {
  TempDir tmp;
  RunOptions o;
  o.socketPath = tmp.File("vover.sock");
  o.stateDir = tmp.File("state");
  vover::testing::WriteText(o.socketPath, "x");
  fakes::LogCapture logs;
  base::Error err = runDaemon(base::Context::Background(), o);
  ASSERT_TRUE(err);
  // rfind at position 0 is a starts-with check; the rest of the message is the system's error
  // text.
  EXPECT_EQ(err.Message().rfind("open socket " + o.socketPath + ": ", 0), 0u) << err.Message();
  EXPECT_FALSE(logs.Has("daemon started"));
}

}  // namespace
}  // namespace vover::entry
