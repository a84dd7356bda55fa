// The country split of the options, the refresh that installs it towards the exit peer, and
// the node's push that asks for one, with the fakes of FakeWorld.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "core/mesh_proto.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Error;
using tunroute::CountrySplitMode;
using namespace std::chrono_literals;

// ---- the options

TEST(ResolveCountrySplitTest, Table) {
  // err is the expected error message, and an empty err means a split is expected. Country strings
  // and routes are taken as given (" DE " stays untrimmed, "x" passes). In include mode, extra
  // include routes become extraRoutes and extra exclude routes become overrideRoutes. Exclude mode
  // swaps the two.
  struct Case {
    const char* name;
    std::vector<std::string> inc, exc, extraInc, extraExc;
    std::string err;
    CountrySplit want;
  } cases[] = {
      {"nothing", {}, {}, {}, {}, "", {}},
      {"both countries",
       {"de"},
       {"fr"},
       {},
       {},
       "exit_node_country_exclude and exit_node_country_include are mutually exclusive",
       {}},
      {"both extra lists",
       {},
       {},
       {"10.0.0.0/8"},
       {"10.1.0.0/16"},
       "exit_node_extra_include_routes and exit_node_extra_exclude_routes are mutually exclusive",
       {}},
      {"both extra lists beside a country",
       {"de"},
       {},
       {"10.0.0.0/8"},
       {"10.1.0.0/16"},
       "exit_node_extra_include_routes and exit_node_extra_exclude_routes are mutually exclusive",
       {}},
      {"two include countries",
       {"de", "fr"},
       {},
       {},
       {},
       "only one country is supported in exit_node_country_include/exclude",
       {}},
      {"two exclude countries",
       {},
       {"de", "fr"},
       {},
       {},
       "only one country is supported in exit_node_country_include/exclude",
       {}},
      {"include country",
       {" DE "},
       {},
       {"10.0.0.0/8"},
       {},
       "",
       {CountrySplitMode::kInclude, {" DE "}, {"10.0.0.0/8"}, {}}},
      {"include country with exclusions",
       {"de"},
       {},
       {},
       {"192.0.2.0/24"},
       "",
       {CountrySplitMode::kInclude, {"de"}, {}, {"192.0.2.0/24"}}},
      {"exclude country",
       {},
       {"de"},
       {},
       {"10.0.0.0/8"},
       "",
       {CountrySplitMode::kExclude, {"de"}, {"10.0.0.0/8"}, {}}},
      {"exclude country with inclusions",
       {},
       {"de"},
       {"192.0.2.0/24"},
       {},
       "",
       {CountrySplitMode::kExclude, {"de"}, {}, {"192.0.2.0/24"}}},
      {"extra include routes alone",
       {},
       {},
       {"10.0.0.0/8", "x"},
       {},
       "",
       {CountrySplitMode::kInclude, {}, {"10.0.0.0/8", "x"}, {}}},
      {"extra exclude routes alone",
       {},
       {},
       {},
       {"10.0.0.0/8"},
       "",
       {CountrySplitMode::kExclude, {}, {"10.0.0.0/8"}, {}}},
  };
  // Each case fills only the four exit-node fields of an otherwise default UpRequest.
  for (const auto& c : cases) {
    UpRequest r;
    r.ExitNodeCountryInclude = c.inc;
    r.ExitNodeCountryExclude = c.exc;
    r.ExitNodeExtraIncludeRoutes = c.extraInc;
    r.ExitNodeExtraExcludeRoutes = c.extraExc;
    auto got = resolveCountrySplit(r);
    // When an error is expected, the returned split is not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.Err().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.Err().Message();
    EXPECT_EQ(got->mode, c.want.mode) << c.name;
    EXPECT_EQ(got->countries, c.want.countries) << c.name;
    EXPECT_EQ(got->extraRoutes, c.want.extraRoutes) << c.name;
    EXPECT_EQ(got->overrideRoutes, c.want.overrideRoutes) << c.name;
  }
}

