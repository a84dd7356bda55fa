// The path trace and the access-rule trace on a daemon whose session is set up by hand: the
// node's "mesh-path" answers come from a scripted SSH connection, the echoes from a scripted
// probe (no ICMP leaves the host), the simulation from a scripted control plane.
#include "vover/local_api/trace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/task.hpp"
#include "core/mesh_proto.hpp"
#include "core/naming.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_components.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"
#include "vover/dataplane/ping.hpp"
#include "vover/session/session.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using namespace std::chrono_literals;

// Exercises the daemon's Trace and DebugACLTrace with the session state written directly under the
// daemon mutex, so nothing dials. Trace normalises a target name or address against the peer list
// and refuses unless the session is running. It then asks the connected node for its path under a
// bounded wait, sends a counted series of echoes, and builds hops from "you" through the mesh
// nodes to the target peer, adding warnings for whatever failed. DebugACLTrace resolves both ends
// to /32 CIDRs and forwards them, with enrollment headers, to the control plane's access-rule
// simulation. Each test reads back the reply, the scripted probe's recorded calls and the fake
// connection's sent requests.
const std::string kPathRequest(core::kMeshRequestPath);
// Own addresses: the first hop carries the IPv6 one for IPv6 targets and the IPv4 one otherwise.
constexpr char kOwnIP[] = "100.64.0.2";
constexpr char kOwnIPv6[] = "fd7a:656c:6b00::2";

// Renders JSON as text so that expectations compare exact keys and key order.
std::string dump(const base::Json& j) {
  return base::DumpJson(j);
}

// What the scripted echo probe was asked.
struct ProbeCall {
  std::string ip;
  // Number of echoes asked for.
  int count = 0;
  // Wait allowed for each echo.
  base::Duration limit{0};
  // Time left on the probe's context when it was called.
  base::Duration left{0};
};

