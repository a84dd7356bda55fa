// The stub on real sockets in a private network namespace, against dnsmasq and against a
// scripted upstream of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/strings.hpp"
#include "dns_test_util.hpp"
#include "log/log.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tundns/resolver/resolver.hpp"

namespace vover::tundns::resolver {
namespace {

namespace t = testutil;
namespace w = wire;
using namespace std::chrono_literals;
using vover::testing::HelperProcess;
using vover::testing::TempDir;

constexpr const char* kStub = "127.0.0.153:53";

// Dereferences the parse result unchecked, so callers pass only valid literals.
base::Addr ip(const char* s) {
  return *base::Addr::Parse(s);
}

// The split result is dereferenced and std::stoi throws on a non-numeric port, so only well-formed
// IPv4 "host:port" literals belong here.
sockaddr_in sockAddr(const std::string& hostport) {
  auto hp = base::SplitHostPort(hostport);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  ::inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
  return sa;
}

// One UDP query; empty on time-out.
std::vector<uint8_t> udpAsk(const std::string& server, const std::vector<uint8_t>& q,
                            std::chrono::milliseconds limit = 3000ms) {
  // A connected UDP socket receives only datagrams from the peer it is connected to, so a stray
  // datagram cannot pass for the reply. Only the first datagram read is returned, in a buffer big
  // enough for any UDP payload.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = sockAddr(server);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::send(fd, q.data(), q.size(), 0);
  std::vector<uint8_t> buf(65535);
  pollfd p{fd, POLLIN, 0};
  std::vector<uint8_t> out;
  // poll returns 1 when the one socket is readable; 0 on time-out and -1 on error both leave out
  // empty.
  if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) out.assign(buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  return out;
}

// Loops because a stream recv may return fewer bytes than asked. Each wait gets its own ms, so a
// whole read can take longer than ms. Returns false on time-out, on error, or when the peer closes
// (recv returns 0).
bool readN(int fd, uint8_t* p, size_t n, int ms) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, ms) != 1) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Returns -1 when the connection fails, so tests can assert on it and tcpAsk can return empty.
int tcpConnect(const std::string& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = sockAddr(server);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// DNS over TCP frames each message with a two-byte length, the same one tcpRead decodes with
// LoadBE16. MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
// SIGPIPE. This matters where the stub closes a connection that is over the cap.
void tcpSend(int fd, const std::vector<uint8_t>& q) {
  std::vector<uint8_t> f;
  t::put16(f, static_cast<uint16_t>(q.size()));
  f.insert(f.end(), q.begin(), q.end());
  ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
}

// Empty on any short or timed-out read, so a failed read and a zero-length message look the same
// to callers.
std::vector<uint8_t> tcpRead(int fd, int ms = 3000) {
  uint8_t l[2];
  if (!readN(fd, l, 2, ms)) return {};
  std::vector<uint8_t> m(base::LoadBE16(l));
  if (!readN(fd, m.data(), m.size(), ms)) return {};
  return m;
}

std::vector<uint8_t> tcpAsk(const std::string& server, const std::vector<uint8_t>& q) {
  int fd = tcpConnect(server);
  if (fd < 0) return {};
  tcpSend(fd, q);
  auto m = tcpRead(fd);
  ::close(fd);
  return m;
}

// Overwrites the two-byte message ID so replies that differ only in ID compare equal; messages
// under two bytes come back unchanged.
std::vector<uint8_t> withID(std::vector<uint8_t> m, uint16_t id) {
  if (m.size() >= 2) base::StoreBE16(m.data(), id);
  return m;
}

// Returns the first A record's address as text, or "" when the reply holds none.
std::string firstA(const std::vector<uint8_t>& reply) {
  for (const auto& rr : t::Parse(reply).rrs) {
    if (rr.type == w::kTypeA && rr.rdata.size() == 4) {
      return base::Addr::FromV4Bytes(rr.rdata.data()).String();
    }
  }
  return "";
}

// A DNS server whose replies the test writes: for each query, the datagrams (or TCP messages)
// to send back, possibly none.
class ScriptedUpstream {
 public:
  using Script =
      std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>&, bool)>;

  // Binding with port 0 lets the kernel pick a free UDP port, and getsockname reads it back into
  // sa. The TCP socket then binds that same address and port, so one Addr serves both transports.
  // The thread starts last, after every socket it polls exists.
  explicit ScriptedUpstream(Script s, bool withTCP = true, const char* host = "127.0.0.2")
      : script_(std::move(s)) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &sa.sin_addr);
    EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
    if (withTCP) {
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      EXPECT_EQ(::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ::listen(tcp_, 16);
    }
    // Written by the destructor to wake the poll in loop.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  // The write makes stop_ readable, so loop returns and join completes. The sockets close only
  // after join, so the thread never polls a closed descriptor.
  ~ScriptedUpstream() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
    ::close(stop_);
  }
  const std::string& Addr() const { return addr_; }
  // Atomic because loop increments these counters on its own thread while the test reads them.
  int UDPQueries() const { return udpQueries_; }
  int TCPQueries() const { return tcpQueries_; }
  // Returns a copy taken under mu_, in arrival order, with UDP and TCP queries mixed. A TCP retry
  // therefore follows the UDP query that caused it.
  std::vector<std::vector<uint8_t>> Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  // Polls the stop eventfd, the UDP socket and, if present, the TCP socket with a one-second
  // limit, and polls again on time-out. A signalled stop wins over pending queries. Each query is
  // scripted and answered before the next poll, so a script that sleeps delays every query behind
  // it.
  void loop() {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      pollfd p[3] = {{stop_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(p, tcp_ >= 0 ? 3 : 2, 1000) <= 0) continue;
      if (p[0].revents) return;
      if (p[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n =
            ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        std::vector<uint8_t> q(buf.begin(), buf.begin() + n);
        record(q);
        udpQueries_++;
        // Each reply from the script goes out as its own datagram to the sender. An empty list
        // leaves the query unanswered, which is how the silent upstreams are made.
        for (const auto& r : script_(q, false)) {
          ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      if (tcp_ >= 0 && (p[2].revents & POLLIN)) {
        // One query per accepted connection: one framed message is read with a two-second limit,
        // each scripted reply is sent framed, and the connection is closed. A connection that
        // sends nothing in time is closed unanswered.
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        auto q = tcpRead(c, 2000);
        if (!q.empty()) {
          record(q);
          tcpQueries_++;
          for (const auto& r : script_(q, true)) tcpSend(c, r);
        }
        ::close(c);
      }
    }
  }
  void record(const std::vector<uint8_t>& q) {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.push_back(q);
  }

  Script script_;
  int udp_ = -1;
  int tcp_ = -1;
  int stop_ = -1;
  std::string addr_;
  std::atomic<int> udpQueries_{0};
  std::atomic<int> tcpQueries_{0};
  std::mutex mu_;
  // Guarded by mu_, since loop appends while the test reads through Seen.
  std::vector<std::vector<uint8_t>> seen_;
  std::thread thread_;
};

// dnsmasq on 127.0.0.1:53 of the test's namespace with a few local names, logging queries.
class Dnsmasq {
 public:
  // --no-resolv with --local=/example/ makes dnsmasq answer names under example only from the
  // records given here. --log-queries produces the lines that Queries counts. big.example carries
  // three 200-character strings.
  Dnsmasq() {
    std::vector<std::string> argv = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--user=root",
                                     "--pid-file=",
                                     "--log-queries",
                                     "--log-facility=-",
                                     "--local=/example/",
                                     "--local-ttl=300",
                                     "--host-record=web.example,192.0.2.10",
                                     "--host-record=dual.example,192.0.2.11,2001:db8::11",
                                     "--txt-record=txt.example,hello world",
                                     "--txt-record=big.example," + std::string(200, 'a') + "," +
                                         std::string(200, 'b') + "," + std::string(200, 'c')};
    EXPECT_TRUE(proc_.Start(argv, dir_.File("dnsmasq.log")));
    // On failure the captured log is printed to show why.
    EXPECT_TRUE(proc_.WaitForLog("started", 10000ms)) << proc_.Log();
    // Ready once it answers.
    for (int i = 0; i < 50; i++) {
      // Up to 50 tries with a 200 ms limit each, about ten seconds in all. The loop gives up
      // without failing, leaving any failure to show in the test's own queries.
      if (!udpAsk("127.0.0.1:53", t::Query("web.example.", w::kTypeA), 200ms).empty()) break;
    }
  }
  // How many queries for `name` dnsmasq has logged.
  int Queries(const std::string& name) const {
    std::string log = proc_.Log();
    int n = 0;
    // Counts each "] <name> from" in the log, matching case exactly; pos++ moves past each match
    // so the next search starts after it.
    for (size_t pos = 0; (pos = log.find("] " + name + " from", pos)) != std::string::npos; pos++)
      n++;
    return n;
  }
  std::string Log() const { return proc_.Log(); }

 private:
  TempDir dir_{"vover-dnsmasq"};
  HelperProcess proc_;
};

// TearDown clears the log hook so a hook that captures a test's locals is not called after the
// test has returned.
class StubNetnsTest : public ::testing::Test {
 protected:
  void TearDown() override { log::SetHook({}); }
};

TEST_F(StubNetnsTest, ForwardingThroughDnsmasqIsByteExact) {
  Dnsmasq dm;
  Resolver r;
  // Start returns a base::Error that tests false on success, so ASSERT_FALSE means the stub is
  // listening.
  ASSERT_FALSE(r.Start(kStub));
  EXPECT_EQ(r.Addr(), kStub);
  // dnsmasq on 127.0.0.1:53 is another server than the stub on 127.0.0.153:53.
  r.SetMode(ModeForward, {"127.0.0.1:53"});
  struct Q {
    const char* name;
    uint16_t type;
    int edns;
  };
  uint16_t id = 0x2000;
  // The four cases mix letter case, EDNS sizes and an NXDOMAIN. The stub's reply equals dnsmasq's
  // direct reply byte for byte, ID included, so nothing is rewritten on the way.
  for (Q q : {Q{"web.example.", w::kTypeA, -1}, Q{"Dual.Example.", w::kTypeAAAA, 1232},
              Q{"txt.example.", w::kTypeTXT, 4096}, Q{"nx.example.", w::kTypeA, -1}}) {
    SCOPED_TRACE(q.name);
    auto query = t::Query(q.name, q.type, {.id = ++id, .ednsSize = q.edns});
    auto viaStub = udpAsk(kStub, query);
    auto direct = udpAsk("127.0.0.1:53", query);
    ASSERT_FALSE(viaStub.empty());
    EXPECT_EQ(viaStub, direct);
  }
  // And the same through dig, over UDP and TCP.
  EXPECT_EQ(base::TrimSpace(vover::testing::MustSh(
                "dig @127.0.0.153 -p 53 +short +tries=1 +time=3 web.example A")),
            "192.0.2.10");
  EXPECT_EQ(base::TrimSpace(vover::testing::MustSh(
                "dig @127.0.0.153 -p 53 +tcp +short +tries=1 +time=3 dual.example AAAA")),
            "2001:db8::11");
  // After Stop, the address reads empty again.
  EXPECT_FALSE(r.Stop());
  EXPECT_EQ(r.Addr(), "");
}

// Peers added before Start answer names under zelk in any letter case, over UDP and TCP. Without
// SetMode, a zelk name with no peer gets NXDOMAIN with aa set, and a name outside the zone is
// refused.
TEST_F(StubNetnsTest, MeshZoneOverUDPAndTCPWithDig) {
  Resolver r;
  r.UpdatePeers({{"laptop", ip("100.64.0.7"), ip("fd7a::7")}});
  ASSERT_FALSE(r.Start(kStub));
  EXPECT_EQ(base::TrimSpace(
                vover::testing::MustSh("dig @127.0.0.153 +short +tries=1 +time=3 LAPTOP.zelk A")),
            "100.64.0.7");
  EXPECT_EQ(base::TrimSpace(vover::testing::MustSh(
                "dig @127.0.0.153 +tcp +short +tries=1 +time=3 laptop.zelk AAAA")),
            "fd7a::7");
  auto out = vover::testing::MustSh("dig @127.0.0.153 +tries=1 +time=3 nobody.zelk A");
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  EXPECT_NE(out.find("flags: qr aa rd"), std::string::npos) << out;
  out = vover::testing::MustSh("dig @127.0.0.153 +tries=1 +time=3 example.com A");
  EXPECT_NE(out.find("status: REFUSED"), std::string::npos) << out;
  // Two queries on one connection get two replies, in order.
  int fd = tcpConnect(kStub);
  ASSERT_GE(fd, 0);
  // Both frames are sent before any reply is read, so the stub must read a second message from the
  // same connection.
  tcpSend(fd, t::Query("laptop.zelk.", w::kTypeA, {.id = 1}));
  tcpSend(fd, t::Query("laptop.zelk.", w::kTypeAAAA, {.id = 2}));
  auto a = t::Parse(tcpRead(fd));
  auto b = t::Parse(tcpRead(fd));
  ::close(fd);
  // Replies are matched by ID: first the A reply, then the AAAA one.
  EXPECT_EQ(a.h.id, 1);
  EXPECT_EQ(b.h.id, 2);
  EXPECT_EQ(b.count(0), 1u);
}

TEST_F(StubNetnsTest, LoopGuardSkipsOnlyTheStubItself) {
  Dnsmasq dm;
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  std::mutex mu;
  std::vector<std::string> lines;
  // The hook can run on the resolver's threads, so the captured lines are guarded by mu.
  log::SetHook([&](log::Level, std::string_view line) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(line);
  });
  // The stub's own address comes first in the list. The answer still arrives, from dnsmasq, and
  // the warning names the skipped address.
  r.SetMode(ModeForward, {kStub, "127.0.0.1:53"});
  EXPECT_EQ(firstA(udpAsk(kStub, t::Query("web.example.", w::kTypeA))), "192.0.2.10");
  // Held while scanning so the hook cannot append to lines in the meantime.
  std::lock_guard<std::mutex> lk(mu);
  bool warned = false;
  for (const auto& l : lines) {
    if (l.find("dns forward: skipping self upstream (loop guard)") != std::string::npos &&
        l.find("127.0.0.153:53") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

// The upstream answers UDP with an empty TC reply and TCP with a 1500-byte TXT record, so an
// answer needs one query of each.
TEST_F(StubNetnsTest, TruncatedReplyIsRetriedOverTCPAndCached) {
  auto big = t::TXT(1500);
  ScriptedUpstream up([&](const std::vector<uint8_t>& q, bool tcp) {
    if (tcp) return std::vector<std::vector<uint8_t>>{t::ReplyFor(q, {big})};
    return std::vector<std::vector<uint8_t>>{t::ReplyFor(q, {}, {.extraFlags = w::kFlagTC})};
  });
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {up.Addr()});
  auto q = t::Query("big.example.", w::kTypeTXT, {.id = 77, .ednsSize = 4096});
  auto reply = udpAsk(kStub, q);
  auto p = t::Parse(reply);
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.h.TC());
  ASSERT_EQ(p.rrs.size(), 1u);
  EXPECT_EQ(p.rrs[0].rdata, big.rdata);
  // One UDP and one TCP query: the stub retried over TCP itself, and the client got the full
  // record without TC.
  EXPECT_EQ(up.UDPQueries(), 1);
  EXPECT_EQ(up.TCPQueries(), 1);
  // The same bytes the upstream sent over TCP.
  auto seen = up.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // seen[1] is the TCP query, which arrives after the UDP one. The stub's reply equals the
  // upstream's TCP reply once both IDs are zeroed, since the stub asks upstream under an ID of its
  // own.
  EXPECT_EQ(withID(reply, 0), withID(t::ReplyFor(seen[1], {big}), 0));

  // A client without EDNS gets it truncated, retries over TCP itself and is answered from the
  // cache.
  auto out = vover::testing::MustSh("dig @127.0.0.153 +noedns +tries=1 +time=3 big.example TXT");
  EXPECT_NE(out.find("Truncated, retrying in TCP mode"), std::string::npos) << out;
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_EQ(up.UDPQueries(), 1);
  EXPECT_EQ(up.TCPQueries(), 1);
}

// With no TCP listener, the retry over TCP fails, so the stub passes on the upstream's truncated
// UDP reply.
TEST_F(StubNetnsTest, TruncatedReplyIsPassedOnWhenTCPFails) {
  ScriptedUpstream up(
      [](const std::vector<uint8_t>& q, bool) {
        return std::vector<std::vector<uint8_t>>{
            t::ReplyFor(q, {t::A(300)}, {.extraFlags = w::kFlagTC | w::kFlagRA})};
      },
      /*withTCP=*/false);
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {up.Addr()});
  auto q = t::Query("tc.example.", w::kTypeA, {.id = 5});
  auto reply = udpAsk(kStub, q);
  ASSERT_FALSE(reply.empty());
  EXPECT_TRUE(t::Parse(reply).h.TC());
  // Unchanged: the upstream's own truncated reply with the client's ID.
  EXPECT_EQ(
      reply,
      withID(t::ReplyFor(up.Seen()[0], {t::A(300)}, {.extraFlags = w::kFlagTC | w::kFlagRA}), 5));
  // Not cached: the next query goes upstream again.
  udpAsk(kStub, q);
  // A second UDP query reaching the upstream shows the truncated reply was not cached.
  EXPECT_EQ(up.UDPQueries(), 2);
}

