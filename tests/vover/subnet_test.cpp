// Subnet route consumption on fakes: the wanted set, the binds and unbinds on the control
// plane, the routes and allowed IPs, the refusals that keep the host reachable, and runs that
// overlap or outlive their connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connected_daemon.hpp"
#include "fakes/fake_components.hpp"
#include "fakes/log_capture.hpp"

namespace vover::daemon {
namespace {

using namespace std::chrono_literals;
using Map = std::map<std::string, std::string>;

// Checks how the daemon turns the targeted exit node's advertised subnets into a wanted
// prefix-to-peer map. A consume run then binds each wanted prefix and unbinds each dropped one
// through the control plane's exit-assignment call. It applies the result as local routes and
// WireGuard allowed IPs, and records both what was bound and what was routed. The fixture seeds
// the peers, the exit-node target and the earlier records under the daemon mutex, runs one consume
// pass directly, and reads back the fake control plane's calls, the fake component log and the
// stored records. A swappable answer hook decides, prefix by prefix, whether the control plane
// fails.
constexpr char kPeer[] = "100.64.0.5";

TEST(ComputeDesiredConsumeSubnetsTest, Table) {
  std::vector<Peer> peers = {
      Peer{.IP = "100.64.0.9", .IsExitNode = true, .AdvertisedSubnets = {"10.9.0.0/16"}},
      Peer{.IP = kPeer, .AdvertisedSubnets = {" 10.1.0.0/16 ", "", "  ", "10.2.0.0/16"}},
      Peer{.IP = kPeer, .AdvertisedSubnets = {"10.3.0.0/16"}},
  };
  struct Case {
    std::string own, target;
    Map want;
  } cases[] = {
      {"100.64.0.2", "", {}},
      {"100.64.0.2", "100.64.0.2", {}},
      {kPeer, kPeer, {}},
      {"100.64.0.2", "100.64.0.9", {}},
      {"100.64.0.2", "100.64.0.77", {}},
      // The first peer of that address; blanks trimmed, empty entries skipped.
      {"100.64.0.2", kPeer, {{"10.1.0.0/16", kPeer}, {"10.2.0.0/16", kPeer}}},
  };
  for (const auto& c : cases) {
    // The target is streamed so that a failing row can be told apart from the others.
    EXPECT_EQ(computeDesiredConsumeSubnets(peers, c.own, c.target), c.want) << c.target;
  }
}

// Each test starts with kPeer as the exit-node target, and every exit-assignment call succeeds
// until answerWith installs a failing hook.
class ConsumeTest : public ConnectedDaemonTest {
 protected:
  void SetUp() override {
    ConnectedDaemonTest::SetUp();
    // The hook is copied under the fixture mutex and called outside it, so a test can swap it
    // while runs on other threads are inside the call. A null hook, or one that returns an empty
    // error, makes the call succeed with an empty result.
    cp.exitAssignment = [this](const ControlPlaneOptions&, const api::MeshExitAssignmentOptions& o)
        -> base::Result<std::optional<api::MeshExitAssignmentResult>> {
      std::function<base::Error(const api::MeshExitAssignmentOptions&)> f;
      {
        std::lock_guard<std::mutex> lk(mu);
        f = answer;
      }
      if (f) {
        if (base::Error err = f(o)) return err;
      }
      return std::optional<api::MeshExitAssignmentResult>();
    };
    target(kPeer);
  }