// Fixture with one running session: own IPv4 and IPv6, node node-fra-1 with id node-1, an active
// scripted SSH connection, four peers and an enrollment. Each test changes only what it checks.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions o;
    o.components = world.Components();
    o.components.newControlPlane = cp.Factory();
    // A component echo set by a subclass replaces the default pingOnce, so the daemon's own probe
    // runs over it.
    if (componentEcho) o.components.pingOnce = componentEcho;
    d = Daemon::New(tmp.Path(), std::move(o));
    if (!componentEcho) {
      // Otherwise the probe function itself is replaced. It records each call, including the time
      // left before the context's deadline (the maximum when there is none), and answers with the
      // fixture's echoes.
      A::pingProbeFn(*d) = [this](const base::Context& ctx, const base::Addr& ip, int count,
                                  base::Duration limit) {
        std::lock_guard<std::mutex> lk(mu);
        auto deadline = ctx.Deadline();
        probes.push_back({ip.String(), count, limit,
                          deadline ? *deadline - base::SteadyClock::now() : base::Duration::max()});
        // Like the real probe: nothing once the caller has gone.
        if (ctx.Done()) return std::vector<base::Duration>{};
        return echoes;
      };
    }
    // A short path wait keeps tests that never get an answer quick.
    A::meshPathWait(*d) = 300ms;
    conn = std::make_shared<fakes::FakeSSHConn>(world.log);
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::state(*d) = State::kRunning;
    A::clientIP(*d) = kOwnIP;
    A::clientIPv6(*d) = kOwnIPv6;
    A::nodeHostname(*d) = "node-fra-1";
    A::currentNodeID(*d) = "node-1";
    A::activeConn(*d) = conn;
    // The peers cover the resolution paths: laptop with both addresses, Desk with a capital
    // letter, v6only with no IPv4, and one peer without a host name.
    A::peers(*d) = {
        Peer{.IP = "100.64.0.3", .IPv6 = "fd7a:656c:6b00::3", .Hostname = "laptop"},
        Peer{.IP = "100.64.0.4", .Hostname = "Desk"},
        Peer{.IP = "", .IPv6 = "fd7a:656c:6b00::7", .Hostname = "v6only"},
        Peer{.IP = "100.64.0.8", .Hostname = ""},
    };
    // The control-plane address and the enrollment with a certificate let DebugACLTrace pass its
    // preconditions.
    A::persistent(*d).ZelkAddress = "https://cp.example.test";
    A::persistent(*d).MeshEnrollment = MeshEnrollment{};
    A::persistent(*d).MeshEnrollment->UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAA";
    A::persistent(*d).MeshEnrollment->DeviceToken = "dtok-1";
  }
  void TearDown() override {
    // Ends every path request still waiting on the node.
    conn->Close();
    // The daemon is destroyed only after the connection is closed.
    d.reset();
  }

  // The node's answer to "mesh-path".
  void pathReply(bool accepted, std::string payload) {
    std::lock_guard<std::mutex> lk(conn->mu);
    // Set under the connection's mutex, which in these tests also guards its sent, delays and
    // unanswered fields.
    conn->replies[kPathRequest] = client::RequestReply{accepted, std::move(payload)};
  }
  // The selector's probe results: candidates node-1 (7.9 ms), n1 (12.9 ms) and n2 (no answer).
  void probedSelector() {
    // Endpoints map to probe times. Truncated to whole milliseconds, these give 7 for node-1 and
    // 12 for n1, while n2's refused probe leaves it unmeasured.
    auto sel = std::make_shared<NodeSelector>(
        base::RealClock(),
        [](const base::Context&, const std::string& ep) -> base::Result<base::Duration> {
          if (ep == "192.0.2.1:22") return base::Duration(7900us);
          if (ep == "192.0.2.2:22") return base::Duration(12900us);
          return base::Error::New("connection refused");
        });
    std::vector<api::MeshNode> nodes;
    for (auto [id, ep] : {std::pair{"node-1", "192.0.2.1:22"}, std::pair{"n1", "192.0.2.2:22"},
                          std::pair{"n2", "192.0.2.3:22"}}) {
      nodes.push_back(api::MeshNode{.ID = id, .SSHEndpointV4 = ep, .Active = true});
    }
    sel->SetCandidatesFromAPI(nodes);
    // Probing is finished before the selector is installed, so a trace only reads measured times.
    sel->ProbeAll(base::Context::Background());
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::nodeSelector(*d) = sel;
  }
  std::vector<ProbeCall> probeCalls() {
    std::lock_guard<std::mutex> lk(mu);
    return probes;
  }
  // Passing 0 asks for the default number of echoes.
  base::Result<TraceResponse> trace(const std::string& target, int64_t n = 0) {
    return d->Trace(base::Context::Background(), target, n);
  }
  // The first hop is labelled with the sanitized local host name.
  static std::string you() { return core::SanitizeHostname(localHostname()); }

  vover::testing::TempDir tmp;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  std::unique_ptr<Daemon> d;
  std::shared_ptr<fakes::FakeSSHConn> conn;
  std::mutex mu;
  // By default, one echo is answered, after 5 ms.
  std::vector<base::Duration> echoes{std::chrono::milliseconds(5)};
  std::vector<ProbeCall> probes;
  // Set before SetUp: the daemon's own probe over this pingOnce component instead of the
  // scripted probe.
  PingOnceFunc componentEcho;
};

// The daemon's own probe, its echoes from the pingOnce component: every second one answered.
class TraceEchoTest : public TraceTest {
 protected:
  // Set in the constructor because SetUp reads componentEcho and runs after construction.
  TraceEchoTest() { componentEcho = pinger.Func(); }
  // The pinger answers when its function returns true for n, which holds for odd n.
  fakes::FakePinger pinger{[](int n) { return n % 2 == 1; }};
};

// Trims, lower-cases and removes one trailing .zelk. A bare zelk stays as it is, and the suffix
// alone leaves nothing.
TEST(TraceNameTest, Normalisation) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" Laptop.ZELK \t", "laptop"}, {"laptop", "laptop"}, {".zelk", ""},          {"zelk", "zelk"},
      {"a.zelk.zelk", "a.zelk"},     {"  ", ""},           {"FD7A::1", "fd7a::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeMeshName(c.in), c.want) << c.in;
}

