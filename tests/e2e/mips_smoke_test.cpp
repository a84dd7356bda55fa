// The 32-bit big-endian MIPS daemon under qemu-mips (user mode), in the mesh world: it starts
// with a state folder and socket, answers the local API, enrols over HTTPS with the test CA as
// its trust store and dials the fake node over SSH with the issued certificate, up to the
// node's tun-setup reply. The data plane cannot come up there (qemu-user does not translate
// the netlink requests that address the TUN interface), so the test pins where it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "core/mesh_proto.hpp"
#include "mesh_world.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(MipsSmokeTest, StartsEnrolsAndDialsUpToTheTunSetup) {
  // It is the MIPS build: a static 32-bit big-endian executable.
  std::ifstream elf(VOVER_MIPS_DAEMON, std::ios::binary);
  std::string head(20, '\0');
  ASSERT_TRUE(elf.read(head.data(), head.size()));
  EXPECT_EQ(head.substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(head[4], 1) << "32-bit";
  EXPECT_EQ(head[5], 2) << "big-endian";
  EXPECT_EQ(static_cast<uint8_t>(head[19]), 8) << "EM_MIPS";

  MeshWorld::Options opts;
  opts.daemonBin = VOVER_MIPS_WRAPPER;
  opts.nodeTun = "zelkn";
  MeshWorld world(opts);
  ASSERT_TRUE(world.Start());
  ASSERT_TRUE(world.StartDaemon());
  // Built without sd-bus, and it says so once, right after "daemon started".
  ASSERT_TRUE(world.WaitForDaemonLog("built without D-Bus")) << world.DaemonLog();
  std::string log = world.DaemonLog();
  size_t first = log.find("built without D-Bus");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_FALSE(contains(log.substr(first + 1), "built without D-Bus")) << log;

  Json status = world.Status();
  EXPECT_EQ(status.value("state", ""), "stopped") << status.dump();
  EXPECT_EQ(status.value("enrolled", true), false) << status.dump();

  ApiReply enrolled = world.Enroll();
  ASSERT_EQ(enrolled.status, 200) << enrolled.raw << world.Logs();
  EXPECT_EQ(world.Status().value("enrolled", false), true);

  auto up = world.Send("POST", "/api/v1/up", {{"data_plane", "ssh"}});
  Json auth = world.Node().WaitEvent("auth", "", 60000ms);
  ASSERT_FALSE(auth.is_null()) << world.Logs();
  EXPECT_EQ(auth.value("user", ""), "zelk");
  EXPECT_FALSE(auth.contains("error")) << auth.dump();
  EXPECT_EQ(auth["extensions"].value("mesh-device-id", ""), "dev-0001");
  Json setup = world.Node().WaitEvent("request", std::string(core::kMeshRequestTunSetup), 60000ms);
  ASSERT_FALSE(setup.is_null()) << world.Logs();

  // Where it stops: qemu-user passes the TUN device's link dump on with its attributes mangled
  // (here: "interface zelk not found: netlink: malformed reply: attribute runs past the
  // message"), so the interface cannot be addressed, every attempt, and Up gives up at its own
  // limit with the TUN set-up as the cause. How exactly the dump is mangled depends on the
  // kernel's attributes and qemu's version, so only the step is pinned.
  ApiReply reply = up->Finish(120000ms);
  EXPECT_EQ(reply.status, 500) << reply.raw;
  EXPECT_EQ(reply.body.value("error", "").rfind("mesh did not come up in 30s: setup TUN: ", 0), 0u)
      << reply.raw << world.Logs();
  EXPECT_TRUE(world.Node().WaitEvent("channel", "", 100ms).is_null())
      << "no frame channel was opened";
}

}  // namespace
}  // namespace vover::testing
