// The vover binary as a process: the command line, the start-up checks, the socket, the
// readiness notification, the signals and the clean-up mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh TempDir, and sock is built from it. This works only because tmp is
// declared before sock and so is constructed first.
class EntryTest : public ::testing::Test {
 protected:
  // The daemon with a private socket and state directory, plus extra arguments.
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    // --socket and --state-dir keep each daemon's files inside tmp.
    std::vector<std::string> a = {VOVER_BIN, "--socket", sock, "--state-dir", tmp.File("state")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The same, started through a shell that runs `prelude` first (umask, ulimit).
  std::vector<std::string> shell(const std::string& prelude, std::vector<std::string> extra = {}) {
    // With sh -c, the first argument after the script becomes $0. exec "$0" "$@" replaces the
    // shell with the daemon, so the umask or ulimit from prelude applies to it and the pid is the
    // daemon's own.
    std::vector<std::string> a = {"/bin/sh", "-c", prelude + "; exec \"$0\" \"$@\""};
    for (auto& s : args(std::move(extra))) a.push_back(s);
    return a;
  }
  bool startDaemon(HelperProcess& p, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env = {}, const std::string& name = "vover") {
    if (!p.Start(argv, tmp.File(name + ".out"), "", env)) return false;
    // The test needs both the log line and a socket that accepts connections. A missing log line
    // short-circuits the socket wait.
    return p.WaitForLog("daemon started") && WaitForUnix(sock, 5000ms);
  }
  // Runs to the end; the exit status, with the output in *out.
  int runToEnd(const std::vector<std::string>& argv, std::string* out,
               const std::vector<std::string>& env = {}) {
    HelperProcess p;
    // The counter gives each call its own log file, so a later call never reads an earlier call's
    // output.
    std::string log = tmp.File("run" + std::to_string(runs++) + ".out");
    if (!p.Start(argv, log, "", env)) return -1;
    int st = p.Wait(10000ms);
    // out is filled even when the process failed.
    if (out) *out = ReadText(log);
    return st;
  }

  TempDir tmp;
  std::string sock = tmp.File("run/zelk/vover.sock");
  int runs = 0;
};

// Binding creates the socket file, and closing without unlink leaves it behind with no listener.
void staleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying at most size-1 bytes keeps the final NUL that the zeroed struct provides.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symlink. A result of 0 means the path is absent, which the tests use
  // to check that no socket exists.
  if (lstat(path.c_str(), &st) != 0) return 0;
  // The 07777 mask keeps the permission and special bits and drops the file type.
  return st.st_mode & 07777;
}

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> fileLimits(pid_t pid) {
  std::string limits = ReadText("/proc/" + std::to_string(pid) + "/limits");
  auto pos = limits.find("Max open files");
  if (pos == std::string::npos) return {};
  // The soft and hard values follow the 14-character label on the same line. For example, "Max
  // open files   4096   16384   files" gives {"4096", "16384"}.
  auto words = limits.substr(pos + 14, limits.find('\n', pos) - pos - 14);
  char soft[32] = {}, hard[32] = {};
  // %31s fits the 32-byte buffers; a missing label gives an empty pair.
  std::sscanf(words.c_str(), "%31s %31s", soft, hard);
  return {soft, hard};
}

std::string fdTarget(pid_t pid, int fd) {
  char buf[PATH_MAX] = {};
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // readlink adds no NUL, so the string is built from n; an unreadable link gives "".
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(EntryTest, VersionTexts) {
  std::string out;
  EXPECT_EQ(runToEnd({VOVER_BIN, "--version"}, &out), 0);
  EXPECT_EQ(out, "vover version 0.1.2\n");
  EXPECT_EQ(runToEnd({VOVER_BIN, "-v"}, &out), 0);
  EXPECT_EQ(out, "vover version 0.1.2\n");
  EXPECT_EQ(runToEnd({VOVER_BIN, "version"}, &out), 0);
  // The flag forms print one line, while the version subcommand prints a longer line with a build
  // note.
  EXPECT_EQ(out.rfind("vover 0.1.2 (", 0), 0u) << out;
  EXPECT_NE(out.find("), built "), std::string::npos) << out;
}

TEST_F(EntryTest, BadCommandLinesFailWithStatusOne) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {args({"--log-level", "verbose"}), "Error: parse log level \"verbose\": "},
      {args({"--no-such-flag"}), "Error: "},
      {args({"positional"}), "Error: "},
  };
  for (const auto& c : cases) {
    std::string out;
    // Each bad line exits with status 1 and its output starts with the expected text; the
    // log-level case also quotes the rejected value.
    EXPECT_EQ(runToEnd(c.argv, &out), 1) << out;
    EXPECT_EQ(out.rfind(c.want, 0), 0u) << out;
    // Nothing was started.
    EXPECT_EQ(modeOf(sock), 0u);
  }
}