// The 5000-byte reply arrives over UDP without TC. The stub still retries over TCP, and the
// client, asking over TCP with an 8192-byte EDNS size, gets all of it.
TEST_F(StubNetnsTest, OversizedUDPReplyIsRetriedOverTCP) {
  ScriptedUpstream up([](const std::vector<uint8_t>& q, bool) {
    // Larger than the 4096-byte receive buffer, without TC.
    return std::vector<std::vector<uint8_t>>{t::ReplyFor(q, {t::TXT(5000)})};
  });
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {up.Addr()});
  auto reply = tcpAsk(kStub, t::Query("huge.example.", w::kTypeTXT, {.ednsSize = 8192}));
  auto p = t::Parse(reply);
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.h.TC());
  EXPECT_EQ(p.rrs.size(), 1u);
  EXPECT_GT(reply.size(), 5000u);
  EXPECT_EQ(up.TCPQueries(), 1);
}

TEST_F(StubNetnsTest, TTLsAgeOnTheInjectedClock) {
  ScriptedUpstream up([](const std::vector<uint8_t>& q, bool) {
    return std::vector<std::vector<uint8_t>>{t::ReplyFor(q, {t::A(300), t::A(20, 2)})};
  });
  base::FakeClock clock;
  // The cache reads time from the injected FakeClock, so Advance ages TTLs without waiting.
  Resolver r(Options{.clock = &clock});
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {up.Addr()});
  auto q = t::Query("age.example.", w::kTypeA);
  auto ttls = [&] {
    std::vector<uint32_t> v;
    for (const auto& rr : t::Parse(udpAsk(kStub, q)).rrs) v.push_back(rr.ttl);
    return v;
  };
  EXPECT_EQ(ttls(), (std::vector<uint32_t>{300, 20}));
  clock.Advance(7s);
  // 7 s later each cached TTL is lowered by 7, from 300 to 293 and from 20 to 13, with no new
  // upstream query.
  EXPECT_EQ(ttls(), (std::vector<uint32_t>{293, 13}));
  EXPECT_EQ(up.UDPQueries(), 1);
  // 13 s more makes 20 s in all, so the shorter TTL runs out. The whole entry is then fetched
  // again, with fresh TTLs of 300 and 20 and a second upstream query.
  clock.Advance(13s);
  EXPECT_EQ(ttls(), (std::vector<uint32_t>{300, 20}));
  EXPECT_EQ(up.UDPQueries(), 2);
}

