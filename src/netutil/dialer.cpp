/*
 * Dials a TCP connection. DialContext checks the network name, splits host and port and parses the
 * port, then resolves the host or takes an IP literal. It splits the addresses into a primary lane
 * of the first address's family and a fallback lane of the other family. A Race runs both lanes in
 * one poll loop: each lane tries its addresses one at a time with non-blocking connects, and the
 * fallback lane starts after fallbackDelay, or at once when the primary lane runs out of
 * addresses. The first socket to connect wins, and the Race destructor closes the other lanes'
 * sockets.
 */
#include "netutil/dialer.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "netutil/sys_error.hpp"

namespace vover::netutil {

namespace {

using base::AddrPort;
using base::Error;
using base::SteadyClock;
using base::SteadyTime;

// Zeroes ss and fills in a sockaddr_in for an IPv4 address, or a sockaddr_in6 otherwise, with the
// port in network byte order. It returns the length that connect needs for that family.
socklen_t toSockaddr(const AddrPort& ap, sockaddr_storage& ss) {
  ss = {};
  if (ap.Address().Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    std::copy_n(ap.Address().Data(), 4, reinterpret_cast<uint8_t*>(&sin->sin_addr));
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.Port());
  std::copy_n(ap.Address().Data(), 16, reinterpret_cast<uint8_t*>(&sin6->sin6_addr));
  return sizeof(sockaddr_in6);
}

// Accepts a decimal number up to 65535, or else a TCP service name from the services database. For
// example, "443" gives 443, "70000" is an invalid port, "https" is looked up, "4x" fails the
// lookup and "" is an unknown port without any lookup.
Error parsePort(std::string_view network, std::string_view port, uint16_t& out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole string must parse as digits; a partial parse such as "80a" is treated as a service
  // name.
  if (!port.empty() && ec == std::errc() && p == port.data() + port.size()) {
    if (v > 65535) return base::Errorf("dial {}: address {}: invalid port", network, port);
    out = static_cast<uint16_t>(v);
    return Error();
  }
  // A service name, as /etc/services has it.
  std::string name(port);
  servent se{};
  servent* res = nullptr;
  char buf[1024];
  // A name with an embedded NUL is refused here, because c_str would cut it short before the
  // lookup.
  if (!name.empty() && name.find('\0') == std::string::npos &&
      ::getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
    // s_port holds the port in network byte order.
    out = ntohs(static_cast<uint16_t>(res->s_port));
    return Error();
  }
  return base::Errorf("dial {}: lookup tcp/{}: unknown port", network, port);
}

// Turns off Nagle's algorithm on every connection. With a non-negative keepAlive it also enables
// keep-alive, with both the idle time and the probe interval set to keepAlive in whole seconds,
// never below 1 s.
void setConnOptions(int fd, base::Duration keepAlive) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keepAlive < base::Duration::zero()) return;
  int secs = static_cast<int>(std::max<int64_t>(1, base::Seconds(keepAlive)));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One racing series of addresses of one family (RFC 8305 "primaries" or "fallbacks").
struct Lane {
  // The addresses in the order they are tried; next indexes the first untried one.
  std::vector<AddrPort> addrs;
  size_t next = 0;
  // The socket of the connect in progress, or -1. It is closed by fail or by the Race destructor,
  // or handed to the caller on success.
  int fd = -1;
  // The address being tried; error messages name it.
  AddrPort cur;
  // When the current attempt is given up; partialDeadline sets it.
  SteadyTime attemptDeadline{};
  // The earliest time the lane may start; for the fallback lane this is the dial time plus
  // fallbackDelay.
  SteadyTime startAt{};
  // started is set when the lane tries its first address; finished is set once no address is left
  // or the context has ended.
  bool started = false;
  bool finished = false;
  // Only the first failure is kept, so errors from later addresses never replace it.
  Error firstErr;

  // Closes the current socket if there is one and records err if it is the lane's first error. It
  // neither advances nor finishes the lane.
  void fail(Error err) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (!firstErr) firstErr = std::move(err);
  }
};

