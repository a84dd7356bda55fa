/*
 * Tests how the status response is encoded as JSON and how Daemon::Status builds it from daemon
 * fields. The encoding tests compare a fully filled response with a golden file and a nearly empty
 * one with exact compact strings, which shows that empty fields are left out. The fixture builds a
 * daemon on a temporary directory with a fake world and a fake clock. Each test writes internal
 * fields through DaemonTestAccess while holding the daemon mutex, then reads Status. Tests that
 * install devices, a router or a running state clear them again before TearDown destroys the
 * daemon.
 */
#include "vover/local_api/status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/json_decode.hpp"
#include "core/naming.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_components.hpp"
#include "fakes/fake_world.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"
#include "vover/session/session.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using namespace std::chrono_literals;

// Golden files are read from the source tree, not from the build directory.
std::string golden(const std::string& name) {
  return vover::testing::ReadText(vover::testing::SourceDir() + "/tests/vover/testdata/" + name);
}

// Every field is set, so the golden file checks both the presence and the order of each key.
TEST(StatusJsonTest, EveryFieldInDocumentedOrder) {
  StatusResponse s;
  s.State = "running";
  s.ClientIP = "100.100.1.2";
  s.ClientIPv6 = "fd7a:656c:6b00:100::6464:102";
  s.Hostname = "router-1";
  s.Gateway = "100.100.0.1";
  s.IPv6Gateway = "fd7a:656c:6b00:100::1";
  s.Subnet = "100.100.0.0/16";
  s.IPv6Subnet = "fd7a:656c:6b00:0100::/64";
  Peer p;
  p.IP = "100.100.1.3";
  p.Hostname = "laptop";
  p.IsExitNode = true;
  p.AdvertisedSubnets = {"192.168.1.0/24"};
  s.Peers = {p, Peer{.IP = "100.100.1.4"}};
  s.UptimeSeconds = 3600;
  s.TunDevice = "zelk";
  s.DataPlane = "wg";
  s.DataPlaneMode = "auto";
  s.SSHAddress = "203.0.113.7:22";
  s.NodeHostname = "node-fra-1";
  s.ErrorMessage = "something went wrong";
  s.Enrolled = true;
  s.TeamID = 42;
  s.TeamName = "Team";
  s.UserEmail = "user@example.test";
  s.DeviceID = "dev-1";
  s.AdvertiseExitNode = true;
  s.AdvertiseRoutes = {"10.0.0.0/8", "172.16.0.0/12"};
  s.AdvertiseStatus = {{"10.0.0.0/8", "approved"}, {"172.16.0.0/12", "pending"}};
  s.ExitNode = "exit-1";
  s.ActiveExitPeer = ExitPeerInfo{"dev-9", "100.100.9.9", "exit-1"};
  s.ConsumedSubnets = {"192.168.1.0/24"};
  s.ForwardingBlocked = "ufw";
  s.ForwardingHint = "ufw route allow in on zelk";
  s.CountryRoutesApplied = 10;
  s.CountryRoutesTotal = 20;
  s.ExitNodeCountryInclude = {"de"};
  s.ExitNodeCountryExclude = {"us"};
  s.ExitNodeRoutesInclude = {"1.1.1.0/24"};
  s.ExitNodeRoutesExclude = {"8.8.8.0/24"};
  s.FallbackToDirect = true;
  s.FallbackToDirectGraceSeconds = 60;
  s.FallbackTriggered = true;
  s.FallbackTriggeredAt = base::Time::FromUnix(1700000000, 120000000);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is pinned to UTC beforehand so the encoded timestamp does not depend on the machine's zone.
  // The added newline matches the golden file's final line.
  EXPECT_EQ(base::DumpJsonIndent(ToJson(s)) + "\n", golden("status_full.golden"));
}