TEST_F(StubNetnsTest, NegativeAnswersAreCachedAndNodataIsNot) {
  Dnsmasq dm;
  base::FakeClock clock;
  Resolver r(Options{.clock = &clock});
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {"127.0.0.1:53"});
  auto nx = t::Query("nx.example.", w::kTypeA);
  EXPECT_EQ(t::Parse(udpAsk(kStub, nx)).h.Rcode(), w::kRcodeNXDomain);
  EXPECT_EQ(t::Parse(udpAsk(kStub, nx)).h.Rcode(), w::kRcodeNXDomain);
  // The second NXDOMAIN came from the cache: dnsmasq logged only one query.
  EXPECT_EQ(dm.Queries("nx.example"), 1) << dm.Log();
  clock.Advance(30s);
  udpAsk(kStub, nx);
  // 30 s later the negative entry is gone, and dnsmasq is asked again.
  EXPECT_EQ(dm.Queries("nx.example"), 2) << dm.Log();

  // web.example has no AAAA: NOERROR without answers is asked for every time.
  auto nodata = t::Query("web.example.", w::kTypeAAAA);
  int before = dm.Queries("web.example");
  for (int i = 0; i < 2; i++) {
    auto p = t::Parse(udpAsk(kStub, nodata));
    EXPECT_EQ(p.h.Rcode(), w::kRcodeNoError);
    EXPECT_EQ(p.h.ancount, 0);
  }
  // NOERROR with no answers reaches dnsmasq both times, so NODATA is not cached.
  EXPECT_EQ(dm.Queries("web.example") - before, 2) << dm.Log();
}

