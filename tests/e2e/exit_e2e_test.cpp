// Exit nodes end to end: the built daemon uses a peer of the exit world (exit_world.hpp) as its
// exit, with the control plane, the nodes and the bootstrap resolvers kept outside the tunnel,
// fallback to direct when the exit stops answering, and nothing left behind by a pushed bind,
// a Down or a crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/mesh_proto.hpp"
#include "exit_world.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

const Json kExitUp = {{"exit_node", "EXIT-1.zelk"},
                      {"fallback_to_direct", true},
                      {"fallback_to_direct_grace", "10s"}};

class ExitE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_unique<ExitWorld>();
    ASSERT_TRUE(world->Start()) << world->Logs();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << world->Logs();
  }
  void upRunning(const Json& body = kExitUp) {
    ApiReply up = world->Up(body);
    ASSERT_EQ(up.status, 200) << up.raw;
    ASSERT_EQ(up.body.value("state", ""), "running") << up.raw;
  }
  size_t assignments() { return world->CPRequests("/exit-assignment").size(); }
  std::string routeGet(const std::string& ip) {
    return world->Mesh().InClient("ip route get " + ip).out;
  }
  Json status() { return world->Mesh().Status(); }

  std::unique_ptr<ExitWorld> world;
};

TEST_F(ExitE2ETest, TrafficLeavesThroughTheExitAndTheServiceStaysOutside) {
  upRunning();
  Json st = status();
  ASSERT_TRUE(st.contains("active_exit_peer")) << st.dump();
  EXPECT_EQ(st["active_exit_peer"].value("client_ip", ""), kExitMesh4);
  EXPECT_EQ(st["active_exit_peer"].value("hostname", ""), "exit-1");
  EXPECT_EQ(st.value("fallback_to_direct_grace_seconds", 0), 10);
  EXPECT_EQ(assignments(), 1u);

  // Both families, TCP, UDP and ping, a socket bound to the LAN address too: the server sees
  // the exit, and nothing goes around it.
  world->ResetLeaks();
  EXPECT_EQ(world->Tool(std::string("tcp ") + kServer4), std::string("seen ") + kExitMasq4);
  EXPECT_EQ(world->Tool(std::string("udp ") + kServer4), std::string("seen ") + kExitMasq4);
  EXPECT_EQ(world->Tool(std::string("tcp ") + kServer6), std::string("seen ") + kExitMasq6);
  EXPECT_EQ(world->Tool(std::string("udp ") + kServer6), std::string("seen ") + kExitMasq6);
  EXPECT_EQ(world->Tool(std::string("tcp ") + kServer4 + " " + kClientIP4),
            std::string("seen ") + kExitMasq4);
  EXPECT_EQ(world->Tool(std::string("udp ") + kServer4 + " " + kClientIP4),
            std::string("seen ") + kExitMasq4);
  EXPECT_EQ(world->Mesh().InClient(std::string("ping -c 2 -W 3 ") + kServer4).status, 0);
  EXPECT_EQ(world->Mesh().InClient(std::string("ping -6 -c 2 -W 3 ") + kServer6).status, 0);
  EXPECT_EQ(world->Leaks(), 0u);

  // The control plane, both nodes and each bootstrap resolver: natively, through 7173.
  for (const std::string ip :
       {kCPIP, kNodeIP4, kNode2IP, "8.8.8.8", "1.1.1.1", "77.88.8.8", "2001:4860:4860::8888",
        "2606:4700:4700::1111", "2a02:6b8::feed:ff"}) {
    std::string r = routeGet(ip);
    EXPECT_TRUE(contains(r, "table 7173")) << ip << ": " << r;
    EXPECT_FALSE(contains(r, "dev zelk")) << ip << ": " << r;
  }
  EXPECT_TRUE(contains(routeGet(kServer4), "dev zelk")) << routeGet(kServer4);
  ApiReply nodes = world->Mesh().Api("GET", "/api/v1/mesh/nodes");
  EXPECT_EQ(nodes.status, 200) << nodes.raw;
  auto seen = world->CPRequests("/mesh_nodes");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().value("client", ""), kClientIP4) << seen.back().dump();

  // Names: through the exit to the upstream, and the mesh's own from the stub.
  ShResult www = world->Mesh().InDaemonRoot("getent hosts www.internet.test");
  EXPECT_EQ(www.status, 0) << www.out;
  EXPECT_TRUE(contains(www.out, kServer4) || contains(www.out, kServer6)) << www.out;
  ShResult peer = world->Mesh().InDaemonRoot("getent hosts peer-1.zelk");
  EXPECT_EQ(peer.status, 0) << peer.out;
  EXPECT_TRUE(contains(peer.out, kMeshPeerIP)) << peer.out;

  // From an empty cache with one bootstrap resolver silent, Up still bypasses the control
  // plane: no one name or resolver holds up the others.
  ASSERT_EQ(world->Down().status, 200);
  ASSERT_EQ(world->Mesh().StopDaemon(), 0);
  Json file = world->Mesh().StateFile();
  file.erase("mesh_cp_bypass_cache");
  WriteText(world->Mesh().StatePath(), file.dump());
  world->SilenceResolver("1.1.1.1");
  ASSERT_TRUE(world->Mesh().StartDaemon());
  upRunning();
  std::string log = world->Mesh().DaemonLog();
  auto at = log.rfind("infra bypass: initial set on Up");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(contains(line, kCPIP)) << line;
}

