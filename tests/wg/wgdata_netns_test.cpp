// The interface set-up against the real kernel, each case in a fresh network namespace. This
// host has no WireGuard module, so what runs here is the availability answer and the failure
// paths; the kernel WireGuard itself is tested in the qemu guest.
#include <string>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "wg/genl_client.hpp"
#include "wg/wgdata.hpp"

namespace vover::wg {
namespace {

using vover::testing::MustSh;
using vover::testing::Sh;

class WgDataNetnsTest : public vover::testing::FreshNetnsTest {};

Config config() {
  Config cfg;
  cfg.PrivateKey.fill(1);
  cfg.ClientIP = *base::Addr::Parse("100.64.0.2");
  cfg.Subnet = *base::Prefix::Parse("100.64.0.0/10");
  cfg.ClientIPv6 = *base::Addr::Parse("fd7a::2");
  cfg.IPv6Subnet = *base::Prefix::Parse("fd7a::/48");
  cfg.PeerPubKey.fill(2);
  cfg.Endpoint = *base::AddrPort::Parse("192.0.2.1:51820");
  return cfg;
}

bool kernelMakesWireGuardLinks() {
  bool ok = Sh("ip link add wgcheck0 type wireguard").status == 0;
  if (ok) MustSh("ip link del wgcheck0");
  return ok;
}

TEST_F(WgDataNetnsTest, AvailabilityIsWhatTheKernelSays) {
  // `ip` is the independent witness: the family resolves exactly when the kernel can make
  // WireGuard links (on this host: neither).
  const bool kernel = kernelMakesWireGuardLinks();
  EXPECT_EQ(KernelWireGuardAvailable(), kernel);
  auto client = ConfigClient::Open();
  EXPECT_EQ(client.Ok(), kernel);
  if (!client) {
    EXPECT_TRUE(client.Err().Is(base::ErrorKind::kNotFound)) << client.Err().Message();
    EXPECT_NE(client.Err().Message().find("wireguard"), std::string::npos);
  }
}

TEST_F(WgDataNetnsTest, SetupWithoutWireGuardFailsAndLeavesNoLink) {
  if (kernelMakesWireGuardLinks()) GTEST_SKIP() << "this kernel has WireGuard (see the qemu suite)";
  // A stale "zelk" of another kind, as a crashed run of the relay could leave: deleted first.
  MustSh("ip link add zelk type veth peer name zelkp");
  auto dev = wg::Setup(config());
  ASSERT_FALSE(dev);
  const std::string msg = dev.Err().Message();
  EXPECT_EQ(msg.rfind("create wireguard link zelk: ", 0), 0u) << msg;
  EXPECT_TRUE(dev.Err().Is(base::ErrorKind::kUnsupported)) << msg;
  EXPECT_NE(Sh("ip link show zelk").status, 0) << "a zelk link was left behind";
  EXPECT_NE(Sh("ip link show zelkp").status, 0);
}

TEST_F(WgDataNetnsTest, SetupWithoutEndpointMakesNothing) {
  MustSh("ip link add zelk type veth peer name zelkp");
  Config cfg = config();
  cfg.Endpoint.reset();
  auto dev = wg::Setup(cfg);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.Err().Message(), "wgdata: endpoint is required");
  // Refused before touching anything: the stale link is still there.
  EXPECT_EQ(Sh("ip link show zelk").status, 0);
}

}  // namespace
}  // namespace vover::wg