TEST_F(StubNetnsTest, SilentUpstreamTimesOutAndTheNextIsAsked) {
  Dnsmasq dm;
  ScriptedUpstream silent(
      [](const std::vector<uint8_t>&, bool) { return std::vector<std::vector<uint8_t>>{}; });
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  // The silent upstream is first in the list, so the stub waits out its default upstream time-out
  // before asking dnsmasq.
  r.SetMode(ModeForward, {silent.Addr(), "127.0.0.1:53"});
  auto start = std::chrono::steady_clock::now();
  auto reply = udpAsk(kStub, t::Query("web.example.", w::kTypeA), 9000ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(firstA(reply), "192.0.2.10");
  // The bounds put that default time-out near five seconds, well below the 9 s client limit.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8000ms);
  // The silent upstream was asked once, with no retry before the stub moved on.
  EXPECT_EQ(silent.UDPQueries(), 1);
}

TEST_F(StubNetnsTest, OnlySilentUpstreamsGiveServfail) {
  ScriptedUpstream silent(
      [](const std::vector<uint8_t>&, bool) { return std::vector<std::vector<uint8_t>>{}; });
  // A 500 ms time-out keeps the wait short.
  Resolver r(Options{.upstreamTimeout = 500ms});
  ASSERT_FALSE(r.Start(kStub));
  // Nothing listens on the second: refused at once.
  r.SetMode(ModeForward, {silent.Addr(), "127.0.0.3:53"});
  auto p = t::Parse(udpAsk(kStub, t::Query("x.example.", w::kTypeA, {.id = 9})));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.h.id, 9);
  // When every upstream fails, the client gets SERVFAIL under its own ID.
  EXPECT_EQ(p.h.Rcode(), w::kRcodeServFail);
}

