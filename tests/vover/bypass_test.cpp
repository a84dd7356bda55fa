// The infrastructure bypass set on scripted resolvers: its order and forms, the control-plane
// host, a resolver or name that never answers, the system lookup that outlives its deadline,
// the caps and the addresses that never go in, and the cache in the state file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"
#include "vover/policy/bypass.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using namespace std::chrono_literals;

base::Addr Ip(const std::string& s) {
  return *base::Addr::Parse(s);
}

std::vector<std::string> texts(const std::vector<base::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

const std::vector<std::string> kResolverIPs = {
    "8.8.8.8",          "1.1.1.1", "77.88.8.8", "2001:4860:4860::8888", "2606:4700:4700::1111",
    "2a02:6b8::feed:ff"};

// A resolver that answers from a table; a name it should never answer waits for the lookup's
// context (or, with `holdAll`, until the test releases it, as the C library's lookup does).
class ScriptedResolver : public netutil::Resolver {
 public:
  base::Result<std::vector<base::Addr>> LookupIP(const base::Context& ctx, std::string_view host,
                                                 netutil::IPFamily) override {
    std::string h(host);
    {
      std::lock_guard<std::mutex> lk(mu);
      calls[h]++;
    }
    if (holdAll) {
      release.Wait(base::Context::Background(), 30s);
      return base::Error::New("lookup " + h + ": released");
    }
    std::optional<std::vector<base::Addr>> answer;
    bool quiet;
    {
      std::lock_guard<std::mutex> lk(mu);
      quiet = silent.count(h) > 0;
      if (auto it = answers.find(h); it != answers.end()) answer = it->second;
    }
    if (quiet) {
      ctx.Wait();
      return netutil::lookupContextError(ctx, h, "");
    }
    if (!answer) return base::Error::New("lookup " + h + ": no such host");
    return *answer;
  }
  int Calls(const std::string& h) {
    std::lock_guard<std::mutex> lk(mu);
    return calls[h];
  }

  std::mutex mu;
  std::map<std::string, std::vector<base::Addr>> answers;
  std::set<std::string> silent;
  std::map<std::string, int> calls;
  std::atomic<bool> holdAll{false};
  base::Signal release;
};

class BypassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& r : kResolverIPs) servers[r] = std::make_shared<ScriptedResolver>();
  }
  void TearDown() override {
    system->release.Fire();
    if (d) A::waitTasks(*d, 5s);
    d.reset();
  }
  // The daemon with these resolvers (either kind may be left out) and a state directory.
  void make(bool withSystem = true, bool withServers = true) {
    DaemonOptions o;
    o.components = world.Components();
    if (withSystem) {
      o.components.systemResolver = [this]() -> std::shared_ptr<netutil::Resolver> {
        return system;
      };
    }
    if (withServers) {
      o.components.serverResolver =
          [this](const base::AddrPort& ap) -> std::shared_ptr<netutil::Resolver> {
        return servers.at(ap.Address().String());
      };
    }
    d = Daemon::New(tmp.Path(), std::move(o));
  }
  void endpoints(const std::vector<std::string>& eps) {
    std::vector<api::MeshNode> nodes;
    for (size_t i = 0; i < eps.size(); i++) {
      api::MeshNode n;
      n.ID = "node-" + std::to_string(i);
      n.SSHEndpointV4 = eps[i];
      n.Active = true;
      nodes.push_back(n);
    }
    world.Selector()->SetCandidatesFromAPI(nodes);
  }
  std::vector<std::string> collect(const std::string& cp, const std::vector<std::string>& cached,
                                   base::Duration budget = 3s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), budget);
    auto out = A::collectInfraBypassIPs(*d, ctx, cp, cached);
    cancel();
    return texts(out);
  }
  void answerEverywhere(const std::string& host, const std::vector<base::Addr>& addrs) {
    for (auto& [_, s] : servers) s->answers[host] = addrs;
  }

  fakes::LogCapture logs;
  vover::testing::TempDir tmp;
  fakes::FakeWorld world;
  std::shared_ptr<ScriptedResolver> system = std::make_shared<ScriptedResolver>();
  std::map<std::string, std::shared_ptr<ScriptedResolver>> servers;
  std::unique_ptr<Daemon> d;
};

