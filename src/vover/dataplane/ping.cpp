#include "vover/dataplane/ping.hpp"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byteorder.hpp"
#include "base/file.hpp"

namespace vover::daemon {

std::atomic<uint32_t> pingSeq{0};

namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr size_t kEchoHeader = 8;
constexpr size_t kPayloadSize = sizeof kPingPayload - 1;

using Fd = base::ScopedFd;

// The Internet checksum (RFC 1071) over the message.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += base::LoadBE16(p + i);
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The ICMP message of a received packet: an IPv4 raw socket delivers the IP header too.
const uint8_t* icmpMessage(bool v4, const uint8_t* p, size_t n, size_t* len) {
  if (!v4) {
    *len = n;
    return p;
  }
  if (n < 20 || (p[0] >> 4) != 4) return nullptr;
  size_t ihl = size_t{p[0] & 0x0fu} * 4;
  if (ihl < 20 || n < ihl || p[9] != IPPROTO_ICMP) return nullptr;
  *len = n - ihl;
  return p + ihl;
}

}  // namespace

base::Result<base::Duration> pingOnce(const base::Context& ctx, const base::Addr& ipIn,
                                      base::Duration limit) {
  if (!ipIn.Valid()) return Error::New("vover: nil ping target", base::ErrorKind::kInvalid);
  base::Addr ip = ipIn.Unmap();
  bool v4 = ip.Is4();

  Fd sock(v4 ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP)
             : ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6));
  if (sock.get() < 0) return base::Wrapf(Error::FromErrno(errno, "socket"), "listen icmp");
  sockaddr_storage ss{};
  socklen_t sslen;
  if (v4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sslen = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sslen = sizeof *sa;
    // Only echo replies reach this socket: less to wake up for on a busy host.
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(kEchoReply6, &filter);
    ::setsockopt(sock.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  }
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    return base::Wrapf(Error::FromErrno(errno, "bind"), "listen icmp");
  }

  uint16_t id = static_cast<uint16_t>(::getpid() & 0xffff);
  uint16_t seq = static_cast<uint16_t>((pingSeq.fetch_add(1) + 1) & 0xffff);
  uint8_t req[kEchoHeader + kPayloadSize] = {};
  req[0] = v4 ? kEchoRequest4 : kEchoRequest6;
  base::StoreBE16(req + 4, id);
  base::StoreBE16(req + 6, seq);
  std::memcpy(req + kEchoHeader, kPingPayload, kPayloadSize);
  // The kernel fills in the ICMPv6 checksum (it covers the pseudo-header).
  if (v4) base::StoreBE16(req + 2, checksum(req, sizeof req));

  base::SteadyTime deadline = base::SteadyClock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  sockaddr_storage to{};
  socklen_t tolen;
  if (v4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&to);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip.Data(), 4);
    tolen = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&to);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, ip.Data(), ip.Size());
    tolen = sizeof *sa;
  }
  base::SteadyTime start = base::SteadyClock::now();
  if (::sendto(sock.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), tolen) < 0) {
    return base::Wrapf(Error::FromErrno(errno, "sendto"), "write icmp");
  }

  uint8_t buf[1500];
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Wrapf(Error::FromErrno(errno, "recv"), "read icmp");
      auto left = deadline - base::SteadyClock::now();
      if (left <= base::Duration::zero()) {
        return Error::New("icmp echo timeout", base::ErrorKind::kTimeout);
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd pfd{sock.get(), POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
      if (rc < 0 && errno != EINTR) {
        return base::Wrapf(Error::FromErrno(errno, "poll"), "read icmp");
      }
      continue;
    }
    size_t len = 0;
    const uint8_t* m = icmpMessage(v4, buf, static_cast<size_t>(n), &len);
    if (!m || len < kEchoHeader) continue;
    if (m[0] != (v4 ? kEchoReply4 : kEchoReply6)) continue;
    if (base::LoadBE16(m + 4) != id || base::LoadBE16(m + 6) != seq) continue;
    return std::chrono::duration_cast<base::Duration>(base::SteadyClock::now() - start);
  }
}

std::vector<base::Duration> pingProbe(const base::Context& ctx, const base::Addr& ip, int count,
                                      base::Duration limit) {
  if (count <= 0) count = 5;
  std::vector<base::Duration> rtts;
  for (int i = 0; i < count; i++) {
    if (ctx.Done()) return rtts;
    if (auto rtt = pingOnce(ctx, ip, limit)) rtts.push_back(*rtt);
    if (i + 1 < count && ctx.WaitFor(200ms)) return rtts;
  }
  return rtts;
}

}  // namespace vover::daemon
