// The node selector: candidate lists, picks with stickiness and failover, failure marks with
// deadlines, probe passes against real TCP listeners on 127.0.0.x (each case in a fresh network
// namespace, so an nft rule can make an endpoint hang), and the rebalance decision.
#include "vover/session/node_selector.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "support/netns.hpp"

namespace vover::daemon {
namespace {

using namespace std::chrono_literals;
using vover::testing::MustSh;

// A TCP socket bound to host:0; listening unless asked otherwise (a bound, non-listening
// socket refuses connections on its port).
class Listener {
 public:
  explicit Listener(const std::string& host, bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 64), 0);
    }
    endpoint_ = host + ":" + std::to_string(port_);
  }
  ~Listener() { ::close(fd_); }
  const std::string& Endpoint() const { return endpoint_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string endpoint_;
};

api::MeshNode node(const std::string& id, const std::string& v4, bool active = true,
                   const std::string& dns = "", const std::string& v6 = "") {
  api::MeshNode n;
  n.ID = id;
  n.Hostname = id + ".nodes.test";
  n.Region = "eu";
  n.SSHEndpointV4 = v4;
  n.SSHEndpointDNS = dns;
  n.SSHEndpointV6 = v6;
  n.Active = active;
  return n;
}

// Probe times by endpoint; an endpoint without one does not connect.
class ScriptedProbe {
 public:
  void Set(const std::string& endpoint, base::Duration rtt) {
    std::lock_guard<std::mutex> lk(mu_);
    rtts_[endpoint] = rtt;
  }
  void Fail(const std::string& endpoint) {
    std::lock_guard<std::mutex> lk(mu_);
    rtts_.erase(endpoint);
  }
  ProbeRTTFunc Func() {
    return [this](const base::Context&, const std::string& ep) -> base::Result<base::Duration> {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = rtts_.find(ep);
      if (it == rtts_.end()) return base::Error::New("connection refused");
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, base::Duration> rtts_;
};

class NodeSelectorTest : public ::testing::Test {
 protected:
  // Candidates a..: endpoint "192.0.2.<i>:22" with the given probe times (0: no connect),
  // probed once.
  void withRTTs(const std::vector<base::Duration>& rtts) {
    std::vector<api::MeshNode> nodes;
    for (size_t i = 0; i < rtts.size(); i++) {
      std::string ep = "192.0.2." + std::to_string(i + 1) + ":22";
      nodes.push_back(node(std::string(1, static_cast<char>('a' + i)), ep));
      if (rtts[i] > base::Duration::zero()) {
        probe.Set(ep, rtts[i]);
      } else {
        probe.Fail(ep);
      }
    }
    sel.SetCandidatesFromAPI(nodes);
    sel.ProbeAll(base::Context::Background());
  }
  std::string pick() {
    auto c = sel.Pick();
    return c ? c->ID : "error: " + c.Err().Message();
  }
  const meshCandidate* find(const std::string& id) {
    cands = sel.Candidates();
    for (const auto& c : cands) {
      if (c.ID == id) return &c;
    }
    return nullptr;
  }

  base::FakeClock clock;
  ScriptedProbe probe;
  NodeSelector sel{clock, probe.Func()};
  std::vector<meshCandidate> cands;
};

TEST_F(NodeSelectorTest, PickWithoutCandidatesOrWithAnUnknownOverride) {
  EXPECT_EQ(pick(), "error: no mesh nodes available");
  withRTTs({10ms, 20ms});
  sel.SetDebugHostname("nope.nodes.test");
  EXPECT_EQ(pick(), "error: mesh node \"nope.nodes.test\" not found in active pool");
}

TEST_F(NodeSelectorTest, OverrideWinsOverFailureMarksAndStickiness) {
  withRTTs({10ms, 20ms});
  sel.MarkFailedFor("b", 0s);
  sel.MarkCurrent("a");
  sel.SetDebugHostname("b.nodes.test");
  for (int i = 0; i < 5; i++) EXPECT_EQ(pick(), "b");
  EXPECT_EQ(sel.CurrentAttempts(), 0) << "an override does not count picks";
}

TEST_F(NodeSelectorTest, KnownRTTsFirstFastestFirstThenListOrder) {
  withRTTs({0s, 30ms, 0s, 10ms, 30ms});
  // The unknown ones are probe failures: marked, so left out.
  EXPECT_EQ(pick(), "d");
  sel.MarkFailedFor("d", 0s);
  EXPECT_EQ(pick(), "b") << "ties keep list order";
  sel.MarkFailedFor("b", 0s);
  sel.MarkFailedFor("e", 0s);
  // Everything marked: the marks go and every candidate takes part again.
  EXPECT_EQ(pick(), "d");
  for (const auto& c : sel.Candidates()) EXPECT_FALSE(c.Failed) << c.ID;
}

TEST_F(NodeSelectorTest, CurrentNodeForAtMostThreePicksThenTheFastestOther) {
  withRTTs({10ms, 20ms, 5ms});
  sel.MarkCurrent("b");
  EXPECT_EQ(pick(), "b");
  EXPECT_EQ(pick(), "b");
  EXPECT_EQ(pick(), "b");
  EXPECT_EQ(pick(), "c");
  EXPECT_TRUE(find("b")->Failed);
  EXPECT_EQ(sel.CurrentNodeID(), "b") << "Pick never changes the current node";
  EXPECT_EQ(sel.CurrentAttempts(), 0);

  // Success restarts the count and clears the mark.
  sel.MarkCurrent("c");
  EXPECT_EQ(pick(), "c");
  EXPECT_EQ(pick(), "c");
  sel.RecordSuccess();
  EXPECT_EQ(pick(), "c");
  EXPECT_EQ(pick(), "c");
  EXPECT_EQ(pick(), "c");
  EXPECT_EQ(pick(), "a");
}

TEST_F(NodeSelectorTest, OnlyCandidateFailsOverToItself) {
  withRTTs({10ms});
  sel.MarkCurrent("a");
  for (int i = 0; i < 3; i++) EXPECT_EQ(pick(), "a");
  EXPECT_EQ(pick(), "a");
  EXPECT_FALSE(find("a")->Failed);
}

TEST_F(NodeSelectorTest, CurrentNodeMarkedOrGoneFailsOverAtOnce) {
  withRTTs({10ms, 20ms});
  sel.MarkCurrent("b");
  EXPECT_EQ(pick(), "b");
  sel.MarkFailedFor("b", 2min);
  EXPECT_EQ(pick(), "a");
  sel.MarkCurrent("zz");
  EXPECT_EQ(pick(), "a");
}

TEST_F(NodeSelectorTest, FailureDeadlineOutlivesSuccessfulProbes) {
  withRTTs({10ms, 20ms});
  sel.MarkFailedFor("a", 2min);
  clock.Advance(119s);
  sel.ProbeAll(base::Context::Background());
  EXPECT_TRUE(find("a")->Failed) << "the deadline lies ahead";
  EXPECT_EQ(find("a")->RTT, 10ms);
  EXPECT_EQ(pick(), "b");
  clock.Advance(1s);
  sel.ProbeAll(base::Context::Background());
  EXPECT_FALSE(find("a")->Failed);
  EXPECT_FALSE(find("a")->FailedUntil);
  EXPECT_EQ(pick(), "a");

  // A mark without a deadline goes with the next successful probe; a failed probe sets one
  // and forgets the RTT.
  sel.MarkFailedFor("a", 0s);
  sel.ProbeAll(base::Context::Background());
  EXPECT_FALSE(find("a")->Failed);
  probe.Fail("192.0.2.1:22");
  sel.ProbeAll(base::Context::Background());
  EXPECT_TRUE(find("a")->Failed);
  EXPECT_EQ(find("a")->RTT, 0s);
  EXPECT_EQ(find("a")->LastProbed, clock.Now());
}

// A draining grace from the node is an outside integer: the deadline saturates.
TEST_F(NodeSelectorTest, HugeFailureDurationSaturates) {
  withRTTs({10ms});
  sel.MarkFailedFor("a", base::Duration::max());
  ASSERT_TRUE(find("a")->FailedUntil);
  EXPECT_GT(*find("a")->FailedUntil, clock.Now());
}

TEST_F(NodeSelectorTest, CandidateListsAndTheirMerge) {
  sel.SetCandidatesFromAPI({node("a", "192.0.2.1:22"), node("off", "192.0.2.9:22", false),
                            node("none", ""),
                            node("b", "", true, "b.test:22", "[2001:db8::2]:22")});
  cands = sel.Candidates();
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].SSHEndpoint, "192.0.2.1:22");
  EXPECT_EQ(cands[1].SSHEndpoint, "b.test:22") << "DNS first, then IPv6, then IPv4";