// ---- the refresh

class CountrySplitTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  void TearDown() override { d.reset(); }

  // Each call builds a new daemon on FakeWorld. Infra bypass collection returns no addresses, and
  // withdrawing advertised routes does nothing.
  void make() {
    d.reset();
    DaemonOptions o;
    o.components = world.Components();
    o.upWait = 300ms;
    d = Daemon::New(tmp.Path(), std::move(o));
    A::collectInfraBypassFn(*d) = [](const base::Context&, const std::string&,
                                     const std::vector<std::string>&) {
      return std::vector<base::Addr>{};
    };
    A::withdrawAdvertisedFn(*d) = [] {};
  }

  // A running connection with these options, enrolled, with the exit peer given.
  void up(UpRequest r, const std::string& exitIP = "100.64.0.9") {
    // This address is what the fetcher receives, as checked through lastAddress.
    r.ZelkAddress = "https://cp.example.test";
    // The count is taken first, so the wait is for a new mesh.Start and not one from an earlier
    // up.
    size_t starts = world.log.Count("mesh.Start");
    auto f = std::async(std::launch::async, [this, r] { return d->Up(base::Context(), r); });
    ASSERT_TRUE(world.log.WaitFor("mesh.Start", starts + 1));
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::setStateLocked(*d, State::kRunning);
    }
    ASSERT_FALSE(f.get());
    std::lock_guard<std::mutex> lk(A::mu(*d));
    MeshEnrollment e;
    e.DeviceToken = "dtok-1";
    A::persistent(*d).MeshEnrollment = e;
    if (!exitIP.empty()) {
      A::activeExitPeer(*d) = std::make_shared<ExitPeerInfo>(ExitPeerInfo{"dev-x", exitIP, "x"});
    }
  }

  UpRequest include(const std::string& country) {
    UpRequest r;
    r.ExitNodeCountryInclude = {country};
    return r;
  }

  fakes::FakeCountryPresetFetcher& fetcher() { return *world.Fetcher(); }
  // The fetcher's mutex is held because a refresh may read the prefixes from another thread.
  void setPresetPrefixes(std::vector<std::string> p) {
    std::lock_guard<std::mutex> lk(fetcher().mu);
    fetcher().prefixes = std::move(p);
  }
  std::vector<std::string> splits() { return world.log.Calls({"router.SetCountrySplit"}); }
  ConnRef conn() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::currentConnLocked(*d);
  }
  // Delivers a country-preset-updated push with the given payload on the current connection,
  // straight to the handler.
  void push(const std::string& payload) {
    fakes::FakeIncomingRequest req(std::string(core::kMeshEventCountryPresetUpdated), false,
                                   payload);
    A::handleMeshCountryPresetUpdated(*d, conn(), req);
    EXPECT_FALSE(req.replied) << "the push has no reply of its own";
  }
  // Waits until no refresh runs or is pending.
  bool idle() {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard<std::mutex> lk(A::mu(*d));
        if (!A::countryRefreshRunning(*d) && !A::countryRefreshPending(*d)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  vover::testing::TempDir tmp;
  fakes::FakeWorld world;
  std::unique_ptr<Daemon> d;
};

TEST_F(CountrySplitTest, InstallsCountryPlusExtraMinusOverrideTowardsTheExitPeer) {
  fakes::LogCapture logs;
  UpRequest r = include("de");
  r.ExitNodeExtraExcludeRoutes = {"10.1.0.0/16"};
  up(r);
  setPresetPrefixes({"10.0.0.0/8", "192.0.2.0/24"});
  A::applyCountrySplit(*d);
  // One download, for the one configured country.
  EXPECT_EQ(world.log.Calls({"presets.FetchMany"}),
            std::vector<std::string>{"presets.FetchMany de"});
  // The address comes from the UpRequest, and the token from the enrolment.
  EXPECT_EQ(fetcher().lastAddress, "https://cp.example.test");
  EXPECT_EQ(fetcher().lastToken, "dtok-1");
  EXPECT_EQ(splits(), std::vector<std::string>{
                          "router.SetCountrySplit include 10.0.0.0/16,10.2.0.0/15,10.4.0.0/14,"
                          "10.8.0.0/13,10.16.0.0/12,10.32.0.0/11,10.64.0.0/10,10.128.0.0/9,"
                          "192.0.2.0/24 100.64.0.9"});
  EXPECT_EQ(logs.Count(log::Level::kInfo, "country-split applied"), 1u) << logs.All();
  EXPECT_TRUE(logs.Has("cidr_count=9")) << logs.All();
  EXPECT_TRUE(logs.Has("override_count=1")) << logs.All();
}

TEST_F(CountrySplitTest, EarlyReturnsAndWarnings) {
  // warning is the one warning expected, or "" when no country-split line may be logged at all.
  // fetches says whether FetchMany must have been called.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string warning;  // "" : nothing logged
    bool fetches;
  };
  std::vector<Case> cases = {
      {"no connection, no router", [] {}, "", false},
      {"no split in the options", [&] { up(UpRequest()); }, "", false},
      {"no fetcher",
       [&] {
         up(include("de"));
         std::lock_guard<std::mutex> lk(A::mu(*d));
         A::countryPresetFetcher(*d) = nullptr;
       },
       "country-split: fetcher not initialized, skipping", false},
      {"not enrolled",
       [&] {
         up(include("de"));
         std::lock_guard<std::mutex> lk(A::mu(*d));
         A::persistent(*d).MeshEnrollment.reset();
       },
       "country-split: device token missing, skipping", false},
      {"empty device token",
       [&] {
         up(include("de"));
         std::lock_guard<std::mutex> lk(A::mu(*d));
         A::persistent(*d).MeshEnrollment->DeviceToken.clear();
       },
       "country-split: device token missing, skipping", false},
      {"download failed",
       [&] {
         up(include("de"));
         world.log.FailOn("presets.FetchMany de", Error::New("fetch country preset \"de\": boom"));
       },
       "country-split: fetch presets failed, classifier not applied", true},
  };
  // Failures are cleared and the daemon is rebuilt for each case, so nothing carries over. The
  // call log is cleared after make, so only this case's calls count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.log.ClearFailures();
    make();
    world.log.Clear();
    c.arrange();
    fakes::LogCapture logs;
    A::applyCountrySplit(*d);
    EXPECT_EQ(world.log.Count("presets.FetchMany de") > 0, c.fetches);
    // No case here ends in an install.
    EXPECT_TRUE(splits().empty()) << "an installed split stays as it is";
    if (c.warning.empty()) {
      EXPECT_EQ(logs.All().find("country-split"), std::string::npos) << logs.All();
    } else {
      EXPECT_EQ(logs.Count(log::Level::kWarn, c.warning), 1u) << logs.All();
    }
  }
  world.log.ClearFailures();
}

