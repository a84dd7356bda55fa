/*
 * Probes TCP and UDP reachability between network namespaces. EchoServers binds TCP and UDP
 * sockets on given addresses inside a named namespace. It answers each datagram with the peer's
 * source address, and each TCP connection with the source address and the segment size. TcpProbe
 * and UdpProbe connect or send from a namespace and parse that reply into a ProbeResult. setns
 * changes only the calling thread, so each namespace switch happens on a separate thread (InNetns
 * or the server thread), leaving the test's main thread where it was.
 */
#include "support/traffic.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vover::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool joinNetns(const std::string& netns) {
  if (netns.empty()) return true;
  // Named namespaces are files under /run/netns, where ip netns puts them.
  int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // This moves only the calling thread, so callers run it on a thread of its own.
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  return rc == 0;
}

// IPv4 is tried first. Text that inet_pton rejects for both families, such as a host name, returns
// false.
bool sockAddr(const std::string& addr, int port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (::inet_pton(AF_INET, addr.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *s4;
    return true;
  }
  if (::inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *s6;
    return true;
  }
  return false;
}

std::string addrText(const sockaddr_storage& ss) {
  // buf starts zeroed, so a failed conversion yields an empty string. Any family other than
  // AF_INET is treated as IPv6.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // Clamped at zero, so once the deadline has passed, poll checks without waiting instead of
  // getting a negative, endless timeout.
  return left > 0 ? static_cast<int>(left) : 0;
}

void parseReply(const std::string& text, ProbeResult* r) {
  auto src = text.find("src=");
  if (src == std::string::npos) {
    r->err = "unexpected reply: " + text;
    return;
  }
  auto end = text.find_first_of(" \n", src);
  // end - src - 4 skips the four characters of "src=". With no separator, src runs to the end of
  // the text.
  r->src = text.substr(src + 4, end == std::string::npos ? std::string::npos : end - src - 4);
  auto mss = text.find("mss=");
  if (mss != std::string::npos) r->mss = std::atoi(text.c_str() + mss + 4);
  r->ok = true;
}

}  // namespace

