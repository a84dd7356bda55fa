/*
 * Runs one query against one upstream DNS server, over UDP or TCP, within a single deadline built
 * from the caller's timeout. It also parses and formats socket addresses. dial opens a connected
 * non-blocking socket, and the io helpers (waitFd, writeAll, readFull) carry every wait, so the
 * deadline or the context can end any step. Each exchange sends the query under a fresh random ID
 * and accepts only a reply that replyMatches with that ID. The caller's own ID is then put back
 * into both the reply bytes and the parsed header. Over UDP a non-matching datagram is skipped
 * until the time runs out; over TCP a mismatch ends the exchange with an error.
 */
#include "tundns/resolver/exchange.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <random>

#include "base/byteorder.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "tundns/resolver/io.hpp"

namespace vover::tundns::resolver {

namespace {

// Connects a non-blocking socket of the server's family.
base::Result<int> dial(int type, const base::Context& ctx, const SockAddr& addr,
                       base::SteadyTime deadline, std::string_view what) {
  std::string server = FormatSockAddr(addr);
  // SOCK_NONBLOCK keeps connect from blocking: a stream connect returns EINPROGRESS and is
  // finished by the bounded wait below, while a datagram connect only records the peer and
  // normally succeeds at once.
  int fd = ::socket(addr.ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError(errno, what, server);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) == 0) return fd;
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return errnoError(e, what, server);
  }
  // Writability marks the end of a pending connect, whether it succeeded or not.
  Wait w = waitFd(fd, POLLOUT, ctx, deadline);
  if (w != Wait::kReady) {
    base::Error err = waitError(w, what, server);
    ::close(fd);
    return err;
  }
  // SO_ERROR holds the outcome of the finished connect, since POLLOUT is also reported when the
  // connect failed.
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) {
    ::close(fd);
    return errnoError(soerr, what, server);
  }
  return fd;
}

}  // namespace

uint16_t randomID() {
  uint16_t v = 0;
  // GRND_NONBLOCK makes getrandom fail instead of block while the kernel pool is not ready; that
  // and a short read both fall through to the per-thread generator.
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  // Seeded once per thread from random_device; thread_local means no lock is needed.
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

base::Result<SockAddr> ParseSockAddr(std::string_view hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return hp.Err();
  auto& [host, portText] = *hp;
  unsigned port = 0;
  // The whole port text must parse as a number no larger than 65535: "53" passes, while "53x" (end
  // short of the text) and "70000" are rejected as kInvalid.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "invalid port {}", base::Quote(portText));
  }
  std::string zone;
  std::string_view ipText = host;
  // A zone follows '%': "fe80::1%eth0" gives ipText "fe80::1" and zone "eth0", while the error
  // messages still quote the full host.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    ipText = std::string_view(host).substr(0, pct);
  }
  auto ip = base::Addr::Parse(ipText);
  if (!ip) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "{} is not an IP address",
                            base::Quote(host));
  }
  SockAddr sa;
  if (ip->Is4()) {
    if (!zone.empty()) {
      return base::KindErrorf(base::ErrorKind::kInvalid, "zone on an IPv4 address {}",
                              base::Quote(host));
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&sa.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr, ip->Data(), 4);
    sa.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6->sin6_addr, ip->Data(), 16);
    if (!zone.empty()) {
      unsigned idx = 0;
      // An all-digit zone is used as the interface index as it stands, so "%3" gives scope 3. Any
      // other text goes through if_nametoindex, which returns 0 for an unknown name. A numeric "0"
      // also ends at 0, and both are rejected.
      auto [zend, zec] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
      if (zec != std::errc() || zend != zone.data() + zone.size())
        idx = ::if_nametoindex(zone.c_str());
      if (idx == 0) {
        return base::KindErrorf(base::ErrorKind::kInvalid, "unknown zone {}", base::Quote(zone));
      }
      in6->sin6_scope_id = idx;
    }
    sa.len = sizeof(sockaddr_in6);
  }
  return sa;
}

std::string FormatSockAddr(const SockAddr& a) {
  // Zero-filled so that a failed inet_ntop leaves an empty host instead of garbage.
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (a.ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    // The scope prints as the interface name when one exists for the index, else as the number, in
    // the same "%zone" form ParseSockAddr reads.
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += "%";
      host += ::if_indextoname(in6->sin6_scope_id, name) != nullptr
                  ? std::string(name)
                  : std::to_string(in6->sin6_scope_id);
    }
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "invalid address";
}

bool replyMatches(const uint8_t* reply, size_t len, uint16_t id, const wire::Question& q,
                  wire::MessageInfo* info) {
  // The cheap ID check runs before the full parse, so datagrams carrying another ID cost no
  // parsing.
  if (len < wire::kHeaderLen || base::LoadBE16(reply) != id) return false;
  if (wire::ReadMessage(reply, len, info) != wire::Status::kOk) return false;
  // The reply must have QR set and a question; the name is compared without regard to case, and
  // type and class must match exactly.
  if (!info->header.QR() || !info->hasQuestion) return false;
  const wire::Question& rq = info->question;
  return rq.type == q.type && rq.qclass == q.qclass && wire::NameEqualFold(rq.name, q.name);
}

