// The built daemon through many connection cycles: Down and Up, and the node's server killed
// and back. Afterwards its threads and open descriptors are what they were when it first ran,
// the session runs, and packets still cross the relay. Resident memory is the footprint
// benchmark's (bench/footprint), not asserted here: it is too noisy for a pass or a fail.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "mesh_world.hpp"
#include "proc_sample.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kDownUpCycles = 50;
constexpr int kNodeLossCycles = 10;

MeshWorld::Options soakOptions() {
  MeshWorld::Options o;
  o.nodeTun = "zelkn";
  o.logLevel = "info";
  // A resolver that refuses at once (nothing listens there): system lookups end at once instead
  // of leaving their threads behind for a while after each Up.
  o.resolvConf = std::string("nameserver ") + kNodeIP4 + "\n";
  return o;
}

// Samples until threads and descriptors equal `want`'s, at most `limit`; the last sample.
ProcSample waitForCounts(pid_t pid, const ProcSample& want, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  ProcSample s;
  do {
    s = SettledSample(pid, 1000ms, 10000ms);
    if (s.threads == want.threads && s.fds == want.fds) return s;
  } while (std::chrono::steady_clock::now() < until);
  return s;
}

TEST(SoakE2ETest, CyclesLeaveThreadsAndDescriptorsAsTheyWere) {
  MeshWorld world(soakOptions());
  ASSERT_TRUE(world.Start());
  ASSERT_TRUE(world.RefusePublicResolvers());
  ASSERT_TRUE(world.StartDaemon());
  ASSERT_EQ(world.Enroll().status, 200);
  ASSERT_NO_FATAL_FAILURE(UpRunning(world));
  const pid_t pid = world.DaemonPid();
  ProcSample first = SettledSample(pid);
  ASSERT_TRUE(first.ok);

  for (int i = 0; i < kDownUpCycles; i++) {
    SCOPED_TRACE("down and up " + std::to_string(i));
    ApiReply down = world.Api("POST", "/api/v1/down");
    ASSERT_EQ(down.status, 200) << down.raw;
    ASSERT_EQ(down.body.value("state", ""), "stopped") << down.raw;
    ASSERT_NO_FATAL_FAILURE(UpRunning(world));
  }

  auto events = world.Events();
  ASSERT_TRUE(events->Ok());
  for (int i = 0; i < kNodeLossCycles; i++) {
    SCOPED_TRACE("node loss " + std::to_string(i));
    world.Node().Kill();
    ASSERT_FALSE(events->WaitState("reconnecting", 30s).is_null()) << Json(events->States()).dump();
    ASSERT_TRUE(world.Node().Restart());
    ASSERT_TRUE(world.ConfigureNodeTun());
    // The back-off grows while sessions stay short: 1 s, 2 s, 4 s, 8 s, then 16 s.
    ASSERT_FALSE(events->WaitState("running", 60s).is_null()) << Json(events->States()).dump();
  }
  events.reset();

  ProcSample after = waitForCounts(pid, first, 60s);
  EXPECT_EQ(after.threads, first.threads)
      << "first: " << ThreadNames(first) << "\nafter: " << ThreadNames(after);
  EXPECT_EQ(after.fds, first.fds);
  EXPECT_EQ(world.Status().value("state", ""), "running");
  ShResult ping = world.InClient(std::string("ping -c 3 -i 0.2 -W 2 ") + kMeshGateway);
  EXPECT_EQ(ping.status, 0) << ping.out;
  std::cout << "soak: VmRSS " << first.vmRSS << " kB running, " << after.vmRSS
            << " kB after the cycles; threads " << after.threads << ", descriptors " << after.fds
            << "\n";
  if (HasFailure()) std::cerr << world.Logs();
}

}  // namespace
}  // namespace vover::testing