TEST_F(TraceTest, TargetResolution) {
  struct Case {
    std::string target;
    std::string ip, hostname, youIP;  // the answer's
    std::string err;                  // or the failure
  } cases[] = {
      {" Laptop.ZELK ", "100.64.0.3", "laptop", kOwnIP, ""},
      {"laptop", "100.64.0.3", "laptop", kOwnIP, ""},
      // An address of no peer is traced all the same, without a host name.
      {"100.64.0.99", "100.64.0.99", "", kOwnIP, ""},
      {"::ffff:100.64.0.4", "100.64.0.4", "Desk", kOwnIP, ""},
      {"FD7A:656C:6B00:0::3.zelk", "fd7a:656c:6b00::3", "laptop", kOwnIPv6, ""},
      {"fd7a:656c:6b00::99", "fd7a:656c:6b00::99", "", kOwnIPv6, ""},
      // Peer host names are compared exactly with the lower-cased name.
      {"Desk", "", "", "",
       "trace: target \"Desk\" not found in peer-list (use mesh IP or known hostname)"},
      {"nobody.zelk", "", "", "",
       "trace: target \"nobody.zelk\" not found in peer-list (use mesh IP or known hostname)"},
      {"v6only", "", "", "",
       "trace: target \"v6only\" not found in peer-list (use mesh IP or known hostname)"},
      // A name that normalises to nothing never picks the peer without a host name.
      {" .zelk", "", "", "",
       "trace: target \" .zelk\" not found in peer-list (use mesh IP or known hostname)"},
      {"", "", "", "", "trace: target is required"},
  };
  // Successful rows check the target fields, both end hops, and that the last echo went to the
  // resolved address.
  for (const auto& c : cases) {
    auto r = trace(c.target);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.Err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.target << ": " << r.Err().Message();
    EXPECT_EQ(r->TargetIP, c.ip) << c.target;
    EXPECT_EQ(r->TargetHostname, c.hostname) << c.target;
    ASSERT_GE(r->Hops.size(), 2u);
    // IPv6 targets start at the own IPv6 address, IPv4 targets at the IPv4 address.
    EXPECT_EQ(r->Hops.front(), (TraceHop{.Kind = "you", .Label = you(), .IP = c.youIP}));
    EXPECT_EQ(r->Hops.back(), (TraceHop{.Kind = "target_peer", .Label = c.hostname, .IP = c.ip}));
    ASSERT_FALSE(probeCalls().empty());
    EXPECT_EQ(probeCalls().back().ip, c.ip);
  }

  // Without an own IPv6 address the IPv6 target's trace starts at the IPv4 one.
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::clientIPv6(*d).clear();
  }
  auto r = trace("fd7a:656c:6b00::3");
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(r->Hops.front().IP, kOwnIP);
}

// Every state except running is refused with the state's name, before the path request or any
// echo.
TEST_F(TraceTest, OnlyARunningSessionIsTraced) {
  for (State s :
       {State::kReconnecting, State::kStopped, State::kConfiguring, State::kSwitchingNode}) {
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::state(*d) = s;
    }
    auto r = trace("laptop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Err().Message(),
              "mesh session is not up (current state: " + std::string(StateName(s)) + ")");
  }
  EXPECT_FALSE(world.log.Has("ssh.SendRequest " + kPathRequest));
  EXPECT_TRUE(probeCalls().empty());
}

// Zero and negative counts take the default of 5, and 20 is the cap. Anything above it, even 2^40,
// which is far past 32 bits, is refused.
TEST_F(TraceTest, ProbeCountDefaultAndCap) {
  struct Case {
    int64_t asked;
    int sent;  // 0: refused
  } cases[] = {{0, 5}, {-7, 5}, {1, 1}, {20, 20}, {21, 0}, {int64_t{1} << 40, 0}};
  for (const auto& c : cases) {
    world.log.Clear();
    size_t before = probeCalls().size();
    auto r = trace("laptop", c.asked);
    if (c.sent == 0) {
      ASSERT_FALSE(r) << c.asked;
      EXPECT_EQ(r.Err().Message(), "trace: probes must be at most 20");
      // Refused before anything went out.
      EXPECT_EQ(probeCalls().size(), before);
      EXPECT_FALSE(world.log.Has("ssh.SendRequest " + kPathRequest));
      continue;
    }
    ASSERT_TRUE(r) << c.asked << ": " << r.Err().Message();
    EXPECT_EQ(r->RTTAttempts, c.sent);
    ProbeCall p = probeCalls().back();
    EXPECT_EQ(p.count, c.sent);
    // Each echo waits 1.5 s.
    EXPECT_EQ(p.limit, 1500ms);
    // The echoes' context ends after 2 s per probe.
    EXPECT_LE(p.left, base::Duration(2s * c.sent));
    // For 5 probes the deadline is 10 s, so the time left lies in (9 s, 10 s].
    EXPECT_GT(p.left, base::Duration(2s * c.sent - 1s));
  }
}