TEST_F(CountrySplitTest, ExitPeerAbsentOrUnparsableAndRouterRefusals) {
  fakes::LogCapture logs;
  // No exit peer: the split is installed with "-" in place of a peer address.
  up(include("de"), "");
  setPresetPrefixes({"192.0.2.0/24"});
  A::applyCountrySplit(*d);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::activeExitPeer(*d) = std::make_shared<ExitPeerInfo>(ExitPeerInfo{"dev-x", "exit-1", "x"});
  }
  // "exit-1" does not parse as an address, so the refresh sees the same list with no peer and does
  // not install again.
  A::applyCountrySplit(*d);
  // An unparsable exit address is no exit address: the list installed already stands.
  EXPECT_EQ(splits(), (std::vector<std::string>{"router.SetCountrySplit include 192.0.2.0/24 -"}));

  setPresetPrefixes({"198.51.100.0/24"});
  // The router refuses only the install of the new list.
  world.log.FailOn("router.SetCountrySplit include 198.51.100.0/24 -",
                   Error::New("country-split: include mode requires peer IP"));
  A::applyCountrySplit(*d);
  EXPECT_EQ(logs.Count(log::Level::kWarn, "country-split: SetCountrySplit failed"), 1u)
      << logs.All();
  EXPECT_TRUE(logs.Has("include mode requires peer IP"));
  world.log.ClearFailures();
  // A refused install is tried again by the next refresh, even with the same list.
  A::applyCountrySplit(*d);
  // Three installs: the first, the refused one, and the retry with the same list.
  EXPECT_EQ(splits().size(), 3u);

  // Extra routes alone download nothing.
  UpRequest r;
  r.ExitNodeExtraExcludeRoutes = {"198.51.100.0/24"};
  make();
  up(r);
  A::applyCountrySplit(*d);
  EXPECT_EQ(world.log.Calls({"presets.FetchMany"}).back(), "presets.FetchMany");
  EXPECT_EQ(splits().back(), "router.SetCountrySplit exclude 198.51.100.0/24 100.64.0.9");
}

