/*
 * Helpers for tests that need network isolation: shell commands with captured output, named
 * network namespaces and veth pairs made with the ip tool and deleted again by destructors, and
 * functions run in a forked child inside a fresh or named namespace. A child's exit status reports
 * whether any gtest assertion failed in it, because its failures never reach the parent's test
 * results. The fixture instead unshares the network namespace of the test process itself and
 * brings its loopback up.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vover::testing {

// Stderr is merged into the captured output. The status follows the shell convention: the exit
// code, or 128 plus the signal number, so a child killed by signal 9 reports 137.
ShResult Sh(const std::string& cmd) {
  ShResult r;
  std::string full = cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return r;
}

// EXPECT rather than ASSERT records a failure but lets the test go on, and the output is returned
// either way.
std::string MustSh(const std::string& cmd) {
  ShResult r = Sh(cmd);
  EXPECT_EQ(r.status, 0) << "command failed: " << cmd << "\n" << r.out;
  return r.out;
}

// A new network namespace starts with its loopback down. This sets IFF_UP on "lo" and ignores
// every error.
void BringUpLoopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  ::close(fd);
}

// The pid modulo 100000 plus a per-process counter keeps names short and distinct within one run,
// e.g. prefix "t" with pid 123456 gives "t23456x0", then "t23456x1".
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
}

NetNs::NetNs(const std::string& prefix) : name_(UniqueName(prefix)) {
  MustSh("ip netns add " + name_);
  MustSh("ip -n " + name_ + " link set lo up");
}

// Sh rather than MustSh, so a failed cleanup never fails the test.
NetNs::~NetNs() {
  Sh("ip netns del " + name_);
}

ShResult NetNs::Exec(const std::string& cmd) const {
  return Sh("ip netns exec " + name_ + " " + cmd);
}

std::string NetNs::MustExec(const std::string& cmd) const {
  return MustSh("ip netns exec " + name_ + " " + cmd);
}

// Only end a and its namespace are kept: deleting one end of a veth pair removes its peer as well.
Veth::Veth(const std::string& a, const std::string& nsA, const std::string& b,
           const std::string& nsB)
    : a_(a), nsA_(nsA) {
  MustSh("ip link add " + a + " type veth peer name " + b);
  if (!nsA.empty()) MustSh("ip link set " + a + " netns " + nsA);
  if (!nsB.empty()) MustSh("ip link set " + b + " netns " + nsB);
}

Veth::~Veth() {
  if (nsA_.empty()) {
    Sh("ip link del " + a_);
  } else {
    Sh("ip -n " + nsA_ + " link del " + a_);
  }
}

namespace {

// Retries waitpid on EINTR and returns -1 on any other error. The status uses the same encoding as
// Sh.
int waitChild(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// Runs in the forked child only, so unshare never changes the parent. Mounts are made recursively
// private so the child's mounts do not propagate back. Stdio is flushed because _exit skips the
// flush, and the exit code 1 carries any gtest failure back to the parent; 90 means unshare
// failed.
[[noreturn]] void childRun(const std::function<void()>& fn, int flags) {
  if (flags != 0 && ::unshare(flags) != 0) {
    std::fprintf(stderr, "child unshare: %s\n", std::strerror(errno));
    ::_exit(90);
  }
  if (flags & CLONE_NEWNS) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (flags & CLONE_NEWNET) BringUpLoopback();
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

// Flushing before fork stops buffered output from being written twice, once by each process.
int RunInChild(const std::function<void()>& fn, bool newNet, bool newMount) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) childRun(fn, (newNet ? CLONE_NEWNET : 0) | (newMount ? CLONE_NEWNS : 0));
  return waitChild(pid);
}

// Joins the namespace through its file under /run/netns, which "ip netns add" creates. Exit code
// 91 means the open or the setns call failed.
int RunInNamedNetns(const std::string& ns, const std::function<void()>& fn, bool newMount) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::string path = "/run/netns/" + ns;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "setns %s: %s\n", path.c_str(), std::strerror(errno));
      ::_exit(91);
    }
    ::close(fd);
    childRun(fn, newMount ? CLONE_NEWNS : 0);
  }
  return waitChild(pid);
}

// Unshares the namespace of the test process itself, not of a child, and the fixture never
// switches back.
void FreshNetnsTest::SetUp() {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  BringUpLoopback();
}

}  // namespace vover::testing