TEST_F(TraceTest, EchoResultsInWholeMilliseconds) {
  // Each sample is truncated on its own: 10.9, 21.2 and 30.0 ms give 10, 21 and 30.
  echoes = {10900us, 21200us, 30000us};
  auto r = trace("laptop");
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(r->RTTSamplesMs, (std::vector<int64_t>{10, 21, 30}));
  // The mean of the times, then truncated: 62.1 / 3.
  EXPECT_EQ(r->RTTAvgMs, 20);
  // Attempts is the count asked for (the default 5 here); success is the number of echoes that
  // came back.
  EXPECT_EQ(r->RTTAttempts, 5);
  EXPECT_EQ(r->RTTSuccess, 3);
  EXPECT_TRUE(r->Warnings.empty());

  // With no echoes, only the attempt count stays in the JSON, and a warning names that count.
  echoes.clear();
  r = trace("laptop", 3);
  ASSERT_TRUE(r) << r.Err().Message();
  base::Json j = ToJson(*r);
  EXPECT_EQ(j["rtt_attempts"], 3);
  for (const char* k : {"rtt_success", "rtt_samples_ms", "rtt_avg_ms"}) {
    EXPECT_FALSE(j.contains(k)) << k;
  }
  EXPECT_EQ(dump(j["warnings"]),
            "[\"ICMP echo failed for all 3 probes — target may be unreachable, behind firewall, "
            "or kernel-side ICMP filter is active\"]");
}