TEST_F(StubNetnsTest, ForgedRepliesAreIgnored) {
  // Three datagrams per query: one with both ID bytes flipped by XOR with 0x0101, one naming
  // another question, and a matching one last.
  ScriptedUpstream up([](const std::vector<uint8_t>& q, bool) {
    uint16_t id = base::LoadBE16(q.data());
    return std::vector<std::vector<uint8_t>>{
        t::ReplyFor(q, {t::A(300, 66)}, {.idOverride = id ^ 0x0101}),         // wrong ID
        t::ReplyFor(q, {t::A(300, 67)}, {.questionName = "other.example."}),  // wrong question
        t::ReplyFor(q, {t::A(300, 9)}),
    };
  });
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {up.Addr()});
  auto reply = udpAsk(kStub, t::Query("spoof.example.", w::kTypeA, {.id = 0x4444}));
  EXPECT_EQ(firstA(reply), "10.0.0.9");
  EXPECT_EQ(t::Parse(reply).h.id, 0x4444);
  // The upstream saw a fresh ID, not the client's.
  int sameID = 0;
  // Eight more queries with the same client ID; with the first, the upstream saw nine.
  for (int i = 0; i < 8; i++) {
    udpAsk(kStub, t::Query("spoof" + std::to_string(i) + ".example.", w::kTypeA, {.id = 0x4444}));
  }
  for (const auto& s : up.Seen()) sameID += base::LoadBE16(s.data()) == 0x4444;
  // At most one of the nine upstream IDs may equal 0x4444, allowing for one chance match.
  EXPECT_LE(sameID, 1);
}