TEST_F(EntryTest, SecondInstanceAndCleanupRefuseWhileOneRuns) {
  HelperProcess first;
  ASSERT_TRUE(startDaemon(first, args())) << first.Log();
  std::string out;
  // A second daemon on the same socket is refused, and so is --cleanup, each naming the socket
  // path.
  EXPECT_EQ(runToEnd(args(), &out), 1);
  EXPECT_EQ(out, "Error: vover is already running (" + sock + ")\n");
  EXPECT_EQ(runToEnd(args({"--cleanup"}), &out), 1);
  EXPECT_EQ(out, "Error: vover is already running (" + sock + ")\n");
  // The running daemon and its socket are untouched.
  EXPECT_TRUE(first.Running());
  // The first daemon still answers a plain HTTP status request over its socket.
  EXPECT_EQ(StatusOf(Roundtrip(sock,
                               "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n"
                               "Connection: close\r\n\r\n")),
            200);
  EXPECT_EQ(first.Stop(), 0);
}

TEST_F(EntryTest, StaleSocketIsReplacedWithMode0666UnderUmask077) {
  MustSh("mkdir -p '" + tmp.File("run/zelk") + "'");
  staleSocket(sock);
  // The stale file refuses connections, which makes it the case the daemon must replace.
  ASSERT_FALSE(WaitForUnix(sock, 100ms));
  HelperProcess p;
  // A umask of 077 leaves no group or other bits on new files, so a mode of 0666 shows that the
  // daemon sets the mode itself.
  ASSERT_TRUE(startDaemon(p, shell("umask 077"))) << p.Log();
  EXPECT_EQ(modeOf(sock), 0666u);
  EXPECT_EQ(p.Stop(), 0);
}

TEST_F(EntryTest, MissingSocketDirectoryIsCreated0755UnderUmask077) {
  HelperProcess p;
  ASSERT_TRUE(startDaemon(p, shell("umask 077"))) << p.Log();
  // Both levels of the missing directory are created as 0755 despite the umask.
  EXPECT_EQ(modeOf(tmp.File("run/zelk")), 0755u);
  EXPECT_EQ(modeOf(tmp.File("run")), 0755u);
  EXPECT_EQ(modeOf(sock), 0666u);
  EXPECT_EQ(p.Stop(), 0);
}

TEST_F(EntryTest, AFileInTheWayOfTheSocketIsAnErrorAndKept) {
  MustSh("mkdir -p '" + tmp.File("run/zelk") + "'");
  // A regular file at the socket path is not treated as a stale socket.
  WriteText(sock, "precious");
  std::string out;
  EXPECT_EQ(runToEnd(args(), &out), 1);
  EXPECT_NE(out.find("Error: open socket " + sock + ": "), std::string::npos) << out;
  EXPECT_EQ(ReadText(sock), "precious");
}

