// The country split end to end: the built daemon uses the exit world's peer (exit_world.hpp) as
// its exit for the prefixes of a country preset the fake control plane serves, or for all but
// them, with a strict reverse-path filter on the client; a pushed preset update moves traffic
// to its new path; a Down, and a kill -9 followed by `--cleanup`, leave the namespace as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/strings.hpp"
#include "core/mesh_proto.hpp"
#include "exit_world.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string seen(const std::string& source) {
  return "seen " + source;
}

// A header of a request the control plane recorded ([[name, value], ...]); "" when absent.
std::string header(const Json& request, const std::string& name) {
  for (const auto& h : request.value("headers", Json::array())) {
    if (h.is_array() && h.size() == 2 && base::EqualFold(h[0].get<std::string>(), name)) {
      return h[1].get<std::string>();
    }
  }
  return "";
}

// The preset of "nl": the server's first address of each family, then (from version 2 on) its
// second one too.
Json preset(int version) {
  Json v4 = Json::array({std::string(kServer4) + "/32"});
  Json v6 = Json::array({std::string(kServer6) + "/128"});
  if (version >= 2) {
    v4.push_back(std::string(kOtherServer4) + "/32");
    v6.push_back(std::string(kOtherServer6) + "/128");
  }
  return {{"country_presets",
           {{"nl",
             {{"name", "Netherlands"},
              {"version", version},
              {"cidrs_v4", v4},
              {"cidrs_v6", v6},
              {"source_url", "https://presets.test/nl"},
              {"updated_at", "2024-05-06T07:08:09Z"}}}}}};
}

class CountryE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_unique<ExitWorld>();
    ASSERT_TRUE(world->Start()) << world->Logs();
    world->Mesh().SetMesh(preset(1));
    // Strict reverse-path filtering: every reply of a flow the split reroutes comes in on
    // another interface than its source's unmarked route points to.
    ASSERT_EQ(world->Mesh()
                  .InClient("sysctl -qw net.ipv4.conf.all.rp_filter=1 "
                            "net.ipv4.conf.default.rp_filter=1")
                  .status,
              0);
    ASSERT_EQ(world->Mesh().InClient("cat /proc/sys/net/ipv4/conf/all/src_valid_mark").out, "0\n");
    before = world->Mesh().Snapshot();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << world->Logs();
  }

  // Up with the split, running, and the split of `entries` prefixes installed.
  void upWithSplit(const char* option, size_t entries) {
    ApiReply up = world->Up({{"exit_node", "exit-1"}, {option, {"NL"}}});
    ASSERT_EQ(up.status, 200) << up.raw;
    ASSERT_EQ(up.body.value("state", ""), "running") << up.raw;
    waitApplied(entries);
  }
  void waitApplied(size_t entries) {
    Json st;
    ASSERT_TRUE(waitFor(
        [&] {
          st = world->Mesh().Status();
          return st.value("country_routes_applied", 0u) == entries &&
                 st.value("country_routes_total", 0u) == entries;
        },
        30s))
        << st.dump();
  }
  // The source the server sees for TCP and for UDP to `server`, both the same.
  void expectSource(const std::string& server, const std::string& source) {
    EXPECT_EQ(world->Tool("tcp " + server), seen(source)) << "tcp to " << server;
    EXPECT_EQ(world->Tool("udp " + server), seen(source)) << "udp to " << server;
  }
  void expectExitShown(const char* option) {
    Json st = world->Mesh().Status();
    ASSERT_TRUE(st.contains("active_exit_peer")) << st.dump();
    EXPECT_EQ(st["active_exit_peer"].value("client_ip", ""), kExitMesh4) << st.dump();
    EXPECT_EQ(st.value(option, Json()), Json::array({"NL"})) << st.dump();
  }
  // The push is a notice: the daemon answers none, so none is asked for.
  void pushUpdate(int version) {
    Json r = world->SessionNode().Command(
        {{"cmd", "push"},
         {"name", std::string(core::kMeshEventCountryPresetUpdated)},
         {"want_reply", false},
         {"payload", Json({{"country_code", "NL"}, {"version", version}}).dump()}});
    EXPECT_EQ(r.value("event", ""), "push_reply") << r.dump();
    EXPECT_FALSE(r.contains("error")) << r.dump();
  }
  // Kill -9 with the split installed, then the clean-up: the namespace as before.
  void crashAndCleanUp() {
    EXPECT_EQ(world->Mesh().InClient("cat /proc/sys/net/ipv4/conf/all/src_valid_mark").out, "1\n");
    world->Mesh().KillDaemon(SIGKILL);
    ShResult cleanup = world->Mesh().RunCleanup();
    EXPECT_EQ(cleanup.status, 0) << cleanup.out;
    EXPECT_TRUE(SameNetState(before, world->Mesh().Snapshot()));
  }

  std::unique_ptr<ExitWorld> world;
  NetSnapshot before;
};

TEST_F(CountryE2ETest, IncludeSendsTheCountryThroughTheExitAndFollowsItsUpdates) {
  ASSERT_NO_FATAL_FAILURE(upWithSplit("exit_node_country_include", 2));
  expectExitShown("exit_node_country_include");
  // No full tunnel: only the country's prefixes go to the exit.
  EXPECT_FALSE(world->HasExitDefault());
  expectSource(kServer4, kExitMasq4);
  expectSource(kServer6, kExitMasq6);
  expectSource(kOtherServer4, kClientIP4);
  expectSource(kOtherServer6, kClientIP6);

  // The control plane's preset grows; the node's push brings the new prefixes to the exit.
  size_t fetches = world->CPRequests("/country_presets/nl").size();
  world->Mesh().SetMesh(preset(2));
  pushUpdate(2);
  ASSERT_NO_FATAL_FAILURE(waitApplied(4));
  // The refresh revalidated the cached copy, and the changed preset came back in full.
  auto gets = world->CPRequests("/country_presets/nl");
  ASSERT_GT(gets.size(), fetches);
  EXPECT_EQ(header(gets.back(), "If-None-Match"), "\"nl-v1\"") << gets.back().dump();
  expectSource(kOtherServer4, kExitMasq4);
  expectSource(kOtherServer6, kExitMasq6);
  expectSource(kServer4, kExitMasq4);

  ASSERT_EQ(world->Down().status, 200);
  EXPECT_TRUE(SameNetState(before, world->Mesh().Snapshot()));

  ASSERT_NO_FATAL_FAILURE(upWithSplit("exit_node_country_include", 4));
  expectSource(kServer4, kExitMasq4);
  expectSource(kOtherServer6, kExitMasq6);
  crashAndCleanUp();
}

TEST_F(CountryE2ETest, ExcludeSendsAllButTheCountryThroughTheExit) {
  ASSERT_NO_FATAL_FAILURE(upWithSplit("exit_node_country_exclude", 2));
  expectExitShown("exit_node_country_exclude");
  EXPECT_TRUE(world->HasExitDefault());
  expectSource(kServer4, kClientIP4);
  expectSource(kServer6, kClientIP6);
  expectSource(kOtherServer4, kExitMasq4);
  expectSource(kOtherServer6, kExitMasq6);

  ASSERT_EQ(world->Down().status, 200);
  EXPECT_TRUE(SameNetState(before, world->Mesh().Snapshot()));

  ASSERT_NO_FATAL_FAILURE(upWithSplit("exit_node_country_exclude", 2));
  expectSource(kServer4, kClientIP4);
  expectSource(kOtherServer4, kExitMasq4);
  crashAndCleanUp();
}

}  // namespace
}  // namespace vover::testing
