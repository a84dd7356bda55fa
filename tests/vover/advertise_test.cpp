// Route advertising and the daemon's side of exit hosting, on fakes: what is posted and when,
// the status of each prefix, the install and the reconcile, and their races with a teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "connected_daemon.hpp"
#include "core/mesh_proto.hpp"
#include "fakes/fake_components.hpp"
#include "fakes/log_capture.hpp"

namespace vover::daemon {
namespace {

using base::Error;
using namespace std::chrono_literals;

// Fixture over the connected daemon whose fake control plane answers each advertise post with one
// item per offered route, plus an exit item when the exit is asked for, so the tests can see what
// the daemon keeps from the reply.
class AdvertiseTest : public ConnectedDaemonTest {
 protected:
  void SetUp() override {
    ConnectedDaemonTest::SetUp();
    cp.routeAdvertise = [](const ControlPlaneOptions&, const api::MeshRouteAdvertiseOptions& o)
        -> base::Result<std::vector<api::MeshRouteAdvertiseItem>> {
      std::vector<api::MeshRouteAdvertiseItem> items;
      for (const auto& p : o.AdvertiseRoutes) items.push_back({"r-" + p, p, false});
      if (o.AdvertiseExitNode) items.push_back({"exit", "0.0.0.0/0", true});
      return items;
    };
  }
  // Reads the status under the daemon mutex; an unset status comes back as an empty map, so this
  // helper cannot tell unset from empty.
  std::map<std::string, std::string> status() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::advertiseStatus(*d).value_or(std::map<std::string, std::string>{});
  }
  // Keeps only the recorded host calls starting with "advertise.", so other fake activity cannot
  // disturb the ordered comparisons.
  std::vector<std::string> hostCalls() { return world.log.Calls({"advertise."}); }
};

TEST_F(AdvertiseTest, AnEmptyRequestPostsOnceAndWithdrawsEveryOffer) {
  // An UpRequest with no routes and no exit must still post once, with an empty JSON object as the
  // body.
  A::doRouteAdvertise(*d, UpRequest{});
  auto calls = cp.Calls("RouteAdvertise");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, base::Json::object());
  EXPECT_EQ(calls[0].opts.address, kAddress);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  // The check is on has_value, not on emptiness: a successful post sets the status even when
  // nothing was offered, unlike the failure test below, which leaves it unset.
  EXPECT_TRUE(A::advertiseStatus(*d).has_value());
}

TEST_F(AdvertiseTest, OffersAndTheirStatus) {
  // The uplink flag alone decides whether the body carries advertise_exit_v6; it is switched off
  // further down to see the key vanish.
  world.ipv6Uplink = true;
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // A prefix this request does not name; the expected map shows the merge keeps it.
    A::advertiseStatus(*d) = std::map<std::string, std::string>{{"10.7.0.0/16", "approved"}};
  }
  UpRequest req;
  req.AdvertiseExitNode = true;
  req.AdvertiseRoutes = {"10.1.0.0/16", "192.168.5.0/24"};
  fakes::LogCapture logs;
  A::doRouteAdvertise(*d, req);
  auto calls = cp.Calls("RouteAdvertise");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, (base::Json{{"advertise_exit_node", true},
                                       {"advertise_exit_v6", true},
                                       {"advertise_routes", {"10.1.0.0/16", "192.168.5.0/24"}}}));
  // Entries of earlier prefixes stay.
  EXPECT_EQ(status(), (std::map<std::string, std::string>{{"0.0.0.0/0", "advertised"},
                                                          {"10.1.0.0/16", "advertised"},
                                                          {"10.7.0.0/16", "approved"},
                                                          {"192.168.5.0/24", "advertised"}}));
  EXPECT_TRUE(logs.Has("advertise: routes registered on CP"));
  // Two routes plus the exit item give items_count=3.
  EXPECT_TRUE(logs.Has("items_count=3"));
  // The log may never carry the token; All() is printed on failure to show what leaked.
  EXPECT_FALSE(logs.Has(kToken)) << logs.All();

  // Without an IPv6 uplink the IPv6 exit is not offered.
  world.ipv6Uplink = false;
  cp.Clear();
  A::doRouteAdvertise(*d, req);
  // After Clear, index 0 is the fresh post made without the uplink.
  EXPECT_FALSE(cp.Calls("RouteAdvertise").at(0).body.contains("advertise_exit_v6"));
}