// Hop labels prefer node_hostname over node_id, and underlay_ip goes into notes. rtt_ms comes from
// the selector: n1 gets 12, while n2, whose probe failed, and n9, which is not a candidate, get
// none.
TEST_F(TraceTest, NodeHopsFromTheMeshPathAnswer) {
  probedSelector();
  const std::string hops =
      R"({"hops":[{"node_id":"n1","node_hostname":"fra-1","underlay_ip":"2001:db8::1"},)"
      R"({"node_id":"n2"},{"node_id":"n9","node_hostname":"ams-9"}],"notes":"via ams"})";
  // The hops between "you" and "target_peer", as JSON, and the warnings.
  struct Case {
    std::string name;
    std::optional<client::RequestReply> reply;  // none: the request fails
    std::string nodeHostname, nodeID;
    std::string hopsJson;
    std::vector<std::string> warnings;
  } cases[] = {
      {"reported hops",
       client::RequestReply{true, hops},
       "node-fra-1",
       "node-1",
       R"([{"kind":"mesh_node","label":"fra-1","notes":"2001:db8::1","rtt_ms":12},)"
       R"({"kind":"mesh_node","label":"n2"},{"kind":"mesh_node","label":"ams-9"}])",
       {"via ams"}},
      {"refused",
       client::RequestReply{false, hops},
       "node-fra-1",
       "node-1",
       R"([{"kind":"mesh_node","label":"node-fra-1","rtt_ms":7}])",
       {}},
      {"empty",
       client::RequestReply{true, ""},
       "node-fra-1",
       "node-1",
       R"([{"kind":"mesh_node","label":"node-fra-1","rtt_ms":7}])",
       {}},
      {"undecodable",
       client::RequestReply{true, "{\"hops\":"},
       "node-fra-1",
       "node-1",
       R"([{"kind":"mesh_node","label":"node-fra-1","rtt_ms":7}])",
       {}},
      {"wrong type",
       client::RequestReply{true, R"({"hops":{"node_id":"n1"}})"},
       "node-fra-1",
       "node-1",
       R"([{"kind":"mesh_node","label":"node-fra-1","rtt_ms":7}])",
       {}},
      {"no hops, a note",
       client::RequestReply{true, R"({"hops":[],"notes":"no path"})"},
       "node-fra-1",
       "node-1",
       R"([{"kind":"mesh_node","label":"node-fra-1","rtt_ms":7}])",
       {"no path"}},
      {"request failed",
       std::nullopt,
       "node-fra-1",
       "node-1",
       R"([{"kind":"mesh_node","label":"node-fra-1","rtt_ms":7}])",
       {}},
      // The current node's RTT only for an id the selector measured.
      {"unmeasured node",
       client::RequestReply{false, ""},
       "node-x",
       "n2",
       R"([{"kind":"mesh_node","label":"node-x"}])",
       {}},
      {"id only",
       client::RequestReply{false, ""},
       "",
       "node-1",
       R"([{"kind":"mesh_node","rtt_ms":7}])",
       {}},
      {"no node known", client::RequestReply{false, ""}, "", "", "[]", {}},
  };
  // The answer can be refused, empty, undecodable, ill-typed or missing. In each of these cases
  // the middle becomes one hop for the current node, labelled by its host name and timed by the
  // selector for its id. Notes still become warnings even when no hops are listed.
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::nodeHostname(*d) = c.nodeHostname;
      A::currentNodeID(*d) = c.nodeID;
    }
    world.log.Clear();
    // With no reply set, the send itself is made to fail.
    if (c.reply) {
      pathReply(c.reply->accepted, c.reply->payload);
    } else {
      world.log.FailOn("ssh.SendRequest " + kPathRequest, base::Error::New("ssh: closed"));
    }
    // The mixed-case name still resolves to laptop, and the request body carries laptop's IPv4.
    auto r = trace("Laptop");
    ASSERT_TRUE(r) << c.name << ": " << r.Err().Message();
    base::Json mid = base::Json::array();
    // Only the hops between the first and the last are compared.
    for (size_t i = 1; i + 1 < r->Hops.size(); i++) mid.push_back(ToJson(r->Hops[i]));
    EXPECT_EQ(dump(mid), c.hopsJson) << c.name;
    EXPECT_EQ(r->Warnings, c.warnings) << c.name;
    // Failures are cleared so that a failing send does not leak into the next case.
    world.log.ClearFailures();
  }
  std::lock_guard<std::mutex> lk(conn->mu);
  // The request body sent names the target by its IPv4 address.
  EXPECT_EQ(conn->sent[kPathRequest], R"({"target_ip":"100.64.0.3"})");
}

// With no active connection, the trace goes on without a path request. The one middle hop is the
// current node, and it has no RTT because this fixture installs no selector.
TEST_F(TraceTest, WithoutAConnectionNoPathIsAsked) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::activeConn(*d) = nullptr;
  }
  auto r = trace("laptop");
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_FALSE(world.log.Has("ssh.SendRequest " + kPathRequest));
  ASSERT_EQ(r->Hops.size(), 3u);
  EXPECT_EQ(r->Hops[1], (TraceHop{.Kind = "mesh_node", .Label = "node-fra-1"}));
  EXPECT_TRUE(r->Warnings.empty());
}

