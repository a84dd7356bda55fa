// The two traces end to end: the built daemon on the relay plane, the fake node answering
// "mesh-path" as each case scripts it and echoing ICMP on its TUN device, and the fake control
// plane's access-rule simulation.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/mesh_proto.hpp"
#include "mesh_world.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPathRequest(core::kMeshRequestPath);
const std::string kACLPath = "/v1/internal/mesh/client/acl/simulate";

class TraceE2ETest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && world) std::cerr << world->Logs();
  }

  // An enrolled daemon whose session runs on the relay plane, the node relaying to its TUN.
  void beginRunning() {
    MeshWorld::Options opts;
    opts.nodeTun = "zelkn";
    world = std::make_unique<MeshWorld>(opts);
    ASSERT_TRUE(world->Start() && world->StartDaemon());
    ApiReply r = world->Enroll();
    ASSERT_EQ(r.status, 200) << r.raw;
    ApiReply up = world->Api("POST", "/api/v1/up", {{"data_plane", "ssh"}}, 40s);
    ASSERT_EQ(up.status, 200) << up.raw;
    ASSERT_EQ(up.body.value("state", ""), "running") << up.raw;
  }

  // The node's answer to "mesh-path" from now on; null: refused.
  void nodeAnswersPath(const Json& reply) {
    Json cmd = {{"cmd", "reply"}, {"name", kPathRequest}};
    if (!reply.is_null()) cmd["reply"] = reply;
    Json got = world->Node().Command(cmd);
    ASSERT_EQ(got.value("ok", ""), "reply set") << got.dump();
  }

  ApiReply trace(const Json& body, Millis* took = nullptr) {
    auto start = Clock::now();
    ApiReply r = world->Api("POST", "/api/v1/mesh/trace", body, 40s);
    if (took) *took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    return r;
  }
  ApiReply aclTrace(const Json& body, Millis* took = nullptr) {
    auto start = Clock::now();
    ApiReply r = world->Api("POST", "/api/v1/mesh/debug/acl-trace", body, 40s);
    if (took) *took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    return r;
  }

  // The hops' kinds and labels, "kind:label" each.
  static std::vector<std::string> hopsOf(const Json& body) {
    std::vector<std::string> out;
    for (const auto& h : body.value("hops", Json::array())) {
      out.push_back(h.value("kind", "") + ":" + h.value("label", ""));
    }
    return out;
  }

  std::unique_ptr<MeshWorld> world;
};