  probe.Set("192.0.2.1:22", 10ms);
  probe.Set("[2001:db8::2]:22", 20ms);
  sel.ProbeAll(base::Context::Background());
  EXPECT_EQ(find("b")->SSHEndpoint, "[2001:db8::2]:22") << "the endpoint that answered";
  sel.MarkFailedFor("a", 1min);

  // Same endpoints keep the measurements; changed ones start fresh.
  sel.SetCandidatesFromAPI(
      {node("b", "", true, "b.test:22", "[2001:db8::2]:22"), node("a", "192.0.2.7:22")});
  cands = sel.Candidates();
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].ID, "b") << "the new list's order";
  EXPECT_EQ(cands[0].RTT, 20ms);
  EXPECT_EQ(cands[0].SSHEndpoint, "[2001:db8::2]:22");
  EXPECT_EQ(cands[1].RTT, 0s);
  EXPECT_FALSE(cands[1].Failed);
  EXPECT_FALSE(cands[1].LastProbed);

  // Topology pushes: no activity test; an empty list changes nothing; a list without
  // endpoints empties the candidates.
  core::MeshTopologyNode t;
  t.NodeID = "t";
  t.Hostname = "t.nodes.test";
  t.SSHEndpointV4 = "192.0.2.20:22";
  sel.SetCandidatesFromTopology({});
  EXPECT_EQ(sel.Candidates().size(), 2u);
  sel.SetCandidatesFromTopology({t});
  ASSERT_EQ(sel.Candidates().size(), 1u);
  EXPECT_EQ(sel.Candidates()[0].Hostname, "t.nodes.test");
  t.SSHEndpointV4.clear();
  sel.SetCandidatesFromTopology({t});
  EXPECT_TRUE(sel.Candidates().empty());
}