TEST_F(AdvertiseTest, FailuresAreWarningsAndStoreNothing) {
  cp.routeAdvertise = [](const ControlPlaneOptions&, const api::MeshRouteAdvertiseOptions&)
      -> base::Result<std::vector<api::MeshRouteAdvertiseItem>> {
    return base::Error::New("failed: connection refused");
  };
  fakes::LogCapture logs;
  A::doRouteAdvertise(*d, UpRequest{});
  // A failing post is a single warning, not an error, and the warning names the control-plane
  // address.
  EXPECT_EQ(logs.Count(log::Level::kWarn, "advertise: POST /route/advertise"), 1u);
  EXPECT_TRUE(logs.Has("https://cp.example.test")) << logs.All();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // A failed post stores nothing, so the status stays unset rather than empty.
    EXPECT_FALSE(A::advertiseStatus(*d).has_value());
    // Dropping the enrollment makes building the API client fail, so the second attempt warns
    // about the client and never reaches the fake control plane.
    A::persistent(*d).MeshEnrollment.reset();
  }
  cp.Clear();
  A::doRouteAdvertise(*d, UpRequest{});
  EXPECT_EQ(logs.Count(log::Level::kWarn, "advertise: build api client"), 1u);
  EXPECT_TRUE(cp.Calls().empty());
}

TEST_F(AdvertiseTest, DownWithdrawsOnlyAfterAnOffer) {
  // Nothing offered: nothing to withdraw.
  EXPECT_FALSE(d->Down());
  EXPECT_TRUE(cp.Calls("RouteAdvertise").empty());

  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // Persisted routes are what make Down see an earlier offer.
    A::persistent(*d).AdvertiseRoutes = {"10.1.0.0/16"};
  }
  EXPECT_FALSE(d->Down());
  auto calls = cp.Calls("RouteAdvertise");
  ASSERT_EQ(calls.size(), 1u);
  // The withdrawal is posted as an empty object, the same body as an empty request.
  EXPECT_EQ(calls[0].body, base::Json::object());
  // Down forgot the offer: a second Down posts nothing more.
  EXPECT_FALSE(d->Down());
  EXPECT_EQ(cp.Calls("RouteAdvertise").size(), 1u);
}

TEST_F(AdvertiseTest, APushedStatusIsStoredAsReceived) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).AdvertiseRoutes = {"10.9.0.0/16", "10.1.0.0/16"};
  }
  // Each payload comes with whether the daemon should accept it; every payload, accepted or not,
  // must get a reply.
  struct Case {
    std::string payload;
    bool accepted;
  } cases[] = {
      {R"({"route_id":"r9","prefix":"10.9.0.0/16","is_exit_node":false,"status":"rejected",
           "reason":"not allowed"})",
       true},
      {R"({"route_id":"r9","prefix":"10.9.0.0/16","status":"Approved"})", true},
      {R"({"route_id":"r9","prefix":10})", false},
      {"not json", false},
      {R"([1,2])", false},
  };
  // want carries the last accepted status across cases, so a refused payload must leave the
  // earlier value in place: after "Approved", the bad prefix, the plain text and the array all
  // still expect "Approved".
  std::string want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    fakes::FakeIncomingRequest req(std::string(core::kMeshEventRouteUpdate), true, c.payload);
    A::handleMeshRouteUpdate(*d, conn(), req);
    EXPECT_TRUE(req.replied);
    EXPECT_EQ(req.replyAccepted, c.accepted);
    // The status is stored as received, with case kept: "Approved" is not lowered.
    if (c.accepted) want = base::ParseJson(c.payload)->at("status").get<std::string>();
    EXPECT_EQ(status()["10.9.0.0/16"], want);
  }
  // A connection that ended stores nothing.
  ConnRef old = conn();
  // After the connection ends, the saved ConnRef is used to deliver a push from it.
  endConnection();
  fakes::FakeIncomingRequest late(std::string(core::kMeshEventRouteUpdate), false,
                                  R"({"route_id":"r1","prefix":"10.1.0.0/16","status":"ok"})");
  A::handleMeshRouteUpdate(*d, old, late);
  EXPECT_FALSE(late.replied);
  EXPECT_EQ(status().count("10.1.0.0/16"), 0u);
}