// An unchanged preset (a 304, the same entity tag, or a new version with the same effective list)
// pushed again and again must not reload the classifier each time.
TEST_F(CountrySplitTest, AnUnchangedPresetReloadsNothing) {
  // The prefixes are set unsorted. The installed list below is sorted.
  up(include("de"));
  setPresetPrefixes({"192.0.2.0/24", "10.0.0.0/8"});
  const std::string first = "router.SetCountrySplit include 10.0.0.0/8,192.0.2.0/24 100.64.0.9";
  fakes::LogCapture logs;
  // Every push downloads, but only the first changes the router, so 50 fetches lead to one
  // install.
  for (int i = 0; i < 50; i++) {
    push(R"({"country_code":"de","version":)" + std::to_string(i + 1) + "}");
    ASSERT_TRUE(idle());
  }
  EXPECT_EQ(world.log.Count("presets.FetchMany de"), 50u);
  EXPECT_EQ(splits(), std::vector<std::string>{first});
  EXPECT_EQ(logs.Count(log::Level::kInfo, "country-split applied"), 1u);

  // What does change the installed split installs it again: the list, the exit, the options,
  // and anything that cleared the split in between.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;  // the install that follows
  };
  // Each change is followed by two pushes. Only the first push installs, because the second finds
  // nothing changed.
  std::vector<Case> cases = {
      {"a new list", [&] { setPresetPrefixes({"192.0.2.0/24"}); },
       "router.SetCountrySplit include 192.0.2.0/24 100.64.0.9"},
      {"a new exit",
       [&] {
         std::lock_guard<std::mutex> lk(A::mu(*d));
         A::activeExitPeer(*d) =
             std::make_shared<ExitPeerInfo>(ExitPeerInfo{"dev-y", "100.64.0.10", "y"});
       },
       "router.SetCountrySplit include 192.0.2.0/24 100.64.0.10"},
      {"an override in the options",
       [&] {
         std::lock_guard<std::mutex> lk(A::mu(*d));
         A::countrySplitOverrideRoutes(*d) = {"192.0.2.128/25"};
       },
       "router.SetCountrySplit include 192.0.2.0/25 100.64.0.10"},
      {"the exit cleared and bound again",
       [&] {
         // The exit is bound again to the same peer. Clearing it in between still makes the next
         // refresh install.
         A::clearExitPeer(*d, conn());
         std::lock_guard<std::mutex> lk(A::mu(*d));
         A::activeExitPeer(*d) =
             std::make_shared<ExitPeerInfo>(ExitPeerInfo{"dev-y", "100.64.0.10", "y"});
       },
       "router.SetCountrySplit include 192.0.2.0/25 100.64.0.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The log is cleared after the change, so only installs caused by the two pushes count.
    world.log.Clear();
    push(R"({"country_code":"de","version":100})");
    ASSERT_TRUE(idle());
    push(R"({"country_code":"de","version":101})");
    ASSERT_TRUE(idle());
    EXPECT_EQ(splits(), std::vector<std::string>{c.want});
  }

  // A new connection has a new router: its first refresh installs.
  make();
  up(include("de"));
  setPresetPrefixes({"192.0.2.0/24"});
  world.log.Clear();
  for (int i = 0; i < 3; i++) {
    A::applyCountrySplit(*d);
  }
  EXPECT_EQ(splits(),
            std::vector<std::string>{"router.SetCountrySplit include 192.0.2.0/24 100.64.0.9"});
}

