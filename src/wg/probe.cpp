#include "wg/probe.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "wg/handshake.hpp"
#include "wg/tai64n.hpp"

namespace vover::wg::probe {
namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr base::Duration kDefaultTimeout = 5s;
constexpr base::Duration kDefaultPollInterval = 200ms;
// A fresh initiation each second while no answer has come.
constexpr base::Duration kResendInterval = 1s;
// Datagrams read in one go before the clock is looked at again.
constexpr int kReadBatch = 64;
// Without the context's descriptor the wait wakes this often to look at the context.
constexpr base::Duration kContextPollSlice = 50ms;

using Fd = base::ScopedFd;

socklen_t toSockaddr(const base::AddrPort& ap, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  base::Addr a = ap.Address().Unmap();
  if (a.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ap.Port());
    std::memcpy(&sa->sin_addr, a.Data(), 4);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(ap.Port());
  std::memcpy(&sa->sin6_addr, a.Data(), 16);
  return sizeof *sa;
}

int pollMillis(base::Duration d) {
  if (d <= base::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

base::Error Probe(const base::Context& ctx, ProbeOptions opts) {
  if (opts.MTU <= 0) opts.MTU = 1420;
  if (opts.Timeout <= base::Duration::zero()) opts.Timeout = kDefaultTimeout;
  if (opts.PollInterval <= base::Duration::zero()) opts.PollInterval = kDefaultPollInterval;
  if (!opts.Endpoint || !opts.Endpoint->Valid()) {
    return Error::New("wgprobe: Endpoint is required", base::ErrorKind::kInvalid);
  }

  auto initiator = noise::Initiator::New(opts.PrivateKey, opts.PeerPublicKey);
  if (!initiator) return initiator.Err().Wrap("wgprobe: handshake keys");
  sockaddr_storage to{};
  socklen_t tolen = toSockaddr(*opts.Endpoint, &to);
  Fd sock(::socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (sock.get() < 0) return Error::FromErrno(errno, "socket").Wrap("wgprobe: open UDP socket");

  const base::SteadyTime start = base::SteadyClock::now();
  const base::SteadyTime deadline = base::SaturatingAdd(start, opts.Timeout);
  base::SteadyTime nextTick = base::SaturatingAdd(start, opts.PollInterval);
  base::SteadyTime nextSend = start;
  const int cfd = ctx.Fd();
  uint8_t buf[256];

  for (;;) {
    if (ctx.Done()) return ctx.Err();
    base::SteadyTime now = base::SteadyClock::now();
    if (now >= nextSend) {
      auto msg = (*initiator)->CreateInitiation(noise::NextTimestamp(base::Time::Now()), now);
      if (!msg) return msg.Err().Wrap("wgprobe: handshake initiation");
      // A failed send (no route yet, a full buffer) is one lost datagram: the next one goes
      // out a second later, and the time-out judges the path.
      (void)::sendto(sock.get(), msg->data(), msg->size(), 0, reinterpret_cast<sockaddr*>(&to),
                     tolen);
      while (nextSend <= now) nextSend = base::SaturatingAdd(nextSend, kResendInterval);
    }
    if (now >= nextTick) {
      if (now > deadline) {
        return base::KindErrorf(base::ErrorKind::kTimeout, "wgprobe: timeout after {}",
                                base::FormatDuration(opts.Timeout));
      }
      // Ticks missed under load are dropped, as a ticker drops them.
      while (nextTick <= now) nextTick = base::SaturatingAdd(nextTick, opts.PollInterval);
    }

    base::Duration wait = std::min(nextSend, nextTick) - now;
    if (cfd < 0) wait = std::min(wait, kContextPollSlice);
    pollfd pfds[2] = {{sock.get(), POLLIN, 0}, {cfd, POLLIN, 0}};
    int rc = ::poll(pfds, cfd >= 0 ? 2 : 1, pollMillis(wait));
    if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "poll").Wrap("wgprobe: wait");
    if (rc <= 0 || (pfds[0].revents & (POLLIN | POLLERR)) == 0) continue;

    for (int i = 0; i < kReadBatch; i++) {
      sockaddr_storage from{};
      socklen_t fromlen = sizeof from;
      // MSG_TRUNC: an oversized datagram reports its real length and is sorted out by it.
      ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (n < 0) {
        // Queued ICMP errors (port unreachable) say nothing the time-out does not.
        if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH ||
            errno == ENETUNREACH) {
          continue;
        }
        break;
      }
      if (static_cast<size_t>(n) > sizeof buf) continue;
      auto outcome = (*initiator)
                         ->Consume(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
                                   base::SteadyClock::now());
      if (outcome != noise::Initiator::Outcome::kHandshake) continue;
      // The responder counts the handshake once the new session carries a packet: the
      // keepalive goes where the authenticated response came from, as WireGuard roams.
      const auto& ka = (*initiator)->KeepaliveMessage();
      (void)::sendto(sock.get(), ka.data(), ka.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     fromlen);
      return Error();
    }
  }
}

}  // namespace vover::wg::probe
