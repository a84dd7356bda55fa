// The TUN device against the kernel, each case in a fresh network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/byteorder.hpp"
#include "base/task.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tun/linux_device.hpp"

namespace vover::tun {
namespace {

using namespace std::chrono_literals;
using vover::testing::MustSh;

class DeviceTest : public vover::testing::FreshNetnsTest {};

// The MTU the kernel reports for the link, "" when there is no such link.
std::string SysMTU(const std::string& name) {
  auto r = vover::testing::Sh("ip -o link show dev " + name);
  if (r.status != 0) return "";
  auto at = r.out.find(" mtu ");
  if (at == std::string::npos) return "?";
  return r.out.substr(at + 5, r.out.find(' ', at + 5) - at - 5) + "\n";
}

TEST_F(DeviceTest, OpenNamesAndMTUs) {
  struct Case {
    std::string name;
    int mtu;
    std::string wantName;
    int wantMTU;
  };
  std::vector<Case> cases = {
      {"", 0, "zelk", 1400},          {"vt%d", -5, "vt0", 1400},
      {"vtbig", 9000, "vtbig", 9000}, {"vthuge", 70000, "vthuge", 65535},
      {"vtmin", 1280, "vtmin", 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = Open(c.name, c.mtu);
    ASSERT_TRUE(dev) << dev.Err().Message();
    EXPECT_EQ((*dev)->Name(), c.wantName);
    EXPECT_EQ((*dev)->MTU(), c.wantMTU);
    EXPECT_EQ(SysMTU(c.wantName), std::to_string(c.wantMTU) + "\n");
    EXPECT_FALSE((*dev)->Close());
    EXPECT_EQ(SysMTU(c.wantName), "") << "the interface goes with the device";
  }
}

TEST_F(DeviceTest, OpenFailures) {
  auto longName = Open("a-name-too-long-for-linux", 0);
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.Err().Message(),
            "create TUN device: interface name \"a-name-too-long-for-linux\" too long");
  auto first = Open("vtbusy", 0);
  ASSERT_TRUE(first);
  auto second = Open("vtbusy", 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.Err().Message(), "create TUN device: TUNSETIFF: Device or resource busy");
  // A link of that name that is not a TUN device.
  MustSh("ip link add vtveth type veth peer name vtveth2");
  auto veth = Open("vtveth", 0);
  ASSERT_FALSE(veth);
  EXPECT_EQ(veth.Err().Message().rfind("create TUN device: TUNSETIFF: ", 0), 0u)
      << veth.Err().Message();
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += base::LoadBE16(p + i);
  if (n % 2) s += uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An IPv4 UDP packet (no UDP checksum) from src:sport to dst:dport.
std::string Udp4(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                 const std::string& payload) {
  std::string p(28 + payload.size(), '\0');
  auto* b = reinterpret_cast<uint8_t*>(p.data());
  b[0] = 0x45;
  base::StoreBE16(b + 2, static_cast<uint16_t>(p.size()));
  b[8] = 64;
  b[9] = IPPROTO_UDP;
  inet_pton(AF_INET, src, b + 12);
  inet_pton(AF_INET, dst, b + 16);
  base::StoreBE16(b + 10, Checksum(b, 20));
  base::StoreBE16(b + 20, sport);
  base::StoreBE16(b + 22, dport);
  base::StoreBE16(b + 24, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

class AddressedDeviceTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    auto d = Open("vtio", 1400);
    ASSERT_TRUE(d) << d.Err().Message();
    dev = std::move(*d);
    // Nothing but our own traffic on the device: no IPv6 router or listener messages.
    MustSh("sysctl -qw net.ipv6.conf.vtio.disable_ipv6=1");
    MustSh("ip addr add 10.9.0.1 peer 10.9.0.2 dev vtio && ip link set vtio up");
  }
  std::unique_ptr<Device> dev;
};

// A datagram routed into the interface comes out of Read as one whole IPv4 packet; one
// written into the device reaches a local socket.
TEST_F(AddressedDeviceTest, WholePacketsBothWays) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "10.9.0.1", &local.sin_addr);
  local.sin_port = htons(4000);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to = local;
  inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
  to.sin_port = htons(5000);
  std::string payload(1000, 'p');
  ASSERT_EQ(
      ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(payload.size()));
  std::vector<uint8_t> buf(65536);
  auto n = dev->Read(buf.data(), buf.size());
  ASSERT_TRUE(n) << n.Err().Message();
  ASSERT_EQ(*n, 1028u);
  EXPECT_EQ(buf[0], 0x45);
  EXPECT_EQ(buf[9], IPPROTO_UDP);
  EXPECT_EQ(base::LoadBE16(&buf[22]), 5000);
  EXPECT_EQ(std::string(buf.begin() + 28, buf.begin() + 1028), payload);
  // A short buffer gets the start of the packet and its full size.
  ASSERT_EQ(::sendto(s, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
  uint8_t small[10];
  n = dev->Read(small, sizeof small);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 30u);
  EXPECT_EQ(small[0], 0x45);

  std::string in = Udp4("10.9.0.2", "10.9.0.1", 5000, 4000, "from the peer");
  auto w = dev->Write(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  ASSERT_TRUE(w) << w.Err().Message();
  EXPECT_EQ(*w, in.size());
  char got[100];
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t r = ::recv(s, got, sizeof got, 0);
  ASSERT_EQ(r, 13) << std::strerror(errno);
  EXPECT_EQ(std::string(got, 13), "from the peer");
  ::close(s);
}

// The kernel refuses what is not an IP packet with EINVAL and packets for an interface that
// is down with EIO, which the relay tells apart.
TEST_F(AddressedDeviceTest, WriteRefusesNonIP) {
  for (std::string bad : {std::string("\x00\x01\x02\x03", 4), std::string(), std::string("\x50")}) {
    auto w = dev->Write(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
    ASSERT_FALSE(w) << bad.size();
    EXPECT_EQ(w.Err().Errno(), EINVAL) << w.Err().Message();
    EXPECT_EQ(w.Err().Message(), "write to TUN: Invalid argument");
  }
  // And every packet while the interface is down.
  MustSh("ip link set vtio down");
  std::string p = Udp4("10.9.0.2", "10.9.0.1", 5000, 4000, "x");
  auto w = dev->Write(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.Err().Errno(), EIO) << w.Err().Message();
}

// A blocked Read returns when a past deadline is set from another task; a zero deadline
// clears it; a near deadline ends a Read by itself.
TEST_F(AddressedDeviceTest, ReadDeadline) {
  auto* dl = dynamic_cast<ReadDeadliner*>(dev.get());
  ASSERT_NE(dl, nullptr);
  std::vector<uint8_t> buf(65536);
  base::Task kick = base::Task::Start("kick", [&] {
    std::this_thread::sleep_for(100ms);
    dl->SetReadDeadline(base::Time::FromUnix(1));
  });
  auto t0 = base::SteadyClock::now();
  auto n = dev->Read(buf.data(), buf.size());
  kick.Join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.Err().Is(base::ErrorKind::kTimeout)) << n.Err().Message();
  EXPECT_EQ(n.Err().Message(), "read from TUN: i/o timeout");
  EXPECT_LT(base::SteadyClock::now() - t0, 2s);
  // Later reads fail too until the deadline is cleared.
  EXPECT_FALSE(dev->Read(buf.data(), buf.size()));

  ASSERT_FALSE(dl->SetReadDeadline(base::Time()));
  MustSh("ping -c1 -W1 10.9.0.2 >/dev/null 2>&1 || true");
  n = dev->Read(buf.data(), buf.size());
  ASSERT_TRUE(n) << n.Err().Message();
  EXPECT_EQ(buf[9], IPPROTO_ICMP);

  ASSERT_FALSE(dl->SetReadDeadline(base::Time::Now().Add(150ms)));
  t0 = base::SteadyClock::now();
  n = dev->Read(buf.data(), buf.size());
  auto took = base::SteadyClock::now() - t0;
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.Err().Is(base::ErrorKind::kTimeout));
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

TEST_F(AddressedDeviceTest, ReadReadyTakesOnlyWhatIsQueued) {
  auto* rr = dynamic_cast<ReadyReader*>(dev.get());
  ASSERT_NE(rr, nullptr);
  std::vector<uint8_t> buf(65536);
  auto none = rr->ReadReady(buf.data(), buf.size());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  MustSh("ping -c1 -W1 10.9.0.2 >/dev/null 2>&1 || true");
  auto one = rr->ReadReady(buf.data(), buf.size());
  ASSERT_TRUE(one);
  ASSERT_TRUE(*one);
  EXPECT_EQ(**one, 84u);  // 20 + 8 + 56 bytes of ping's default payload
}

}  // namespace
}  // namespace vover::tun
