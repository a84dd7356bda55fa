// The relay plane's interface set-up with the real TUN device, link configuration and router
// in a fresh network namespace per case; only the DNS manager is a fake.
#include <gtest/gtest.h>

#include <string>

#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tun/linux_device.hpp"
#include "tunlink/iface.hpp"
#include "tunroute/linux_router.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using vover::testing::MustSh;
using vover::testing::Sh;

class SetupTunNetnsTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    DaemonOptions o;
    o.components = world.Components();
    o.components.openTun = [](const std::string& name, int mtu) { return tun::Open(name, mtu); };
    o.components.removeStaleLink = tunlink::removeNonTunLink;
    o.components.configureTunIP = tunlink::configureTunIP;
    o.components.configureTunIPv6 = tunlink::configureTunIPv6;
    o.components.newDNSManager = [this]() -> std::shared_ptr<tundns::Manager> {
      return std::make_shared<fakes::FakeDnsManager>(world.log);
    };
    d = Daemon::New("", std::move(o));
    std::lock_guard<std::mutex> lk(A::mu(*d));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    A::meshCtx(*d) = ctx;
    A::meshCancel(*d) = cancel;
    A::connGen(*d) = 1;
    A::router(*d) = tunroute::New();
    A::setStateLocked(*d, State::kConnecting);
    conn = A::currentConnLocked(*d);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::downLocked(*d);
    }
    d.reset();
  }
  core::TunSetupResponse reply() {
    core::TunSetupResponse r;
    r.ClientIP = "100.64.0.2";
    r.Subnet = "100.64.0.0/10";
    r.MTU = 1000;
    return r;
  }

  fakes::FakeWorld world;
  std::unique_ptr<Daemon> d;
  ConnRef conn;
};

// The interface carries its address as /32 with the clamped MTU, the overlay route goes through
// it, and the teardown removes all of it.
TEST_F(SetupTunNetnsTest, BuildsTheInterfaceAndItsRoutes) {
  ASSERT_FALSE(A::setupTUNAndRoutes(*d, conn, reply()));
  std::string addr = MustSh("ip -o -4 addr show dev zelk");
  EXPECT_NE(addr.find("inet 100.64.0.2/32"), std::string::npos) << addr;
  EXPECT_NE(MustSh("ip -o link show dev zelk").find("mtu 1280"), std::string::npos);
  std::string routes = MustSh("ip route show table all");
  EXPECT_NE(routes.find("100.64.0.0/10 dev zelk"), std::string::npos) << routes;
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::tunDevice(*d), "zelk");
    A::downLocked(*d);
  }
  EXPECT_NE(Sh("ip link show dev zelk").status, 0);
  routes = MustSh("ip route show table all");
  EXPECT_EQ(routes.find("100.64.0.0/10"), std::string::npos) << routes;
}

// A link of another kind left under the name (a crash on the WireGuard plane) is replaced.
TEST_F(SetupTunNetnsTest, LeftoverLinkOfAnotherKindIsReplaced) {
  MustSh("ip link add zelk type veth peer name zelk-p");
  ASSERT_FALSE(A::setupTUNAndRoutes(*d, conn, reply()));
  EXPECT_NE(MustSh("ip -d link show dev zelk").find("tun"), std::string::npos);
  EXPECT_NE(Sh("ip link show dev zelk-p").status, 0) << "its peer went with it";
}

// A router failure closes the device: the interface is gone again.
TEST_F(SetupTunNetnsTest, FailedRoutesLeaveNoInterface) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::router(*d) = nullptr;
  }
  base::Error err = A::setupTUNAndRoutes(*d, conn, reply());
  EXPECT_EQ(err.Message(), "router not initialized (Up() not called?)");
  EXPECT_NE(Sh("ip link show dev zelk").status, 0);
}

}  // namespace
}  // namespace vover::daemon