  // Changes only the exit node in the daemon's last request. The unbind cases show that a run
  // follows this field.
  void target(const std::string& exitNode) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::lastReq(*d).ExitNode = exitNode;
  }
  // Replaces the whole peer list with one peer at kPeer, so each call drops whatever an earlier
  // one advertised.
  void advertises(std::vector<std::string> subnets, bool isExit = false) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::peers(*d) = {Peer{.IP = kPeer,
                         .Hostname = "lan-gw",
                         .IsExitNode = isExit,
                         .AdvertisedSubnets = std::move(subnets)}};
  }
  // Seeds the records a previous run would have left: the bound prefix map and the routes actually
  // applied. Later tests show these two can differ.
  void consumed(Map m, std::vector<std::string> applied) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::consumedSubnets(*d) = std::make_shared<const Map>(std::move(m));
    A::appliedSubnetRoutes(*d) = std::move(applied);
  }
  void answerWith(std::function<base::Error(const api::MeshExitAssignmentOptions&)> f) {
    std::lock_guard<std::mutex> lk(mu);
    answer = std::move(f);
  }
  // The bodies sent, in order.
  std::vector<base::Json> binds() {
    std::vector<base::Json> out;
    // Binds and unbinds both go through ExitAssignment, so this list mixes them; only their bodies
    // tell them apart.
    for (const auto& c : cp.Calls("ExitAssignment")) out.push_back(c.body);
    return out;
  }
  Map consumedNow() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // A record that was never set reads as an empty map, so tests need not tell an unset record
    // from a cleared one.
    return A::consumedSubnets(*d) ? *A::consumedSubnets(*d) : Map{};
  }
  std::vector<std::string> appliedNow() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::appliedSubnetRoutes(*d);
  }
  // Expected body of a bind: the peer to route through and the prefix.
  static base::Json bind(const std::string& prefix) {
    return {{"exit_peer_ip", kPeer}, {"prefix", prefix}};
  }
  // Expected body of an unbind: the prefix with a clear flag, and no peer address.
  static base::Json unbind(const std::string& prefix) {
    return {{"prefix", prefix}, {"clear", true}};
  }

  // Guards answer only; the daemon's own state sits under the daemon mutex.
  std::mutex mu;
  std::function<base::Error(const api::MeshExitAssignmentOptions&)> answer;
};

