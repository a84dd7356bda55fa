#include "tundns/resolver/server.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/byteorder.hpp"
#include "log/log.hpp"
#include "tundns/resolver/io.hpp"
#include "tundns/wire/message.hpp"

namespace vover::tundns::resolver {

namespace {

// Datagrams read and written per system call.
constexpr unsigned kBatch = 32;
// A query larger than this is no query a stub should see; it is dropped.
constexpr size_t kQueryBuf = 4096;
// How long a shutdown waits for tasks that are already told to end.
constexpr base::Duration kShutdownWait = std::chrono::seconds(5);
constexpr size_t kForwardStack = 128 * 1024;
constexpr size_t kConnStack = 128 * 1024;

base::Error bindSocket(int type, const SockAddr& addr, int* out) {
  int fd = ::socket(addr.ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno(errno, "socket");
  int one = 1;
  if (addr.ss.ss_family == AF_INET6) {
    // "[::]:53" must not take the IPv4 port as well.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (type == SOCK_STREAM) {
    // A listener that just closed leaves TIME_WAIT connections behind; they must not keep a
    // restarted stub from its port. A live listener still refuses the bind.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::FromErrno(e, "bind");
  }
  if (type == SOCK_STREAM && ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::FromErrno(e, "listen");
  }
  *out = fd;
  return {};
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

base::Error closeFd(int& fd) {
  if (fd < 0) return {};
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) return base::Error::FromErrno(errno, "close");
  return {};
}

}  // namespace

// ---- UDP ----

udpServer::udpServer(std::shared_ptr<QueryHandler> h, ServerLimits limits)
    : handler_(std::move(h)), limits_(limits) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

// Every task holds the server, so by now none is left that could use the socket.
udpServer::~udpServer() {
  cancel_();
  for (auto& w : workers_) w.Join();
  closeFd(fd_);
}

base::Error udpServer::Listen(const SockAddr& addr) {
  return bindSocket(SOCK_DGRAM, addr, &fd_);
}

uint16_t udpServer::Port() const {
  return boundPort(fd_);
}

void udpServer::Serve() {
  int n = limits_.udpWorkers < 1 ? 1 : limits_.udpWorkers;
  auto self = shared_from_this();
  for (int i = 0; i < n; i++) {
    workers_.push_back(base::Task::Start("dns-udp", [self] { self->worker(); }));
  }
}

base::Error udpServer::Shutdown() {
  cancel_();
  for (auto& w : workers_) w.Join();
  workers_.clear();
  // Exchanges in flight see the cancel at once; the socket stays open for them until they end,
  // so no task ever writes to a descriptor number that was closed and reused.
  if (!forwards_.Wait(kShutdownWait)) {
    log::Warn("dns udp server: forwarding tasks still running at shutdown");
    return {};
  }
  return closeFd(fd_);
}

void udpServer::worker() {
  // Buffers live on the heap: the task's stack is small.
  std::vector<uint8_t> bufs(kBatch * kQueryBuf);
  std::vector<sockaddr_storage> peers(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<std::vector<uint8_t>> replies(kBatch);
  std::vector<iovec> outIov(kBatch);
  std::vector<mmsghdr> outMsgs(kBatch);
  for (auto& r : replies) r.reserve(512);
  int cfd = ctx_.Fd();

  while (!ctx_.Done()) {
    for (unsigned i = 0; i < kBatch; i++) {
      iov[i] = {bufs.data() + i * kQueryBuf, kQueryBuf};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {cfd, POLLIN, 0}};
        ::poll(p, cfd >= 0 ? 2 : 1, cfd >= 0 ? -1 : 200);
        continue;
      }
      // ECONNREFUSED and friends report an ICMP error for an earlier reply and are gone once
      // read; anything else gets a pause, so a lasting fault cannot spin this thread.
      if (errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH) {
        ctx_.WaitFor(std::chrono::milliseconds(10));
      }
      continue;
    }
    unsigned out = 0;
    for (int i = 0; i < n; i++) {
      const uint8_t* q = bufs.data() + size_t(i) * kQueryBuf;
      size_t len = msgs[i].msg_len;
      if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
      auto& reply = replies[out];
      reply.clear();
      Outcome o = handler_->Handle(ctx_, q, len, Transport::kUDP, Phase::kFast, reply);
      if (o == Outcome::kSlow) {
        SockAddr client;
        std::memcpy(&client.ss, &peers[i], sizeof peers[i]);
        client.len = msgs[i].msg_hdr.msg_namelen;
        std::string key = handler_->FlightKey(q, len);
        Admit a = admit(key, client, q, len);
        if (a == Admit::kJoined) continue;
        if (a == Admit::kLead) {
          std::vector<uint8_t> query(q, q + len);
          auto self = shared_from_this();
          forwards_.Go(
              "dns-fwd",
              [self, query = std::move(query), client, key = std::move(key)]() mutable {
                self->forward(std::move(query), client, std::move(key));
              },
              kForwardStack);
          continue;
        }
        reply.clear();
        o = handler_->Handle(ctx_, q, len, Transport::kUDP, Phase::kOverloaded, reply);
      }
      if (o != Outcome::kReply) continue;
      outIov[out] = {reply.data(), reply.size()};
      std::memset(&outMsgs[out], 0, sizeof outMsgs[out]);
      outMsgs[out].msg_hdr.msg_name = &peers[i];
      outMsgs[out].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
      outMsgs[out].msg_hdr.msg_iov = &outIov[out];
      outMsgs[out].msg_hdr.msg_iovlen = 1;
      out++;
    }
    // A failed write of a reply is ignored: the client asks again.
    for (unsigned sent = 0; sent < out;) {
      int m = ::sendmmsg(fd_, outMsgs.data() + sent, out - sent, MSG_DONTWAIT);
      if (m <= 0) {
        if (m < 0 && errno == EINTR) continue;
        // The failing datagram is skipped; the rest still go out.
        sent++;
        continue;
      }
      sent += static_cast<unsigned>(m);
    }
  }
}

namespace {

std::string sourceOf(const SockAddr& a) {
  return std::string(reinterpret_cast<const char*>(&a.ss), a.len);
}

}  // namespace

udpServer::Admit udpServer::admit(const std::string& key, const SockAddr& client, const uint8_t* q,
                                  size_t len) {
  size_t maxLeading = limits_.maxForwards;
  size_t maxWaiting = limits_.maxForwards * kWaitersPerForward;
  size_t shareLeading = std::max<size_t>(1, maxLeading / 4);
  size_t shareWaiting = std::max<size_t>(1, maxWaiting / 4);
  std::string src = sourceOf(client);
  std::lock_guard<std::mutex> lk(flightMu_);
  SourceLoad& load = sources_[src];
  Admit a = Admit::kFull;
  auto it = key.empty() ? flights_.end() : flights_.find(key);
  if (it != flights_.end()) {
    if (waiting_ < maxWaiting && load.waiting < shareWaiting) {
      it->second.push_back({std::vector<uint8_t>(q, q + len), client});
      waiting_++;
      load.waiting++;
      a = Admit::kJoined;
    }
  } else if (leading_ < maxLeading && load.leading < shareLeading) {
    if (!key.empty()) flights_.emplace(key, std::vector<Waiter>{});
    leading_++;
    load.leading++;
    a = Admit::kLead;
  }
  if (load.leading == 0 && load.waiting == 0) sources_.erase(src);
  return a;
}

void udpServer::sendTo(const std::vector<uint8_t>& reply, const SockAddr& client) {
  ::sendto(fd_, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&client.ss), client.len);
}

