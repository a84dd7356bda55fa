/*
 * Wraps the Unix-socket calls the IPC layer needs: building a bounded sockaddr_un, reading a
 * connected peer's credentials, probing whether something answers at a path, creating the
 * listening socket and removing its file afterwards. ListenIPC and RemoveIPCEndpoint both lstat
 * the path and act only when a socket is there, so a regular file or symlink at the path is
 * reported instead of unlinked. System-call failures become base::Error values carrying errno,
 * except during cleanup, which only logs a warning.
 */
#include "ipc/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "log/log.hpp"

namespace vover::ipc {

namespace {

bool makeAddr(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The limit leaves at least one zeroed byte after the copied path, so sun_path stays
  // NUL-terminated; with a 108-byte sun_path, 107 characters is the longest accepted. An empty
  // path is refused as well.
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

PeerCred PeerCredFromFd(int fd) {
  PeerCred pc;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The length check keeps known false when the reply is short, rather than trusting a partly
  // filled struct.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    pc.uid = cred.uid;
    pc.pid = cred.pid;
    pc.known = true;
  }
  return pc;
}

bool IPCAlive(const std::string& path) {
  sockaddr_un a;
  if (!makeAddr(path, a)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

base::Result<int> ListenIPC(const std::string& path) {
  std::string dir = base::DirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (base::Error err = base::MakeDirs(dir, 0755)) {
      return err.Wrap("create socket dir " + dir);
    }
  }
  sockaddr_un a;
  if (!makeAddr(path, a)) {
    return base::Error::New("open socket " + path + ": path too long", base::ErrorKind::kInvalid);
  }
  // lstat does not follow links, so a symlink at the path counts as "not a socket" and is refused
  // rather than removed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Error::New("open socket " + path + ": a file that is not a socket is in the way",
                              base::ErrorKind::kExists);
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error::FromErrno(errno, "open socket " + path);
  // The mode comes from the umask at bind time: 0777 & ~0111 = 0666.
  mode_t old = ::umask(0111);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // errno is saved right after bind, before umask runs, so the returned error is the one bind
  // reported.
  int bindErr = errno;
  ::umask(old);
  if (rc != 0) {
    ::close(fd);
    return base::Error::FromErrno(bindErr, "open socket " + path);
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::FromErrno(e, "open socket " + path);
  }
  return fd;
}

void RemoveIPCEndpoint(const std::string& path) {
  if (path.empty()) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log::Warn("cleanup: failed to remove socket",
                {{"error", base::Error::FromErrno(errno, "stat " + path)}});
    }
    return;
  }
  if (!S_ISSOCK(st.st_mode)) {
    log::Warn("cleanup: failed to remove socket",
              {{"error", base::Error::New(path + " is not a socket")}});
    return;
  }
  // ENOENT here means the file disappeared between lstat and unlink, which already counts as
  // removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("cleanup: failed to remove socket",
              {{"error", base::Error::FromErrno(errno, "remove " + path)}});
  }
}

}  // namespace vover::ipc