ExchangeResult ExchangeUDP(const base::Context& ctx, const SockAddr& server, const uint8_t* query,
                           size_t len, const wire::Question& q, base::Duration timeout) {
  ExchangeResult res;
  std::string peer = FormatSockAddr(server);
  // SaturatingAdd keeps a very large timeout from wrapping the deadline into the past.
  auto deadline = base::SaturatingAdd(base::SteadyClock::now(), timeout);
  if (len < wire::kHeaderLen) {
    res.err = base::KindErrorf(base::ErrorKind::kInvalid, "query too short");
    return res;
  }
  auto fdr = dial(SOCK_DGRAM, ctx, server, deadline, "dial udp");
  if (!fdr) {
    res.err = fdr.Err();
    return res;
  }
  ScopedFd fd(*fdr);
  // The upstream sees only the random `id`, so a reply is accepted only if it echoes an ID the
  // client never chose; clientID is restored afterwards.
  uint16_t clientID = base::LoadBE16(query);
  uint16_t id = randomID();
  std::vector<uint8_t> out(query, query + len);
  base::StoreBE16(out.data(), id);
  for (;;) {
    // EINTR retries the send and EAGAIN waits for writability; any other errno ends the exchange.
    ssize_t w = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (w >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Wait wt = waitFd(fd.get(), POLLOUT, ctx, deadline);
      if (wt != Wait::kReady) {
        res.err = waitError(wt, "write udp", peer);
        return res;
      }
      continue;
    }
    res.err = errnoError(errno, "write udp", peer);
    return res;
  }
  // MSG_TRUNC makes recv return the datagram's real length even when the buffer holds less, so a
  // 5000-byte datagram returns 5000 with only the first 4096 bytes stored, and that is how n >
  // kUDPReceiveSize spots a cut reply.
  res.reply.resize(kUDPReceiveSize);
  for (;;) {
    ssize_t r = ::recv(fd.get(), res.reply.data(), res.reply.size(), MSG_TRUNC);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Wait wt = waitFd(fd.get(), POLLIN, ctx, deadline);
        if (wt != Wait::kReady) {
          res.err = waitError(wt, "read udp", peer);
          res.reply.clear();
          return res;
        }
        continue;
      }
      res.err = errnoError(errno, "read udp", peer);
      res.reply.clear();
      return res;
    }
    size_t n = static_cast<size_t>(r);
    if (n > kUDPReceiveSize) {
      // Cut by the kernel; only its header can be trusted, and only for the retry over TCP.
      if (base::LoadBE16(res.reply.data()) == id && (res.reply[2] & 0x80) != 0) {
        res.oversize = true;
        // The header is read from the first bytes that survived, and then reply is cleared, as
        // ExchangeResult documents for oversize.
        wire::ReadHeader(res.reply.data(), wire::kHeaderLen, &res.info.header);
        res.info.header.id = clientID;
        res.reply.clear();
        return res;
      }
      continue;
    }
    // A connected socket only sees the server's address; a wrong ID or question is a stale or
    // forged reply and is ignored while the time lasts.
    if (!replyMatches(res.reply.data(), n, id, q, &res.info)) continue;
    // The buffer shrinks to the datagram's size before the caller's ID is written over the random
    // one.
    res.reply.resize(n);
    base::StoreBE16(res.reply.data(), clientID);
    res.info.header.id = clientID;
    return res;
  }
}

ExchangeResult ExchangeTCP(const base::Context& ctx, const SockAddr& server, const uint8_t* query,
                           size_t len, const wire::Question& q, base::Duration timeout) {
  ExchangeResult res;
  std::string peer = FormatSockAddr(server);
  auto deadline = base::SaturatingAdd(base::SteadyClock::now(), timeout);
  // The 2-byte length prefix cannot describe a message longer than kMaxMessageLen, and a query
  // shorter than a header has no ID to replace.
  if (len < wire::kHeaderLen || len > wire::kMaxMessageLen) {
    res.err = base::KindErrorf(base::ErrorKind::kInvalid, "query of {} bytes", len);
    return res;
  }
  auto fdr = dial(SOCK_STREAM, ctx, server, deadline, "dial tcp");
  if (!fdr) {
    res.err = fdr.Err();
    return res;
  }
  ScopedFd fd(*fdr);
  uint16_t clientID = base::LoadBE16(query);
  uint16_t id = randomID();
  // Layout: a big-endian length, then the query, whose ID (right after the prefix, at offset 2) is
  // overwritten with the random one.
  std::vector<uint8_t> out(len + 2);
  base::StoreBE16(out.data(), static_cast<uint16_t>(len));
  std::memcpy(out.data() + 2, query, len);
  base::StoreBE16(out.data() + 2, id);
  if (auto err = writeAll(fd.get(), out.data(), out.size(), ctx, deadline, peer)) {
    res.err = err;
    return res;
  }
  uint8_t lenBuf[2];
  if (auto err = readFull(fd.get(), lenBuf, 2, ctx, deadline, peer)) {
    res.err = err;
    return res;
  }
  // The prefix gives the reply size; a zero or sub-header length reads nothing or little and then
  // fails replyMatches.
  size_t n = base::LoadBE16(lenBuf);
  res.reply.resize(n);
  if (auto err = readFull(fd.get(), res.reply.data(), n, ctx, deadline, peer)) {
    res.err = err;
    res.reply.clear();
    return res;
  }
  // A TCP connection carries just this one exchange, so a mismatch is not waited past as it is
  // over UDP; it becomes an error.
  if (!replyMatches(res.reply.data(), n, id, q, &res.info)) {
    res.err = base::KindErrorf(base::ErrorKind::kInvalid,
                               "read tcp {}: reply does not match the query", peer);
    res.reply.clear();
    return res;
  }
  base::StoreBE16(res.reply.data(), clientID);
  res.info.header.id = clientID;
  return res;
}

}  // namespace vover::tundns::resolver