// A preset whose effective list would pass the router's cap is refused before it is built, as
// the router would refuse it, and the split installed before stays.
TEST_F(CountrySplitTest, AnEffectiveListPastTheCapIsRefusedBeforeTheRouter) {
  UpRequest r = include("de");
  // 60000 scattered /128 holes in ::/0, e.g. i = 258 gives 2001:db8:1:200::1/128. One hole alone
  // already leaves 128 prefixes, so the effective list goes far past the cap.
  for (uint32_t i = 0; i < 60000; i++) {
    r.ExitNodeExtraExcludeRoutes.push_back(
        fmt::format("2001:db8:{:x}:{:x}::1/128", i >> 8, (i & 0xff) << 8));
  }
  up(r);
  setPresetPrefixes({"::/0"});
  fakes::LogCapture logs;
  A::applyCountrySplit(*d);
  // Refused before the router is called, so no install is recorded at all.
  EXPECT_TRUE(splits().empty());
  EXPECT_EQ(logs.Count(log::Level::kWarn, "country-split: SetCountrySplit failed"), 1u)
      << logs.All().substr(0, 2000);
  EXPECT_TRUE(logs.Has("prefixes, more than 1000000")) << logs.All().substr(0, 2000);
}

TEST_F(CountrySplitTest, PushRefreshesOnlyItsCountryAndReturnsAtOnce) {
  fakes::LogCapture logs;
  up(include("de"));
  setPresetPrefixes({"192.0.2.0/24"});

  // An undecodable payload is only logged as a warning.
  push("not json");
  EXPECT_EQ(logs.Count(log::Level::kWarn, "failed to parse country-preset-updated payload"), 1u);
  // A push for a country that is not configured starts no refresh.
  push(R"({"country_code":"fr","version":2})");
  EXPECT_TRUE(idle());
  EXPECT_TRUE(world.log.Calls({"presets."}).empty()) << "another country's push is ignored";

  // Hold makes FetchMany block until Release. This shows the handler returns before the refresh
  // ends.
  fetcher().Hold();
  push(R"({"country_code":"DE","version":4})");
  ASSERT_TRUE(world.log.WaitFor("presets.FetchMany de")) << "DE matches the configured de";
  EXPECT_TRUE(splits().empty()) << "the handler returned while the refresh is held";
  EXPECT_EQ(
      logs.Count(log::Level::kInfo, "country-preset updated push received, refreshing classifier"),
      1u);
  EXPECT_TRUE(logs.Has("version=4")) << logs.All();
  fetcher().Release();
  ASSERT_TRUE(idle());
  EXPECT_EQ(splits(),
            std::vector<std::string>{"router.SetCountrySplit include 192.0.2.0/24 100.64.0.9"});

  // Without a split, a push does nothing.
  make();
  up(UpRequest());
  world.log.Clear();
  push(R"({"country_code":"de","version":5})");
  EXPECT_TRUE(idle());
  EXPECT_TRUE(world.log.Calls({"presets.", "router.SetCountrySplit"}).empty());
}