void udpServer::forward(std::vector<uint8_t> query, SockAddr client, std::string key) {
  std::vector<uint8_t> reply;
  Outcome o = Outcome::kDrop;
  try {
    o = handler_->Handle(ctx_, query.data(), query.size(), Transport::kUDP, Phase::kBlocking,
                         reply);
  } catch (const std::exception& e) {
    // The slot must be given back whatever happened; the clients ask again.
    log::Error("dns forward failed", {{"error", std::string(e.what())}});
  }
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lk(flightMu_);
    if (!key.empty()) {
      auto it = flights_.find(key);
      if (it != flights_.end()) {
        waiters = std::move(it->second);
        flights_.erase(it);
      }
    }
    auto release = [&](const SockAddr& a, bool leader) {
      auto s = sources_.find(sourceOf(a));
      if (s == sources_.end()) return;
      (leader ? s->second.leading : s->second.waiting)--;
      if (s->second.leading == 0 && s->second.waiting == 0) sources_.erase(s);
    };
    leading_--;
    release(client, true);
    for (const auto& w : waiters) {
      waiting_--;
      release(w.client, false);
    }
  }
  if (o != Outcome::kReply || ctx_.Done()) return;
  sendTo(reply, client);
  std::vector<uint8_t> copy;
  for (const auto& w : waiters) {
    copy = reply;
    handler_->Adapt(w.query.data(), w.query.size(), Transport::kUDP, copy);
    sendTo(copy, w.client);
  }
}