// Pushes for prefixes this device never offered are answered and ignored: a node (or whoever
// speaks for it) cannot grow the daemon, its status reply or its log with them.
TEST_F(AdvertiseTest, PushesForPrefixesNotOfferedChangeNothing) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).AdvertiseRoutes = {"10.1.0.0/16"};
    A::advertiseStatus(*d) = std::map<std::string, std::string>{{"10.1.0.0/16", "advertised"}};
  }
  // The snapshot every check below compares against: the one offered prefix with its status.
  const auto before = status();
  // Each push carries two 50 KiB strings, so kept texts would show up clearly in memory and in the
  // log.
  const std::string big(50 * 1024, 'x');
  // Reads VmRSS, in kB, from /proc/self/status, and returns 0 when no such line is found.
  auto rss = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      // substr(6) skips "VmRSS:"; stoull skips the leading spaces and stops before " kB".
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));  // kB
    }
    return 0ull;
  };
  // A first round warms the allocator so the measurement sees growth, not start-up.
  auto push = [&](int i) {
    base::Json ev{{"route_id", "r" + std::to_string(i)},
                  {"prefix", fmt::format("10.{}.{}.0/24", 100 + i / 250, i % 250)},
                  {"status", big},
                  {"reason", big}};
    fakes::FakeIncomingRequest req(std::string(core::kMeshEventRouteUpdate), true, ev.dump());
    A::handleMeshRouteUpdate(*d, conn(), req);
    // Pushes for foreign prefixes are still answered as accepted.
    EXPECT_TRUE(req.replyAccepted);
  };
  fakes::LogCapture logs;
  push(0);
  const auto rssBefore = rss();
  // The remaining 1999 pushes come after the baseline was taken.
  for (int i = 1; i < 2000; i++) push(i);
  EXPECT_TRUE(status() == before) << status().size() << " entries";
  // Stored, these would be 100 MB; a generous bound for allocator noise on a loaded machine.
  EXPECT_LT(rss(), rssBefore + 32 * 1024) << "kB";
  // Fewer than 512 log bytes per push on average, far below the 100 KB each push carries.
  EXPECT_LT(logs.All().size(), 2000u * 512) << "the log carries the pushed texts";
  // The daemon's Status reply must match the snapshot too, not just the internal map.
  EXPECT_TRUE(d->Status().AdvertiseStatus == before);
}

