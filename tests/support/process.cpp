/*
 * Starts and reaps helper processes for tests, and polls until they are ready.
 * HelperProcess::Start forks a child in its own process group, with output appended to a log. Wait
 * polls waitpid and records the exit status; Stop and Running are built on Wait. Kill, Wait and
 * Stop reach the whole group through the negative pid, so a helper's own children go with it.
 * WaitForTcp and WaitForUnix retry a connect every 20 ms until one succeeds or the limit passes.
 * The rest are small file and environment helpers.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/netns.hpp"

extern char** environ;

namespace vover::testing {

HelperProcess::~HelperProcess() {
  // Uses two seconds of grace, shorter than Stop's default. Once Wait has reaped the child, pid_
  // is -1 and nothing is signalled.
  if (pid_ > 0) Stop(std::chrono::milliseconds(2000));
}

bool HelperProcess::Start(const std::vector<std::string>& argv, const std::string& logPath,
                          const std::string& netns, const std::vector<std::string>& env) {
  logPath_ = logPath;
  std::vector<std::string> full;
  // With a namespace, the exec'd program is ip itself, and the helper's own argv follows as the
  // command it runs inside that namespace.
  if (!netns.empty()) full = {"ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  // O_APPEND keeps the two streams, both duplicated onto this one descriptor, from overwriting
  // each other. O_CLOEXEC keeps the original descriptor out of the exec'd program, which only sees
  // it as fds 1 and 2.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logFd);
    return false;
  }
  // In the child, its own process group (pgid equals pid) lets Kill and Wait reach everything it
  // spawns through -pid_. The signal mask and SIGPIPE disposition are reset because exec keeps
  // both, and the netns test main ignores SIGPIPE.
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Standard input reads /dev/null, so the helper never reads from the test's input.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    // putenv stores the pointer itself, which is fine here because these strings live in the
    // forked child until exec replaces it.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // This line is reached only when exec failed. The message goes to the log through fd 2, and
    // 127 matches the shell's status for a command that cannot be run.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(logFd);
  pid_ = pid;
  return true;
}

void HelperProcess::Kill(int sig) {
  // A negative pid sends the signal to the whole process group set up in Start.
  if (pid_ > 0) ::kill(-pid_, sig);
}

int HelperProcess::Wait(std::chrono::milliseconds limit) {
  // After a reap, or before any Start, this returns the recorded status, which is -1 when there is
  // none.
  if (pid_ <= 0) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137, as a shell
      // reports it.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      // Children of the helper (its process group) go with it.
      ::kill(-pid_, SIGKILL);
      pid_ = -1;
      return status_;
    }
    // Any waitpid error other than an interrupt ends tracking and returns the last recorded
    // status.
    if (w < 0 && errno != EINTR) {
      pid_ = -1;
      return status_;
    }
    // A zero limit still makes one non-blocking check, which is what Running relies on.
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int HelperProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  // SIGTERM goes to the helper alone, so it can shut down its own children. The group gets SIGKILL
  // only if the grace runs out.
  int st = Wait(grace);
  // If pid_ is no longer positive here, Wait stopped tracking after a waitpid error, so there is
  // nothing left to kill.
  if (st >= 0 || pid_ <= 0) return st;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return Wait(std::chrono::milliseconds(5000));
}

bool HelperProcess::Running() {
  if (pid_ <= 0) return false;
  // A zero-limit Wait returns -1 while the child lives. If the child has exited, this call reaps
  // it and records its status.
  return Wait(std::chrono::milliseconds(0)) < 0;
}

std::string HelperProcess::Log() const {
  return ReadText(logPath_);
}

bool HelperProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The whole log file is reread every 20 ms.
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline means a zero limit still looks once.
  return Log().find(text) != std::string::npos;
}

bool WaitForTcp(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    sockaddr_storage ss{};
    socklen_t len;
    int fam;
    // Any colon marks an IPv6 literal. No name lookup happens, so host must be a numeric address.
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
      fam = AF_INET6;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
      fam = AF_INET;
    }
    // Each attempt opens a new socket, which is closed whether or not the connect succeeded.
    int fd = ::socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForUnix(const std::string& path, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path is cut to fit sun_path, and it stays NUL-terminated because a{} zeroed the
    // structure.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, which is why it is given tmpl's own buffer.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (p != nullptr) path_ = p;
}

TempDir::~TempDir() {
  if (!path_.empty()) Sh("rm -rf '" + path_ + "'");
}

std::string ReadText(const std::string& path) {
  // A missing file leaves the stream failed, so the result is empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string BuildDir() {
  const char* d = std::getenv("VOVER_BUILD_DIR");
  // VOVER_DEFAULT_BUILD_DIR is a compile-time macro, used when the environment does not set the
  // variable.
  return d ? d : VOVER_DEFAULT_BUILD_DIR;
}

std::string SourceDir() {
  const char* d = std::getenv("VOVER_SOURCE_DIR");
  return d ? d : VOVER_DEFAULT_SOURCE_DIR;
}

}  // namespace vover::testing