TEST_F(StubNetnsTest, OnlyForgedRepliesTimeOut) {
  // Each reply carries the query's ID plus one, so none is accepted. The exchange ends only at the
  // 500 ms time-out, as SERVFAIL.
  ScriptedUpstream up([](const std::vector<uint8_t>& q, bool) {
    uint16_t id = base::LoadBE16(q.data());
    return std::vector<std::vector<uint8_t>>{
        t::ReplyFor(q, {t::A(300, 66)}, {.idOverride = static_cast<uint16_t>(id + 1)})};
  });
  Resolver r(Options{.upstreamTimeout = 500ms});
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {up.Addr()});
  EXPECT_EQ(t::Parse(udpAsk(kStub, t::Query("spoof.example.", w::kTypeA))).h.Rcode(),
            w::kRcodeServFail);
}

TEST_F(StubNetnsTest, StartOnATakenPortFailsAndLeavesTheResolverStopped) {
  int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = sockAddr(kStub);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Resolver r;
  // The UDP socket bound to the stub's address makes Start fail with EADDRINUSE and leaves Addr
  // empty.
  base::Error err = r.Start(kStub);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dns udp listen on 127.0.0.153:53: bind: Address already in use");
  EXPECT_EQ(err.Errno(), EADDRINUSE);
  EXPECT_EQ(r.Addr(), "");
  ::close(taken);

  // TCP taken alone: the UDP socket is let go again.
  int tcpTaken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(tcpTaken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(tcpTaken, 1), 0);
  // With only TCP taken, Start fails on TCP. Start succeeding after tcpTaken closes shows the UDP
  // socket it had opened was released.
  err = r.Start(kStub);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dns tcp listen on 127.0.0.153:53: bind: Address already in use");
  EXPECT_EQ(r.Addr(), "");
  ::close(tcpTaken);

  ASSERT_FALSE(r.Start(kStub));
  EXPECT_EQ(r.Addr(), kStub);
  // A second Start while serving fails. Stop can be called twice and frees the port at once for
  // the next Start.
  EXPECT_TRUE(r.Start("127.0.0.153:5354"));  // already serving
  EXPECT_FALSE(r.Stop());
  EXPECT_FALSE(r.Stop());
  // The port is free again at once.
  ASSERT_FALSE(r.Start(kStub));
  EXPECT_FALSE(r.Stop());

  // An unparsable address is an error.
  EXPECT_TRUE(r.Start("not-an-address:53"));
  ASSERT_FALSE(r.Start("127.0.0.1:0"));
  // With port 0 the kernel picks the port, and Addr reports the picked one.
  EXPECT_NE(r.Addr(), "127.0.0.1:0");
  EXPECT_TRUE(base::Addr::Parse("127.0.0.1"));
  r.AddPeer({"p", ip("10.1.1.1"), {}});
  // A peer added while running is answered at once, over UDP and TCP on the picked port.
  EXPECT_EQ(firstA(udpAsk(r.Addr(), t::Query("p.zelk.", w::kTypeA))), "10.1.1.1");
  EXPECT_EQ(firstA(tcpAsk(r.Addr(), t::Query("p.zelk.", w::kTypeA))), "10.1.1.1");
}

