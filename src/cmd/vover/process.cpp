/*
 * Process-level helpers for the daemon: raising the open-files limit, sending standard output and
 * error to the log file, and notifying the service manager over its datagram socket.
 */
#include "cmd/vover/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/log.hpp"
#include "log/rotate.hpp"

namespace vover::entry {

void raiseFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log::Warn("get RLIMIT_NOFILE failed", {{"error", base::Error::FromErrno(errno, "getrlimit")}});
    return;
  }
  constexpr rlim_t kWant = 4096;
  if (rl.rlim_cur >= kWant) return;
  // The soft limit is capped by the hard one: a hard limit of 1024 gives 1024, an unlimited one
  // gives 4096.
  rl.rlim_cur = rl.rlim_max < kWant ? rl.rlim_max : kWant;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log::Warn("set RLIMIT_NOFILE failed", {{"error", base::Error::FromErrno(errno, "setrlimit")}});
  }
}

base::Error redirectStdio(const std::string& path) {
  // The same checked open as the log itself: no symlink followed, a new file 0600.
  auto opened = log::OpenLogFile(path);
  if (!opened) return opened.Err().Wrap("open log file for stdio redirect");
  int fd = *opened;
  base::Error err;
  // Standard error is redirected only once standard output succeeded; the first failure is
  // returned.
  if (::dup2(fd, 1) < 0) {
    err = base::Error::FromErrno(errno, "redirect stdout");
  } else if (::dup2(fd, 2) < 0) {
    err = base::Error::FromErrno(errno, "redirect stderr");
  }
  ::close(fd);
  return err;
}

base::Error notifyServiceManager(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return base::Error();
  std::string path(name);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The >= leaves room for the NUL a path name needs.
  if (path.size() >= sizeof a.sun_path) return base::Error::New("NOTIFY_SOCKET too long");
  std::memcpy(a.sun_path, path.data(), path.size());
  // The address length counts only the family field and the name's bytes; for an abstract name
  // this length is what bounds it, so "@foo" becomes "\0foo" with four name bytes.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    a.sun_path[0] = '\0';  // abstract namespace
  } else if (path[0] != '/') {
    return base::Error::New("NOTIFY_SOCKET is neither a path nor an abstract name");
  } else {
    len++;  // the terminating NUL of a path
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno, "notify socket");
  ssize_t n =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len);
  // errno is saved before close, which may overwrite it.
  int e = errno;
  ::close(fd);
  if (n < 0) return base::Error::FromErrno(e, "notify send");
  return base::Error();
}

}  // namespace vover::entry
