// The dialer, the resolvers and the IPv4-only retry, each case in a fresh network namespace
// where dnsmasq owns the public resolver addresses and the system resolver is dead.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/task.hpp"
#include "fixtures/fallback_dns.hpp"
#include "fixtures/log_capture.hpp"
#include "netutil/dial.hpp"
#include "netutil/dialer.hpp"
#include "netutil/server_resolver.hpp"
#include "netutil/test_util.hpp"
#include "support/netns.hpp"

namespace vover::netutil {
namespace {

using namespace std::chrono_literals;
using vover::testing::FallbackDNS;
using vover::testing::LogCapture;
using vover::testing::MustSh;

base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

class DialNetnsTest : public vover::testing::FreshNetnsTest {
 protected:
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  // A listener that accepts nothing (the kernel completes the handshakes by itself).
  int Listen(const std::string& addr) {
    int port = 0;
    int fd = testutil::Listen(addr, port);
    EXPECT_GE(fd, 0) << addr;
    fds_.push_back(fd);
    return port;
  }
  std::vector<int> fds_;
};

TEST_F(DialNetnsTest, DNSFailureFallsBackAndSucceeds) {
  FallbackDNS dns(FallbackDNS::AllServers({{"cp.test", {"127.0.0.1"}}}));
  ASSERT_TRUE(dns.Ok());
  int port = Listen("127.0.0.1");
  LogCapture logs;
  auto c = DialContext(base::Context::Background(), "tcp", "cp.test:" + std::to_string(port));
  ASSERT_TRUE(c) << c.Err().Message();
  EXPECT_EQ(c->RemoteAddr()->String(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(logs.Count("Connection failed, falling back to IPv4 with fallback DNS"), 1)
      << logs.All();
  EXPECT_EQ(logs.Count("lookup cp.test"), 1) << logs.All();
  // Every fallback server was asked, for IPv4 only.
  EXPECT_EQ(dns.Queries("A", "cp.test"), 5) << dns.Logs();
  EXPECT_EQ(dns.Queries("AAAA", "cp.test"), 0) << dns.Logs();
}

TEST_F(DialNetnsTest, RefusedConnectionIsNotRetried) {
  FallbackDNS dns(FallbackDNS::AllServers({{"refused.test", {"127.0.0.1"}}}),
                  "127.0.0.1 refused.test\n");
  ASSERT_TRUE(dns.Ok());
  int port = testutil::UnusedPort();
  LogCapture logs;
  for (std::string host : {"127.0.0.1", "refused.test"}) {
    auto c = DialContext(base::Context::Background(), "tcp", host + ":" + std::to_string(port));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.Err().Message(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
    EXPECT_EQ(c.Err().Errno(), ECONNREFUSED);
  }
  EXPECT_EQ(logs.Count("falling back"), 0) << logs.All();
  EXPECT_EQ(dns.Queries("A", "refused.test"), 0);
}

TEST_F(DialNetnsTest, UnreachableNetworkFallsBackToIPv4) {
  // Only "lo" here: an IPv6 address outside it has no route.
  LogCapture logs;
  auto c = DialContext(base::Context::Background(), "tcp", "[2001:db8::99]:443");
  ASSERT_FALSE(c);
  // An IPv6 literal has no IPv4 address: the retry's error is what the caller sees.
  EXPECT_EQ(c.Err().Message(), "all DNS servers failed for 2001:db8::99");
  EXPECT_EQ(logs.Count("network is unreachable"), 1) << logs.All();
  // A "tcp6" dial is never retried.
  c = DialContext(base::Context::Background(), "tcp6", "[2001:db8::99]:443");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.Err().Message(), "dial tcp6 [2001:db8::99]:443: connect: network is unreachable");
}

TEST_F(DialNetnsTest, ThreeAddressesTwoSilentReachTheThird) {
  FallbackDNS dns(
      FallbackDNS::AllServers({{"multi.test", {"10.55.0.1", "10.55.0.2", "10.55.0.3"}}}));
  ASSERT_TRUE(dns.Ok());
  for (const char* a : {"10.55.0.1", "10.55.0.2", "10.55.0.3"}) {
    MustSh(std::string("ip addr add ") + a + "/32 dev lo");
  }
  vover::testing::DropTcpTo({"10.55.0.1", "10.55.0.2"});
  int port = Listen("10.55.0.3");

  auto addrs = resolveIPv4WithFallback(base::Context::Background(), "multi.test");
  ASSERT_TRUE(addrs) << addrs.Err().Message();
  ASSERT_EQ(*addrs, (std::vector<base::Addr>{A("10.55.0.1"), A("10.55.0.2"), A("10.55.0.3")}));

  auto start = base::SteadyClock::now();
  auto c = DialContext(base::Context::Background(), "tcp", "multi.test:" + std::to_string(port));
  auto took = base::SteadyClock::now() - start;
  ASSERT_TRUE(c) << c.Err().Message();
  EXPECT_EQ(c->RemoteAddr()->String(), "10.55.0.3:" + std::to_string(port));
  // 7 s for each silent address, not the dialer's 30 s.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 18s);
}

TEST_F(DialNetnsTest, ResolversAreMergedWithoutDuplicatesOrIPv6) {
  FallbackDNS dns({{{"8.8.8.8", "77.88.8.8"}, {{"mix.test", {"192.0.2.1", "192.0.2.2"}}}},
                   {{"1.1.1.1"}, {{"mix.test", {"192.0.2.2", "192.0.2.3"}}}}},
                  "2001:db8::5 mix.test\n192.0.2.9 mix.test\n");
  ASSERT_TRUE(dns.Ok());
  auto start = base::SteadyClock::now();
  auto addrs = resolveIPv4WithFallback(base::Context::Background(), "mix.test");
  ASSERT_TRUE(addrs) << addrs.Err().Message();
  auto got = *addrs;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<base::Addr>{A("192.0.2.1"), A("192.0.2.2"), A("192.0.2.3"),
                                          A("192.0.2.9")}));
  EXPECT_EQ(dns.Queries("AAAA", "mix.test"), 0);

  auto none = resolveIPv4WithFallback(base::Context::Background(), "nx.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Err().Message(), "all DNS servers failed for nx.test");
  EXPECT_LT(base::SteadyClock::now() - start, 4s);
}

TEST_F(DialNetnsTest, ServerResolverAnswersAndErrors) {
  FallbackDNS dns({{{"8.8.8.8"}, {{"v4.test", {"192.0.2.1", "192.0.2.2"}}, {"nx.test", {}}}}});
  ASSERT_TRUE(dns.Ok());
  auto r = ServerResolver(*base::AddrPort::Parse("8.8.8.8:53"));
  auto ctx = base::Context::Background();
  auto got = r->LookupIP(ctx, "v4.test", IPFamily::kV4);
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(*got, (std::vector<base::Addr>{A("192.0.2.1"), A("192.0.2.2")}));
  got = r->LookupIP(ctx, "192.0.2.7", IPFamily::kV4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<base::Addr>{A("192.0.2.7")});

  struct Case {
    const char* server;
    const char* host;
    IPFamily family;
    const char* text;
  } cases[] = {
      // dnsmasq without upstreams refuses names it does not hold.
      {"8.8.8.8:53", "other.test", IPFamily::kV4,
       "lookup other.test on 8.8.8.8:53: server misbehaving"},
      {"8.8.8.8:53", "v4.test", IPFamily::kV6, "lookup v4.test on 8.8.8.8:53: server misbehaving"},
      {"8.8.8.8:53", "nx.test", IPFamily::kV4, "lookup nx.test on 8.8.8.8:53: no such host"},
      {"8.8.8.8:53", "2001:db8::1", IPFamily::kV4, "lookup 2001:db8::1: no suitable address"},
      {"9.9.9.9:53", "v4.test", IPFamily::kV4, "lookup v4.test on 9.9.9.9:53: connection refused"},
      {"8.8.8.8:53", "", IPFamily::kV4, "lookup : no such host"},
  };
  for (const auto& c : cases) {
    auto res = ServerResolver(*base::AddrPort::Parse(c.server))->LookupIP(ctx, c.host, c.family);
    ASSERT_FALSE(res) << c.host;
    EXPECT_EQ(res.Err().Message(), c.text);
  }

  auto sys = SystemResolver()->LookupIP(ctx, "v4.test", IPFamily::kAny);
  ASSERT_FALSE(sys);
  EXPECT_TRUE(isDNSError(sys.Err())) << sys.Err().Message();
}

TEST_F(DialNetnsTest, LookupEndsWithItsContext) {
  // A server that never answers: the lookup ends at the context's deadline.
  FallbackDNS dns({{{"8.8.8.8"}, {}}});
  ASSERT_TRUE(dns.Ok());
  MustSh("nft add table inet vover_udp");
  MustSh("nft 'add chain inet vover_udp in { type filter hook input priority 0; }'");
  MustSh("nft add rule inet vover_udp in ip daddr 8.8.8.8 udp dport 53 drop");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = base::SteadyClock::now();
  auto r =
      ServerResolver(*base::AddrPort::Parse("8.8.8.8:53"))->LookupIP(ctx, "x.test", IPFamily::kV4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "lookup x.test on 8.8.8.8:53: i/o timeout");
  EXPECT_TRUE(r.Err().Is(base::ErrorKind::kTimeout));
  EXPECT_LT(base::SteadyClock::now() - start, 1s);
}

TEST_F(DialNetnsTest, OtherFamilyRacesAfterTheFallbackDelay) {
  FallbackDNS dns({}, "2001:db8::10 dual.test\n10.55.0.3 dual.test\n");
  ASSERT_TRUE(dns.Ok());
  MustSh("ip addr add 2001:db8::10/128 dev lo nodad");
  MustSh("ip addr add 10.55.0.3/32 dev lo");
  vover::testing::DropTcpTo({"2001:db8::10"});
  int port = Listen("10.55.0.3");
  auto order = SystemResolver()->LookupIP(base::Context::Background(), "dual.test", IPFamily::kAny);
  ASSERT_TRUE(order) << order.Err().Message();
  ASSERT_EQ(order->size(), 2u);
  ASSERT_TRUE(order->front().Is6()) << "the resolver must list IPv6 first for this case";

  auto start = base::SteadyClock::now();
  auto c = NewDialer().DialContext(base::Context::Background(), "tcp",
                                   "dual.test:" + std::to_string(port));
  ASSERT_TRUE(c) << c.Err().Message();
  EXPECT_EQ(c->RemoteAddr()->String(), "10.55.0.3:" + std::to_string(port));
  EXPECT_LT(base::SteadyClock::now() - start, 2s);
}

TEST_F(DialNetnsTest, DialEndsAtItsTimeoutOrCancel) {
  MustSh("ip addr add 10.55.0.1/32 dev lo");
  vover::testing::DropTcpTo({"10.55.0.1"});
  Dialer d = NewDialer();
  d.timeout = 500ms;
  auto start = base::SteadyClock::now();
  auto c = d.DialContext(base::Context::Background(), "tcp", "10.55.0.1:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.Err().Message(), "dial tcp 10.55.0.1:80: i/o timeout");
  EXPECT_TRUE(c.Err().Is(base::ErrorKind::kTimeout));
  EXPECT_LT(base::SteadyClock::now() - start, 2s);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task t = base::Task::Start("cancel", [cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  start = base::SteadyClock::now();
  c = NewDialer().DialContext(ctx, "tcp", "10.55.0.1:80");
  t.Join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.Err().Message(), "dial tcp 10.55.0.1:80: operation was canceled");
  EXPECT_TRUE(c.Err().Is(base::ErrorKind::kCancelled));
  EXPECT_LT(base::SteadyClock::now() - start, 2s);
}

TEST_F(DialNetnsTest, BadAddressesAreRefusedBeforeDialing) {
  auto ctx = base::Context::Background();
  struct Case {
    const char* network;
    const char* address;
    const char* text;
  } cases[] = {
      {"udp", "127.0.0.1:53", "dial udp: unknown network udp"},
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"tcp", "127.0.0.1:nosuchservice", "dial tcp: lookup tcp/nosuchservice: unknown port"},
      {"tcp4", "[::1]:80", "dial tcp4: address ::1: no suitable address found"},
  };
  for (const auto& c : cases) {
    auto r = NewDialer().DialContext(ctx, c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.Err().Message(), c.text);
  }
}

}  // namespace
}  // namespace vover::netutil