TEST_F(AdvertiseTest, AnOfferedPrefixKeepsItsStatusCutToTheCap) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).AdvertiseRoutes = {"192.168.5.0/24"};
    A::persistent(*d).AdvertiseExitNode = true;
  }
  // 255 ASCII bytes and then a two-byte letter: the cut may not split it.
  const std::string cut255 = std::string(255, 'a') + "\u00e9" + std::string(300, 'b');
  struct Case {
    std::string name, prefix, status, key, want;
  } cases[] = {
      {"short status", "192.168.5.0/24", "approved", "192.168.5.0/24", "approved"},
      {"host bits name the same prefix", "192.168.5.7/24", "pending", "192.168.5.0/24", "pending"},
      {"long status cut at 256 bytes", "192.168.5.0/24", std::string(1000, 'z'), "192.168.5.0/24",
       std::string(256, 'z')},
      {"cut on a character boundary", "192.168.5.0/24", cut255, "192.168.5.0/24",
       std::string(255, 'a')},
      {"the IPv4 exit", "0.0.0.0/0", "approved", "0.0.0.0/0", "approved"},
      {"the IPv6 exit", "::/0", "approved", "::/0", "approved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload =
        R"({"route_id":"r","prefix":")" + c.prefix + R"(","status":")" + c.status + R"("})";
    fakes::FakeIncomingRequest req(std::string(core::kMeshEventRouteUpdate), true, payload);
    fakes::LogCapture logs;
    A::handleMeshRouteUpdate(*d, conn(), req);
    EXPECT_TRUE(req.replyAccepted);
    // The lookup uses c.key, the canonical prefix, not the pushed one.
    EXPECT_EQ(status()[c.key], c.want);
    EXPECT_TRUE(base::ValidUtf8(status()[c.key]));
    EXPECT_EQ(logs.Count("mesh-route-update applied"), 1u);
    // Even a 1000-byte status gives under 1 KiB of log per push.
    EXPECT_LT(logs.All().size(), 1024u);
  }
  // Without the exit offer the default routes are not this device's.
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).AdvertiseExitNode = false;
    // The status is reset so that an empty map afterwards proves the default-route push stored
    // nothing.
    A::advertiseStatus(*d).reset();
  }
  fakes::FakeIncomingRequest req(std::string(core::kMeshEventRouteUpdate), true,
                                 R"({"route_id":"r","prefix":"0.0.0.0/0","status":"approved"})");
  A::handleMeshRouteUpdate(*d, conn(), req);
  EXPECT_TRUE(status().empty());
}

// ---- exit hosting

TEST_F(AdvertiseTest, InstallRecordsWhatTheHostReports) {
  // The fake host reports what it detected, a blocking firewall and a hint; the test checks that
  // the daemon records each one.
  world.SetForwarding({{"docker", "ufw"}, {"docker"}, "nftables (inet filter)", "allow it"});
  fakes::LogCapture logs;
  A::enableExitAdvertise(*d);
  // NAT is installed for the tun device and subnet first, then forwarding, in that order.
  EXPECT_EQ(hostCalls(), (std::vector<std::string>{
                             "advertise.EnsureAdvertiseExit zelk 100.64.0.0/10",
                             "advertise.EnsureExitForwarding zelk",
                         }));
  EXPECT_TRUE(logs.Has("advertise-exit: host firewall detected"));
  // Either quoting of the detected list is accepted, since the two log formats differ.
  EXPECT_TRUE(logs.Has("detected=\"[docker ufw]\"") || logs.Has("detected=[docker ufw]"))
      << logs.All();
  EXPECT_TRUE(logs.Has("advertise-exit: forwarding integration applied"));
  // A reported blocker turns into exactly one warning.
  EXPECT_EQ(logs.Count(log::Level::kWarn, "forwarding blocked by foreign firewall"), 1u);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_TRUE(A::advertiseExitInstalled(*d));
    EXPECT_EQ(A::advertiseExitIface(*d), "zelk");
    EXPECT_EQ(A::advertiseForwardDetected(*d), (std::vector<std::string>{"docker", "ufw"}));
    EXPECT_EQ(A::advertiseForwardBlocker(*d), "nftables (inet filter)");
    EXPECT_EQ(A::advertiseForwardHint(*d), "allow it");
  }
  // Installed once per data plane.
  A::enableExitAdvertise(*d);
  // The second enable adds no host calls, so the count stays at the first install's two.
  EXPECT_EQ(hostCalls().size(), 2u);
  // The status reports the blocker.
  auto st = d->Status();
  // The blocker recorded at install is what Status reports.
  EXPECT_EQ(st.ForwardingBlocked, "nftables (inet filter)");
}