TEST_F(NodeSelectorTest, ResetKeepsCandidatesAndMeasurements) {
  withRTTs({10ms, 20ms});
  sel.MarkCurrent("b");
  sel.SetDebugHostname("a.nodes.test");
  sel.Reset();
  EXPECT_EQ(sel.CurrentNodeID(), "");
  EXPECT_EQ(find("b")->RTT, 20ms);
  EXPECT_EQ(pick(), "a");
}

TEST_F(NodeSelectorTest, AllSSHEndpointsDistinctHostsWithoutPorts) {
  sel.SetCandidatesFromAPI({node("a", "192.0.2.1:22", true, "a.test:22", "[2001:db8::1]:22"),
                            node("b", "192.0.2.1:2222"), node("c", "192.0.2.3")});
  EXPECT_EQ(sel.AllSSHEndpoints(),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.3"}));
}

TEST_F(NodeSelectorTest, DebugSnapshotMarksStaleResults) {
  withRTTs({12ms});
  auto d = sel.debugSnapshot();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].rttMs, 12);
  EXPECT_FALSE(d[0].stale);
  clock.Advance(91s);
  EXPECT_TRUE(sel.debugSnapshot()[0].stale);
}

// --- rebalance ---

// Checks with the current node at `cur` and another node at `other`.
class RebalanceTest : public NodeSelectorTest {
 protected:
  void SetUp() override {
    withRTTs({20ms, 10ms, 15ms});
    sel.MarkCurrent("a");
  }
  void setRTT(size_t i, base::Duration rtt) {
    probe.Set("192.0.2." + std::to_string(i + 1) + ":22", rtt);
    sel.ProbeAll(base::Context::Background());
  }
  // Runs n checks; the decision of the last one.
  std::pair<std::string, bool> checks(int n) {
    std::pair<std::string, bool> r;
    for (int i = 0; i < n; i++) {
      r = sel.CheckRebalance();
      if (r.second && i + 1 < n) return {"early:" + r.first, true};
    }
    return r;
  }
};

TEST_F(RebalanceTest, SixtyWinningChecksDecide) {
  EXPECT_EQ(checks(59), std::make_pair(std::string(), false));
  EXPECT_EQ(sel.RebalanceStreak(), 59);
  EXPECT_EQ(checks(1), std::make_pair(std::string("b"), true));
  EXPECT_EQ(sel.RebalanceStreak(), 0);
}

TEST_F(RebalanceTest, AdvantageBoundary) {
  struct Case {
    base::Duration current, best;
    bool wins;
  } cases[] = {
      {20ms, 10ms, true},
      {19999us, 10ms, false},
      {10ms, 10ms, false},
  };
  for (const auto& c : cases) {
    setRTT(0, c.current);
    setRTT(1, c.best);
    setRTT(2, 500ms);
    sel.CheckRebalance();
    EXPECT_EQ(sel.RebalanceStreak(), c.wins ? 1 : 0)
        << base::FormatDuration(c.current) << " vs " << base::FormatDuration(c.best);
    sel.MarkCurrent("x");
    sel.CheckRebalance();
    sel.MarkCurrent("a");
  }
}

TEST_F(RebalanceTest, OneLosingCheckRestartsTheStreak) {
  checks(59);
  setRTT(0, 9ms);
  EXPECT_FALSE(sel.CheckRebalance().second);
  EXPECT_EQ(sel.RebalanceStreak(), 0);
  setRTT(0, 20ms);
  EXPECT_EQ(checks(59).second, false);
  EXPECT_TRUE(checks(1).second);
}