TEST(ExtractCPHostTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://cp.example.com", "cp.example.com"},
      {"https://cp.example.com:8443/api/", "cp.example.com"},
      {"cp.example.com:8443", "cp.example.com"},
      {"cp.example.com", "cp.example.com"},
      {"203.0.113.5:443", "203.0.113.5"},
      {"https://[2001:db8::1]:443/x", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"https://user:pw@cp.example.com?q=1", "cp.example.com"},
      {"", ""},
      {"https://", ""},
      {"https://[2001:db8::1", ""},
      {"https://cp.example.com:port", ""},
      {"https://cp example.com", ""},
      {"https://cp.example.com\n", ""},
      {"://cp.example.com", ""},
      {"1https://cp.example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractCPHost(c.in), c.want) << c.in;
}

TEST_F(BypassTest, OrderFormsAndDuplicates) {
  make();
  endpoints({"198.51.100.1:22", "node-b.example:22"});
  system->answers["node-b.example"] = {Ip("203.0.113.7")};
  system->answers["lb-1." VOVER_MESH_REQUEST_DOMAIN] = {Ip("::ffff:203.0.113.8")};
  system->answers["cp.example"] = {Ip("203.0.113.9"), Ip("203.0.113.7")};
  answerEverywhere("cp.example", {Ip("203.0.113.9"), Ip("2001:db8::9"), Ip("::ffff:203.0.113.9")});
  auto got = collect("https://cp.example:8443", {"9.9.9.9", "not-an-address", "8.8.8.8"});
  std::vector<std::string> want = kResolverIPs;
  for (const char* a :
       {"9.9.9.9", "198.51.100.1", "203.0.113.7", "203.0.113.8", "203.0.113.9", "2001:db8::9"}) {
    want.push_back(a);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(logs.Count("infra bypass: DNS resolution complete"), 0u) << "debug only";

  // At debug, one line per name: its distinct addresses (a mapped and a plain form are one) out
  // of the seven lookups.
  log::SetLevel(log::Level::kDebug);
  fakes::LogCapture debug;
  EXPECT_EQ(collect("https://cp.example:8443", {"9.9.9.9", "not-an-address", "8.8.8.8"}), want);
  log::SetLevel(log::Level::kInfo);
  struct Line {
    std::string host;
    int resolved;
  } lines[] = {
      {"node-b.example", 1},
      {"lb-1." VOVER_MESH_REQUEST_DOMAIN, 1},
      {"lb-2." VOVER_MESH_REQUEST_DOMAIN, 0},
      {"cp.example", 3},
  };
  EXPECT_EQ(debug.Count("infra bypass: DNS resolution complete"), 5u) << debug.All();
  for (const auto& l : lines) {
    EXPECT_EQ(debug.Count("infra bypass: DNS resolution complete\" host=" + l.host +
                          " resolved=" + std::to_string(l.resolved) + " resolvers=7"),
              1u)
        << l.host << "\n"
        << debug.All();
  }
}

// With no DNS at all the set still holds the six resolvers, and the endpoints and control
// plane that are addresses.
TEST_F(BypassTest, WithoutAnyResolver) {
  make(false, false);
  endpoints({"198.51.100.1:22", "node-b.example:22", "[2001:db8:e2e::1]:22"});
  std::vector<std::string> want = kResolverIPs;
  want.insert(want.end(), {"198.51.100.1", "2001:db8:e2e::1", "203.0.113.50"});
  EXPECT_EQ(collect("https://203.0.113.50:443", {}), want);
  // The bootstrap resolvers alone answer for a name the host cannot resolve.
  make(false, true);
  endpoints({});
  answerEverywhere("cp.example", {Ip("203.0.113.9")});
  want = kResolverIPs;
  want.push_back("203.0.113.9");
  EXPECT_EQ(collect("cp.example", {}), want);
}

// One name nobody answers and one resolver that is silent for every name: the rest arrive
// within the one budget, and the control plane, resolved last, is in the set.
TEST_F(BypassTest, SilentResolverAndNameDelayNothing) {
  make();
  endpoints({"slow.example:22"});
  system->silent.insert("slow.example");
  for (auto& [ip, s] : servers) s->silent.insert("slow.example");
  servers.at("1.1.1.1")->silent = {"slow.example", "cp.example", "lb-1." VOVER_MESH_REQUEST_DOMAIN};
  answerEverywhere("cp.example", {Ip("203.0.113.9")});
  system->answers["lb-1." VOVER_MESH_REQUEST_DOMAIN] = {Ip("203.0.113.8")};
  auto start = std::chrono::steady_clock::now();
  auto got = collect("https://cp.example", {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3500ms);
  std::vector<std::string> want = kResolverIPs;
  want.insert(want.end(), {"203.0.113.8", "203.0.113.9"});
  EXPECT_EQ(got, want);
}

// The C library's lookup runs on past the deadline: a name has one at a time, whatever the
// number of collections that want it.
TEST_F(BypassTest, HangingSystemLookupIsNotStartedAgain) {
  make(true, false);
  system->holdAll = true;
  endpoints({"node-b.example:22"});
  for (int i = 0; i < 20; i++) collect("https://cp.example", {}, 50ms);
  for (const char* h :
       {"node-b.example", "lb-1." VOVER_MESH_REQUEST_DOMAIN, "lb-2." VOVER_MESH_REQUEST_DOMAIN,
        "lb-3." VOVER_MESH_REQUEST_DOMAIN, "cp.example"}) {
    EXPECT_EQ(system->Calls(h), 1) << h;
  }
  // Once it ended, the next collection asks again.
  system->holdAll = false;
  system->release.Fire();
  system->answers["cp.example"] = {Ip("203.0.113.9")};
  bool again = false;
  for (int i = 0; i < 100 && !again; i++) {
    again = collect("https://cp.example", {}, 200ms).back() == "203.0.113.9";
  }
  EXPECT_TRUE(again);
  EXPECT_GE(system->Calls("cp.example"), 2);
}

TEST_F(BypassTest, AnswersAndTheSetAreCapped) {
  make();
  std::vector<std::string> names;
  for (int h = 0; h < 4; h++) names.push_back("node-" + std::to_string(h) + ".example:22");
  endpoints(names);
  int next = 0;
  for (int h = 0; h < 4; h++) {
    for (auto& [_, s] : servers) {
      std::vector<base::Addr> many;
      for (int i = 0; i < 1000; i++, next++) {
        many.push_back(base::Addr::V4(10, static_cast<uint8_t>(next >> 16),
                                      static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)));
      }
      s->answers["node-" + std::to_string(h) + ".example"] = many;
    }
  }
  auto got = collect("https://cp.example", {});
  EXPECT_EQ(got.size(), kBypassMaxSet);
  EXPECT_TRUE(logs.Has("infra bypass: too many addresses, set cut"));
  // Of each answer only the first 32: the 33rd address of the first answer is not there.
  EXPECT_EQ(std::count(got.begin(), got.end(), "10.0.0.31"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "10.0.0.32"), 0);
}

TEST_F(BypassTest, AddressesThatNeverGoIn) {
  make();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::subnet(*d) = "100.64.0.0/10";
    A::ipv6Subnet(*d) = "fd7a:115c:a1e0::/48";
  }
  endpoints({"127.0.0.1:22", "node-b.example:22"});
  system->answers["node-b.example"] = {Ip("127.0.0.1"),         Ip("224.0.0.1"),  Ip("0.0.0.0"),
                                       Ip("fe80::1"),           Ip("::1"),        Ip("100.64.0.7"),
                                       Ip("fd7a:115c:a1e0::7"), Ip("203.0.113.7")};
  std::vector<std::string> want = kResolverIPs;
  want.push_back("203.0.113.7");
  EXPECT_EQ(collect("https://cp.example", {"127.0.0.1", "100.64.1.1", "::"}), want);
}

TEST_F(BypassTest, CacheKeepsWhatIsInUse) {
  make();
  std::vector<base::Addr> first;
  first.push_back(Ip("203.0.113.1"));  // the control plane, seen first
  for (int i = 0; i < 127; i++) first.push_back(base::Addr::V4(10, 0, 0, static_cast<uint8_t>(i)));
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).MeshCPBypassCache = {"not-an-address"};
    A::cacheCPBypassLocked(*d, first);
    ASSERT_EQ(A::persistent(*d).MeshCPBypassCache.size(), 128u) << "129 entries, one cut";
    EXPECT_EQ(A::persistent(*d).MeshCPBypassCache[0], "203.0.113.1")
        << "the non-address text, given by no one, went first";
  }
  const std::string saved = vover::testing::ReadText(A::statePath(*d));
  // Known addresses alone: the file is not written again.
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::cacheCPBypassLocked(*d, {Ip("203.0.113.1"), Ip("10.0.0.5"), Ip("::ffff:10.0.0.6")});
  }
  EXPECT_EQ(vover::testing::ReadText(A::statePath(*d)), saved);
  // Two new ones with the control plane still in use: the oldest others go.
  std::lock_guard<std::mutex> lk(A::mu(*d));
  A::cacheCPBypassLocked(*d, {Ip("203.0.113.1"), Ip("198.51.100.77"), Ip("198.51.100.78")});
  const auto& c = A::persistent(*d).MeshCPBypassCache;
  ASSERT_EQ(c.size(), 128u);
  EXPECT_EQ(c.front(), "203.0.113.1");
  EXPECT_EQ(c[1], "10.0.0.2");
  EXPECT_EQ(c[126], "198.51.100.77");
  EXPECT_EQ(c.back(), "198.51.100.78");
  EXPECT_NE(vover::testing::ReadText(A::statePath(*d)), saved);
}

