// The exit node client's helpers: the target an `exit_node` option names, the kind of the peer
// it finds, the device-token client and the refusals only the advertise node's owner can lift.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;

class ExitHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions o;
    o.components = world.Components();
    o.components.newControlPlane = cp.Factory();
    o.clock = &clock;
    d = Daemon::New(tmp.Path(), std::move(o));
  }
  void TearDown() override { d.reset(); }
  void setPeers(std::vector<Peer> list) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::peers(*d) = std::move(list);
  }

  vover::testing::TempDir tmp;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  base::FakeClock clock;
  std::unique_ptr<Daemon> d;
};

TEST_F(ExitHelpersTest, ResolveExitNodeTarget) {
  setPeers({
      Peer{.IP = "100.64.0.9",
           .IPv6 = "fd7a:656c:6b00::9",
           .Hostname = "exit-1",
           .IsExitNode = true},
      Peer{.IP = "", .IPv6 = "fd7a:656c:6b00::7", .Hostname = "v6only"},
      Peer{.IP = "100.64.0.5", .Hostname = "twin"},
      Peer{.IP = "100.64.0.6", .Hostname = "Twin"},
      Peer{.IP = "100.64.0.8", .Hostname = "same"},
      Peer{.IP = "100.64.0.8", .Hostname = "same"},
  });
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"Exit-1.ZELK", "100.64.0.9", ""},
      {" 100.64.0.9 ", "100.64.0.9", ""},
      // An address is taken as it is, whether a peer has it or not.
      {"100.64.0.77", "100.64.0.77", ""},
      {"::ffff:100.64.0.9", "100.64.0.9", ""},
      {"fd7a:656c:6b00::9", "100.64.0.9", ""},
      {"FD7A:656C:6B00:0::9.zelk", "100.64.0.9", ""},
      {"fd7a:656c:6b00::7", "",
       "peer with mesh IPv6 \"fd7a:656c:6b00::7\" has no v4 mesh IP in peer-list"},
      {"fd7a:656c:6b00::99", "",
       "mesh IPv6 \"fd7a:656c:6b00::99\" not found in peer-list (run 'zelk mesh peers')"},
      {".zelk", "", "target is empty"},
      {"  ", "", "target is empty"},
      {"V6ONLY", "", "peer \"V6ONLY\" has no mesh IP in peer-list"},
      {"nobody.zelk", "",
       "peer hostname \"nobody.zelk\" not found in mesh peer-list (run 'zelk mesh peers' to see "
       "available peers)"},
      {"twin", "",
       "peer hostname \"twin\" matches 2 peers in mesh peer-list (100.64.0.5, 100.64.0.6); name "
       "the "
       "exit by its mesh IP"},
      // Two entries of one device are one peer.
      {"same", "100.64.0.8", ""},
  };
  for (const auto& c : cases) {
    auto r = A::resolveExitNodeTarget(*d, c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.Err().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.Err().Message(), c.err) << c.in;
    }
  }
}

TEST_F(ExitHelpersTest, ExitPeerKind) {
  setPeers({Peer{.IP = "100.64.0.9", .IsExitNode = true}, Peer{.IP = "100.64.0.5"}});
  auto k = A::exitPeerKind(*d, "100.64.0.9");
  EXPECT_TRUE(k.found && k.isExit);
  k = A::exitPeerKind(*d, "100.64.0.5");
  EXPECT_TRUE(k.found && !k.isExit);
  k = A::exitPeerKind(*d, "100.64.0.1");
  EXPECT_FALSE(k.found || k.isExit);
}

TEST_F(ExitHelpersTest, BuildDeviceTokenAPI) {
  auto r = A::buildDeviceTokenAPI(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "missing device token in enrollment");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).MeshEnrollment = MeshEnrollment{};
    A::persistent(*d).MeshEnrollment->DeviceToken = "tok-1";
  }
  r = A::buildDeviceTokenAPI(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "zelk_address is empty");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).ZelkAddress = "https://cp.example";
  }
  r = A::buildDeviceTokenAPI(*d);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(r->token, "tok-1");
  EXPECT_EQ(r->address, "https://cp.example");
}

TEST(ExitPermissionTest, KnownRefusals) {
  EXPECT_TRUE(isExitPermissionDenied("exit assignment: AdvertiseUseDenied: no"));
  EXPECT_TRUE(isExitPermissionDenied("the owner of the advertise node must grant access"));
  EXPECT_FALSE(isExitPermissionDenied("no active 0.0.0.0/0 offer"));
  EXPECT_FALSE(isExitPermissionDenied(""));
}

}  // namespace
}  // namespace vover::daemon