TEST_F(CountrySplitTest, DownDuringAHeldFetchEndsItAndTouchesNoRouter) {
  up(include("de"));
  setPresetPrefixes({"192.0.2.0/24"});
  fetcher().Hold();
  push(R"({"country_code":"de","version":2})");
  ASSERT_TRUE(world.log.WaitFor("presets.FetchMany de"));
  // Down is called while the download is held.
  ASSERT_FALSE(d->Down());
  ASSERT_TRUE(world.log.WaitFor("presets.FetchMany ended by its context"))
      << "the teardown ended the download";
  ASSERT_TRUE(idle());
  // Released only after the refresh is done, so the held fetch could only have ended through its
  // context.
  fetcher().Release();
  auto calls = world.log.Calls({"router.Cleanup", "router.SetCountrySplit"});
  EXPECT_EQ(calls, std::vector<std::string>{"router.Cleanup"});
}

TEST_F(CountrySplitTest, ExitClearedOrReplacedDuringAHeldFetchIsNotInstalled) {
  // "" clears the exit during the held fetch. An address replaces the exit with that peer instead.
  for (std::string next : {"", "100.64.0.10"}) {
    SCOPED_TRACE(next);
    make();
    up(include("de"));
    setPresetPrefixes({"192.0.2.0/24"});
    world.log.Clear();
    fetcher().Hold();
    push(R"({"country_code":"de","version":2})");
    ASSERT_TRUE(world.log.WaitFor("presets.FetchMany de"));
    if (next.empty()) {
      A::clearExitPeer(*d, conn());
    } else {
      core::AssignedExitPeer peer;
      peer.DeviceID = "dev-y";
      peer.ClientIP = next;
      peer.Hostname = "y";
      // The new exit's refresh is queued behind the held one instead of running beside it.
      ASSERT_TRUE(A::applyExitPeer(*d, conn(), peer, A::ExitSource::kPush));
      // The new exit's refresh waits behind the held one.
      bool pending = false;
      // Polls for the pending flag, about 5s at most.
      for (int i = 0; i < 500 && !pending; i++) {
        {
          std::lock_guard<std::mutex> lk(A::mu(*d));
          pending = A::countryRefreshPending(*d);
        }
        if (!pending) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(pending);
    }
    fetcher().Release();
    ASSERT_TRUE(idle());
    // The split of the old exit is never installed; the new exit's refresh installs its own.
    std::vector<std::string> want;
    if (!next.empty()) want = {"router.SetCountrySplit include 192.0.2.0/24 " + next};
    EXPECT_EQ(splits(), want);
  }
}

TEST_F(CountrySplitTest, ManyPushesDuringAHeldRefreshFoldIntoOne) {
  up(include("de"));
  setPresetPrefixes({"192.0.2.0/24"});
  fetcher().Hold();
  push(R"({"country_code":"de","version":1})");
  ASSERT_TRUE(world.log.WaitFor("presets.FetchMany de"));
  // All 200 pushes land while the first refresh is held, so they fold into one pending refresh.
  for (int i = 0; i < 200; i++) {
    push(R"({"country_code":"de","version":)" + std::to_string(i + 2) + "}");
    // An exit change calls applyCountrySplit. While a refresh is running, this call returns at
    // once instead of waiting.
    if (i == 100) A::applyCountrySplit(*d);  // an exit change meanwhile returns at once
  }
  {
    // The options change while the refresh is held: the one that follows reads the new ones.
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::countrySplitOverrideRoutes(*d) = {"192.0.2.128/25"};
  }
  fetcher().Release();
  ASSERT_TRUE(idle());
  // Two downloads in all: the held one and the single folded refresh.
  EXPECT_EQ(world.log.Count("presets.FetchMany de"), 2u);
  auto s = splits();
  ASSERT_EQ(s.size(), 2u);
  // The first install is the held refresh's /24. The last one reads the override set while it was
  // held.
  EXPECT_EQ(s.back(), "router.SetCountrySplit include 192.0.2.0/25 100.64.0.9");
}

}  // namespace
}  // namespace vover::daemon