TEST_F(StubNetnsTest, TCPConnectionsHaveAnIdleLimitAndACap) {
  // At most two TCP connections, each closed after a second without a query.
  Resolver r(Options{.maxTCPConns = 2, .tcpIdleTimeout = 1s});
  r.AddPeer({"p", ip("10.1.1.1"), {}});
  ASSERT_FALSE(r.Start(kStub));
  int a = tcpConnect(kStub);
  int b = tcpConnect(kStub);
  // The pause lets the stub accept a and b before c, so c is the one over the cap.
  std::this_thread::sleep_for(200ms);
  int c = tcpConnect(kStub);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  // The third is over the cap: closed without an answer.
  tcpSend(c, t::Query("p.zelk.", w::kTypeA));
  // c's connect succeeds, but the stub closes it with no reply, so the read comes back empty.
  EXPECT_TRUE(tcpRead(c, 2000).empty());
  tcpSend(a, t::Query("p.zelk.", w::kTypeA));
  EXPECT_EQ(firstA(tcpRead(a)), "10.1.1.1");
  // An idle connection is closed after the limit.
  auto start = std::chrono::steady_clock::now();
  uint8_t byte;
  // b has been idle since connecting. readN fails when the stub closes it, within 2.5 s given the
  // 1 s limit.
  EXPECT_FALSE(readN(b, &byte, 1, 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ::close(a);
  ::close(b);
  ::close(c);
  // Slots are free again.
  std::this_thread::sleep_for(200ms);
  // Closing the three connections frees their slots after the pause, so a new connection is
  // served.
  EXPECT_EQ(firstA(tcpAsk(kStub, t::Query("p.zelk.", w::kTypeA))), "10.1.1.1");
}

TEST_F(StubNetnsTest, NonQueriesGetNoReply) {
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  // Five bytes are too short for a DNS header; that, and a message with QR set, both get no reply
  // within 300 ms.
  EXPECT_TRUE(udpAsk(kStub, {1, 2, 3, 4, 5}, 300ms).empty());
  EXPECT_TRUE(udpAsk(kStub, t::Query("p.zelk.", w::kTypeA, {.flags = w::kFlagQR}), 300ms).empty());
  // The server is still there.
  EXPECT_FALSE(udpAsk(kStub, t::Query("p.zelk.", w::kTypeA), 1000ms).empty());
}

TEST_F(StubNetnsTest, TooManyForwardsInFlightGetServfail) {
  ScriptedUpstream silent(
      [](const std::vector<uint8_t>&, bool) { return std::vector<std::vector<uint8_t>>{}; });
  // One forwarding slot and a 2 s time-out: the first query holds the slot for the rest of the
  // test.
  Resolver r(Options{.upstreamTimeout = 2s, .maxForwards = 1});
  r.AddPeer({"p", ip("10.1.1.1"), {}});
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {silent.Addr()});
  std::thread first([] { udpAsk(kStub, t::Query("one.example.", w::kTypeA), 3000ms); });
  // Waits up to a second for the first query to reach the upstream before asking the second.
  for (int i = 0; i < 100 && silent.UDPQueries() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.UDPQueries(), 1);
  auto start = std::chrono::steady_clock::now();
  auto p = t::Parse(udpAsk(kStub, t::Query("two.example.", w::kTypeA), 1000ms));
  // The second query is answered at once with SERVFAIL rather than waiting for the slot, and it
  // never reaches the upstream.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(p.h.Rcode(), w::kRcodeServFail);
  // Answers that need no upstream still come at once.
  EXPECT_EQ(firstA(udpAsk(kStub, t::Query("p.zelk.", w::kTypeA), 500ms)), "10.1.1.1");
  // The peer answer took no slot: the upstream still saw only one query.
  EXPECT_EQ(silent.UDPQueries(), 1);
  first.join();
}

TEST_F(StubNetnsTest, CheckingDisabledAnswersReachOnlyCheckingDisabledQueries) {
  // A validating upstream: the data fails validation, so only CD=1 gets it.
  ScriptedUpstream validating([](const std::vector<uint8_t>& q, bool) {
    w::MessageInfo i;
    w::ReadMessage(q.data(), q.size(), &i);
    if (i.header.flags & w::kFlagCD)
      return std::vector<std::vector<uint8_t>>{t::ReplyFor(q, {t::A(300, 66)})};
    return std::vector<std::vector<uint8_t>>{t::ReplyFor(q, {}, {.rcode = w::kRcodeServFail})};
  });
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {validating.Addr()});
  auto plain = [] { return t::Parse(udpAsk(kStub, t::Query("bank.example.", w::kTypeA))); };
  auto cd = [] {
    return udpAsk(kStub, t::Query("bank.example.", w::kTypeA, {.flags = w::kFlagRD | w::kFlagCD}));
  };
  EXPECT_EQ(plain().h.Rcode(), w::kRcodeServFail);
  EXPECT_EQ(firstA(cd()), "10.0.0.66");
  // Both the plain and the CD query went upstream.
  EXPECT_EQ(validating.UDPQueries(), 2);
  // The unvalidated answer is cached for CD=1 queries only: the plain query is the upstream's
  // again, and so is one that asks for DNSSEC records.
  auto again = plain();
  EXPECT_EQ(again.h.Rcode(), w::kRcodeServFail);
  EXPECT_FALSE(again.h.flags & w::kFlagCD);
  EXPECT_EQ(validating.UDPQueries(), 3);
  // ednsTTL 0x8000 sets the DO bit in the OPT record's TTL field. A DO query is not answered from
  // the CD entry either.
  auto withDO = t::Parse(
      udpAsk(kStub, t::Query("bank.example.", w::kTypeA, {.ednsSize = 1232, .ednsTTL = 0x8000})));
  EXPECT_EQ(withDO.h.Rcode(), w::kRcodeServFail);
  EXPECT_EQ(validating.UDPQueries(), 4);
  EXPECT_EQ(firstA(cd()), "10.0.0.66");
  // The CD query is answered from the cache, so the upstream count stays at four.
  EXPECT_EQ(validating.UDPQueries(), 4);  // from the cache
}