// Owns the lanes and their sockets for one dial and runs them until the first connection or the
// last failure.
class Race {
 public:
  Race(std::string_view network, const base::Context& ctx, SteadyTime deadline,
       base::Duration keepAlive)
      : network_(network), ctx_(ctx), deadline_(deadline), keepAlive_(keepAlive) {}

  // Closes every socket still pending, so losing attempts do not leak when Run returns the winner.
  ~Race() {
    for (auto& l : lanes_) {
      if (l.fd >= 0) ::close(l.fd);
    }
  }

  // Lanes are kept in the order they are added; lane 0 is the primary, and when it finishes the
  // later lanes start early.
  void AddLane(std::vector<AddrPort> addrs, SteadyTime startAt) {
    Lane l;
    l.addrs = std::move(addrs);
    l.startAt = startAt;
    lanes_.push_back(std::move(l));
  }

  // Each pass fails every lane if the context is done, starts lanes whose time has come, and
  // returns an error once all lanes are finished. It then polls the pending sockets and the
  // context fd until the earliest attempt deadline or lane start. Each ready or timed-out socket
  // either returns its connection or moves its lane on to the next address.
  base::Result<TcpConn> Run() {
    for (;;) {
      auto now = SteadyClock::now();
      // A done context fails each unfinished lane with a cancel or timeout error, naming the
      // address in flight if the lane had started. This ends the race on this same pass.
      if (ctx_.Done()) {
        for (auto& l : lanes_) {
          if (!l.finished) {
            l.fail(contextError(l.started ? l.cur : AddrPort()));
            l.finished = true;
          }
        }
      }
      for (size_t i = 0; i < lanes_.size(); i++) {
        Lane& l = lanes_[i];
        // A failed primary series starts the fallback at once.
        bool primaryDone = i > 0 && lanes_[0].finished;
        // With a 300 ms fallbackDelay, the fallback lane starts at 300 ms, or earlier on the first
        // pass after lane 0 has finished.
        if (!l.started && !l.finished && (now >= l.startAt || primaryDone)) {
          l.started = true;
          // startNext may connect at once, which ends the race here.
          if (auto c = startNext(l)) return std::move(*c);
        }
      }
      bool allDone =
          std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& l) { return l.finished; });
      // Lanes are checked in order, so a primary error is reported ahead of a fallback error. When
      // the address list was empty, no lane recorded an error, and the result is "no addresses".
      if (allDone) {
        for (auto& l : lanes_) {
          if (l.firstErr) return l.firstErr;
        }
        return base::Errorf("dial {}: no addresses", network_);
      }

      // pfds and owners share indexes for the lane sockets. The context fd is appended after them,
      // so the loop below never treats it as a lane.
      std::vector<pollfd> pfds;
      std::vector<Lane*> owners;
      SteadyTime wake = SteadyTime::max();
      for (auto& l : lanes_) {
        if (l.finished) continue;
        if (!l.started) {
          // The start time of an unstarted lane bounds the wait, so the lane starts on time.
          wake = std::min(wake, l.startAt);
          continue;
        }
        pfds.push_back({l.fd, POLLOUT, 0});
        owners.push_back(&l);
        wake = std::min(wake, l.attemptDeadline);
      }
      int cfd = ctx_.Fd();
      if (cfd >= 0) pfds.push_back({cfd, POLLIN, 0});
      int timeoutMs = -1;
      if (wake != SteadyTime::max()) {
        // Rounds up so that poll does not wake slightly early and spin; for example, 2.3 ms left
        // waits 3 ms. A time already past clamps to 0.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
      }
      // Without a context fd, cancellation is noticed only by waking, at most every 100 ms.
      if (cfd < 0 && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
      int n = ::poll(pfds.data(), pfds.size(), timeoutMs);
      // EINTR just runs another pass; any other poll failure ends the dial.
      if (n < 0 && errno != EINTR) return SysError(errno, "poll");
      now = SteadyClock::now();
      for (size_t i = 0; i < owners.size(); i++) {
        Lane& l = *owners[i];
        // Any event, including POLLERR or POLLHUP, means the non-blocking connect has finished;
        // SO_ERROR tells whether it succeeded.
        if (pfds[i].revents != 0) {
          int soErr = 0;
          socklen_t len = sizeof soErr;
          ::getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
          if (soErr == 0) {
            sockaddr_storage ss{};
            socklen_t sl = sizeof ss;
            // getpeername confirms the connection. ENOTCONN here means the connect failed without
            // SO_ERROR showing it, and it is reported as refused.
            if (::getpeername(l.fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
              soErr = errno == ENOTCONN ? ECONNREFUSED : errno;
            }
          }
          if (soErr == 0) {
            int fd = l.fd;
            // Clearing l.fd hands the socket to the TcpConn, so the Race destructor does not close
            // it.
            l.fd = -1;
            setConnOptions(fd, keepAlive_);
            return TcpConn(fd);
          }
          // The failed socket is closed and the lane's next address is started at once, without
          // waiting for the next poll.
          l.fail(connectError(l.cur, soErr));
          if (auto c = startNext(l)) return std::move(*c);
        } else if (now >= l.attemptDeadline && !ctx_.Done()) {
          l.fail(timeoutError(l.cur));
          if (auto c = startNext(l)) return std::move(*c);
        }
      }
    }
  }