TEST_F(ExitE2ETest, RedialAndNodeSwitchKeepTrafficInTheExit) {
  // No fallback here: a redial that waits for the control plane's name longer than a grace
  // would take the exit away, which is not what this case looks at.
  world->ListNodes(true, false);
  upRunning({{"exit_node", "EXIT-1.zelk"}});
  ASSERT_EQ(world->FollowSession(), 1);
  // The node closes the session: the redial and the node list go natively while the exit's
  // default route stays.
  size_t listed = world->CPRequests("/mesh_nodes").size();
  size_t connected = world->Mesh().Node().Count("connected");
  world->Mesh().Node().Command({{"cmd", "close"}});
  ASSERT_TRUE(waitFor([&] { return world->Mesh().Node().Count("connected") > connected; }, 20s));
  ASSERT_EQ(world->Mesh().WaitStatusState("running", 20000ms).value("state", ""), "running");
  EXPECT_TRUE(world->HasExitDefault());
  auto lists = world->CPRequests("/mesh_nodes");
  ASSERT_GT(lists.size(), listed);
  EXPECT_EQ(lists.back().value("client", ""), kClientIP4);

  // Across a switch to the second node a steady stream never leaves from the LAN address.
  world->MarkServer();
  world->ResetLeaks();
  HelperProcess stream;
  ASSERT_TRUE(stream.Start({"ip", "netns", "exec", world->Mesh().ClientNs(), "/usr/bin/python3",
                            SourceDir() + "/tests/e2e/exit_tools.py", "stream", kServer4, "12"},
                           world->Mesh().StateDir() + "/../stream.log"));
  std::this_thread::sleep_for(2s);
  world->ListNodes(false, true);
  world->Mesh().Node().Command({{"cmd", "close"}});
  ASSERT_FALSE(world->Node2().WaitEvent("connected", "", 20000ms).is_null());
  world->RouteClientVia(2);
  ASSERT_TRUE(
      waitFor([&] { return status().value("ssh_address", "") == world->Node2().Address(); }, 20s));
  stream.Wait(30000ms);
  EXPECT_EQ(world->Leaks(), 0u);
  bool viaExit = false;
  for (const auto& l : world->ServerSaw()) {
    EXPECT_NE(l, std::string("udp ") + kClientIP4);
    if (l == std::string("udp ") + kExitMasq4) viaExit = true;
  }
  EXPECT_TRUE(viaExit);
  EXPECT_TRUE(contains(world->Mesh().DaemonLog(),
                       "mesh node changed under active exit, re-asserting exit assignment"));
  ASSERT_TRUE(waitFor(
      [&] {
        return world->Tool(std::string("udp ") + kServer4) == std::string("seen ") + kExitMasq4;
      },
      15s));
  EXPECT_TRUE(contains(routeGet(kNode2IP), "table 7173")) << routeGet(kNode2IP);
}

TEST_F(ExitE2ETest, FallbackToDirectAndBack) {
  // The exit comes with the node's reply this time: no bind request of our own.
  world->SetPeers(ExitWorld::Peers(), true);
  upRunning();
  EXPECT_EQ(assignments(), 0u);
  ASSERT_EQ(world->Tool(std::string("udp ") + kServer4), std::string("seen ") + kExitMasq4);

  world->ResetLeaks();
  world->ExitDropsAll(true);
  HelperProcess stream;
  ASSERT_TRUE(stream.Start({"ip", "netns", "exec", world->Mesh().ClientNs(), "/usr/bin/python3",
                            SourceDir() + "/tests/e2e/exit_tools.py", "stream", kServer4, "60"},
                           world->Mesh().StateDir() + "/../stream.log"));
  // Nothing leaks while the grace runs.
  bool triggered = waitFor(
      [&] {
        uint64_t leaks = world->Leaks();
        bool t = status().value("fallback_triggered", false);
        if (!t) {
          EXPECT_EQ(leaks, 0u);
        }
        return t;
      },
      45s);
  ASSERT_TRUE(triggered);
  EXPECT_TRUE(status().contains("fallback_triggered_at"));
  EXPECT_FALSE(status().contains("active_exit_peer"));
  EXPECT_FALSE(world->HasExitDefault());
  EXPECT_EQ(world->Tool(std::string("udp ") + kServer4), std::string("seen ") + kClientIP4);
  EXPECT_GT(world->Leaks(), 0u) << "direct traffic is what the counter counts";

  // A peer resync passes (30 s) and the dead exit is not bound again.
  std::this_thread::sleep_for(32s);
  EXPECT_EQ(world->Tool(std::string("udp ") + kServer4), std::string("seen ") + kClientIP4);
  EXPECT_EQ(assignments(), 0u);
  EXPECT_TRUE(status().value("fallback_triggered", false));

  // Restored: the exit is back within 15 s.
  world->ExitDropsAll(false);
  EXPECT_TRUE(waitFor(
      [&] {
        return world->Tool(std::string("udp ") + kServer4) == std::string("seen ") + kExitMasq4;
      },
      15s));
  EXPECT_FALSE(status().value("fallback_triggered", false));
  stream.Stop();
}