TEST_F(AdvertiseTest, InstallSkipsAndFailuresRecordNothing) {
  struct Case {
    // failOn names a host call the fake makes fail; warning is the text that must be logged
    // exactly once.
    std::string name, tunDevice, subnet, failOn, warning;
    std::vector<std::string> calls;
  } cases[] = {
      {"no interface",
       "",
       "100.64.0.0/10",
       "",
       "advertise-exit: tun device or subnet is missing, skip NAT install",
       {}},
      {"no subnet", "zelk", "", "", "advertise-exit: tun device or subnet is missing", {}},
      {"bad subnet", "zelk", "100.64.0.0/99", "", "advertise-exit: parse subnet", {}},
      {"install fails",
       "zelk",
       "100.64.0.0/10",
       "advertise.EnsureAdvertiseExit zelk 100.64.0.0/10",
       "advertise-exit: install NAT",
       {"advertise.EnsureAdvertiseExit zelk 100.64.0.0/10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the failures are cleared on each pass so one case's failure cannot leak into the
    // next.
    world.log.Clear();
    world.log.ClearFailures();
    if (!c.failOn.empty()) world.log.FailOn(c.failOn, base::Error::New("nft: exit status 1"));
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      // The tun device and subnet are set directly under the mutex; an empty one means it is
      // missing.
      A::tunDevice(*d) = c.tunDevice;
      A::subnet(*d) = c.subnet;
    }
    fakes::LogCapture logs;
    A::enableExitAdvertise(*d);
    EXPECT_EQ(logs.Count(log::Level::kWarn, c.warning), 1u) << logs.All();
    // The skips make no host call, and the failing install stops after the failed NAT call, with
    // no forwarding call.
    EXPECT_EQ(hostCalls(), c.calls);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      EXPECT_FALSE(A::advertiseExitInstalled(*d));
    }
    // A teardown has nothing to undo.
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      // The teardown is called with the daemon mutex held, as its Locked name and this block show.
      A::teardownDataPlaneLocked(*d);
    }
    // Nothing was recorded as installed, so the teardown makes no host Teardown call.
    EXPECT_EQ(world.log.Count("advertise.Teardown"), 0u);
  }
}

TEST_F(AdvertiseTest, ADownDuringTheInstallLeavesNothing) {
  std::future<Error> down;
  // The hook runs inside the fake EnsureAdvertiseExit: it starts Down on another thread and waits
  // until Down's data-plane teardown has logged selector.Reset before letting the install go on.
  world.OnEnsureAdvertiseExit([&] {
    down = std::async(std::launch::async, [&] { return d->Down(); });
    // The Down takes the daemon mutex and waits for the exit lock.
    EXPECT_TRUE(world.log.WaitFor("selector.Reset"));
    // The pause gives Down time to block before the install continues.
    std::this_thread::sleep_for(50ms);
  });
  A::enableExitAdvertise(*d);
  ASSERT_TRUE(down.valid());
  // Down returns no error even though it raced the install.
  EXPECT_FALSE(down.get());
  // The install finishes both steps, then the teardown undoes both in this order.
  EXPECT_EQ(hostCalls(), (std::vector<std::string>{
                             "advertise.EnsureAdvertiseExit zelk 100.64.0.0/10",
                             "advertise.EnsureExitForwarding zelk",
                             "advertise.TeardownAdvertiseExit",
                             "advertise.TeardownExitForwarding zelk",
                         }));
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_FALSE(A::advertiseExitInstalled(*d));
  // The daemon ends stopped, with nothing left installed.
  EXPECT_EQ(A::state(*d), State::kStopped);
}

TEST_F(AdvertiseTest, AnInstallThatWaitedOutATeardownDoesNothing) {
  // Holding the exit lock here stops the install thread at that lock.
  std::unique_lock<std::mutex> held(A::exitHostMu(*d));
  auto install = std::async(std::launch::async, [&] { A::enableExitAdvertise(*d); });
  // The install has copied the record and waits for the exit lock; a teardown moves on.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // The epoch moves while the install waits; once it gets the lock it finds its copied epoch
    // stale and makes no host call.
    A::exitEpoch(*d)++;
  }
  held.unlock();
  install.get();
  EXPECT_TRUE(hostCalls().empty());
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_FALSE(A::advertiseExitInstalled(*d));
}

