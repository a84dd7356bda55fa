// The probe's echo on a real raw socket: a peer namespace that answers, one that is silent,
// and replies that are not ours (another source, another identifier or sequence number),
// which the wait skips until its time-out.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "exitprobe/probe.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::exitprobe {
namespace {

using namespace std::chrono_literals;
using vover::testing::MustSh;

base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

// Sends echo replies from the peer namespace: "src id seq" triples, each every 20 ms for the
// given seconds.
const char* kReplySender = R"(
import socket, struct, sys, time
def csum(b):
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff)
    s += s >> 16
    return ~s & 0xffff
dst, secs = sys.argv[1], float(sys.argv[2])
socks = []
for t in sys.argv[3:]:
    src, ident, seq = t.split(':')
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.bind((src, 0))
    body = b'zelk-exit-probe\x00'
    m = struct.pack('!BBHHH', 0, 0, 0, int(ident), int(seq)) + body
    m = m[:2] + struct.pack('!H', csum(m)) + m[4:]
    socks.append((s, m))
end = time.time() + secs
while time.time() < end:
    for s, m in socks:
        s.sendto(m, (dst, 0))
    time.sleep(0.02)
)";

class DefaultPingTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    peer = std::make_unique<vover::testing::NetNs>("vxp");
    std::string a = vover::testing::UniqueName("xa"), b = vover::testing::UniqueName("xb");
    veth = std::make_unique<vover::testing::Veth>(a, "", b, peer->Name());
    MustSh("ip addr add 10.9.0.1/24 dev " + a + " && ip link set " + a +
           " up && ip link set lo up");
    MustSh("ip -n " + peer->Name() + " addr add 10.9.0.2/24 dev " + b);
    MustSh("ip -n " + peer->Name() + " addr add 10.9.0.3/24 dev " + b);
    MustSh("ip -n " + peer->Name() + " link set " + b + " up");
    script = tmp.File("send.py");
    vover::testing::WriteText(script, kReplySender);
  }
  void silence() {
    peer->MustExec(
        "nft 'add table ip t; add chain ip t in { type filter hook input priority 0; }; "
        "add rule ip t in icmp type echo-request drop'");
  }
  // Starts the sender of the given "src:id:seq" replies to 10.9.0.1.
  void sendReplies(const std::string& triples, double secs) {
    ASSERT_TRUE(sender.Start({"ip", "netns", "exec", peer->Name(), "/usr/bin/python3", script,
                              "10.9.0.1", std::to_string(secs), triples},
                             tmp.File("sender.log")));
    // Its first packets are out before the wait starts.
    std::this_thread::sleep_for(200ms);
  }

  vover::testing::TempDir tmp;
  std::unique_ptr<vover::testing::NetNs> peer;
  std::unique_ptr<vover::testing::Veth> veth;
  vover::testing::HelperProcess sender;
  std::string script;
  const uint16_t id = static_cast<uint16_t>(::getpid() & 0xffff);
};

TEST_F(DefaultPingTest, ReplyFromTheTarget) {
  auto r = defaultPing(A("10.9.0.2"), 1s, 1);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_TRUE(*r);
  // The IPv4-mapped form is the same target.
  r = defaultPing(A("::ffff:10.9.0.2"), 1s, 2);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_TRUE(*r);
}

TEST_F(DefaultPingTest, SilenceIsNoReplyWithoutError) {
  silence();
  auto start = std::chrono::steady_clock::now();
  auto r = defaultPing(A("10.9.0.2"), 400ms, 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_FALSE(*r);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
}

TEST_F(DefaultPingTest, RepliesThatAreNotOursAreSkipped) {
  silence();
  const std::string ours = std::to_string(id);
  const std::string other = std::to_string(static_cast<uint16_t>(id + 1));
  // From another address with our identifier and sequence number; from the target with
  // another identifier; from the target with another sequence number.
  sendReplies("10.9.0.3:" + ours + ":7 10.9.0.2:" + other + ":7 10.9.0.2:" + ours + ":8", 2);
  auto r = defaultPing(A("10.9.0.2"), 800ms, 7);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_FALSE(*r);
  sender.Wait(5000ms);

  // The same kind of packet with everything matching is taken.
  sendReplies("10.9.0.2:" + ours + ":9", 2);
  r = defaultPing(A("10.9.0.2"), 800ms, 9);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_TRUE(*r);
}

TEST(DefaultPingInputTest, OnlyIPv4Targets) {
  auto r = defaultPing(A("2001:db8::1"), 100ms, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Err().Is(base::ErrorKind::kInvalid));
}

}  // namespace
}  // namespace vover::exitprobe