TEST_F(ExitE2ETest, PushedBindAndUnbindLeaveNothing) {
  // "exit-1" is listed, but not as an exit: no bind, no routes.
  world->SetPeers(ExitWorld::Peers(false), false);
  upRunning({{"exit_node", "exit-1"}});
  EXPECT_EQ(assignments(), 0u);
  EXPECT_FALSE(world->HasExitDefault());
  NetSnapshot before = world->Mesh().Snapshot();

  auto push = [&](const Json& ev) {
    Json r = world->SessionNode().Command({{"cmd", "push"},
                                           {"name", std::string(core::kMeshEventExitAssignment)},
                                           {"want_reply", true},
                                           {"payload", ev.dump()}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
  };
  push({{"action", "bind"},
        {"exit_device_id", "dev-exit"},
        {"exit_peer_ip", kExitMesh4},
        {"exit_hostname", "exit-1"}});
  ASSERT_TRUE(waitFor([&] { return world->HasExitDefault(); }, 10s));
  // A flow from the LAN address, rewritten to the mesh address on its way into the tunnel.
  EXPECT_EQ(world->Tool(std::string("udp ") + kServer4 + " " + kClientIP4),
            std::string("seen ") + kExitMasq4);
  EXPECT_TRUE(contains(world->Mesh().InClient("conntrack -L --src-nat").out,
                       std::string("dst=") + kMeshClientIP));
  push({{"action", "unbind"}, {"exit_device_id", ""}});
  ASSERT_TRUE(waitFor([&] { return !world->HasExitDefault(); }, 10s));
  EXPECT_TRUE(SameNetState(before, world->Mesh().Snapshot()));
}

TEST_F(ExitE2ETest, DownAndCrashLeaveNothing) {
  NetSnapshot before = world->Mesh().Snapshot();
  upRunning();
  EXPECT_EQ(world->Tool(std::string("udp ") + kServer4 + " " + kClientIP4),
            std::string("seen ") + kExitMasq4);
  ASSERT_EQ(world->Down().status, 200);
  EXPECT_TRUE(SameNetState(before, world->Mesh().Snapshot()));

  upRunning();
  EXPECT_EQ(world->Tool(std::string("udp ") + kServer4 + " " + kClientIP4),
            std::string("seen ") + kExitMasq4);
  world->Mesh().KillDaemon(SIGKILL);
  ShResult cleanup = world->Mesh().RunCleanup();
  EXPECT_EQ(cleanup.status, 0) << cleanup.out;
  EXPECT_TRUE(SameNetState(before, world->Mesh().Snapshot()));
}

TEST_F(ExitE2ETest, TwoPeersOfTheExitNameBindNothing) {
  world->SetPeers(
      ExitWorld::Peers(
          true,
          Json::array({{{"ip", "100.64.0.19"}, {"hostname", "exit-1"}, {"is_exit_node", true}}})),
      false);
  upRunning({{"exit_node", "exit-1"}});
  Json st;
  ASSERT_TRUE(waitFor(
      [&] {
        st = status();
        return contains(st.value("error_message", ""), "matches 2 peers");
      },
      10s))
      << st.dump();
  EXPECT_EQ(st.value("state", ""), "running");
  const std::string err = st.value("error_message", "");
  EXPECT_TRUE(contains(err, "100.64.0.9") && contains(err, "100.64.0.19")) << err;
  EXPECT_TRUE(contains(err, "name the exit by its mesh IP")) << err;
  EXPECT_EQ(assignments(), 0u);
  EXPECT_FALSE(world->HasExitDefault());
  EXPECT_FALSE(st.contains("active_exit_peer"));
}

}  // namespace
}  // namespace vover::testing