TEST_F(RebalanceTest, NeverWithAnOverrideWithoutACurrentNodeOrAnUnknownCurrentRTT) {
  sel.SetDebugHostname("a.nodes.test");
  EXPECT_FALSE(checks(100).second);
  EXPECT_EQ(sel.RebalanceStreak(), 0);
  sel.Reset();
  EXPECT_FALSE(checks(100).second);
  sel.MarkCurrent("a");
  probe.Fail("192.0.2.1:22");
  sel.ProbeAll(base::Context::Background());
  EXPECT_FALSE(checks(100).second);
  // A failed best candidate is not a target.
  setRTT(0, 20ms);
  sel.MarkFailedFor("b", 0s);
  sel.MarkFailedFor("c", 0s);
  EXPECT_FALSE(checks(100).second);
}

TEST_F(RebalanceTest, MostWinsThenLowerRTT) {
  // b wins 30 checks, then c is the best for 30: equal counts, c is faster by then.
  checks(30);
  setRTT(2, 5ms);
  auto r = checks(30);
  EXPECT_EQ(r, std::make_pair(std::string("c"), true));
  // With b ahead on wins, b is chosen even though c is faster at the end.
  setRTT(2, 15ms);
  checks(31);
  setRTT(2, 5ms);
  EXPECT_EQ(checks(29), std::make_pair(std::string("b"), true));
}

// --- probes over real TCP ---

class NodeProbeTest : public vover::testing::FreshNetnsTest {
 protected:
  base::FakeClock clock;
  NodeSelector sel{clock};
};

TEST_F(NodeProbeTest, ConnectTimesOfRealListeners) {
  Listener up("127.0.0.2"), up3("127.0.0.3");
  Listener refused("127.0.0.4", false);
  sel.SetCandidatesFromAPI({
      node("up", up.Endpoint()),
      node("refused", refused.Endpoint()),
      // The name endpoint is tried first; when it does not connect the IPv4 one does.
      node("named", up3.Endpoint(), true, "localhost:" + std::to_string(refused.Port())),
  });
  auto start = std::chrono::steady_clock::now();
  sel.ProbeAll(base::Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::map<std::string, meshCandidate> by;
  for (auto& c : sel.Candidates()) by[c.ID] = c;
  EXPECT_GT(by["up"].RTT, 0s);
  EXPECT_LT(by["up"].RTT, 1s);
  EXPECT_FALSE(by["up"].Failed);
  EXPECT_EQ(by["up"].LastProbed, clock.Now());
  EXPECT_TRUE(by["refused"].Failed);
  EXPECT_EQ(by["refused"].RTT, 0s);
  EXPECT_EQ(by["refused"].LastProbed, clock.Now());
  EXPECT_FALSE(by["named"].Failed);
  EXPECT_EQ(by["named"].SSHEndpoint, up3.Endpoint());
  auto p = sel.Pick();
  ASSERT_TRUE(p);
  EXPECT_NE(p->ID, "refused");
  auto snap = sel.SnapshotByID();
  EXPECT_EQ(snap["up"].RTT, by["up"].RTT);
  EXPECT_TRUE(snap["refused"].Failed);
}

TEST_F(NodeProbeTest, PassThatRunsOutOfTimeAppliesNothing) {
  Listener up("127.0.0.2"), held("127.0.0.5");
  // Connection attempts to this port go unanswered: its probe waits for its 2 s limit.
  MustSh(
      "nft add table inet vt_probe && "
      "nft add chain inet vt_probe out '{ type filter hook output priority 0; }' && "
      "nft add rule inet vt_probe out tcp dport " +
      std::to_string(held.Port()) + " drop");
  sel.SetCandidatesFromAPI({node("up", up.Endpoint()), node("held", held.Endpoint())});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  sel.ProbeAll(ctx);
  cancel();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s);
  for (const auto& c : sel.Candidates()) {
    EXPECT_EQ(c.RTT, 0s) << c.ID;
    EXPECT_FALSE(c.Failed) << c.ID;
    EXPECT_FALSE(c.LastProbed) << c.ID;
  }

  // With room for the endpoint's own 2 s limit the pass completes: the held node fails.
  start = std::chrono::steady_clock::now();
  sel.ProbeAll(base::Context::Background());
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  for (const auto& c : sel.Candidates()) {
    EXPECT_EQ(c.Failed, c.ID == "held") << c.ID;
  }
}

TEST_F(NodeProbeTest, PeriodicProbeAtOnceThenEveryPeriod) {
  Listener up("127.0.0.2");
  sel.SetCandidatesFromAPI({node("up", up.Endpoint())});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task t = base::Task::Start("probe", [&, c = ctx] { sel.RunPeriodicProbe(c, 60s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto first = sel.Candidates()[0].LastProbed;
  ASSERT_TRUE(first);
  clock.Advance(60s);
  // The tick's probe ends with its result applied at the new time.
  for (int i = 0; i < 200 && sel.Candidates()[0].LastProbed == first; i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sel.Candidates()[0].LastProbed, clock.Now());
  cancel();
  t.Join();
}

}  // namespace
}  // namespace vover::daemon