// ---- TCP ----

tcpServer::tcpServer(std::shared_ptr<QueryHandler> h, ServerLimits limits)
    : handler_(std::move(h)), limits_(limits) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

tcpServer::~tcpServer() {
  cancel_();
  acceptor_.Join();
  closeFd(fd_);
}

base::Error tcpServer::Listen(const SockAddr& addr) {
  return bindSocket(SOCK_STREAM, addr, &fd_);
}

uint16_t tcpServer::Port() const {
  return boundPort(fd_);
}

void tcpServer::Serve() {
  auto self = shared_from_this();
  acceptor_ = base::Task::Start("dns-tcp", [self] { self->acceptLoop(); });
}

base::Error tcpServer::Shutdown() {
  cancel_();
  acceptor_.Join();
  base::Error err = closeFd(fd_);
  // Each connection closes its own socket when it sees the cancel.
  if (!conns_.Wait(kShutdownWait)) log::Warn("dns tcp server: connections still open at shutdown");
  return err;
}

void tcpServer::acceptLoop() {
  int cfd = ctx_.Fd();
  while (!ctx_.Done()) {
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {cfd, POLLIN, 0}};
    int n = ::poll(p, cfd >= 0 ? 2 : 1, cfd >= 0 ? -1 : 200);
    if (n <= 0 || ctx_.Done()) continue;
    if ((p[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: back off instead of spinning on the pending connection.
        ctx_.WaitFor(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (conns_.Running() >= limits_.maxTCPConns) {
      ::close(c);
      continue;
    }
    auto self = shared_from_this();
    conns_.Go(
        "dns-tcp-conn", [self, c] { self->serveConn(c); }, kConnStack);
  }
}

void tcpServer::serveConn(int c) {
  ScopedFd fd(c);
  std::vector<uint8_t> query;
  std::vector<uint8_t> reply;
  std::vector<uint8_t> frame;
  const std::string_view peer = "client";
  while (!ctx_.Done()) {
    // The whole next message must arrive within the idle limit, so a slow sender cannot hold
    // a connection slot for long.
    auto deadline = base::SaturatingAdd(base::SteadyClock::now(), limits_.tcpIdle);
    uint8_t lenBuf[2];
    if (readFull(fd.get(), lenBuf, 2, ctx_, deadline, peer)) return;
    size_t n = base::LoadBE16(lenBuf);
    query.resize(n);
    if (n > 0 && readFull(fd.get(), query.data(), n, ctx_, deadline, peer)) return;
    reply.clear();
    Outcome o = handler_->Handle(ctx_, query.data(), query.size(), Transport::kTCP,
                                 Phase::kBlocking, reply);
    if (o != Outcome::kReply) continue;
    if (reply.size() > wire::kMaxMessageLen) return;
    frame.resize(2 + reply.size());
    base::StoreBE16(frame.data(), static_cast<uint16_t>(reply.size()));
    std::memcpy(frame.data() + 2, reply.data(), reply.size());
    auto wdl = base::SaturatingAdd(base::SteadyClock::now(), limits_.tcpWrite);
    if (writeAll(fd.get(), frame.data(), frame.size(), ctx_, wdl, peer)) return;
  }
}

}  // namespace vover::tundns::resolver