TEST_F(AdvertiseTest, ReconcileReportsDriftAndStoresTheNewView) {
  // Nothing installed: nothing to reconcile.
  A::reconcileExitForwarding(*d);
  EXPECT_TRUE(hostCalls().empty());

  world.SetForwarding({{"docker"}, {}, "nftables (inet filter)", "h"});
  A::enableExitAdvertise(*d);
  // The install's own calls are cleared so each case sees only the reconcile's.
  world.log.Clear();
  struct Case {
    std::string name;
    // The fake host returns this report; the case lists the exact lines the daemon should log for
    // it.
    exithost::ReconcileReport rep;
    std::vector<std::string> logs;
  } cases[] = {
      {"nothing changed", {{{"docker"}, {}, "nftables (inet filter)", "h"}, {}, {}}, {}},
      {"drift repaired",
       {{{"docker", "ufw"}, {"ufw"}, "nftables (inet filter)", "h"},
        {"ip"},
        {"net.ipv4.ip_forward"}},
       {"exit-node: NAT ruleset re-applied after drift",
        "exit-node: forwarding re-enabled after drift",
        "exit-node: forwarding rules re-applied after drift",
        "exit-node: forward managers changed"}},
      {"blocker cleared",
       {{{"docker", "ufw"}, {}, "", ""}, {}, {}},
       {"exit-node: foreign forwarding blocker cleared"}},
      {"new blocker",
       {{{"docker", "ufw"}, {}, "nftables (netdev x)", "h2"}, {}, {}},
       {"exit-node: forwarding blocked by foreign firewall, exit traffic may not pass"}},
  };
  // Each pattern must appear exactly when some expected line contains it, so a line logged for the
  // wrong case fails the check.
  const std::vector<std::string> all = {"re-applied after drift", "re-enabled after drift",
                                        "forward managers changed", "blocker cleared",
                                        "blocked by foreign firewall"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.SetReconcile(c.rep);
    fakes::LogCapture logs;
    A::reconcileExitForwarding(*d);
    // Every pass ends with a Reconcile call on the tun device zelk.
    EXPECT_EQ(world.log.Calls({"advertise."}).back(), "advertise.Reconcile zelk");
    for (const auto& l : c.logs) EXPECT_TRUE(logs.Has(l)) << l << "\n" << logs.All();
    for (const auto& pattern : all) {
      bool want = std::any_of(c.logs.begin(), c.logs.end(), [&](const std::string& l) {
        return l.find(pattern) != std::string::npos;
      });
      EXPECT_EQ(logs.Has(pattern), want) << pattern << "\n" << logs.All();
    }
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // After each reconcile the stored view is the report's, replacing the one from the install.
    EXPECT_EQ(A::advertiseForwardDetected(*d), c.rep.forwarding.detected);
    EXPECT_EQ(A::advertiseForwardBlocker(*d), c.rep.forwarding.blocker);
  }
}

TEST_F(AdvertiseTest, AReconcileInFlightNeverOutlivesTheTeardown) {
  A::enableExitAdvertise(*d);
  world.log.Clear();
  // Holding the exit lock makes both the reconcile and Down's teardown wait on it.
  std::unique_lock<std::mutex> held(A::exitHostMu(*d));
  auto reconcile = std::async(std::launch::async, [&] { A::reconcileExitForwarding(*d); });
  // The pauses let the reconcile reach the lock before Down starts, and Down before the lock is
  // released.
  std::this_thread::sleep_for(30ms);
  auto down = std::async(std::launch::async, [&] { return d->Down(); });
  std::this_thread::sleep_for(30ms);
  held.unlock();
  reconcile.get();
  EXPECT_FALSE(down.get());
  auto calls = hostCalls();
  ASSERT_GE(calls.size(), 2u);
  // Whichever got the exit lock first, the teardown has the last word.
  EXPECT_EQ(calls.back(), "advertise.TeardownExitForwarding zelk");
  // The forwarding teardown runs exactly once, whatever the order.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "advertise.TeardownExitForwarding zelk"), 1);
  // And a reconcile after it does nothing.
  A::reconcileExitForwarding(*d);
  EXPECT_EQ(hostCalls(), calls);
}

}  // namespace
}  // namespace vover::daemon