TEST_F(ConsumeTest, BindsRoutesAndRecordsTheWantedSubnets) {
  // The advertised order is 10.2 then 10.1, with one padded entry and one empty entry. Binds,
  // routes and allowed IPs all come out trimmed, without the empty entry, and sorted.
  advertises({" 10.2.0.0/16 ", "", "10.1.0.0/16"});
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // A WireGuard device is installed so that the allowed-IP step runs and shows up in the log.
    A::wgDev(*d) = std::make_shared<fakes::FakeWgDevice>(world.log);
  }
  A::consumeAdvertisedSubnets(*d);
  EXPECT_EQ(binds(), (std::vector<base::Json>{bind("10.1.0.0/16"), bind("10.2.0.0/16")}));
  EXPECT_EQ(world.log.Calls({"router.", "wg."}),
            (std::vector<std::string>{"router.ApplySubnetRoutes 10.1.0.0/16,10.2.0.0/16",
                                      "wg.SetConsumedAllowedIPs 10.1.0.0/16,10.2.0.0/16"}));
  EXPECT_EQ(consumedNow(), (Map{{"10.1.0.0/16", kPeer}, {"10.2.0.0/16", kPeer}}));
  EXPECT_EQ(appliedNow(), (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  // The status reports the applied routes.
  EXPECT_EQ(d->Status().ConsumedSubnets, appliedNow());
  // Every run binds every wanted prefix again.
  A::consumeAdvertisedSubnets(*d);
  // Two binds from the first run plus two from this one: no prefix that is already bound gets
  // skipped.
  EXPECT_EQ(binds().size(), 4u);
}

// Each case drops both previously bound prefixes in a different way: targeting this node's own
// address, the peer vanishing, the peer turning into a full exit node, or no target at all.
TEST_F(ConsumeTest, WhatIsNoLongerWantedIsUnbound) {
  struct Case {
    std::string name;
    std::string exitNode;
    std::vector<Peer> peers;
  } cases[] = {
      {"own address", kOwnIP, {Peer{.IP = kPeer, .AdvertisedSubnets = {"10.1.0.0/16"}}}},
      {"the peer left", kPeer, {}},
      {"the peer became a full exit",
       kPeer,
       {Peer{.IP = kPeer, .IsExitNode = true, .AdvertisedSubnets = {"10.1.0.0/16"}}}},
      {"no exit node", "", {Peer{.IP = kPeer, .AdvertisedSubnets = {"10.1.0.0/16"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are cleared per case, so the expectations see only this case's calls.
    cp.Clear();
    world.log.Clear();
    target(c.exitNode);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::peers(*d) = c.peers;
    }
    consumed({{"10.1.0.0/16", kPeer}, {"10.2.0.0/16", kPeer}}, {"10.1.0.0/16", "10.2.0.0/16"});
    A::consumeAdvertisedSubnets(*d);
    // Unbinds go out in sorted order. The router is then given an empty list, which logs as the
    // call name with a trailing space.
    EXPECT_EQ(binds(), (std::vector<base::Json>{unbind("10.1.0.0/16"), unbind("10.2.0.0/16")}));
    EXPECT_EQ(world.log.Calls({"router."}),
              (std::vector<std::string>{"router.ApplySubnetRoutes "}));
    EXPECT_TRUE(consumedNow().empty());
    EXPECT_TRUE(appliedNow().empty());
  }
}

TEST_F(ConsumeTest, BothSetsEmptyMakesNoCall) {
  // Nothing is advertised and nothing is recorded from before, so there is neither a bind nor an
  // unbind to make.
  advertises({});
  A::consumeAdvertisedSubnets(*d);
  // Not even a client is built.
  EXPECT_TRUE(cp.Calls().empty());
  EXPECT_TRUE(world.log.Calls({"router."}).empty());
}

TEST_F(ConsumeTest, ControlPlaneFailuresPerPrefix) {
  advertises({"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"});
  // 10.1 was bound before and fails transiently; 10.2 is refused by the advertiser's owner;
  // 10.3 fails for the first time.
  consumed({{"10.1.0.0/16", kPeer}}, {"10.1.0.0/16"});
  // A Forbidden message is treated as a refusal; the other messages count as transient errors.
  answerWith([](const api::MeshExitAssignmentOptions& o) -> base::Error {
    if (o.Prefix == "10.1.0.0/16") return base::Error::New("failed: connection reset");
    if (o.Prefix == "10.2.0.0/16") {
      return base::Error::New("Forbidden: owner of the advertise node must grant access");
    }
    return base::Error::New("failed: i/o timeout");
  });
  fakes::LogCapture logs;
  A::consumeAdvertisedSubnets(*d);
  // Only the previously bound prefix survives in both records. A refused prefix, or one failing
  // for the first time, is recorded nowhere.
  EXPECT_EQ(consumedNow(), (Map{{"10.1.0.0/16", kPeer}}));
  EXPECT_EQ(appliedNow(), (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_TRUE(logs.Has("subnet consume: keep previously-bound despite transient error"));
  EXPECT_TRUE(logs.Has("subnet consume: not permitted, skip"));
  // The retry warning fires once, for 10.3 only. 10.1's transient error takes the keep path, and
  // 10.2 is logged as not permitted.
  EXPECT_EQ(logs.Count(log::Level::kWarn, "subnet consume: exit-assignment failed, will retry"),
            1u);

  // The refused prefix is asked for again on the next run, and granted now.
  answerWith(nullptr);
  cp.Clear();
  A::consumeAdvertisedSubnets(*d);
  // All three prefixes are bound again, including the one kept from before.
  EXPECT_EQ(binds().size(), 3u);
  EXPECT_EQ(appliedNow(), (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}));
}

// The bind of 10.2 succeeds but the router fails, so neither record moves to the new set.
TEST_F(ConsumeTest, ARouterFailureKeepsTheRecord) {
  advertises({"10.2.0.0/16"});
  consumed({{"10.1.0.0/16", kPeer}}, {"10.1.0.0/16"});
  world.log.FailOn("router.ApplySubnetRoutes 10.2.0.0/16",
                   base::Error::New("router not configured"));
  fakes::LogCapture logs;
  A::consumeAdvertisedSubnets(*d);
  EXPECT_EQ(logs.Count(log::Level::kWarn, "subnet consume: apply local routes"), 1u);
  EXPECT_EQ(consumedNow(), (Map{{"10.1.0.0/16", kPeer}}));
  EXPECT_EQ(appliedNow(), (std::vector<std::string>{"10.1.0.0/16"}));
}

TEST_F(ConsumeTest, PrefixesThatWouldCutTheHostOffAreRefused) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // The node's current address is what the cut-off check is asked to keep reachable.
    A::currentCorvdIP(*d) = *base::Addr::Parse("203.0.113.7");
  }
  std::vector<std::vector<tunroute::NativeAddr>> asked;
  world.SetCutOff([&](const base::Prefix& p, const std::vector<tunroute::NativeAddr>& keep) {
    asked.push_back(keep);
    if (p.Contains(*base::Addr::Parse("203.0.113.7"))) return std::string("covers the node");
    return std::string();
  });
  // The list holds two default routes from a peer that is not an exit, one unparseable entry, one
  // prefix covering the node, and one ordinary subnet.
  advertises({"0.0.0.0/0", "::/0", "not-a-prefix", "203.0.113.0/24", "10.4.0.0/16"});
  fakes::LogCapture logs;
  A::consumeAdvertisedSubnets(*d);
  // Neither bound nor routed.
  EXPECT_EQ(binds(), (std::vector<base::Json>{bind("10.4.0.0/16")}));
  EXPECT_EQ(appliedNow(), (std::vector<std::string>{"10.4.0.0/16"}));
  for (const auto& [prefix, reason] : std::vector<std::pair<std::string, std::string>>{
           {"0.0.0.0/0", "a default route from a peer that is not a full exit"},
           {"::/0", "a default route from a peer that is not a full exit"},
           {"not-a-prefix", "not an IP prefix"},
           {"203.0.113.0/24", "covers the node"}}) {
    EXPECT_TRUE(logs.Has(prefix)) << prefix << "\n" << logs.All();
    EXPECT_TRUE(logs.Has(reason)) << reason;
  }
  EXPECT_EQ(logs.Count(log::Level::kWarn, "subnet consume: prefix refused"), 4u);
  // The node and the control plane's address are what the host must keep reaching.
  ASSERT_FALSE(asked.empty());
  // Only the node's address is in the keep list passed here.
  ASSERT_EQ(asked[0].size(), 1u);
  EXPECT_EQ(asked[0][0].addr.String(), "203.0.113.7");

  // Said once per connection: the next run refuses quietly.
  fakes::LogCapture again;
  A::consumeAdvertisedSubnets(*d);
  EXPECT_EQ(again.Count(log::Level::kWarn, "subnet consume: prefix refused"), 0u);
}

// Prefixes that together take all traffic are refused like a default route; subnets of any
// size outside global IPv6, and IPv4 from /8 on, are consumed.
TEST_F(ConsumeTest, ExitSizedPrefixesFromANonExitPeerAreRefused) {
  const std::vector<std::string> refused = {"0.0.0.0/1", "128.0.0.0/1", "10.0.0.0/7", "::/1",
                                            "2000::/4"};
  const std::vector<std::string> kept = {"10.0.0.0/8", "172.16.0.0/12", "2001:db8::/16", "8000::/1",
                                         "fc00::/7"};
  std::vector<std::string> all = refused;
  all.insert(all.end(), kept.begin(), kept.end());
  advertises(all);
  fakes::LogCapture logs;
  A::consumeAdvertisedSubnets(*d);
  std::vector<base::Json> wantBinds;
  // Binds come out in string-sorted order, so the expected list is sorted rather than left in
  // advertised order.
  std::vector<std::string> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& p : sorted) wantBinds.push_back(bind(p));
  EXPECT_EQ(binds(), wantBinds);
  EXPECT_EQ(appliedNow(), sorted);
  for (const auto& p : refused) {
    // IPv6 texts are quoted in the log line.
    std::string field = p.find(':') == std::string::npos ? "subnet=" + p : "subnet=\"" + p + "\"";
    EXPECT_TRUE(logs.Has(field)) << p << "\n" << logs.All();
  }
  // Each refused prefix logs one warning and one reason line, so both counts equal the size of the
  // refused list.
  EXPECT_EQ(logs.Count(log::Level::kWarn, "subnet consume: prefix refused, not routed"),
            refused.size());
  EXPECT_EQ(logs.Count("an exit-sized prefix from a peer that is not a full exit"), refused.size());
}

TEST_F(ConsumeTest, APrefixTheKernelRefusesIsLeftOutOfTheRecord) {
  // The mesh network itself is already in table 7170.
  router->Refuse("100.64.0.0/10");
  advertises({"100.64.0.0/10", "10.5.0.0/16"});
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::wgDev(*d) = std::make_shared<fakes::FakeWgDevice>(world.log);
  }
  A::consumeAdvertisedSubnets(*d);
  // The router is still handed both prefixes, sorted as strings, so 10.5 comes before 100.64. Only
  // the accepted prefix reaches the allowed IPs and the applied record.
  EXPECT_EQ(world.log.Calls({"router.", "wg."}),
            (std::vector<std::string>{"router.ApplySubnetRoutes 10.5.0.0/16,100.64.0.0/10",
                                      "wg.SetConsumedAllowedIPs 10.5.0.0/16"}));
  EXPECT_EQ(appliedNow(), (std::vector<std::string>{"10.5.0.0/16"}));
  // Bound all the same, so it is unbound when no longer wanted.
  EXPECT_EQ(consumedNow().count("100.64.0.0/10"), 1u);
}

TEST_F(ConsumeTest, RunsNeverOverlap) {
  advertises({"10.1.0.0/16"});
  std::atomic<int> inFlight{0}, most{0};
  // Four runs start together. The hook counts the calls in flight and sleeps 20 ms to widen the
  // window for overlap, so a peak of 1 shows that the runs take turns across the whole
  // control-plane call.
  answerWith([&](const api::MeshExitAssignmentOptions&) {
    int n = ++inFlight;
    most = std::max(most.load(), n);
    std::this_thread::sleep_for(20ms);
    --inFlight;
    return base::Error();
  });
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 4; i++) {
    runs.push_back(std::async(std::launch::async, [&] { A::consumeAdvertisedSubnets(*d); }));
  }
  for (auto& r : runs) r.get();
  EXPECT_EQ(most.load(), 1);
  // Each of the four runs still binds once.
  EXPECT_EQ(binds().size(), 4u);
}

TEST_F(ConsumeTest, ADownDuringTheRunStoresNothing) {
  advertises({"10.1.0.0/16"});
  answerWith([&](const api::MeshExitAssignmentOptions&) {
    // The control-plane call runs without the daemon mutex: Down can run meanwhile.
    EXPECT_FALSE(d->Down());
    return base::Error();
  });
  A::consumeAdvertisedSubnets(*d);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  // The run sees the stop after the call and stores neither the bound map nor the routes.
  EXPECT_EQ(A::state(*d), State::kStopped);
  EXPECT_FALSE(A::consumedSubnets(*d));
  EXPECT_TRUE(A::appliedSubnetRoutes(*d).empty());
}

// Neither a connection still configuring nor a running one without a router makes any
// control-plane call.
TEST_F(ConsumeTest, OnlyARunningConnectionWithARouterConsumes) {
  advertises({"10.1.0.0/16"});
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, State::kConfiguring);
  }
  A::consumeAdvertisedSubnets(*d);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, State::kRunning);
    A::router(*d) = nullptr;
  }
  A::consumeAdvertisedSubnets(*d);
  EXPECT_TRUE(cp.Calls().empty());
}

}  // namespace
}  // namespace vover::daemon