TEST(StatusJsonTest, EmptyFieldsAreLeftOut) {
  StatusResponse s;
  s.State = "stopped";
  // Of the unset fields only enrolled is emitted, even when false.
  EXPECT_EQ(base::DumpJson(ToJson(s)), R"({"state":"stopped","enrolled":false})");
  // An exit peer without a host name keeps its two fixed keys.
  s.ActiveExitPeer = ExitPeerInfo{"dev-9", "100.100.9.9", ""};
  EXPECT_EQ(
      base::DumpJson(ToJson(s)),
      R"({"state":"stopped","enrolled":false,"active_exit_peer":{"device_id":"dev-9","client_ip":"100.100.9.9"}})");
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions o;
    o.components = world.Components();
    // The fake clock lets the uptime test advance steady and wall time separately.
    o.clock = &clock;
    d = Daemon::New(tmp.Path(), std::move(o));
  }
  void TearDown() override { d.reset(); }
  std::string statusText() { return base::DumpJson(ToJson(d->Status())); }
  // Without a certificate host name the status shows the sanitised local one.
  static std::string hostField() {
    // An empty sanitised name drops the key entirely. The returned text includes the trailing
    // comma so it can be spliced between other keys.
    std::string host = core::SanitizeHostname(localHostname());
    return host.empty() ? "" : R"("hostname":")" + host + R"(",)";
  }

  vover::testing::TempDir tmp;
  fakes::FakeWorld world;
  base::FakeClock clock;
  std::unique_ptr<Daemon> d;
};

TEST_F(StatusTest, NeverEnrolledNeverConnected) {
  // A fresh daemon reports the default data plane mode and no session fields.
  EXPECT_EQ(statusText(), R"({"state":"stopped",)" + hostField() +
                              R"("data_plane_mode":"auto","enrolled":false})");
}

TEST_F(StatusTest, DataPlaneModeFromThePersistedOption) {
  struct Case {
    std::string stored, want;
  } cases[] = {{"", "auto"}, {"auto", "auto"}, {"wg", "wg"}, {"ssh", "ssh"}, {"WG", ""}, {"x", ""}};
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::persistent(*d).DataPlane = c.stored;
    }
    EXPECT_EQ(d->Status().DataPlaneMode, c.want) << c.stored;
  }
}

TEST_F(StatusTest, DataPlaneFromTheDevice) {
  // With no device the field is empty, with only the tun device it is "ssh", and once a wg device
  // is set it is "wg" even though the tun device is still there.
  EXPECT_EQ(d->Status().DataPlane, "");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::tunDev(*d) = std::make_shared<fakes::FakeTunDevice>(world.log);
  }
  EXPECT_EQ(d->Status().DataPlane, "ssh");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::wgDev(*d) = std::make_shared<fakes::FakeWgDevice>(world.log);
  }
  EXPECT_EQ(d->Status().DataPlane, "wg");
  // The devices are cleared under the lock so the daemon is destroyed without fakes attached.
  std::lock_guard<std::mutex> lk(A::mu(*d));
  A::tunDev(*d) = nullptr;
  A::wgDev(*d) = nullptr;
}

TEST_F(StatusTest, UptimeInWholeSecondsOnTheSteadyClock) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::startedAtSteady(*d) = clock.Now();
  }
  // 90.9 s of steady time is truncated to 90 whole seconds.
  clock.Advance(90900ms);
  // A wall-clock step does not change the uptime.
  clock.StepWall(-std::chrono::hours(5));
  EXPECT_EQ(d->Status().UptimeSeconds, 90);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // Without a start time the uptime is 0.
    A::startedAtSteady(*d).reset();
  }
  EXPECT_EQ(d->Status().UptimeSeconds, 0);
}