// A node that takes "mesh-path" and answers late or never holds the trace only up to the
// limit; the echoes still go out.
TEST_F(TraceTest, PathWaitEndsAtItsLimit) {
  // The reply is ready in advance; each case decides only when, or whether, the connection
  // delivers it.
  pathReply(true, R"({"hops":[{"node_id":"n1","node_hostname":"fra-1"}]})");
  struct Case {
    std::string name;
    std::optional<base::Duration> delay;  // none: never answered
    base::Duration limit;
    bool timedOut;
  } cases[] = {
      {"never answered", std::nullopt, 300ms, true},
      {"answered after the limit", 1500ms, 300ms, true},
      {"answered within the limit", 50ms, 2s, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lk(conn->mu);
      conn->unanswered.clear();
      conn->delays.clear();
      if (c.delay) {
        conn->delays[kPathRequest] = *c.delay;
      } else {
        conn->unanswered.insert(kPathRequest);
      }
    }
    // Changed between cases, so each trace uses the limit in force when it starts.
    A::meshPathWait(*d) = c.limit;
    size_t before = probeCalls().size();
    auto start = std::chrono::steady_clock::now();
    auto r = trace("laptop");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << c.name << ": " << r.Err().Message();
    // This allows 700 ms of slack over the limit, so a trace that waited for the 1.5 s reply would
    // fail the second case.
    EXPECT_LT(took, c.limit + 700ms) << c.name;
    // Exactly one probe call happens per trace, including on timeout.
    EXPECT_EQ(probeCalls().size(), before + 1) << c.name;
    ASSERT_EQ(r->Hops.size(), 3u) << c.name;
    if (c.timedOut) {
      EXPECT_EQ(r->Warnings, std::vector<std::string>{"mesh-path lookup timed out"}) << c.name;
      // On timeout the middle hop falls back to the current node's host name.
      EXPECT_EQ(r->Hops[1].Label, "node-fra-1") << c.name;
    } else {
      EXPECT_TRUE(r->Warnings.empty()) << c.name;
      EXPECT_EQ(r->Hops[1].Label, "fra-1") << c.name;
    }
  }
  // The abandoned request's task ends with the connection.
  conn->Close();
  EXPECT_TRUE(A::waitTasks(*d, 3s));
}