TEST_F(StubNetnsTest, OneSourceCannotTakeEveryForwardingSlot) {
  ScriptedUpstream upstream([](const std::vector<uint8_t>& q, bool) {
    // Names ending in .silent.example. get no reply; all others get 10.0.0.7.
    auto p = t::Parse(q);
    std::string name = p.questions.empty() ? "" : p.questions[0];
    const std::string silent = ".silent.example.";
    if (name.size() > silent.size() &&
        name.compare(name.size() - silent.size(), silent.size(), silent) == 0) {
      return std::vector<std::vector<uint8_t>>{};
    }
    return std::vector<std::vector<uint8_t>>{t::ReplyFor(q, {t::A(300, 7)})};
  });
  // The 3 s time-out keeps the forwarded exchanges pending past the read loop below. That loop
  // ends after a second with nothing to read, so their eventual replies are not counted.
  Resolver r(Options{.upstreamTimeout = 3s});
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {upstream.Addr()});
  // One client socket asks for 300 names behind the silent server at once.
  int flood = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = sockAddr(kStub);
  ASSERT_EQ(::connect(flood, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  for (int i = 0; i < 300; i++) {
    // Each query has its own ID and name, so none can share a forward with another.
    auto q = t::Query("n" + std::to_string(i) + ".silent.example.", w::kTypeA,
                      {.id = static_cast<uint16_t>(i)});
    ::send(flood, q.data(), q.size(), 0);
    usleep(200);  // within what the stub's socket buffers
  }
  // Beyond its quarter of the slots the flood is refused at once.
  int servfail = 0;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    pollfd p{flood, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) break;
    ssize_t n = ::recv(flood, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (t::Parse({buf.begin(), buf.begin() + n}).h.Rcode() == w::kRcodeServFail) servfail++;
  }
  // 64 of the 300 reach the upstream, and the other 236 are answered at once with SERVFAIL.
  EXPECT_EQ(servfail, 300 - 64);
  EXPECT_EQ(upstream.UDPQueries(), 64);
  // Another client still gets its answer while the flood's exchanges wait.
  EXPECT_EQ(firstA(udpAsk(kStub, t::Query("ok.example.", w::kTypeA), 2000ms)), "10.0.0.7");
  ::close(flood);
}

TEST_F(StubNetnsTest, IdenticalQuestionsInFlightShareOneForward) {
  ScriptedUpstream slow([](const std::vector<uint8_t>& q, bool) {
    // Sleeping 300 ms blocks the upstream's loop, so the other clients' queries arrive while the
    // first forward is still pending.
    std::this_thread::sleep_for(300ms);
    return std::vector<std::vector<uint8_t>>{t::ReplyFor(q, {t::A(300, 9)})};
  });
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  r.SetMode(ModeForward, {slow.Addr()});
  constexpr int kClients = 40;
  std::vector<std::thread> clients;
  std::vector<std::vector<uint8_t>> replies(kClients);
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([i, &replies] {
      // Odd clients ask in different letter case, yet all forty share one upstream query.
      std::string name = i % 2 ? "Same.Example." : "same.example.";
      replies[i] =
          udpAsk(kStub, t::Query(name, w::kTypeA, {.id = static_cast<uint16_t>(100 + i)}), 3000ms);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(slow.UDPQueries(), 1);
  for (int i = 0; i < kClients; i++) {
    auto p = t::Parse(replies[i]);
    ASSERT_TRUE(p.ok) << i;
    // Each reply carries its own client's ID and question spelling, though only one upstream
    // answer was used.
    EXPECT_EQ(p.h.id, 100 + i);
    ASSERT_EQ(p.questions.size(), 1u);
    EXPECT_EQ(p.questions[0], i % 2 ? "Same.Example." : "same.example.");
    EXPECT_EQ(firstA(replies[i]), "10.0.0.9");
  }
}

TEST_F(StubNetnsTest, StopEndsQueriesInFlight) {
  ScriptedUpstream silent(
      [](const std::vector<uint8_t>&, bool) { return std::vector<std::vector<uint8_t>>{}; });
  Resolver r;
  ASSERT_FALSE(r.Start(kStub));
  // The silent upstream keeps the query pending; Stop must end it rather than wait out the
  // time-out, returning within a second.
  r.SetMode(ModeForward, {silent.Addr()});
  std::thread asker([] { udpAsk(kStub, t::Query("slow.example.", w::kTypeA), 1000ms); });
  for (int i = 0; i < 100 && silent.UDPQueries() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.UDPQueries(), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The asker's own 1 s limit bounds the join.
  asker.join();
}

}  // namespace
}  // namespace vover::tundns::resolver
