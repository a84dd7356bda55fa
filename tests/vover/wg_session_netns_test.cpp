// The gateway-loss probe of a WireGuard session with the real ICMP echo, across a veth link to
// a gateway in a namespace of its own whose echoes an nftables rule can drop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fakes/daemon_access.hpp"
#include "support/netns.hpp"
#include "vover/daemon.hpp"
#include "vover/dataplane/ping.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using namespace std::chrono_literals;
using vover::testing::MustSh;
using vover::testing::NetNs;
using vover::testing::UniqueName;
using vover::testing::Veth;

constexpr char kGateway[] = "100.64.0.1";

class LossProbeNetnsTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    node = std::make_unique<NetNs>("vwgl");
    std::string here = UniqueName("vl"), there = UniqueName("vg");
    veth = std::make_unique<Veth>(here, "", there, node->Name());
    MustSh("ip link set lo up && ip addr add 100.64.0.2/24 dev " + here + " && ip link set " +
           here + " up");
    node->MustExec("ip link set lo up");
    node->MustExec("ip addr add " + std::string(kGateway) + "/24 dev " + there);
    node->MustExec("ip link set " + there + " up");
    DaemonOptions o;
    o.components.pingOnce = [this](const base::Context& ctx, const base::Addr& ip,
                                   base::Duration limit) {
      auto rtt = pingOnce(ctx, ip, limit);
      (rtt ? answered : lost)++;
      return rtt;
    };
    d = Daemon::New("", std::move(o));
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }
  void TearDown() override {
    cancel();
    A::waitTasks(*d, 10s);
    d.reset();
    veth.reset();
    node.reset();
  }
  // The gateway drops every echo request from now on.
  void dropEchoes() {
    node->MustExec("nft add table inet vwgl");
    node->MustExec("nft add chain inet vwgl in '{ type filter hook input priority 0; }'");
    node->MustExec("nft add rule inet vwgl in icmp type echo-request drop");
  }
  base::Chan<bool> start() {
    WGLossProbeOptions o;
    o.interval = 50ms;
    o.timeout = 150ms;
    o.window = 6;
    o.fails = 2;
    return A::startWGLossProbe(*d, ctx, *base::Addr::Parse(kGateway), o);
  }
  bool waitFor(const std::function<bool()>& pred, base::Duration limit = 20s) {
    auto end = base::SteadyClock::now() + limit;
    while (base::SteadyClock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  std::unique_ptr<NetNs> node;
  std::unique_ptr<Veth> veth;
  std::unique_ptr<Daemon> d;
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<int> answered{0}, lost{0};
};

// A gateway that answered and then drops its echoes fires the probe once the window holds
// enough losses.
TEST_F(LossProbeNetnsTest, DropAfterAnswersFires) {
  auto signal = start();
  ASSERT_TRUE(waitFor([&] { return answered >= 8; })) << "answered " << answered;
  EXPECT_EQ(lost, 0);
  EXPECT_FALSE(signal.TryRecv());
  dropEchoes();
  EXPECT_TRUE(signal.RecvFor(base::Context::Background(), 20s));
  EXPECT_GE(lost, 2);
}

// A gateway that drops echoes from the start is never judged.
TEST_F(LossProbeNetnsTest, DroppingFromTheStartNeverFires) {
  dropEchoes();
  auto signal = start();
  ASSERT_TRUE(waitFor([&] { return lost >= 18; })) << "lost " << lost;
  EXPECT_EQ(answered, 0);
  EXPECT_FALSE(signal.TryRecv());
}

}  // namespace
}  // namespace vover::daemon