TEST_F(StatusTest, CountryProgressOnlyWithATotal) {
  auto router = std::make_shared<fakes::FakeRouter>(world.log);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::router(*d) = router;
  }
  router->applied = 0;
  router->total = 0;
  // With a total of 0 neither country_routes key is emitted.
  EXPECT_EQ(statusText().find("country_routes"), std::string::npos);
  router->applied = 3;
  router->total = 10;
  auto s = d->Status();
  EXPECT_EQ(s.CountryRoutesApplied, 3);
  EXPECT_EQ(s.CountryRoutesTotal, 10);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  A::router(*d) = nullptr;
}

TEST_F(StatusTest, FallbackGraceOnlyWhenEnabled) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::fallbackEnabled(*d) = false;
    A::fallbackGrace(*d) = 45s;
    A::fallbackTriggered(*d) = false;
    A::fallbackTriggeredAt(*d) = base::Time::FromUnix(1700000000);
  }
  auto s = d->Status();
  // While fallback is disabled, both the grace and the trigger time are hidden even though they
  // are set.
  EXPECT_EQ(s.FallbackToDirectGraceSeconds, 0);
  EXPECT_FALSE(s.FallbackTriggeredAt);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::fallbackEnabled(*d) = true;
    A::fallbackTriggered(*d) = true;
  }
  s = d->Status();
  // The 45 s grace is reported as whole seconds.
  EXPECT_EQ(s.FallbackToDirectGraceSeconds, 45);
  EXPECT_TRUE(s.FallbackTriggered);
  EXPECT_EQ(s.FallbackTriggeredAt, base::Time::FromUnix(1700000000));
}

TEST_F(StatusTest, SessionAndPersistedFields) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, State::kRunning);
    A::clientIP(*d) = "100.100.1.2";
    A::subnet(*d) = "100.100.0.0/16";
    A::sshAddr(*d) = "203.0.113.7:22";
    A::nodeHostname(*d) = "node-1";
    A::tunDevice(*d) = "zelk";
    A::peers(*d) = {Peer{.IP = "100.100.1.3", .Hostname = "laptop"}};
    A::activeExitPeer(*d) =
        std::make_shared<const ExitPeerInfo>(ExitPeerInfo{"d", "100.100.1.3", "laptop"});
    A::appliedSubnetRoutes(*d) = {"192.168.1.0/24"};
    A::advertiseStatus(*d) = std::map<std::string, std::string>{{"10.0.0.0/8", "approved"}};
    auto& p = A::persistent(*d);
    p.ExitNode = "laptop";
    p.ExitNodeExtraIncludeRoutes = {"1.1.1.0/24"};
    p.ExitNodeExtraExcludeRoutes = {"8.8.8.0/24"};
    p.MeshEnrollment = MeshEnrollment{};
    p.MeshEnrollment->UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAA";
  }
  // Unset IPv6 and gateway fields are absent. consumed_subnets comes from the applied subnet
  // routes, the include and exclude route lists come from the persisted extra routes, and enrolled
  // is true because an enrolment with a certificate is stored.
  EXPECT_EQ(
      statusText(),
      R"({"state":"running","client_ip":"100.100.1.2",)" + hostField() +
          R"("subnet":"100.100.0.0/16",)"
          R"("peers":[{"ip":"100.100.1.3","hostname":"laptop"}],"tun_device":"zelk",)"
          R"("data_plane_mode":"auto","ssh_address":"203.0.113.7:22","node_hostname":"node-1",)"
          R"("enrolled":true,"advertise_status":{"10.0.0.0/8":"approved"},"exit_node":"laptop",)"
          R"("active_exit_peer":{"device_id":"d","client_ip":"100.100.1.3","hostname":"laptop"},)"
          R"("consumed_subnets":["192.168.1.0/24"],"exit_node_routes_include":["1.1.1.0/24"],)"
          R"("exit_node_routes_exclude":["8.8.8.0/24"]})");
  std::lock_guard<std::mutex> lk(A::mu(*d));
  // The state is put back to stopped before the daemon is destroyed.
  A::setStateLocked(*d, State::kStopped);
}

}  // namespace
}  // namespace vover::daemon