 private:
  std::string addrText(const AddrPort& ap) const {
    return ap.Valid() ? fmt::format("dial {} {}", network_, ap.String())
                      : fmt::format("dial {}", network_);
  }
  Error connectError(const AddrPort& ap, int err) const {
    return SysError(err, addrText(ap) + ": connect");
  }
  Error timeoutError(const AddrPort& ap) const {
    return Error::New(addrText(ap) + ": i/o timeout", base::ErrorKind::kTimeout);
  }
  // A cancelled context gives "operation was canceled", wrapping the context's error. A context
  // that ended in any other way, such as reaching its deadline, reads as an i/o timeout.
  Error contextError(const AddrPort& ap) const {
    Error err = ctx_.Err();
    if (err && err.Is(base::ErrorKind::kCancelled)) {
      return Error::WithCause(addrText(ap) + ": operation was canceled", err);
    }
    return timeoutError(ap);
  }

  // The remaining time shared among the addresses still to try, at least 2 s each when
  // that much is left.
  SteadyTime partialDeadline(SteadyTime now, size_t remaining) const {
    // For example, 9 s left and 3 addresses give 3 s to this attempt. 3 s and 3 addresses give 1
    // s, which is raised to 2 s. 1 s left gives all of it. Without a deadline, attempts never time
    // out.
    if (deadline_ == SteadyTime::max()) return SteadyTime::max();
    auto left = deadline_ - now;
    auto each = left / static_cast<int64_t>(std::max<size_t>(remaining, 1));
    constexpr base::Duration kSaneMinimum = std::chrono::seconds(2);
    if (each < kSaneMinimum) each = std::min<base::Duration>(left, kSaneMinimum);
    return now + each;
  }

