/*
 * Gives I/O on non-blocking sockets a blocking shape. Each helper tries its syscall, and on EAGAIN
 * it waits in waitFd, which polls the socket together with the context's fd. The wait ends on
 * readiness, on the deadline, or on cancellation. Failures become base::Error values prefixed
 * "<what> <peer>", with a kind that tells a timeout from a cancellation.
 */
#include "tundns/resolver/io.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vover::tundns::resolver {

Wait waitFd(int fd, short events, const base::Context& ctx, base::SteadyTime deadline) {
  int cfd = ctx.Fd();
  for (;;) {
    auto now = base::SteadyClock::now();
    if (now >= deadline) return Wait::kTimeout;
    // The deadline is checked before the context, so a wait that is both late and cancelled
    // reports kTimeout.
    if (ctx.Done()) return Wait::kCancelled;
    // Rounding up by 1 ms keeps poll from waking just before the deadline and spinning: 2.5 ms
    // left gives 2 + 1 = 3 ms. The cap of 60000 ms keeps the value within an int.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    struct pollfd p[2] = {{fd, events, 0}, {cfd, POLLIN, 0}};
    // When the context has no fd, only the socket is polled, and cancellation is then noticed only
    // by ctx.Done() after poll returns.
    int n = ::poll(p, cfd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(ms, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    // A poll timeout loops back so the deadline and Done checks decide.
    if (n == 0) continue;
    // Cancellation is checked before readiness, so it wins when both fire together.
    if (cfd >= 0 && p[1].revents != 0) return Wait::kCancelled;
    // Any revents counts, including POLLERR or POLLHUP; the syscall retried after this reports the
    // actual error.
    if (p[0].revents != 0) return Wait::kReady;
  }
}

base::Error waitError(Wait w, std::string_view what, std::string_view peer) {
  switch (w) {
    case Wait::kTimeout:
      return base::KindErrorf(base::ErrorKind::kTimeout, "{} {}: i/o timeout", what, peer);
    case Wait::kCancelled:
      return base::KindErrorf(base::ErrorKind::kCancelled, "{} {}: context canceled", what, peer);
    // kError relies on errno still holding poll's failure.
    default:
      return errnoError(errno, what, peer);
  }
}

base::Error errnoError(int err, std::string_view what, std::string_view peer) {
  return base::Error::FromErrno(err, fmt::format("{} {}", what, peer));
}

base::Error writeAll(int fd, const uint8_t* p, size_t n, const base::Context& ctx,
                     base::SteadyTime deadline, std::string_view peer) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    // Partial sends advance through the buffer until all n bytes are written.
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Wait wt = waitFd(fd, POLLOUT, ctx, deadline);
      if (wt != Wait::kReady) return waitError(wt, "write tcp", peer);
      continue;
    }
    return errnoError(errno, "write tcp", peer);
  }
  return {};
}

base::Error readFull(int fd, uint8_t* p, size_t n, const base::Context& ctx,
                     base::SteadyTime deadline, std::string_view peer) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    // A zero-byte recv means the peer closed before n bytes arrived.
    if (r == 0) return base::KindErrorf(base::ErrorKind::kClosed, "read tcp {}: EOF", peer);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Wait wt = waitFd(fd, POLLIN, ctx, deadline);
      if (wt != Wait::kReady) return waitError(wt, "read tcp", peer);
      continue;
    }
    return errnoError(errno, "read tcp", peer);
  }
  return {};
}

}  // namespace vover::tundns::resolver