TEST_F(EntryTest, EnvironmentFallbacks) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> extra;
    bool starts;
    std::string inLog;  // what the output must hold
  } cases[] = {
      {{"ZELK_LOG_LEVEL=bogus"}, {}, false, "Error: parse log level \"bogus\""},
      {{"ZELK_LOG_LEVEL=bogus"}, {"--log-level", "info"}, true, "msg=\"daemon started\""},
      {{"ZELK_LOG_LEVEL="}, {}, true, "level=info msg=\"daemon started\""},
      {{"ZELK_LOG_FORMAT=json"}, {}, true, "\"level\":\"info\",\"msg\":\"daemon started\""},
      {{"ZELK_LOG_FORMAT=json"},
       {"--log-format", "text"},
       true,
       "level=info msg=\"daemon started\""},
  };
  // An invalid ZELK_LOG_LEVEL stops start-up unless --log-level overrides it. An empty value falls
  // back to info, and for the format too the flag wins over the environment.
  for (const auto& c : cases) {
    std::string out;
    if (!c.starts) {
      EXPECT_EQ(runToEnd(args(c.extra), &out, c.env), 1);
      EXPECT_NE(out.find(c.inLog), std::string::npos) << out;
      continue;
    }
    HelperProcess p;
    ASSERT_TRUE(startDaemon(p, args(c.extra), c.env)) << p.Log();
    EXPECT_EQ(p.Stop(), 0);
    // The log is read after Stop, so it holds the whole run.
    EXPECT_NE(p.Log().find(c.inLog), std::string::npos) << p.Log();
  }

  // ZELK_LOG names the file.
  std::string file = tmp.File("env.log");
  HelperProcess p;
  // This is started without startDaemon because the lines go to the file, not to the output that
  // WaitForLog reads.
  ASSERT_TRUE(p.Start(args(), tmp.File("env.out"), "", {"ZELK_LOG=" + file}));
  ASSERT_TRUE(WaitForUnix(sock, 5000ms)) << p.Log();
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_NE(ReadText(file).find("daemon stopped"), std::string::npos);
  // Nothing is written to standard output or error while ZELK_LOG is in use.
  EXPECT_EQ(p.Log(), "");
}