  // Starts the lane's next address; a connection made at once is returned.
  std::optional<base::Result<TcpConn>> startNext(Lane& l) {
    while (l.next < l.addrs.size()) {
      auto now = SteadyClock::now();
      if (ctx_.Done()) {
        l.fail(contextError(l.cur));
        break;
      }
      l.cur = l.addrs[l.next];
      // remaining includes this address, so the last address gets all the time that is left.
      size_t remaining = l.addrs.size() - l.next;
      l.next++;
      // Once the overall deadline has passed, the remaining addresses are not tried.
      if (deadline_ != SteadyTime::max() && now >= deadline_) {
        l.fail(timeoutError(l.cur));
        break;
      }
      l.attemptDeadline = partialDeadline(now, remaining);
      int family = l.cur.Address().Is4() ? AF_INET : AF_INET6;
      int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        l.fail(SysError(errno, addrText(l.cur) + ": socket"));
        // A socket that cannot be created counts as this address failing, and the next address is
        // tried.
        continue;
      }
      sockaddr_storage ss;
      socklen_t len = toSockaddr(l.cur, ss);
      int rc;
      // A connect interrupted by a signal is retried.
      do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) {
        setConnOptions(fd, keepAlive_);
        return base::Result<TcpConn>(TcpConn(fd));
      }
      // EINPROGRESS is the usual answer from a non-blocking connect; Run's poll picks up the
      // result.
      if (errno == EINPROGRESS) {
        l.fd = fd;
        return std::nullopt;
      }
      int err = errno;
      ::close(fd);
      l.fail(connectError(l.cur, err));
    }
    l.finished = true;
    return std::nullopt;
  }

  // The network name as the caller gave it, used in every message.
  std::string network_;
  // The dial context; its Fd, when non-negative, wakes the poll on cancellation.
  base::Context ctx_;
  // The overall deadline, or SteadyTime::max() when there is none.
  SteadyTime deadline_;
  base::Duration keepAlive_;
  std::vector<Lane> lanes_;
};

}  // namespace

// Value-initialized, so the member initializers apply: a 30 s time-out and keep-alive and a 300 ms
// fallback delay.
Dialer NewDialer() {
  return Dialer{};
}

// Validates the network and the port before anything is resolved. It then resolves within the
// context bounded by the time-out and races the addresses under the same context.
base::Result<TcpConn> Dialer::DialContext(const base::Context& ctx, std::string_view network,
                                          std::string_view address) const {
  IPFamily family;
  if (network == "tcp") {
    family = IPFamily::kAny;
  } else if (network == "tcp4") {
    family = IPFamily::kV4;
  } else if (network == "tcp6") {
    family = IPFamily::kV6;
  } else {
    return base::KindErrorf(base::ErrorKind::kUnsupported, "dial {}: unknown network {}", network,
                            network);
  }
  auto hp = base::SplitHostPort(address);
  if (!hp) return hp.Err().Wrap(fmt::format("dial {}", network));
  uint16_t port = 0;
  if (Error err = parsePort(network, hp->second, port)) return err;

  // dctx adds the dialer's time-out to the caller's context; guard calls cancel when DialContext
  // returns.
  base::Context dctx = ctx;
  base::CancelFunc cancel;
  if (timeout > base::Duration::zero()) {
    std::tie(dctx, cancel) = base::WithTimeout(ctx, timeout);
  }
  base::ScopedCancel guard(cancel);

  std::string host = hp->first;
  // An empty host, as in ":80", means the loopback address: IPv6 for tcp6 and IPv4 otherwise.
  if (host.empty()) host = family == IPFamily::kV6 ? "::1" : "127.0.0.1";
  std::vector<base::Addr> addrs;
  if (auto lit = base::Addr::Parse(host)) {
    base::Addr a = lit->Unmap();
    bool ok = family == IPFamily::kAny || (family == IPFamily::kV4) == a.Is4();
    if (!ok) {
      return base::Errorf("dial {}: address {}: no suitable address found", network, host);
    }
    addrs.push_back(a);
  } else {
    auto r = (resolver ? resolver : SystemResolver())->LookupIP(dctx, host, family);
    if (!r) return r.Err().Wrap(fmt::format("dial {}", network));
    addrs = std::move(*r);
  }

  std::vector<AddrPort> primaries, fallbacks;
  for (const auto& a : addrs) {
    if (primaries.empty() || a.Is4() == primaries.front().Address().Is4()) {
      primaries.emplace_back(a, port);
    } else {
      fallbacks.emplace_back(a, port);
    }
  }
  auto deadline = dctx.Deadline().value_or(SteadyTime::max());
  Race race(network, dctx, deadline, keepAlive);
  auto now = SteadyClock::now();
  race.AddLane(std::move(primaries), now);
  // A host with addresses of only one family gets a single lane.
  if (!fallbacks.empty()) race.AddLane(std::move(fallbacks), now + fallbackDelay);
  return race.Run();
}

}  // namespace vover::netutil