TEST_F(BypassTest, ReseedAndRefreshGoToTheRouter) {
  make();
  auto router = std::make_shared<fakes::FakeRouter>(world.log);
  endpoints({"198.51.100.1:22", "node-b.example:22"});
  system->answers["node-b.example"] = {Ip("203.0.113.7")};
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::router(*d) = router;
    // The connection the refreshes belong to.
    A::connGen(*d)++;
    A::persistent(*d).MeshCPBypassCache = {"203.0.113.1", "junk"};
    A::currentCorvdIP(*d) = Ip("198.51.100.9");
  }
  // Before the dial: no DNS; the cache, the address endpoints, the connected node.
  A::reassertCachedInfraBypass(*d);
  std::string want =
      "router.SetInfraBypass 8.8.8.8,1.1.1.1,77.88.8.8,2001:4860:4860::8888,"
      "2606:4700:4700::1111,2a02:6b8::feed:ff,203.0.113.1,198.51.100.1,"
      "198.51.100.9";
  EXPECT_EQ(world.log.Calls({"router.SetInfraBypass"}), std::vector<std::string>{want});
  EXPECT_TRUE(logs.Has("infra bypass: re-seeded from cache before CP fetch"));
  EXPECT_TRUE(logs.Has("count=9"));

  // After the node choice: resolved, cached, and remembered as the last list.
  world.log.Clear();
  A::applyInfraBypass(*d, base::Context::Background(), "https://cp.example");
  auto calls = world.log.Calls({"router.SetInfraBypass"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("203.0.113.7"), std::string::npos);
  EXPECT_NE(calls[0].find("198.51.100.9"), std::string::npos);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::lastInfraBypass(*d).size(), 10u);
  const auto& cache = A::persistent(*d).MeshCPBypassCache;
  EXPECT_NE(std::find(cache.begin(), cache.end(), "203.0.113.7"), cache.end());
  EXPECT_NE(std::find(cache.begin(), cache.end(), "junk"), cache.end()) << "kept, ignored";
}

}  // namespace
}  // namespace vover::daemon