TEST_F(TraceE2ETest, PathTraceThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(beginRunning());
  // The peer lives on the node's own overlay device, so its echoes come back over the relay.
  MustSh("ip -n " + world->NodeNs() + " addr add " + kMeshPeerIP + "/32 dev zelkn");
  Json status = world->Status();
  const std::string you = status.value("hostname", "");
  const std::string node = status.value("node_hostname", "");
  ASSERT_FALSE(node.empty()) << status.dump();

  // The node reports the path; probes 0 sends five echoes, all answered.
  ASSERT_NO_FATAL_FAILURE(nodeAnswersPath(
      {{"ok", true},
       {"payload",
        R"({"hops":[{"node_id":"node-e2e","node_hostname":"node-e2e.mesh.test",)"
        R"("underlay_ip":"198.51.100.1"},{"node_id":"relay-2"}],"notes":"via relay-2"})"}}));
  Millis took{};
  ApiReply r = trace({{"target", " Peer-1.ZELK "}, {"probes", 0}}, &took);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_LT(took, 10s);
  EXPECT_EQ(r.body.value("target_ip", ""), kMeshPeerIP);
  EXPECT_EQ(r.body.value("target_hostname", ""), kMeshPeerName);
  EXPECT_EQ(hopsOf(r.body), (std::vector<std::string>{"you:" + you, "mesh_node:node-e2e.mesh.test",
                                                      "mesh_node:relay-2",
                                                      std::string("target_peer:") + kMeshPeerName}))
      << r.raw;
  EXPECT_EQ(r.body["hops"][0].value("ip", ""), kMeshClientIP);
  EXPECT_EQ(r.body["hops"][1].value("notes", ""), "198.51.100.1");
  EXPECT_EQ(r.body["hops"][3].value("ip", ""), kMeshPeerIP);
  EXPECT_EQ(r.body.value("warnings", Json::array()), Json::array({"via relay-2"})) << r.raw;
  EXPECT_EQ(r.body.value("rtt_attempts", 0), 5) << r.raw;
  EXPECT_EQ(r.body.value("rtt_success", 0), 5) << r.raw;
  std::vector<int64_t> samples = r.body.value("rtt_samples_ms", std::vector<int64_t>{});
  ASSERT_EQ(samples.size(), 5u) << r.raw;
  // The mean of the exact times, truncated: within a millisecond of the truncated samples' mean.
  int64_t sum = std::accumulate(samples.begin(), samples.end(), int64_t{0});
  int64_t avg = r.body.value("rtt_avg_ms", int64_t{0});
  EXPECT_GE(avg, sum / 5) << r.raw;
  EXPECT_LE(avg, sum / 5 + 1) << r.raw;
  Json asked = world->Node().WaitEvent([](const Json& e) {
    return e.value("event", "") == "request" && e.value("name", "") == kPathRequest;
  });
  EXPECT_EQ(asked.value("payload", ""), std::string(R"({"target_ip":")") + kMeshPeerIP + "\"}");

  // An address nobody answers: only the attempts, the warning, and within probes x 2 s.
  r = trace({{"target", "100.64.0.9"}, {"probes", 2}}, &took);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_LT(took, 4s + 1s);
  EXPECT_EQ(r.body.value("rtt_attempts", 0), 2) << r.raw;
  for (const char* k : {"rtt_success", "rtt_samples_ms", "rtt_avg_ms", "target_hostname"}) {
    EXPECT_FALSE(r.body.contains(k)) << k << " " << r.raw;
  }
  EXPECT_EQ(r.body.value("warnings", Json::array()).back(),
            "ICMP echo failed for all 2 probes — target may be unreachable, behind firewall, or "
            "kernel-side ICMP filter is active")
      << r.raw;

  // A node that refuses: one node hop, the node the daemon is connected to.
  ASSERT_NO_FATAL_FAILURE(nodeAnswersPath(nullptr));
  r = trace({{"target", kMeshPeerIP}, {"probes", 1}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(hopsOf(r.body), (std::vector<std::string>{"you:" + you, "mesh_node:" + node,
                                                      std::string("target_peer:") + kMeshPeerName}))
      << r.raw;
  EXPECT_FALSE(r.body.contains("warnings")) << r.raw;
}

TEST_F(TraceE2ETest, LatePathAnswerNeitherHoldsTheTraceNorEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(beginRunning());
  MustSh("ip -n " + world->NodeNs() + " addr add " + kMeshPeerIP + "/32 dev zelkn");
  auto events = world->Events();
  ASSERT_TRUE(events->Ok());
  const std::string hops = R"({"hops":[{"node_id":"node-e2e","node_hostname":"late-hop"}]})";
  // Past the trace's 3 s, well within the keepalive's 15 s (replies go in order, so the
  // keepalives wait behind it).
  ASSERT_NO_FATAL_FAILURE(nodeAnswersPath({{"ok", true}, {"payload", hops}, {"delay_ms", 6000}}));
  Millis took{};
  ApiReply r = trace({{"target", kMeshPeerName}, {"probes", 1}}, &took);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 3s + 2s + 1s);
  ASSERT_FALSE(r.body.value("warnings", Json::array()).empty()) << r.raw;
  EXPECT_EQ(r.body["warnings"][0], "mesh-path lookup timed out") << r.raw;
  EXPECT_EQ(hopsOf(r.body)[1], "mesh_node:" + world->Status().value("node_hostname", ""));
  // The echo went out all the same.
  EXPECT_EQ(r.body.value("rtt_success", 0), 1) << r.raw;

  // Once the late answer is in, the session is as it was and the next trace gets the hops.
  ASSERT_NO_FATAL_FAILURE(nodeAnswersPath({{"ok", true}, {"payload", hops}}));
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(world->Status().value("state", ""), "running");
  r = trace({{"target", kMeshPeerName}, {"probes", 1}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(hopsOf(r.body)[1], "mesh_node:late-hop") << r.raw;
  EXPECT_FALSE(r.body.contains("warnings")) << r.raw;
  events->WaitFor([](const Json&) { return false; }, 500ms);
  for (const auto& s : events->States()) EXPECT_EQ(s, "running") << "the session changed state";
}

TEST_F(TraceE2ETest, AccessRuleTraceAgainstTheControlPlane) {
  ASSERT_NO_FATAL_FAILURE(beginRunning());
  // The control plane's built-in simulation.
  ApiReply r = aclTrace({{"src", "me"},
                         {"dst", std::string(kMeshPeerName) + ".zelk"},
                         {"proto", " TCP "},
                         {"port", 22}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body,
            Json::parse(R"({"result":"allow","matched_rule_id":"rule-1",)"
                        R"("matched_priority":100,"explanation":"allowed by rule-1",)"
                        R"("src_label":"100.64.0.2/32","dst_label":"100.64.0.3/32",)"
                        R"("resolved_src_ip":"100.64.0.2","resolved_dst_ip":"100.64.0.3"})"))
      << r.raw;
  Json sent;
  for (const auto& q : world->CP().Requests()) {
    if (q.value("path", "") == kACLPath) sent = q;
  }
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(Json::parse(sent.value("body", "")),
            Json::parse(R"({"src_type":"cidr","src_value":"100.64.0.2/32","dst_type":"cidr",)"
                        R"("dst_value":"100.64.0.3/32","proto":"tcp","port":22})"));
  EXPECT_EQ(RecordedHeader(sent, "X-Mesh-Device-Token").size(), 1u);

  // A scripted simulation is copied key by key, its mode left out.
  world->SetMesh({{"acl_result",
                   {{"result", "deny"},
                    {"mode", "enforce"},
                    {"matched_rule_id", "r-7"},
                    {"matched_priority", 7},
                    {"explanation", "denied by r-7"},
                    {"src_label", "laptop"},
                    {"dst_label", "db"}}}});
  r = aclTrace({{"src", kMeshClientIP}, {"dst", kMeshPeerIP}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw.substr(r.raw.find("\r\n\r\n") + 4).find(R"("mode")"), std::string::npos);
  EXPECT_EQ(r.body,
            Json::parse(R"({"result":"deny","matched_rule_id":"r-7",)"
                        R"("matched_priority":7,"explanation":"denied by r-7",)"
                        R"("src_label":"laptop","dst_label":"db",)"
                        R"("resolved_src_ip":"100.64.0.2","resolved_dst_ip":"100.64.0.3"})"))
      << r.raw;

  // The control plane's refusal, then a control plane that never answers.
  // The built-in settings are put back over the new table.
  Json refused = {{"status", 401},
                  {"json", {{"code", "Unauthorized"}, {"error", "invalid device token"}}}};
  world->CP().SetRoutes(
      {{"routes", Json::array({{{"method", "POST"},
                                {"path", kACLPath},
                                {"replies", Json::array({refused, {{"hang", true}}})}}})}});
  world->SetMesh(Json::object());
  r = aclTrace({{"src", "me"}, {"dst", kMeshPeerName}});
  ASSERT_EQ(r.status, 400) << r.raw;
  std::string msg = r.body.value("error", "");
  EXPECT_EQ(msg.rfind("acl simulate: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("invalid device token"), std::string::npos) << msg;

  Millis took{};
  r = aclTrace({{"src", "me"}, {"dst", kMeshPeerName}}, &took);
  ASSERT_EQ(r.status, 400) << r.raw;
  EXPECT_LT(took, 10s + 3s);
  msg = r.body.value("error", "");
  EXPECT_EQ(msg.rfind("acl simulate: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("Timeout"), std::string::npos) << msg;
}

}  // namespace
}  // namespace vover::testing
