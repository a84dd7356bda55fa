// The probe's echo on a raw ICMPv4 socket: a reply counts only when it comes from the target
// and answers this very request.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/byteorder.hpp"
#include "exitprobe/probe.hpp"
#include "tun/offload.hpp"

namespace vover::exitprobe {

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kEchoHeader = 8;
constexpr size_t kPayloadLen = sizeof kProbePayload - 1;
constexpr size_t kReadBuffer = 1500;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether an IPv4 packet (a raw socket hands over the IP header too) is the echo reply with
// this identifier and sequence number.
bool isOurReply(const uint8_t* p, size_t n, uint16_t id, uint16_t seq) {
  if (n < 20 || (p[0] >> 4) != 4) return false;
  size_t ihl = size_t{p[0] & 0x0fu} * 4;
  if (ihl < 20 || n < ihl + kEchoHeader || p[9] != IPPROTO_ICMP) return false;
  const uint8_t* m = p + ihl;
  return m[0] == kEchoReply && m[1] == 0 && base::LoadBE16(m + 4) == id &&
         base::LoadBE16(m + 6) == seq;
}

}  // namespace

base::Result<bool> defaultPing(const base::Addr& targetIn, base::Duration timeout, uint16_t seq) {
  const base::Addr target = targetIn.Unmap();
  if (!target.Is4()) {
    return base::Error::New("exit probe: target is not an IPv4 address", base::ErrorKind::kInvalid);
  }
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (s.fd < 0) return base::Error::FromErrno(errno, "listen icmp");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return base::Error::FromErrno(errno, "listen icmp");
  }

  const uint16_t id = static_cast<uint16_t>(::getpid() & 0xffff);
  uint8_t req[kEchoHeader + kPayloadLen] = {};
  req[0] = kEchoRequest;
  base::StoreBE16(req + 4, id);
  base::StoreBE16(req + 6, seq);
  std::memcpy(req + kEchoHeader, kProbePayload, kPayloadLen);
  base::StoreBE16(req + 2,
                  static_cast<uint16_t>(~tun::ChecksumFold(tun::ChecksumAdd(req, sizeof req, 0))));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, target.Data(), 4);
  if (::sendto(s.fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return base::Error::FromErrno(errno, "write icmp");
  }

  const auto deadline = base::SteadyClock::now() + timeout;
  uint8_t buf[kReadBuffer];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) {
      if (fromLen < sizeof from || from.sin_family != AF_INET ||
          std::memcmp(&from.sin_addr, target.Data(), 4) != 0) {
        continue;
      }
      if (isOurReply(buf, static_cast<size_t>(n), id, seq)) return true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Error::FromErrno(errno, "read icmp");
    }
    auto left = deadline - base::SteadyClock::now();
    if (left <= base::Duration::zero()) return false;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30))) < 0 && errno != EINTR) {
      return base::Error::FromErrno(errno, "read icmp");
    }
  }
}

}  // namespace vover::exitprobe
