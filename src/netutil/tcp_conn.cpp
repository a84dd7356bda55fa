/*
 * Wraps a non-blocking TCP descriptor in an owning object with reads and writes bounded by a
 * context and a deadline. Read and WriteAll first try the socket with MSG_DONTWAIT. On EAGAIN they
 * block in WaitFd until the descriptor is ready, the context ends or the deadline passes, then try
 * again. A descriptor of -1 marks a closed or released connection, and every method checks for it
 * before any system call.
 */
#include "netutil/tcp_conn.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "netutil/sys_error.hpp"

namespace vover::netutil {

namespace {

base::Error closedError() {
  return base::Error::New("use of closed network connection", base::ErrorKind::kClosed);
}

base::Result<base::AddrPort> fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    return base::AddrPort(base::Addr::FromV4Bytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr)),
                          ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    return base::AddrPort(
        base::Addr::FromV6Bytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr)),
        ntohs(sin6->sin6_port));
  }
  // Any family other than IPv4 or IPv6, such as a Unix socket's, is an error.
  return base::Errorf("unexpected address family {}", ss.ss_family);
}

}  // namespace

base::Error WaitFd(const base::Context& ctx, int fd, short events, base::SteadyTime deadline) {
  if (fd < 0) return closedError();
  int cfd = ctx.Fd();
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto until = deadline;
    // The wait is governed by whichever comes first: the caller's deadline or the context's.
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    int timeoutMs = -1;
    auto now = base::SteadyClock::now();
    if (until != base::SteadyTime::max()) {
      // Once the limit has passed, a context that ended in the meantime takes priority, so hitting
      // a context deadline reports the context's error rather than a plain timeout.
      if (now >= until) {
        if (ctx.Done()) return ctx.Err();
        return base::Error::New("i/o timeout", base::ErrorKind::kTimeout);
      }
      // The remaining time is rounded up so the wait never ends early: 1.2 ms left becomes a 2 ms
      // poll. The cap keeps the value within an int.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      timeoutMs = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    // Without an eventfd the context is checked every 100 ms.
    if (cfd < 0 && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
    pollfd pfds[2] = {{fd, events, 0}, {cfd, POLLIN, 0}};
    // The context descriptor only wakes the poll. Its state is read back through ctx.Done() at the
    // top of the loop, and a poll that timed out also loops back there.
    int n = ::poll(pfds, cfd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno, "poll");
    }
    if (pfds[0].revents & POLLNVAL) return closedError();
    // Any other event, POLLERR and POLLHUP included, counts as ready, so the caller's next recv or
    // send reports the actual error.
    if (pfds[0].revents != 0) return base::Error();
  }
}

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int TcpConn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void TcpConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Error TcpConn::CloseWrite() {
  if (fd_ < 0) return closedError();
  if (::shutdown(fd_, SHUT_WR) != 0) return SysError(errno, "shutdown");
  return base::Error();
}

base::Result<base::AddrPort> SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return SysError(errno, "getsockname");
  }
  return fromSockaddr(ss);
}

base::Result<base::AddrPort> PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return SysError(errno, "getpeername");
  }
  return fromSockaddr(ss);
}

base::Result<base::AddrPort> TcpConn::LocalAddr() const {
  if (fd_ < 0) return closedError();
  return SockName(fd_);
}

base::Result<base::AddrPort> TcpConn::RemoteAddr() const {
  if (fd_ < 0) return closedError();
  return PeerName(fd_);
}

base::Result<size_t> TcpConn::Read(const base::Context& ctx, void* buf, size_t len,
                                   base::SteadyTime deadline) {
  if (fd_ < 0) return closedError();
  if (len == 0) return size_t{0};
  for (;;) {
    ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    // A zero-length request returned earlier, so a zero result here is the peer's end of stream.
    if (n == 0) return base::Error::New("EOF", base::ErrorKind::kClosed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError(errno, "read");
    if (base::Error err = WaitFd(ctx, fd_, POLLIN, deadline)) return err;
  }
}

base::Error TcpConn::WriteAll(const base::Context& ctx, std::string_view data,
                              base::SteadyTime deadline) {
  if (fd_ < 0) return closedError();
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // A short write leaves the rest for the next pass: if 6000 of 10000 bytes go, 4000 remain.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SysError(errno, "write");
    if (base::Error err = WaitFd(ctx, fd_, POLLOUT, deadline)) return err;
  }
  return base::Error();
}

}  // namespace vover::netutil