TEST_F(TraceTest, CallerLeavingEndsThePathWaitAndTheEchoes) {
  {
    std::lock_guard<std::mutex> lk(conn->mu);
    conn->unanswered.insert(kPathRequest);
  }
  // The path wait is 30 s and the request is never answered, so only the cancellation at 100 ms
  // can end the trace early.
  A::meshPathWait(*d) = 30s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task hangUp = base::Task::Start("hang-up", [c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = d->Trace(ctx, "laptop", 0);
  // Well under the 30 s wait, so cancellation ends both the path wait and the echoes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  hangUp.Join();
  ASSERT_TRUE(r) << r.Err().Message();
  ASSERT_EQ(r->Warnings.size(), 2u);
  EXPECT_EQ(r->Warnings[0], "mesh-path lookup timed out");
  // The scripted probe returns nothing once the context is done, so all 5 default echoes count as
  // failed. An rfind at 0 checks only the prefix of the warning.
  EXPECT_EQ(r->Warnings[1].rfind("ICMP echo failed for all 5 probes", 0), 0u);
}

TEST_F(TraceTest, AccessRuleTrace) {
  // The fake simulation fails for port 666 and otherwise allows by rule-1.
  cp.aclSimulate =
      [](const ControlPlaneOptions&,
         const api::MeshTeamACLSimulateOptions& o) -> base::Result<api::MeshTeamACLSimulateResult> {
    if (o.Port == 666) return base::Error::New("Unexpected response code: 502 Bad Gateway");
    return api::MeshTeamACLSimulateResult{"allow",  "enforce", "rule-1", 100, "allowed by rule-1",
                                          "laptop", "desk"};
  };
  // Names resolve to /32 CIDRs of peers' IPv4 addresses. "me" and "self", in any case and with
  // blanks, mean the own IPv4. The protocol is trimmed, lower-cased and defaults to tcp, and a
  // zero port is left out of the body. IPv4-mapped addresses are unwrapped, and an address of no
  // peer is accepted. A missing enrollment and a missing certificate both read as not enrolled. An
  // IPv6 end, or a peer with no IPv4, is not found.
  struct Case {
    std::string name, src, dst, proto;
    int32_t port = 0;
    std::string sent;  // the options as sent; empty: nothing sent
    std::string err;
    // The daemon's record before the call.
    bool enrolled = true, cert = true, address = true;
    std::string ownIP = kOwnIP;
  } cases[] = {
      {.name = "names, blanks and capitals",
       .src = " Laptop.zelk",
       .dst = "100.64.0.4",
       .proto = " TCP ",
       .port = 443,
       .sent = R"({"src_type":"cidr","src_value":"100.64.0.3/32","dst_type":"cidr",)"
               R"("dst_value":"100.64.0.4/32","proto":"tcp","port":443})"},
      {.name = "self and no protocol",
       .src = "ME",
       .dst = "::ffff:100.64.0.9",
       .sent = R"({"src_type":"cidr","src_value":"100.64.0.2/32","dst_type":"cidr",)"
               R"("dst_value":"100.64.0.9/32","proto":"tcp"})"},
      {.name = "self as destination",
       .src = "laptop",
       .dst = " self ",
       .proto = "udp",
       .port = 53,
       .sent = R"({"src_type":"cidr","src_value":"100.64.0.3/32","dst_type":"cidr",)"
               R"("dst_value":"100.64.0.2/32","proto":"udp","port":53})"},
      {.name = "src empty", .dst = "laptop", .err = "debug trace: src and dst are required"},
      {.name = "dst empty", .src = "me", .err = "debug trace: src and dst are required"},
      {.name = "not enrolled",
       .src = "me",
       .dst = "laptop",
       .err = "mesh not enrolled (run `zelk mesh enroll`)",
       .enrolled = false},
      {.name = "no certificate",
       .src = "me",
       .dst = "laptop",
       .err = "mesh not enrolled (run `zelk mesh enroll`)",
       .cert = false},
      {.name = "no address",
       .src = "me",
       .dst = "laptop",
       .err = "zelk_address is not set (run `zelk mesh enroll` first)",
       .address = false},
      {.name = "me before an address",
       .src = "me",
       .dst = "laptop",
       .err = "src: own IP not assigned yet",
       .ownIP = ""},
      {.name = "IPv6 destination",
       .src = "me",
       .dst = "fd7a:656c:6b00::3",
       .err = "dst: \"fd7a:656c:6b00::3\" not found in peer-list (use mesh IP or known "
              "hostname)"},
      {.name = "peer without IPv4",
       .src = "V6only.zelk",
       .dst = "laptop",
       .err = "src: \"V6only.zelk\" not found in peer-list (use mesh IP or known hostname)"},
      {.name = "name of no peer",
       .src = "me",
       .dst = "Desk",
       .err = "dst: \"Desk\" not found in peer-list (use mesh IP or known hostname)"},
      {.name = "blank name",
       .src = "me",
       .dst = "  ",
       .err = "dst: \"  \" not found in peer-list (use mesh IP or known hostname)"},
      {.name = "simulation fails",
       .src = "me",
       .dst = "laptop",
       .port = 666,
       .sent = R"({"src_type":"cidr","src_value":"100.64.0.2/32","dst_type":"cidr",)"
               R"("dst_value":"100.64.0.3/32","proto":"tcp","port":666})",
       .err = "acl simulate: Unexpected response code: 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    {
      // Each row rewrites the enrollment, address and own IP, so rows do not depend on each other.
      std::lock_guard<std::mutex> lk(A::mu(*d));
      auto& p = A::persistent(*d);
      p.ZelkAddress = c.address ? "https://cp.example.test" : "";
      p.MeshEnrollment.reset();
      if (c.enrolled) {
        p.MeshEnrollment = MeshEnrollment{};
        p.MeshEnrollment->DeviceToken = "dtok-1";
        if (c.cert) p.MeshEnrollment->UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAA";
      }
      A::clientIP(*d) = c.ownIP;
    }
    cp.Clear();
    auto r = d->DebugACLTrace(base::Context::Background(), c.src, c.dst, c.proto, c.port);
    auto calls = cp.Calls("ACLSimulate");
    // Rows that fail a check before the simulation send nothing.
    if (c.sent.empty()) {
      EXPECT_TRUE(calls.empty()) << c.name;
    } else {
      ASSERT_EQ(calls.size(), 1u) << c.name;
      EXPECT_EQ(dump(calls[0].body), c.sent) << c.name;
      EXPECT_EQ(calls[0].opts.address, "https://cp.example.test");
      EXPECT_EQ(calls[0].opts.timeout, kACLTraceTimeout);
      // The device token is the last header sent.
      EXPECT_EQ(calls[0].opts.headers.back(),
                (std::pair<std::string, std::string>{"X-Mesh-Device-Token", "dtok-1"}));
    }
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      // The simulation's error comes back prefixed with "acl simulate: ".
      EXPECT_EQ(r.Err().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.Err().Message();
    EXPECT_EQ(r->Result, "allow");
  }
}

TEST_F(TraceTest, AccessRuleAnswerIsCopiedWithoutTheMode) {
  // The mode field, audit here, does not appear in the JSON. The resolved addresses are appended
  // after the simulation's fields.
  api::MeshTeamACLSimulateResult sim{"deny", "audit", "rule-9", -5, "denied by rule-9", "a", "b"};
  cp.aclSimulate = [&](const ControlPlaneOptions&, const api::MeshTeamACLSimulateOptions&)
      -> base::Result<api::MeshTeamACLSimulateResult> { return sim; };
  auto r = d->DebugACLTrace(base::Context::Background(), "me", "laptop", "", 0);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(dump(ToJson(*r)),
            R"({"result":"deny","matched_rule_id":"rule-9","matched_priority":-5,)"
            R"("explanation":"denied by rule-9","src_label":"a","dst_label":"b",)"
            R"("resolved_src_ip":"100.64.0.2","resolved_dst_ip":"100.64.0.3"})");
  // Nothing but the keys always written when the simulation says nothing.
  sim = {};
  // A default result drops the rule id and both labels but keeps result, priority and explanation.
  r = d->DebugACLTrace(base::Context::Background(), "me", "laptop", "", 0);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(dump(ToJson(*r)), R"({"result":"","matched_priority":0,"explanation":"",)"
                              R"("resolved_src_ip":"100.64.0.2","resolved_dst_ip":"100.64.0.3"})");
}

// A trace's echoes are the component's: one per probe, to the target, with the wait of one
// echo.
TEST_F(TraceEchoTest, EchoesGoThroughThePingComponent) {
  auto r = trace("laptop", 3);
  ASSERT_TRUE(r) << r.Err().Message();
  // Asking for three probes gives three pinger calls, two of them answered, each to the target and
  // with the single-echo wait.
  EXPECT_EQ(pinger.Count(), 3);
  EXPECT_EQ(pinger.Target().String(), "100.64.0.3");
  EXPECT_EQ(pinger.Limit(), kTraceProbeWait);
  EXPECT_EQ(r->RTTAttempts, 3);
  EXPECT_EQ(r->RTTSuccess, 2);
  EXPECT_EQ(r->RTTSamplesMs, (std::vector<int64_t>{1, 1}));
}

// Keys follow a fixed order. Empty strings, empty lists and zero numbers are left out, except
// target_ip, hops and kind, which are always written.
TEST(TraceJsonTest, KeysInOrderAndEmptyOnesLeftOut) {
  TraceResponse full;
  full.TargetIP = "100.64.0.3";
  full.TargetHostname = "laptop";
  full.Hops = {TraceHop{.Kind = "you", .Label = "me", .IP = "100.64.0.2"},
               TraceHop{.Kind = "mesh_node",
                        .Label = "fra-1",
                        .IP = "100.64.0.1",
                        .Region = "eu",
                        .Notes = "2001:db8::1",
                        .RTTMs = 12}};
  full.RTTSamplesMs = {10, 21};
  full.RTTAvgMs = 15;
  full.RTTAttempts = 5;
  full.RTTSuccess = 2;
  full.Warnings = {"w"};
  EXPECT_EQ(dump(ToJson(full)),
            R"({"target_ip":"100.64.0.3","target_hostname":"laptop","hops":[)"
            R"({"kind":"you","label":"me","ip":"100.64.0.2"},)"
            R"({"kind":"mesh_node","label":"fra-1","ip":"100.64.0.1","region":"eu",)"
            R"("notes":"2001:db8::1","rtt_ms":12}],"rtt_samples_ms":[10,21],"rtt_avg_ms":15,)"
            R"("rtt_attempts":5,"rtt_success":2,"warnings":["w"]})");
  EXPECT_EQ(dump(ToJson(TraceResponse{})), R"({"target_ip":"","hops":[]})");
  EXPECT_EQ(dump(ToJson(TraceHop{})), R"({"kind":""})");
}

}  // namespace
}  // namespace vover::daemon