TEST_F(EntryTest, LogFileInAMissingDirectoryTakesStandardOutputAndError) {
  std::string file = tmp.File("logs/deeper/vover.log");
  HelperProcess p;
  ASSERT_TRUE(p.Start(shell("umask 077", {"--log", file}), tmp.File("p.out")));
  ASSERT_TRUE(WaitForUnix(sock, 5000ms)) << p.Log();
  EXPECT_EQ(modeOf(tmp.File("logs")), 0755u);
  EXPECT_EQ(modeOf(tmp.File("logs/deeper")), 0755u);
  // Descriptors 1 and 2 of the daemon point at the log file itself.
  EXPECT_EQ(fdTarget(p.Pid(), 1), file);
  EXPECT_EQ(fdTarget(p.Pid(), 2), file);
  // What the process writes on its standard error lands in the file.
  {
    // Opened for appending, so the daemon's lines stay.
    std::ofstream err("/proc/" + std::to_string(p.Pid()) + "/fd/2", std::ios::app);
    err << "raw stderr line\n";
  }
  // The socket answers a moment before "daemon started" is written.
  bool started = false;
  // The loop polls up to 500 times at 10 ms, about 5 s in all.
  for (int i = 0; i < 500 && !started; i++) {
    started = ReadText(file).find("msg=\"daemon started\"") != std::string::npos;
    if (!started) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(p.Stop(), 0);
  std::string text = ReadText(file);
  EXPECT_NE(text.find("raw stderr line\n"), std::string::npos);
  EXPECT_NE(text.find("daemon stopped"), std::string::npos);
  // The file takes everything, and the captured output stays empty.
  EXPECT_EQ(p.Log(), "");
}

TEST_F(EntryTest, OpenFilesLimitIsRaised) {
  struct Case {
    std::string prelude;
    std::pair<std::string, std::string> want;
  } cases[] = {
      // The soft limit goes down first: a hard limit below the soft one is refused.
      {"ulimit -S -n 1024; ulimit -H -n 16384", {"4096", "16384"}},
      {"ulimit -S -n 1024; ulimit -H -n 2048", {"2048", "2048"}},
      {"ulimit -S -n 8192; ulimit -H -n 16384", {"8192", "16384"}},
  };
  for (const auto& c : cases) {
    HelperProcess p;
    // The soft limit is raised to 4096, but never past the hard limit and never lowered. A hard
    // limit of 2048 gives 2048, and a soft limit of 8192 stays as it is.
    ASSERT_TRUE(startDaemon(p, shell(c.prelude))) << p.Log();
    EXPECT_EQ(fileLimits(p.Pid()), c.want) << c.prelude;
    EXPECT_EQ(p.Stop(), 0);
  }
}

TEST_F(EntryTest, ReadyIsSentToTheNotifySocket) {
  for (bool abstract : {false, true}) {
    // The abstract name has no file behind it, so UniqueName keeps concurrent runs apart.
    std::string name = abstract ? UniqueName("vover-e2e-notify-") : tmp.File("notify");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An abstract address is a NUL byte, left by the zeroed struct, followed by the name.
    std::memcpy(a.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    // The extra byte is the leading NUL for an abstract name and the final NUL for a path.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    struct timeval tv = {10, 0};
    // The 10 s receive timeout keeps the test from hanging if no notification comes.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    HelperProcess p;
    ASSERT_TRUE(p.Start(args(), tmp.File("notify.out"), "",
                        {"NOTIFY_SOCKET=" + (abstract ? "@" + name : name)}));
    char buf[64] = {};
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A timeout gives n <= 0, which compares an empty string.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1") << abstract;
    // Ready means the socket already answers.
    EXPECT_TRUE(WaitForUnix(sock, 100ms));
    close(fd);
    EXPECT_EQ(p.Stop(), 0);
  }
}

TEST_F(EntryTest, SigtermStopsAndRemovesTheSocket) {
  for (int sig : {SIGTERM, SIGINT}) {
    HelperProcess p;
    ASSERT_TRUE(startDaemon(p, args())) << p.Log();
    auto start = std::chrono::steady_clock::now();
    kill(p.Pid(), sig);
    EXPECT_EQ(p.Wait(10000ms), 0);
    // Each signal stops the daemon within 3 s with status 0 and no shutdown error, and the socket
    // file is removed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    std::string log = p.Log();
    EXPECT_NE(log.find("msg=\"shutting down\""), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"daemon stopped\""), std::string::npos) << log;
    EXPECT_EQ(log.find("shutdown error"), std::string::npos) << log;
    EXPECT_EQ(modeOf(sock), 0u);
  }
}

TEST_F(EntryTest, SigtermWithAnEventStreamWaitsItsFiveSeconds) {
  HelperProcess p;
  ASSERT_TRUE(startDaemon(p, args())) << p.Log();
  int fd = DialUnix(sock);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  // The stream stays open after its response head has been read.
  std::string head = ReadFor(fd, 300);
  ASSERT_EQ(StatusOf(head), 200) << head;

  auto start = std::chrono::steady_clock::now();
  kill(p.Pid(), SIGTERM);
  EXPECT_EQ(p.Wait(15000ms), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // An open event stream holds the shutdown until the 5 s deadline; 4900 ms allows for timer
  // slack.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  std::string log = p.Log();
  // The deadline is logged as a warning, yet the exit status is still 0.
  EXPECT_NE(log.find("level=warning msg=\"shutdown error\" error=\"context deadline exceeded\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"daemon stopped\""), std::string::npos) << log;
  EXPECT_EQ(modeOf(sock), 0u);
  close(fd);
}

TEST_F(EntryTest, CleanupOnAnEmptyNamespace) {
  MustSh("mkdir -p '" + tmp.File("run/zelk") + "'");
  staleSocket(sock);
  std::string out;
  EXPECT_EQ(runToEnd(args({"--cleanup"}), &out), 0) << out;
  // With nothing to tear down, the clean-up logs its start and end with no warnings and removes
  // the stale socket.
  EXPECT_NE(out.find("msg=\"cleanup starting\" interface=zelk"), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"cleanup done\""), std::string::npos) << out;
  EXPECT_EQ(out.find("level=warning"), std::string::npos) << out;
  EXPECT_EQ(modeOf(sock), 0u);
  // grep -c prints 0 and exits 1 when nothing matches, and "|| true" keeps MustSh from failing.
  EXPECT_EQ(MustSh("ip link show | grep -c zelk || true"), "0\n");
}

}  // namespace
}  // namespace vover::testing
