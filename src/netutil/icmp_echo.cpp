/*
 * Sends ICMP or ICMPv6 echo requests on a non-blocking raw socket and waits for the matching
 * reply. Open creates and binds the socket and fixes the identifier. Send builds the 8-byte echo
 * header plus the payload and computes the checksum itself only for IPv4. AwaitReply reads packets
 * until one from the target is an echo reply with the same identifier and sequence, or until the
 * deadline passes. Send and AwaitReply use the socket that Open made.
 */
#include "netutil/icmp_echo.hpp"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/byteorder.hpp"
#include "base/checksum.hpp"

namespace vover::netutil {

namespace {

using base::Error;

// The ICMP type values of echo request and echo reply for each family.
constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
// Type, code, checksum, identifier and sequence number; the last three take two bytes each.
constexpr size_t kEchoHeader = 8;
// Send cuts longer payloads to this size.
constexpr size_t kMaxPayload = 64;
// A larger datagram is truncated, which still leaves the headers that this code reads.
constexpr size_t kReadBuffer = 1500;

// The Internet checksum (RFC 1071) over the message.
uint16_t checksum(const uint8_t* p, size_t n) {
  // Sums the bytes, folds the carries into 16 bits and inverts the result. Send computes it while
  // the checksum field is still zero.
  return static_cast<uint16_t>(~base::ChecksumFold(base::ChecksumAdd(p, n, 0)));
}

// The ICMP message of a received packet: an IPv4 raw socket delivers the IP header too.
const uint8_t* icmpMessage(bool v4, const uint8_t* p, size_t n, size_t* len) {
  if (!v4) {
    *len = n;
    return p;
  }
  // Rejects packets shorter than a minimal IP header or whose version is not 4.
  if (n < 20 || (p[0] >> 4) != 4) return nullptr;
  // The header length is counted in 32-bit words; for example, a first byte of 0x45 gives 5 * 4 =
  // 20 bytes.
  size_t ihl = size_t{p[0] & 0x0fu} * 4;
  // The protocol byte must be ICMP, and a header length beyond the packet rejects it.
  if (ihl < 20 || n < ihl || p[9] != IPPROTO_ICMP) return nullptr;
  *len = n - ihl;
  return p + ihl;
}

// Whether a packet's sender is the target.
bool fromTarget(bool v4, const sockaddr_storage& from, socklen_t fromLen,
                const base::Addr& target) {
  if (v4) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&from);
    // The length and family checks keep a short or foreign address from being read as the family's
    // sockaddr.
    return fromLen >= sizeof *sa && sa->sin_family == AF_INET &&
           std::memcmp(&sa->sin_addr, target.Data(), 4) == 0;
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&from);
  return fromLen >= sizeof *sa && sa->sin6_family == AF_INET6 &&
         std::memcmp(&sa->sin6_addr, target.Data(), 16) == 0;
}

}  // namespace

IcmpEcho::~IcmpEcho() {
  if (fd_ >= 0) ::close(fd_);
}

Error IcmpEcho::Open(bool v4) {
  v4_ = v4;
  // Non-blocking, so recvfrom in AwaitReply returns at once when nothing is queued.
  fd_ = v4 ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP)
           : ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6);
  if (fd_ < 0) return Error::FromErrno(errno, "socket");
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
    ::setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  }
  // Binds to the family's wildcard address, because ss holds only the family.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    return Error::FromErrno(errno, "bind");
  }
  // Every IcmpEcho in a process shares this identifier, so replies are told apart by sequence
  // number and sender.
  id_ = static_cast<uint16_t>(::getpid() & 0xffff);
  return Error();
}

Error IcmpEcho::Send(const base::Addr& target, uint16_t seq, std::string_view payload) {
  uint8_t req[kEchoHeader + kMaxPayload] = {};
  // n is the header plus the payload capped at 64 bytes; for example, a 100-byte payload sends 72
  // bytes.
  size_t n = kEchoHeader + std::min(payload.size(), kMaxPayload);
  req[0] = v4_ ? kEchoRequest4 : kEchoRequest6;
  base::StoreBE16(req + 4, id_);
  base::StoreBE16(req + 6, seq);
  // req starts zeroed, so the code byte and the checksum field are zero at this point.
  std::memcpy(req + kEchoHeader, payload.data(), n - kEchoHeader);
  // The kernel fills in the ICMPv6 checksum (it covers the pseudo-header).
  if (v4_) base::StoreBE16(req + 2, checksum(req, n));

  sockaddr_storage to{};
  socklen_t tolen;
  if (v4_) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&to);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, target.Data(), 4);
    tolen = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&to);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, target.Data(), target.Size());
    tolen = sizeof *sa;
  }
  if (::sendto(fd_, req, n, 0, reinterpret_cast<sockaddr*>(&to), tolen) < 0) {
    return Error::FromErrno(errno, "sendto");
  }
  return Error();
}

base::Result<bool> IcmpEcho::AwaitReply(const base::Addr& target, uint16_t seq,
                                        base::SteadyTime deadline) {
  uint8_t buf[kReadBuffer];
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // When nothing is queued, waits in poll for the rest of the time, rounded up to whole
    // milliseconds, and then reads again.
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno, "recv");
      auto left = deadline - base::SteadyClock::now();
      // The deadline passed with no matching reply: false, not an error.
      if (left <= base::Duration::zero()) return false;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30))) < 0 && errno != EINTR) {
        return Error::FromErrno(errno, "poll");
      }
      continue;
    }
    // Packets from other hosts are skipped before any parsing.
    if (!fromTarget(v4_, from, fromLen, target)) continue;
    size_t len = 0;
    const uint8_t* m = icmpMessage(v4_, buf, static_cast<size_t>(n), &len);
    if (!m || len < kEchoHeader) continue;
    // The type must be the family's echo reply and the code must be zero.
    if (m[0] != (v4_ ? kEchoReply4 : kEchoReply6) || m[1] != 0) continue;
    // Both the identifier and the sequence number must match, so a late reply to an earlier
    // sequence is ignored.
    if (base::LoadBE16(m + 4) != id_ || base::LoadBE16(m + 6) != seq) continue;
    return true;
  }
}

}  // namespace vover::netutil
