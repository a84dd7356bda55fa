// ICMP and ICMPv6 echo against the kernel of a fresh network namespace per case, and against
// a scripted peer on a raw socket where the kernel's own replies are switched off.
#include "vover/dataplane/ping.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/byteorder.hpp"
#include "support/netns.hpp"

namespace vover::daemon {
namespace {

using base::Addr;
using base::Context;
using namespace std::chrono_literals;
using vover::testing::MustSh;

// Dereferences the parse result without a check, so only valid address literals may be passed.
Addr A(const char* s) {
  return *Addr::Parse(s);
}

// Internet checksum: sums big-endian 16-bit words, pads an odd last byte as the high half, folds
// carries and complements. For example, 0x8000 plus 0x8001 is 0x10001, which folds to 0x0002 and
// complements to 0xfffd.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += base::LoadBE16(p + i);
  if (n % 2) s += uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// One echo request as the peer saw it; payload is everything after the 8-byte ICMP header.
struct Seen {
  uint16_t id, seq;
  std::string payload;
};

// A raw-socket peer on loopback: records every echo request and answers each as told.
class EchoPeer {
 public:
  // Each reply copies the request after sleeping delay and adds the deltas to its identifier and
  // sequence number, so a non-zero delta makes a reply the pinger must not accept.
  struct Reply {
    int idDelta = 0, seqDelta = 0;
    base::Duration delay{};
  };
  // A raw socket needs the matching privilege; a failure is only a non-fatal expectation, and the
  // thread starts anyway.
  EchoPeer(bool v4, std::vector<Reply> replies) : v4_(v4), replies_(std::move(replies)) {
    fd_ = v4 ? ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)
             : ::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoPeer() {
    // The thread polls with a 20 ms timeout, so it sees stop_ within about one poll plus any reply
    // delay still being slept.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  void run() {
    uint8_t buf[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      uint8_t* m = buf;
      size_t len = static_cast<size_t>(n);
      if (v4_) {
        // Raw IPv4 sockets deliver the IP header, whose low nibble counts 32-bit words; for
        // example, 0x45 gives 20 bytes to skip. Raw ICMPv6 sockets deliver the message alone.
        size_t ihl = size_t{buf[0] & 0x0fu} * 4;
        m += ihl;
        len -= ihl;
      }
      // Only echo requests (type 8 or 128) are recorded; echo replies, including the peer's own,
      // are skipped.
      if (len < 8 || m[0] != (v4_ ? 8 : 128)) continue;
      {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back({base::LoadBE16(m + 4), base::LoadBE16(m + 6),
                         std::string(reinterpret_cast<char*>(m + 8), len - 8)});
      }
      // Replies go out one after another on this thread, so their delays add up and hold back the
      // next request.
      for (const auto& r : replies_) {
        std::this_thread::sleep_for(r.delay);
        std::vector<uint8_t> rep(m, m + len);
        rep[0] = v4_ ? 0 : 129;
        base::StoreBE16(&rep[4], static_cast<uint16_t>(base::LoadBE16(m + 4) + r.idDelta));
        base::StoreBE16(&rep[6], static_cast<uint16_t>(base::LoadBE16(m + 6) + r.seqDelta));
        // The checksum field is zeroed first; for IPv4 it is computed over the whole message, and
        // for ICMPv6 the kernel computes it on raw sockets.
        rep[2] = rep[3] = 0;
        if (v4_) base::StoreBE16(&rep[2], Checksum(rep.data(), rep.size()));
        ::sendto(fd_, rep.data(), rep.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  }
  bool v4_;
  std::vector<Reply> replies_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

class PingTest : public vover::testing::FreshNetnsTest {
 protected:
  // The kernel stops answering echoes; a peer of the test answers instead.
  void SilenceKernel() {
    // Sets both families in one call so neither kernel answers alongside the peer.
    MustSh("sysctl -qw net.ipv4.icmp_echo_ignore_all=1 net.ipv6.icmp.echo_ignore_all=1");
  }
};

TEST_F(PingTest, EchoOverEachFamily) {
  // The mapped address exercises the IPv4 path through an IPv6-form target.
  for (const char* ip : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(ip);
    auto rtt = pingOnce(Context(), A(ip), 2s);
    ASSERT_TRUE(rtt) << rtt.Err().Message();
    EXPECT_GT(*rtt, base::Duration::zero());
    EXPECT_LT(*rtt, 1s);
  }
}

TEST_F(PingTest, NilTargetAndUnreachable) {
  auto nil = pingOnce(Context(), Addr(), 1s);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.Err().Message(), "vover: nil ping target");
  // The fresh namespace has no route to this address, so sendto fails at once instead of timing
  // out.
  auto unreachable = pingOnce(Context(), A("10.1.2.3"), 1s);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.Err().Message(), "write icmp: sendto: Network is unreachable");
}

// The request's identifier is the process id's low half, the sequence number the counter's
// next value, which wraps past 65535 to 0; the IPv4-mapped address goes over ICMPv4.
TEST_F(PingTest, RequestLayoutAndSequenceWrap) {
  EchoPeer sniff(true, {});
  // Each echo takes the counter's next value, so starting at 65533 sends 65534, 65535 and then
  // 65536, which is 0 on the wire; the counter itself keeps the full 65536.
  pingSeq = 65533;
  ASSERT_TRUE(pingOnce(Context(), A("127.0.0.1"), 2s));
  ASSERT_TRUE(pingOnce(Context(), A("::ffff:127.0.0.1"), 2s));
  ASSERT_TRUE(pingOnce(Context(), A("127.0.0.1"), 2s));
  // Gives the peer's thread time to record the last request before reading.
  std::this_thread::sleep_for(50ms);
  auto seen = sniff.Requests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<uint16_t> seqs;
  for (const auto& s : seen) {
    EXPECT_EQ(s.id, static_cast<uint16_t>(::getpid() & 0xffff));
    EXPECT_EQ(s.payload, "zelk-trace");
    seqs.push_back(s.seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint16_t>{65534, 65535, 0}));
  EXPECT_EQ(pingSeq.load(), 65536u);
}

// Replies to someone else's echo (another identifier or sequence number) do not end the
// wait: only the matching one does, or the time limit.
TEST_F(PingTest, ForeignRepliesAreSkipped) {
  SilenceKernel();
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "ICMPv4" : "ICMPv6");
    Addr ip = A(v4 ? "127.0.0.1" : "::1");
    {
      // The first two replies change the sequence and then the identifier; the matching one comes
      // 300 ms later, so an RTT of at least 300 ms shows both foreign ones were skipped.
      EchoPeer peer(v4, {{0, 1, {}}, {1, 0, {}}, {0, 0, 300ms}});
      auto rtt = pingOnce(Context(), ip, 3s);
      ASSERT_TRUE(rtt) << rtt.Err().Message();
      EXPECT_GE(*rtt, 300ms);
    }
    {
      // Only foreign replies arrive, so the call runs to its full 400 ms limit and reports a
      // timeout.
      EchoPeer peer(v4, {{0, 1, {}}, {0, -1, {}}});
      auto t0 = base::SteadyClock::now();
      auto rtt = pingOnce(Context(), ip, 400ms);
      auto took = base::SteadyClock::now() - t0;
      ASSERT_FALSE(rtt);
      EXPECT_EQ(rtt.Err().Message(), "icmp echo timeout");
      EXPECT_GE(took, 400ms);
      EXPECT_LT(took, 2s);
    }
  }
}

TEST_F(PingTest, EarlierContextDeadlineWins) {
  SilenceKernel();
  // The 150 ms context deadline ends the wait well before the 10 s limit, with the same timeout
  // message.
  auto [ctx, cancel] = base::WithTimeout(Context(), 150ms);
  auto t0 = base::SteadyClock::now();
  auto rtt = pingOnce(ctx, A("127.0.0.1"), 10s);
  ASSERT_FALSE(rtt);
  EXPECT_EQ(rtt.Err().Message(), "icmp echo timeout");
  EXPECT_LT(base::SteadyClock::now() - t0, 2s);
}

TEST_F(PingTest, ProbeSeries) {
  EchoPeer sniff(true, {});
  auto t0 = base::SteadyClock::now();
  auto three = pingProbe(pingOnce, Context(), A("127.0.0.1"), 3, 1s);
  EXPECT_EQ(three.size(), 3u);
  // Three echoes with 200 ms between them take at least 400 ms.
  EXPECT_GE(base::SteadyClock::now() - t0, 400ms) << "200 ms between echoes";
  // A count of 0 sends five echoes, giving 3 + 5 = 8 requests in all.
  auto five = pingProbe(pingOnce, Context(), A("127.0.0.1"), 0, 1s);
  EXPECT_EQ(five.size(), 5u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sniff.Requests().size(), 8u);

  auto [ended, cancel] = base::WithCancel(Context());
  cancel();
  // An already cancelled context sends no echo and returns an empty series.
  EXPECT_TRUE(pingProbe(pingOnce, ended, A("127.0.0.1"), 3, 1s).empty());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sniff.Requests().size(), 8u) << "nothing sent once the context has ended";
}

TEST_F(PingTest, ProbeWithoutAnswersIsEmpty) {
  SilenceKernel();
  // With the kernel silent, unanswered echoes leave the result empty rather than holding failed
  // entries.
  EXPECT_TRUE(pingProbe(pingOnce, Context(), A("::1"), 2, 100ms).empty());
  // No echo function, no echoes (a daemon without the pingOnce component).
  EXPECT_TRUE(pingProbe(nullptr, Context(), A("127.0.0.1"), 2, 100ms).empty());
}

}  // namespace
}  // namespace vover::daemon