// An empty name keeps the current namespace. The caller blocks until the thread has finished, so
// fn may capture locals by reference.
void InNetns(const std::string& netns, const std::function<void()>& fn) {
  std::thread t([&] {
    if (!joinNetns(netns)) {
      ADD_FAILURE() << "cannot join network namespace " << netns << ": " << std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
}

EchoServers::EchoServers(const std::string& netns, const std::vector<std::string>& addrs,
                         int port) {
  // mu, cv and ready live on the constructor's stack and are captured by reference. The
  // constructor waits for ready before returning, and the thread does not touch them after
  // notifying.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  // netns, addrs and port are copied because the thread outlives the constructor's arguments.
  thread_ = std::thread([&, netns, addrs, port] {
    std::vector<int> fds;
    bool good = joinNetns(netns);
    for (const auto& a : addrs) {
      if (!good) break;
      sockaddr_storage ss;
      socklen_t len;
      if (!sockAddr(a, port, &ss, &len)) {
        good = false;
        break;
      }
      // Each address gets a TCP and a UDP socket on the same port.
      for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // IPV6_V6ONLY stops an IPv6 socket from also taking the IPv4 side of the port, so v4 and
        // v6 addresses on one port can both bind.
        if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // A failure on any socket stops setup. Sockets already bound stay in fds and are closed
        // after ready is signalled.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
          ADD_FAILURE() << "echo server on " << a << ": " << std::strerror(errno);
          if (fd >= 0) ::close(fd);
          good = false;
          break;
        }
        fds.push_back(fd);
      }
    }
    // ok_ is written before ready is set under mu, so the constructor's caller reads it after
    // cv.wait returns.
    ok_ = good;
    {
      std::lock_guard<std::mutex> lk(mu);
      ready = true;
    }
    cv.notify_all();
    // serve runs until the destructor sets stop_, and the sockets are closed only after that.
    if (good) serve(fds);
    for (int fd : fds) ::close(fd);
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return ready; });
}

EchoServers::~EchoServers() {
  // serve polls with a 100 ms timeout, so the join returns about that long after stop_ is set.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void EchoServers::serve(std::vector<int> fds) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  while (!stop_) {
    // Time-outs and poll errors just recheck stop_.
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (auto& e : p) {
      if (!(e.revents & POLLIN)) continue;
      sockaddr_storage peer;
      socklen_t plen = sizeof peer;
      int type = 0;
      socklen_t tlen = sizeof type;
      ::getsockopt(e.fd, SOL_SOCKET, SO_TYPE, &type, &tlen);
      if (type == SOCK_DGRAM) {
        char buf[2048];
        ssize_t n = ::recvfrom(e.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (n < 0) continue;
        // Datagram replies carry only the source address, with no mss and no newline.
        std::string reply = "src=" + addrText(peer);
        ::sendto(e.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
        continue;
      }
      int c = ::accept4(e.fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (c < 0) continue;
      int mss = 0;
      socklen_t mlen = sizeof mss;
      ::getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &mss, &mlen);
      std::string reply = "src=" + addrText(peer) + " mss=" + std::to_string(mss) + "\n";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
}

namespace {

// fn runs inside the namespace with the target and the deadline; a bad address is the error.
using ProbeFn =
    std::function<void(const sockaddr_storage&, socklen_t, Clock::time_point, ProbeResult&)>;
// The address is resolved inside the namespace thread, and fn gets an absolute deadline. r is
// written on that thread and read here only after InNetns has joined it.
ProbeResult probe(const std::string& netns, const std::string& addr, int port, int timeoutMs,
                  const ProbeFn& fn) {
  ProbeResult r;
  InNetns(netns, [&] {
    sockaddr_storage ss;
    socklen_t len;
    if (!sockAddr(addr, port, &ss, &len)) {
      r.err = "bad address";
      return;
    }
    fn(ss, len, Clock::now() + std::chrono::milliseconds(timeoutMs), r);
  });
  return r;
}

}  // namespace

ProbeResult TcpProbe(const std::string& netns, const std::string& addr, int port, int timeoutMs) {
  return probe(
      netns, addr, port, timeoutMs,
      [](const sockaddr_storage& ss, socklen_t len, Clock::time_point until, ProbeResult& r) {
        // The socket is non-blocking, so poll can bound the connect by the deadline instead of the
        // kernel's own connect timeout.
        int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 &&
            errno != EINPROGRESS) {
          r.err = std::string("connect: ") + std::strerror(errno);
          ::close(fd);
          return;
        }
        pollfd p{fd, POLLOUT, 0};
        // Writable means the handshake has ended, successfully or not. SO_ERROR then tells which,
        // for example ECONNREFUSED for a closed port.
        if (::poll(&p, 1, msLeft(until)) <= 0) {
          r.err = "connect timed out";
          ::close(fd);
          return;
        }
        int soerr = 0;
        socklen_t elen = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &elen);
        if (soerr != 0) {
          r.err = std::string("connect: ") + std::strerror(soerr);
          ::close(fd);
          return;
        }
        std::string text;
        char buf[256];
        p = {fd, POLLIN, 0};
        // Reads until the newline ending the server's reply, end of stream or the deadline.
        // Whatever arrived is parsed, and empty text ends up as an unexpected-reply error.
        while (::poll(&p, 1, msLeft(until)) > 0) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          text.append(buf, static_cast<size_t>(n));
          if (text.find('\n') != std::string::npos) break;
        }
        ::close(fd);
        parseReply(text, &r);
      });
}

ProbeResult UdpProbe(const std::string& netns, const std::string& addr, int port, int timeoutMs) {
  return probe(
      netns, addr, port, timeoutMs,
      [](const sockaddr_storage& ss, socklen_t len, Clock::time_point until, ProbeResult& r) {
        int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A lost datagram is sent again, a few times within the limit.
        while (Clock::now() < until) {
          ::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&ss), len);
          pollfd p{fd, POLLIN, 0};
          // Each try waits at most 300 ms before sending again, so a 1000 ms limit allows about
          // four sends.
          if (::poll(&p, 1, std::min(300, msLeft(until))) > 0) {
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A failed or empty recv is not an error here; the loop simply sends again.
            if (n > 0) {
              parseReply(std::string(buf, static_cast<size_t>(n)), &r);
              break;
            }
          }
        }
        // No reply and no recorded error means every try timed out.
        if (!r.ok && r.err.empty()) r.err = "no answer";
        ::close(fd);
      });
}

}  // namespace vover::testing
