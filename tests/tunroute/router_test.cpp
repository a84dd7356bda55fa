// The policy router against the real kernel, nft and iptables, each case in a fresh network
// namespace with a veth "zelk" (proxy_arp on its peer) as the mesh interface and a veth
// "eth0" as the native uplink.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "log/log.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "netlink/route.hpp"
#include "netlink/rule.hpp"
#include "netutil/congestion.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tunroute/linux_router.hpp"

namespace vover::tunroute {
namespace {

using base::Addr;
using base::ErrorKind;
using base::Prefix;
using vover::testing::MustSh;
using vover::testing::Sh;

// A and P dereference the parse result without checking it, so they are only for literal text the
// test knows will parse.
Addr A(const char* s) {
  return *Addr::Parse(s);
}
Prefix P(const char* s) {
  return *Prefix::Parse(s);
}

Config meshConfig() {
  Config c;
  c.InterfaceName = "zelk";
  c.Subnet = P("100.64.0.0/10");
  c.ClientIP = A("100.64.0.2");
  c.IPv6Subnet = P("fd7a:115c:a1e0::/48");
  c.ClientIPv6 = A("fd7a:115c:a1e0::2");
  return c;
}

std::string tableName(uint32_t t) {
  // RT_TABLE_MAIN is printed as "main", the way ip prints it, so that text from our codec and text
  // from ip -j compare equal.
  return t == RT_TABLE_MAIN ? "main" : std::to_string(t);
}

// One line per rule or route, the same whether read by our codec or from `ip -j`.
std::string describeRule(const netlink::Rule& r) {
  // Any family other than AF_INET is printed as v6. The mark is printed as lowercase hex with a 0x
  // prefix (for example 0x7171) to match the fwmark string in ip -j.
  std::string s = std::string(r.Family == AF_INET ? "v4 " : "v6 ") + std::to_string(r.Priority);
  if (r.Dst) s += " to " + r.Dst->Address().String();
  if (r.Mark) s += " fwmark " + fmt::format("0x{:x}", r.Mark);
  s += " lookup " + tableName(r.Table);
  // SuppressPrefixlen is optional: "suppress 0" appears only when the rule carries the attribute,
  // not whenever the value is zero.
  if (r.SuppressPrefixlen) s += " suppress " + std::to_string(*r.SuppressPrefixlen);
  return s;
}

std::string describeIpRule(const nlohmann::json& j, bool v6) {
  // In ip -j, priority and suppress_prefixlen are numbers while dst, fwmark and table are strings.
  // Keys that do not apply are left out, hence the contains checks.
  std::string s = std::string(v6 ? "v6 " : "v4 ") + std::to_string(j["priority"].get<int>());
  if (j.contains("dst")) s += " to " + j["dst"].get<std::string>();
  if (j.contains("fwmark")) s += " fwmark " + j["fwmark"].get<std::string>();
  s += " lookup " + j["table"].get<std::string>();
  if (j.contains("suppress_prefixlen")) {
    s += " suppress " + std::to_string(j["suppress_prefixlen"].get<int>());
  }
  return s;
}

std::string dstText(const Prefix& p) {
  if (p.Bits() == 0) return "default";
  if (p.IsSingleIP()) return p.Address().String();
  return p.String();
}

class RouterTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    MustSh("ip link add zelk type veth peer name zelk-p");
    MustSh("echo 1 > /proc/sys/net/ipv4/conf/zelk-p/proxy_arp");
    MustSh("ip link set zelk-p up && ip link set zelk up");
    // nodad skips duplicate address detection, so the IPv6 address is usable at once and not
    // tentative when the routes that name it as source are added.
    MustSh("ip addr add 100.64.0.2/10 dev zelk && ip addr add fd7a:115c:a1e0::2/48 dev zelk nodad");
    MustSh(
        "ip link add eth0 type veth peer name eth0-p && ip link set eth0-p up && "
        "ip link set eth0 up");
    MustSh("ip addr add 192.0.2.2/24 dev eth0 && ip addr add 2001:db8::2/64 dev eth0 nodad");
    // These default routes in main are the native uplink; the bypass and split code later looks up
    // its gateways in main.
    MustSh(
        "ip route add default via 192.0.2.1 dev eth0 && "
        "ip -6 route add default via 2001:db8::1 dev eth0");
    // One netlink handle is kept for the test's own reads of links, rules and routes, separate
    // from anything the router opens.
    auto h = netlink::Handle::Open(NETLINK_ROUTE);
    ASSERT_TRUE(h) << h.Err().Message();
    nl_ = std::move(*h);
    // runNft is reset here and in TearDown, so a replacement installed by an earlier test never
    // carries over.
    runNft = ExecNft;
    log::SetLevel(log::Level::kDebug);
    // Debug level lets debug lines reach the hook. The hook appends every line under logMu_, and
    // logged() searches those lines.
    log::SetHook([this](log::Level, std::string_view line) {
      std::lock_guard<std::mutex> lk(logMu_);
      logs_.emplace_back(line);
    });
    // cc_ is " cc bbr" or empty and is appended to expected route texts: the router puts
    // congestion control on its routes only when bbr is listed as available.
    cc_ = netutil::CongestionAvailable("bbr") ? " cc bbr" : "";
  }

  void TearDown() override {
    log::SetHook({});
    log::SetLevel(log::Level::kInfo);
    runNft = ExecNft;
    // Puts the real congestion-control list path back after a test pointed it at a temporary file.
    netutil::SetCongestionControlPathForTest("/proc/sys/net/ipv4/tcp_available_congestion_control");
  }

  bool logged(std::string_view text) {
    std::lock_guard<std::mutex> lk(logMu_);
    return std::any_of(logs_.begin(), logs_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  std::string linkName(int index) {
    auto l = netlink::LinkByIndex(*nl_, index);
    // "?" stands in when the index no longer resolves, for example after the interface has been
    // deleted.
    return l ? l->Name : "?";
  }

  std::string describeRoute(const netlink::Route& r) {
    std::string s = dstText(r.Dst);
    if (r.Gateway.Valid()) s += " via " + r.Gateway.String();
    s += " dev " + linkName(r.LinkIndex);
    if (r.Src.Valid()) s += " src " + r.Src.String();
    if (!r.Congestion.empty()) s += " cc " + r.Congestion;
    return s;
  }

  // The router's rules (priorities 2018 to 2022), read through our codec.
  std::set<std::string> ourRules() {
    std::set<std::string> out;
    for (uint8_t family : {AF_INET, AF_INET6}) {
      auto rules = netlink::RuleList(*nl_, family);
      EXPECT_TRUE(rules) << rules.Err().Message();
      if (!rules) continue;
      for (const auto& r : *rules) {
        // Only priorities 2018 to 2022 are kept, so the kernel's own rules and the rules the tests
        // add at 3000 and 32000 never show up here.
        if (r.Priority >= 2018 && r.Priority <= 2022) out.insert(describeRule(r));
      }
    }
    return out;
  }

  // The same, read by `ip -j`.
  std::set<std::string> ipRules() {
    std::set<std::string> out;
    for (bool v6 : {false, true}) {
      // MustSh returns the command's standard output. ip -j rule show prints a JSON array with one
      // object per rule.
      auto j = nlohmann::json::parse(MustSh(v6 ? "ip -j -6 rule show" : "ip -j -4 rule show"));
      for (const auto& r : j) {
        int prio = r["priority"].get<int>();
        if (prio >= 2018 && prio <= 2022) out.insert(describeIpRule(r, v6));
      }
    }
    return out;
  }

  std::set<std::string> routes(uint8_t family, uint32_t table) {
    std::set<std::string> out;
    auto list = netlink::RouteList(*nl_, family, table);
    EXPECT_TRUE(list) << list.Err().Message();
    if (list) {
      for (const auto& r : *list) out.insert(describeRoute(r));
    }
    return out;
  }

  std::set<std::string> ipRoutes(bool v6, uint32_t table) {
    std::set<std::string> out;
    // ip -j already writes "default" and bare host addresses, the same forms dstText produces. The
    // congestion setting sits inside the metrics array.
    auto j = nlohmann::json::parse(MustSh(std::string("ip -j ") + (v6 ? "-6" : "-4") +
                                          " route show table " + std::to_string(table)));
    for (const auto& r : j) {
      std::string s = r["dst"].get<std::string>();
      if (r.contains("gateway")) s += " via " + r["gateway"].get<std::string>();
      s += " dev " + r["dev"].get<std::string>();
      if (r.contains("prefsrc")) s += " src " + r["prefsrc"].get<std::string>();
      if (r.contains("metrics")) {
        for (const auto& m : r["metrics"]) {
          if (m.contains("congestion")) s += " cc " + m["congestion"].get<std::string>();
        }
      }
      out.insert(s);
    }
    return out;
  }

  std::optional<netlink::Route> mainRoute(const char* dst) {
    Prefix p = P(dst);
    // The family comes from the prefix's address, and only an exact destination match in main
    // counts.
    auto list = netlink::RouteList(*nl_, p.Address().Is4() ? AF_INET : AF_INET6, RT_TABLE_MAIN);
    if (!list) return std::nullopt;
    for (const auto& r : *list) {
      if (r.Dst == p) return r;
    }
    return std::nullopt;
  }

  bool anyRouterTable() {
    for (uint8_t f : {AF_INET, AF_INET6}) {
      // This is true when any of the three router tables holds a route in either family. An empty
      // result is the sign of a complete teardown.
      for (uint32_t t : {kTableMesh, kTableCountryInclude, kTableInfraBypass}) {
        if (!routes(f, t).empty()) return true;
      }
    }
    return false;
  }

  std::string nftTables() { return MustSh("nft list tables"); }
  std::string snatRules() { return MustSh("iptables -t nat -S POSTROUTING"); }

  std::unique_ptr<netlink::Handle> nl_;
  // logMu_ guards logs_, which the log hook appends to and logged() reads.
  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::string cc_;
};

// ---- Configure and Cleanup

TEST_F(RouterTest, ConfigureThenReadBackThroughOurCodecAndIp) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));

  // Configure installs two rules in each family. Rule 2020 looks up main with suppress_prefixlen
  // 0, so main's /0 defaults are ignored while more specific routes still apply. Rule 2022 sends
  // everything else to table 7170.
  const std::set<std::string> wantRules = {"v4 2020 lookup main suppress 0", "v4 2022 lookup 7170",
                                           "v6 2020 lookup main suppress 0", "v6 2022 lookup 7170"};
  EXPECT_EQ(ourRules(), wantRules);
  EXPECT_EQ(ipRules(), wantRules);

  // After Configure the mesh table holds only the subnet route, with the client address as its
  // preferred source.
  const std::set<std::string> want4 = {"100.64.0.0/10 dev zelk src 100.64.0.2" + cc_};
  const std::set<std::string> want6 = {"fd7a:115c:a1e0::/48 dev zelk src fd7a:115c:a1e0::2" + cc_};
  EXPECT_EQ(routes(AF_INET, kTableMesh), want4);
  EXPECT_EQ(ipRoutes(false, kTableMesh), want4);
  EXPECT_EQ(routes(AF_INET6, kTableMesh), want6);
  EXPECT_EQ(ipRoutes(true, kTableMesh), want6);

  if (!cc_.empty()) {
    // The connected routes in main carry "bbr" too, overwritten in place.
    auto c4 = mainRoute("100.64.0.0/10");
    ASSERT_TRUE(c4);
    EXPECT_EQ(c4->Congestion, "bbr");
    // This runs only when bbr is available. The connected routes keep scope link, their source
    // and, for IPv6, metric 256. The single-line count shows the route was changed in place rather
    // than duplicated.
    EXPECT_EQ(c4->Scope, RT_SCOPE_LINK);
    EXPECT_EQ(c4->Src, A("100.64.0.2"));
    auto c6 = mainRoute("fd7a:115c:a1e0::/48");
    ASSERT_TRUE(c6);
    EXPECT_EQ(c6->Congestion, "bbr");
    EXPECT_EQ(c6->Priority, 256u);
    EXPECT_EQ(MustSh("ip -6 route show fd7a:115c:a1e0::/48 | wc -l"), "1\n");
  }

  // Cleanup empties the rules and all three tables, but main's connected route stays, because the
  // kernel made it for the interface.
  ASSERT_FALSE(r->Cleanup());
  EXPECT_EQ(ourRules(), std::set<std::string>{});
  EXPECT_EQ(ipRules(), std::set<std::string>{});
  EXPECT_FALSE(anyRouterTable());
  EXPECT_TRUE(mainRoute("100.64.0.0/10")) << "the connected route goes with the interface";
  // A repeated clean-up is harmless.
  EXPECT_FALSE(r->Cleanup());
}

TEST_F(RouterTest, WithoutBbrNoRouteCarriesCongestionControl) {
  vover::testing::TempDir tmp;
  // The congestion file lists only reno and cubic, so bbr counts as unavailable for this router.
  vover::testing::WriteText(tmp.File("cc"), "reno cubic\n");
  netutil::SetCongestionControlPathForTest(tmp.File("cc"));
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  ASSERT_FALSE(r->ApplySubnetRoutes({"10.5.0.0/16"}));
  ASSERT_FALSE(r->SetExitNode(A("198.51.100.1")));
  for (uint8_t f : {AF_INET, AF_INET6}) {
    auto list = netlink::RouteList(*nl_, f, kTableMesh);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), f == AF_INET ? 3u : 2u);
    for (const auto& route : *list) EXPECT_EQ(route.Congestion, "") << describeRoute(route);
  }
  auto c4 = mainRoute("100.64.0.0/10");
  ASSERT_TRUE(c4);
  EXPECT_EQ(c4->Protocol, RTPROT_KERNEL) << "the connected route stays as the kernel made it";
  EXPECT_EQ(c4->Congestion, "");
}

// The congestion step changes only the kernel's connected route of the mesh interface: a route
// of main that another interface, the host or the administrator made stays exactly as it was,
// whatever subnet the router is given.
TEST_F(RouterTest, CongestionStepLeavesTheHostsRoutesInMainAlone) {
  if (cc_.empty()) GTEST_SKIP() << "bbr is not available";
  // The mesh addresses as on the relay's TUN interface: no connected route of their own.
  MustSh("ip addr flush dev zelk && ip addr add 100.64.0.2/32 dev zelk");
  MustSh("ip route add 10.20.0.0/16 via 192.0.2.1 dev eth0");
  MustSh("ip route add 10.30.0.0/16 dev zelk");
  struct Case {
    const char* subnet;
    const char* subnet6;  // "": none
  } cases[] = {
      {"0.0.0.0/0", "::/0"},              // main's default routes
      {"192.0.2.0/24", "2001:db8::/64"},  // eth0's connected routes
      {"10.20.0.0/16", nullptr},          // a route through a gateway
      {"10.30.0.0/16", nullptr},          // on zelk, but not the kernel's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet);
    // main is snapshotted with -d before each case, and must print identically after Configure,
    // down to protocol and metrics.
    const std::string main4 = MustSh("ip -d route show table main");
    const std::string main6 = MustSh("ip -d -6 route show table main");
    Config cfg = meshConfig();
    cfg.Subnet = P(c.subnet);
    // IPv6 is cleared unless the case gives a network, and each case gets a new router that is
    // cleaned up, so every Configure starts from nothing.
    cfg.IPv6Subnet.reset();
    cfg.ClientIPv6.reset();
    if (c.subnet6 != nullptr) {
      cfg.IPv6Subnet = P(c.subnet6);
      cfg.ClientIPv6 = A("2001:db8::2");
    }
    auto r = New();
    ASSERT_FALSE(r->Configure(cfg));
    EXPECT_EQ(MustSh("ip -d route show table main"), main4);
    EXPECT_EQ(MustSh("ip -d -6 route show table main"), main6);
    ASSERT_FALSE(r->Cleanup());
  }
}

TEST_F(RouterTest, ConfigureWithoutIPv6SucceedsWithWarnings) {
  // With IPv6 disabled on all interfaces and on zelk, the v6 subnet route is refused. Configure
  // still succeeds: it logs a warning naming the network and installs the one IPv4 route.
  MustSh("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6");
  MustSh("echo 1 > /proc/sys/net/ipv6/conf/zelk/disable_ipv6");
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  EXPECT_TRUE(logged("failed to add v6 subnet route — IPv6 overlay degraded"));
  EXPECT_TRUE(logged("fd7a:115c:a1e0::/48"));
  EXPECT_EQ(routes(AF_INET, kTableMesh).size(), 1u);
  ASSERT_FALSE(r->Cleanup());
}

TEST_F(RouterTest, ConfigureFailuresNameTheStepAndTheKernelError) {
  auto r = New();
  Config c = meshConfig();
  c.InterfaceName = "nozelk";
  base::Error err = r->Configure(c);
  ASSERT_TRUE(err);
  // A missing interface is reported as kNotFound, with the interface name and the kernel's error
  // text.
  EXPECT_EQ(err.Message(), "interface \"nozelk\" not found: No such device");
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));

  // A route already in table 7170: the kernel's EEXIST comes through as a kind.
  MustSh("ip route add 100.64.0.0/10 dev zelk table 7170");
  err = r->Configure(meshConfig());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to add subnet route 100.64.0.0/10 to table 7170: File exists");
  // The hand-added route makes the kernel answer EEXIST, which becomes kExists. The empty rule set
  // shows the call stopped before any rule went in.
  EXPECT_TRUE(err.Is(ErrorKind::kExists));
  EXPECT_EQ(ourRules(), std::set<std::string>{});

  // Nothing to do for an unconfigured router: these touch nothing.
  EXPECT_EQ(r->ApplySubnetRoutes({"10.1.0.0/16"}).Message(), "router not configured");
  EXPECT_EQ(r->ClearSubnetRoutes().Message(), "router not configured");
  EXPECT_EQ(r->SetExitNode(Addr()).Message(), "router not configured");
  EXPECT_FALSE(r->Cleanup());
  EXPECT_EQ(routes(AF_INET, kTableMesh), std::set<std::string>{"100.64.0.0/10 dev zelk"});
}

TEST_F(RouterTest, FailedConfigureRollsBackSoTheNextOneWorks) {
  // Rule 2022 is there already, so the step after the route fails.
  MustSh("ip rule add pref 2022 table 7170");
  auto r = New();
  base::Error err = r->Configure(meshConfig());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to add lookup rule for table 7170 (pref 2022): File exists");
  // Table 7170 is empty after the failure, so the second Configure below can add the same route
  // without EEXIST.
  EXPECT_TRUE(routes(AF_INET, kTableMesh).empty()) << "the route of the failed call stays behind";

  MustSh("ip rule del pref 2022 table 7170");
  ASSERT_FALSE(r->Configure(meshConfig())) << "a retry fails on what the first call left";
  EXPECT_EQ(routes(AF_INET, kTableMesh).size(), 1u);
}

TEST_F(RouterTest, CleanupWhenTheInterfaceHasVanished) {
  auto fresh = New();
  // A router that was never configured cleans up without error.
  EXPECT_FALSE(fresh->Cleanup());

  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  MustSh("ip link del zelk");
  base::Error err = r->Cleanup();
  ASSERT_TRUE(err);
  // Cleanup goes on past the missing interface: it reports kNotFound with a fixed prefix, logs the
  // route error, still removes the rules, and leaves the router unconfigured.
  EXPECT_EQ(err.Message().rfind("find interface for subnet route deletion: ", 0), 0u)
      << err.Message();
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(logged("route cleanup error"));
  EXPECT_EQ(ourRules(), std::set<std::string>{}) << "the rules go even without the interface";
  EXPECT_FALSE(r->Cleanup()) << "the router is unconfigured afterwards";
}

// ---- subnet routes

TEST_F(RouterTest, ApplySubnetRoutesReconciles) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  const std::string mesh = "100.64.0.0/10 dev zelk src 100.64.0.2" + cc_;
  // net builds the expected text of a subnet route through zelk with the client source and, when
  // present, bbr.
  auto net = [&](const char* p) { return std::string(p) + " dev zelk src 100.64.0.2" + cc_; };

  // Two texts of one network collapse; white space is trimmed; IPv6 takes the IPv6 source.
  ASSERT_FALSE(
      r->ApplySubnetRoutes({"10.1.2.3/16", " 10.1.0.0/16 ", "10.2.0.0/16", "fd00:5::/64"}));
  EXPECT_EQ(routes(AF_INET, kTableMesh),
            (std::set<std::string>{mesh, net("10.1.0.0/16"), net("10.2.0.0/16")}));
  EXPECT_EQ(routes(AF_INET6, kTableMesh).count("fd00:5::/64 dev zelk src fd7a:115c:a1e0::2" + cc_),
            1u);

  // One bad entry: the call fails before anything changes.
  base::Error err = r->ApplySubnetRoutes({"10.3.0.0/16", " bogus"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("invalid subnet route \" bogus\": ", 0), 0u) << err.Message();
  EXPECT_TRUE(err.Is(ErrorKind::kInvalid));
  EXPECT_EQ(routes(AF_INET, kTableMesh),
            (std::set<std::string>{mesh, net("10.1.0.0/16"), net("10.2.0.0/16")}));

  // The same list again touches no route: a route changed behind our back stays changed.
  MustSh("ip route replace 10.2.0.0/16 dev zelk table 7170");
  ASSERT_FALSE(r->ApplySubnetRoutes({"10.1.0.0/16", "10.2.0.0/16", "fd00:5::/64"}));
  EXPECT_EQ(routes(AF_INET, kTableMesh),
            (std::set<std::string>{mesh, net("10.1.0.0/16"), "10.2.0.0/16 dev zelk"}));

  // Dropping one network deletes exactly that route.
  ASSERT_FALSE(r->ApplySubnetRoutes({"10.2.0.0/16"}));
  EXPECT_EQ(routes(AF_INET, kTableMesh), (std::set<std::string>{mesh, "10.2.0.0/16 dev zelk"}));
  EXPECT_EQ(routes(AF_INET6, kTableMesh).size(), 1u);

  ASSERT_FALSE(r->ClearSubnetRoutes());
  EXPECT_EQ(routes(AF_INET, kTableMesh), std::set<std::string>{mesh});

  // A network the kernel refuses (the mesh network is in the table already; another route
  // holds 10.9) is reported and left out; the others are still installed, whatever the order.
  MustSh("ip route add 10.9.0.0/16 dev zelk table 7170");
  ASSERT_FALSE(r->ApplySubnetRoutes({"10.9.0.0/16", "100.64.0.0/10", "10.8.0.0/16"}));
  EXPECT_EQ(routes(AF_INET, kTableMesh),
            (std::set<std::string>{mesh, net("10.8.0.0/16"), "10.9.0.0/16 dev zelk"}));
  EXPECT_EQ(r->InstalledSubnetRoutes(), std::vector<std::string>{"10.8.0.0/16"});
  EXPECT_TRUE(logged("subnet route refused, skipped"));
  EXPECT_TRUE(logged("add subnet route 100.64.0.0/10: File exists"));
  EXPECT_TRUE(logged("add subnet route 10.9.0.0/16: File exists"));
  // What was refused is not the router's: its clear leaves those routes alone.
  ASSERT_FALSE(r->ClearSubnetRoutes());
  EXPECT_EQ(routes(AF_INET, kTableMesh), (std::set<std::string>{mesh, "10.9.0.0/16 dev zelk"}));
  EXPECT_TRUE(r->InstalledSubnetRoutes().empty());
  // The test removes the refused route it added itself, since the router never took it over.
  MustSh("ip route del 10.9.0.0/16 dev zelk table 7170");
}

TEST_F(RouterTest, ConsumedPrefixCutOff) {
  // A cloud-style uplink in place of the fixture's: a /32 address and an on-link default
  // gateway, nothing more specific.
  MustSh("ip route del default && ip addr flush dev eth0");
  MustSh("ip link add cu0 type veth peer name cu1");
  MustSh("ip addr add 192.0.2.10/32 dev cu0");
  MustSh("ip link set cu0 up");
  MustSh("ip link set cu1 up");
  MustSh("ip route add default via 192.0.2.1 dev cu0 onlink");
  MustSh("ip route add 198.51.100.0/24 dev cu0");
  const std::vector<NativeAddr> keep = {{A("203.0.113.9"), "the mesh node"},
                                        {A("198.51.100.7"), "the control plane"}};
  struct Case {
    const char* prefix;
    std::string want;
  } cases[] = {
      {"203.0.113.0/24",
       "it covers the mesh node 203.0.113.9, which the host reaches only by its default route"},
      // Main has a specific route to the control plane: rule 2020 keeps it native.
      {"198.51.100.0/24", ""},
      {"192.0.2.0/24",
       "it covers the default gateway 192.0.2.1, which the host reaches only by its default route"},
      {"192.0.2.8/29",
       "it covers the host's own address 192.0.2.10, which the host reaches only by its default "
       "route"},
      {"10.0.0.0/8", ""},
      {"fd00::/8", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConsumedPrefixCutOff(P(c.prefix), keep), c.want) << c.prefix;
  // A host route in the bypass table keeps the node outside the mesh.
  MustSh("ip route add 203.0.113.9 via 192.0.2.1 dev cu0 onlink table 7173");
  EXPECT_EQ(ConsumedPrefixCutOff(P("203.0.113.0/24"), keep), "");
}

// ---- exit node and client source NAT

TEST_F(RouterTest, ExitNodeRoutesLoopRuleAndClientNat) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  // An empty Addr is refused with this message before anything is installed.
  EXPECT_EQ(r->SetExitNode(Addr()).Message(), "corvdNodeIP is required for SetExitNode");

  // An IPv4 node (also in its IPv4-mapped form) gets no loop rule.
  ASSERT_FALSE(r->SetExitNode(A("::ffff:198.51.100.1")));
  EXPECT_EQ(ourRules().count("v6 2019 to ::ffff:198.51.100.1 lookup main"), 0u);
  EXPECT_EQ(ourRules().size(), 4u);
  EXPECT_EQ(routes(AF_INET, kTableMesh).count("default dev zelk src 100.64.0.2" + cc_), 1u);
  EXPECT_EQ(routes(AF_INET6, kTableMesh).count("default dev zelk src fd7a:115c:a1e0::2" + cc_), 1u);
  std::string nat = MustSh("nft list table ip zelk_client_nat");
  EXPECT_NE(nat.find("type nat hook postrouting priority srcnat; policy accept;"),
            std::string::npos)
      << nat;
  // Traffic leaving zelk from any other source is rewritten to the client address, so forwarded
  // traffic can use the exit.
  EXPECT_NE(nat.find("oifname \"zelk\" ip saddr != 100.64.0.2 snat to 100.64.0.2"),
            std::string::npos)
      << nat;

  // A new node replaces the old one; an IPv6 node adds exactly one loop rule.
  ASSERT_FALSE(r->SetExitNode(A("2001:db8:aaaa::1")));
  EXPECT_EQ(ourRules().count("v6 2019 to 2001:db8:aaaa::1 lookup main"), 1u);
  EXPECT_EQ(ipRules().count("v6 2019 to 2001:db8:aaaa::1 lookup main"), 1u);
  EXPECT_EQ(ourRules().size(), 5u);
  // There is exactly one snat rule after the switch, so the NAT table is rewritten rather than
  // appended to.
  EXPECT_EQ(Sh("nft list table ip zelk_client_nat | grep -c snat").out, "1\n");

  // ClearExitNode removes the loop rule, both default routes and the NAT table. A second call
  // finds nothing and still returns no error.
  ASSERT_FALSE(r->ClearExitNode());
  EXPECT_EQ(ourRules().size(), 4u);
  EXPECT_EQ(routes(AF_INET, kTableMesh).size(), 1u);
  EXPECT_EQ(routes(AF_INET6, kTableMesh).size(), 1u);
  EXPECT_EQ(nftTables().find("zelk_client_nat"), std::string::npos);
  EXPECT_FALSE(r->ClearExitNode()) << "with no exit it changes nothing";

  // With an IPv6 address but no IPv6 network there is no IPv6 default route.
  Config v4only = meshConfig();
  // The client still has an IPv6 address, but without an IPv6 network the exit adds no IPv6
  // default route.
  v4only.IPv6Subnet.reset();
  ASSERT_FALSE(r->Configure(v4only));
  ASSERT_FALSE(r->SetExitNode(A("198.51.100.1")));
  EXPECT_EQ(routes(AF_INET6, kTableMesh), std::set<std::string>{});
  // Cleanup also takes down the exit that was installed after the reconfiguration, NAT table
  // included.
  ASSERT_FALSE(r->Cleanup());
  EXPECT_FALSE(anyRouterTable());
  EXPECT_EQ(nftTables().find("zelk_client_nat"), std::string::npos);
}

TEST_F(RouterTest, FailedExitRollsBackItsLoopRuleAndNat) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  // A default route already in 7170 makes the exit's route step fail with EEXIST after the loop
  // rule and NAT step.
  MustSh("ip route add default dev zelk table 7170");
  base::Error err = r->SetExitNode(A("2001:db8:aaaa::1"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "add default route table 7170: File exists");
  // The loop rule and the NAT table are both gone after the failure.
  EXPECT_EQ(ourRules().count("v6 2019 to 2001:db8:aaaa::1 lookup main"), 0u);
  EXPECT_EQ(nftTables().find("zelk_client_nat"), std::string::npos);

  MustSh("ip route del default dev zelk table 7170");
  ASSERT_FALSE(r->SetExitNode(A("2001:db8:aaaa::1"))) << "a retry fails on the leftover rule";
  EXPECT_EQ(ourRules().count("v6 2019 to 2001:db8:aaaa::1 lookup main"), 1u);
}

// A loop rule for the node already in the kernel is the rule the exit wants: a first set-up
// and a switch in place from another node both take it over instead of failing on it, and
// the exit's teardown removes it.
TEST_F(RouterTest, ExitTakesOverTheNodesLoopRuleAlreadyThere) {
  const std::string rule = "v6 2019 to 2001:db8:aaaa::1 lookup main";
  struct Case {
    const char* name;
    const char* before;  // the node of an exit already set up, or none
  };
  const Case cases[] = {
      {"first set-up", nullptr},
      {"switch from an IPv4 node", "198.51.100.1"},
      {"switch from another IPv6 node", "2001:db8:bbbb::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = New();
    ASSERT_FALSE(r->Configure(meshConfig()));
    if (c.before != nullptr) {
      ASSERT_FALSE(r->SetExitNode(A(c.before)));
    }
    // The hand-made rule is exactly the one the exit would add. The exit must accept it, keep a
    // single copy, and treat it as its own.
    MustSh("ip -6 rule add priority 2019 to 2001:db8:aaaa::1 lookup main");
    base::Error err = r->SetExitNode(A("2001:db8:aaaa::1"));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(ipRules().count(rule), 1u);
    EXPECT_EQ(Sh("ip -6 rule show priority 2019 | wc -l").out, "1\n") << "no second copy";
    // In the switch from bbbb, the old node's loop rule is removed once the new node takes over.
    EXPECT_EQ(ourRules().count("v6 2019 to 2001:db8:bbbb::1 lookup main"), 0u);
    EXPECT_EQ(routes(AF_INET, kTableMesh).count("default dev zelk src 100.64.0.2" + cc_), 1u);
    ASSERT_FALSE(r->ClearExitNode());
    // ClearExitNode deletes the taken-over rule too, even though the router did not create it.
    EXPECT_EQ(ipRules().count(rule), 0u);
    EXPECT_EQ(routes(AF_INET, kTableMesh).size(), 1u);
    ASSERT_FALSE(r->Cleanup());
    EXPECT_FALSE(anyRouterTable());
  }
}

TEST_F(RouterTest, ClientNatFallsBackToIptables) {
  // Every nft run fails here, so client SNAT has to go through iptables.
  runNft = [](const NftScript&) { return base::Error::New("nft: exit status 1: no nf_tables"); };
  const std::string ours =
      "-A POSTROUTING ! -s 100.64.0.2/32 -o zelk -j SNAT --to-source 100.64.0.2";
  auto count = [&](const std::string& line) {
    std::string all = snatRules();
    size_t n = 0;
    // Occurrences are counted by searching again from one past each hit in the iptables -S output.
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) n++;
    return n;
  };
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  ASSERT_FALSE(r->SetExitNode(A("198.51.100.1")));
  EXPECT_EQ(count(ours), 1u) << snatRules();
  EXPECT_TRUE(logged("nft SNAT setup failed, falling back to iptables"));
  ASSERT_FALSE(r->ClearExitNode());
  EXPECT_EQ(count(ours), 0u);

  // A rule that is there already is found with -C and not added twice.
  MustSh("iptables -t nat -A POSTROUTING -o zelk ! -s 100.64.0.2 -j SNAT --to-source 100.64.0.2");
  ASSERT_FALSE(r->SetExitNode(A("198.51.100.1")));
  EXPECT_EQ(count(ours), 1u) << snatRules();

  // The teardown removes the SNAT rules of "zelk" and "zelk0", whatever address they name,
  // and leaves the rules of other interfaces alone.
  MustSh("iptables -t nat -A POSTROUTING -o zelk0 -j SNAT --to-source 100.100.0.9");
  MustSh("iptables -t nat -A POSTROUTING -o eth0 -j SNAT --to-source 192.0.2.2");
  MustSh("iptables -t nat -A POSTROUTING -o zelk -j MASQUERADE");
  // Only SNAT rules on zelk and zelk0 are removed, whatever source address they name. MASQUERADE
  // on zelk and SNAT on eth0 stay.
  ASSERT_FALSE(r->ClearExitNode());
  std::string left = snatRules();
  EXPECT_EQ(left.find("-o zelk -j SNAT"), std::string::npos) << left;
  EXPECT_EQ(count(ours), 0u) << left;
  EXPECT_EQ(left.find("-o zelk0"), std::string::npos) << left;
  EXPECT_NE(left.find("-o eth0 -j SNAT --to-source 192.0.2.2"), std::string::npos) << left;
  EXPECT_NE(left.find("-o zelk -j MASQUERADE"), std::string::npos) << left;
}

// ---- infrastructure bypass

TEST_F(RouterTest, InfraBypassFollowsTheWantedList) {
  auto r = New();
  // IPv4 only: one rule, host routes through the native gateway; ::ffff:a.b.c.d is IPv4.
  ASSERT_FALSE(r->SetInfraBypass({A("203.0.113.5"), A("::ffff:203.0.113.6"), A("203.0.113.5")}));
  EXPECT_EQ(ourRules(), std::set<std::string>{"v4 2018 lookup 7173"});
  const std::set<std::string> want4 = {"203.0.113.5 via 192.0.2.1 dev eth0",
                                       "203.0.113.6 via 192.0.2.1 dev eth0"};
  EXPECT_EQ(routes(AF_INET, kTableInfraBypass), want4);
  EXPECT_EQ(ipRoutes(false, kTableInfraBypass), want4);
  EXPECT_TRUE(logged("infra bypass: applying"));

  // IPv6 addresses add the IPv6 rule; a dropped address loses its route.
  ASSERT_FALSE(r->SetInfraBypass({A("203.0.113.5"), A("2001:db8:ffff::5")}));
  EXPECT_EQ(ourRules(), (std::set<std::string>{"v4 2018 lookup 7173", "v6 2018 lookup 7173"}));
  EXPECT_EQ(routes(AF_INET, kTableInfraBypass),
            std::set<std::string>{"203.0.113.5 via 192.0.2.1 dev eth0"});
  EXPECT_EQ(routes(AF_INET6, kTableInfraBypass),
            std::set<std::string>{"2001:db8:ffff::5 via 2001:db8::1 dev eth0"});

  // An empty list removes every route and both rules.
  ASSERT_FALSE(r->SetInfraBypass({}));
  EXPECT_EQ(ourRules(), std::set<std::string>{});
  EXPECT_FALSE(anyRouterTable());

  ASSERT_FALSE(r->SetInfraBypass({A("203.0.113.5"), A("2001:db8:ffff::5")}));
  ASSERT_FALSE(r->ClearInfraBypass());
  EXPECT_EQ(ourRules(), std::set<std::string>{});
  EXPECT_FALSE(anyRouterTable());
}

TEST_F(RouterTest, InfraBypassPicksTheNativeGateway) {
  MustSh(
      "ip link add eth1 type veth peer name eth1-p && ip link set eth1-p up && "
      "ip link set eth1 up && ip addr add 198.51.100.2/24 dev eth1");
  // The default is moved to metric 100 by adding it with replace and then deleting the metric-0
  // one.
  MustSh("ip route replace default via 192.0.2.1 dev eth0 metric 100");
  MustSh("ip route del default via 192.0.2.1 dev eth0 metric 0");
  MustSh("ip route add default via 198.51.100.1 dev eth1 metric 50");
  // A default through the mesh interface is never the native path, whatever its metric.
  MustSh("ip route add default via 100.64.0.1 dev zelk metric 1");
  auto r = New();
  // Among main's defaults the lowest metric wins: eth1 at 50 beats eth0 at 100. The default
  // through zelk at metric 1 is skipped.
  ASSERT_FALSE(r->SetInfraBypass({A("203.0.113.5"), A("203.0.113.6")}));
  EXPECT_EQ(routes(AF_INET, kTableInfraBypass),
            (std::set<std::string>{"203.0.113.5 via 198.51.100.1 dev eth1",
                                   "203.0.113.6 via 198.51.100.1 dev eth1"}));

  // The gateway changes: the next call moves every route.
  MustSh("ip route del default via 198.51.100.1 dev eth1");
  ASSERT_FALSE(r->SetInfraBypass({A("203.0.113.5"), A("203.0.113.6")}));
  EXPECT_EQ(routes(AF_INET, kTableInfraBypass),
            (std::set<std::string>{"203.0.113.5 via 192.0.2.1 dev eth0",
                                   "203.0.113.6 via 192.0.2.1 dev eth0"}));
  ASSERT_FALSE(r->ClearInfraBypass());
  EXPECT_FALSE(anyRouterTable());
}

TEST_F(RouterTest, InfraBypassWithoutDefaultRoutes) {
  // A rule an earlier run left does not fail the call.
  MustSh("ip rule add pref 2018 table 7173");
  MustSh("ip -6 route del default via 2001:db8::1 dev eth0");
  auto r = New();
  // With no IPv6 default, the IPv6 half is skipped and logged. The call succeeds with only the
  // IPv4 rule and one IPv4 route.
  ASSERT_FALSE(r->SetInfraBypass({A("203.0.113.5"), A("2001:db8:ffff::5")}));
  EXPECT_TRUE(logged("infra bypass v6: skipped"));
  EXPECT_TRUE(logged("no usable IPv6 default route in main table"));
  EXPECT_EQ(ourRules(), std::set<std::string>{"v4 2018 lookup 7173"});
  EXPECT_EQ(routes(AF_INET, kTableInfraBypass).size(), 1u);

  // Without an IPv4 default the call fails, after the stale entries are gone.
  MustSh("ip route del default via 192.0.2.1 dev eth0");
  base::Error err = r->SetInfraBypass({A("203.0.113.7")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "infra bypass: get default gateway: no usable IPv4 default route in main table");
  EXPECT_TRUE(routes(AF_INET, kTableInfraBypass).empty());
  ASSERT_FALSE(r->ClearInfraBypass());
  EXPECT_EQ(ourRules(), std::set<std::string>{});
}

TEST_F(RouterTest, ReconfigureKeepsTheBypassAndReplacesTheRest) {
  auto r = New();
  const std::set<std::string> bypass4 = {"203.0.113.5 via 192.0.2.1 dev eth0"};
  const std::set<std::string> bypass6 = {"2001:db8:ffff::5 via 2001:db8::1 dev eth0"};
  // The bypass is set up before Configure and survives the later reconfiguration.
  ASSERT_FALSE(r->SetInfraBypass({A("203.0.113.5"), A("2001:db8:ffff::5")}));
  ASSERT_FALSE(r->Configure(meshConfig()));
  ASSERT_FALSE(r->ApplySubnetRoutes({"10.1.0.0/16"}));
  ASSERT_FALSE(r->SetExitNode(A("2001:db8:aaaa::1")));
  // ClearCountrySplit with no split installed returns no error.
  ASSERT_FALSE(r->ClearCountrySplit());

  // A data-plane switch: a new interface set-up configures the router again.
  MustSh("ip addr add 100.96.0.2/11 dev zelk");
  Config next = meshConfig();
  next.Subnet = P("100.96.0.0/11");
  next.ClientIP = A("100.96.0.2");
  next.IPv6Subnet.reset();
  next.ClientIPv6.reset();
  ASSERT_FALSE(r->Configure(next));

  // The bypass rules stay. Rule 2020 is kept in both families, but 2022 is now IPv4 only, because
  // the new config has no IPv6 network. The exit's NAT table and its default routes are gone.
  EXPECT_EQ(ourRules(),
            (std::set<std::string>{"v4 2018 lookup 7173", "v6 2018 lookup 7173",
                                   "v4 2020 lookup main suppress 0",
                                   "v6 2020 lookup main suppress 0", "v4 2022 lookup 7170"}));
  EXPECT_EQ(routes(AF_INET, kTableInfraBypass), bypass4);
  EXPECT_EQ(routes(AF_INET6, kTableInfraBypass), bypass6);
  EXPECT_EQ(routes(AF_INET, kTableMesh),
            std::set<std::string>{"100.96.0.0/11 dev zelk src 100.96.0.2" + cc_});
  EXPECT_EQ(routes(AF_INET6, kTableMesh), std::set<std::string>{});
  EXPECT_EQ(nftTables().find("zelk_client_nat"), std::string::npos);

  // The bypass still converges and is removed by its own clear.
  ASSERT_FALSE(r->SetInfraBypass({A("203.0.113.9")}));
  EXPECT_EQ(routes(AF_INET, kTableInfraBypass),
            std::set<std::string>{"203.0.113.9 via 192.0.2.1 dev eth0"});
  EXPECT_EQ(routes(AF_INET6, kTableInfraBypass), std::set<std::string>{});
  ASSERT_FALSE(r->Cleanup());
  ASSERT_FALSE(r->ClearInfraBypass());
  EXPECT_EQ(ourRules(), std::set<std::string>{});
  EXPECT_FALSE(anyRouterTable());
}

// ---- country split

std::string srcValidMark() {
  // Reads the global sysctl; trimming drops the trailing newline so the result compares as "0" or
  // "1".
  return std::string(
      base::TrimSpace(vover::testing::ReadText("/proc/sys/net/ipv4/conf/all/src_valid_mark")));
}

class CountrySplitTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    // The wrapper records each script's text, calls onNft before the run so a test can look at
    // kernel state at that moment, and can refuse chosen scripts without running nft.
    runNft = [this](const NftScript& s) {
      scripts.push_back(s.Text());
      if (onNft) onNft(s.Text());
      if (failNft && failNft(s.Text())) return base::Error::New("nft: exit status 1: refused");
      return ExecNft(s);
    };
  }
  std::string table(const char* name) { return Sh(std::string("nft list table inet ") + name).out; }
  std::string classifier() { return table("zelk_country_classifier"); }
  bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  std::pair<int64_t, int64_t> progress(const std::shared_ptr<Router>& r) {
    // The progress pair is read through the CountrySplitProgressReporter interface that the router
    // object implements.
    return std::dynamic_pointer_cast<CountrySplitProgressReporter>(r)->CountrySplitProgress();
  }
  // The one run that loads the split (the only script with the classifier's set).
  std::vector<std::string> loads() {
    std::vector<std::string> out;
    for (const auto& s : scripts) {
      // A script counts as a load when it adds the country_v4 set, which separates loads from
      // teardown scripts.
      if (has(s, "add set inet zelk_country_classifier country_v4")) out.push_back(s);
    }
    return out;
  }
  void expectNoSplit() {
    // Neither target of rule 2021 (7172 for include, main for exclude) may remain in either
    // family. Table 7172 must be empty and no nft table name may contain zelk_country.
    for (const char* rule :
         {"v4 2021 fwmark 0x7171 lookup 7172", "v6 2021 fwmark 0x7171 lookup 7172",
          "v4 2021 fwmark 0x7171 lookup main", "v6 2021 fwmark 0x7171 lookup main"}) {
      EXPECT_EQ(ourRules().count(rule), 0u) << rule;
    }
    EXPECT_TRUE(routes(AF_INET, kTableCountryInclude).empty());
    EXPECT_TRUE(routes(AF_INET6, kTableCountryInclude).empty());
    std::string tables = nftTables();
    EXPECT_FALSE(has(tables, "zelk_country")) << tables;
  }

  std::vector<std::string> scripts;
  std::function<void(const std::string&)> onNft;
  std::function<bool(const std::string&)> failNft;
};

TEST_F(CountrySplitTest, IncludeInstallsRoutesRulesThenNatAndClassifierInOneRun) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  // src_valid_mark starts at 0, so the test can see the split turn it on and Clear turn it back
  // off.
  ASSERT_EQ(srcValidMark(), "0");
  std::set<std::string> rulesAtLoad, routesAtLoad;
  // The snapshot taken during the load shows rule 2021 and the default route in 7172 already
  // present when the classifier starts marking.
  onNft = [&](const std::string& text) {
    if (!has(text, "add set inet zelk_country_classifier country_v4")) return;
    rulesAtLoad = ourRules();
    routesAtLoad = routes(AF_INET, kTableCountryInclude);
  };
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kInclude,
                                  {" 10.1.2.3/16", "10.0.0.0/16", "10.0.1.0/24", "bogus",
                                   "2001:db8::/33", "2001:db8:8000::/33", "192.0.2.0/24"},
                                  A("100.64.0.9")));

  // Nothing was marked before its path existed.
  EXPECT_EQ(rulesAtLoad.count("v4 2021 fwmark 0x7171 lookup 7172"), 1u);
  EXPECT_EQ(routesAtLoad.count("default dev zelk src 100.64.0.2" + cc_), 1u);
  ASSERT_EQ(loads().size(), 1u);
  EXPECT_TRUE(has(loads()[0], "add table inet zelk_country_include_nat")) << "one transaction";
  // The elements go through netlink, not through nft's parser (the listing below has them).
  EXPECT_FALSE(has(loads()[0], "add element")) << loads()[0];

  const std::set<std::string> wantRules = {
      "v4 2020 lookup main suppress 0", "v4 2021 fwmark 0x7171 lookup 7172", "v4 2022 lookup 7170",
      "v6 2020 lookup main suppress 0", "v6 2021 fwmark 0x7171 lookup 7172", "v6 2022 lookup 7170"};
  EXPECT_EQ(ourRules(), wantRules);
  EXPECT_EQ(ipRules(), wantRules);
  EXPECT_EQ(ipRoutes(false, kTableCountryInclude),
            std::set<std::string>{"default dev zelk src 100.64.0.2" + cc_});
  EXPECT_EQ(ipRoutes(true, kTableCountryInclude),
            std::set<std::string>{"default dev zelk src fd7a:115c:a1e0::2" + cc_});

  std::string c = classifier();
  EXPECT_TRUE(has(c, "flags interval")) << c;
  EXPECT_TRUE(has(c, "auto-merge")) << c;
  EXPECT_TRUE(has(c, "elements = { 10.0.0.0/15, 192.0.2.0/24 }")) << c;
  EXPECT_TRUE(has(c, "elements = { 2001:db8::/32 }")) << c;
  // A chain of type route re-routes a packet whose mark it changes, so a packet marked in output
  // gets a new route lookup and meets rule 2021.
  EXPECT_TRUE(has(c, "type route hook output priority mangle")) << c;
  // For IPv4 the mark is copied to the connection mark, and the ct mark rule copies it back onto
  // later packets of the same flow.
  EXPECT_TRUE(has(c, "ip daddr @country_v4 meta mark set 0x00007171 ct mark set 0x00007171")) << c;
  EXPECT_TRUE(has(c, "ip6 daddr @country_v6 meta mark set 0x00007171")) << c;
  EXPECT_TRUE(has(c, "ct mark 0x00007171 meta mark set 0x00007171")) << c;
  std::string nat = table("zelk_country_include_nat");
  EXPECT_TRUE(has(nat, "type nat hook postrouting priority srcnat")) << nat;
  // Include NAT rewrites traffic leaving zelk from outside the mesh networks to the client address
  // of each family.
  EXPECT_TRUE(has(nat, "oifname \"zelk\" ip saddr != 100.64.0.0/10 snat ip to 100.64.0.2")) << nat;
  EXPECT_TRUE(has(nat,
                  "oifname \"zelk\" ip6 saddr != fd7a:115c:a1e0::/48 snat ip6 to "
                  "fd7a:115c:a1e0::2"))
      << nat;
  EXPECT_FALSE(has(nftTables(), "zelk_country_exclude_nat"));
  // Every entry counts, the unparsable one too.
  EXPECT_EQ(progress(r), (std::pair<int64_t, int64_t>{7, 7}));
  EXPECT_TRUE(logged("country-split classifier applied")) << "logged";
  EXPECT_TRUE(logged("cidr_count=7"));
  EXPECT_TRUE(logged("target_table=7172"));
  EXPECT_EQ(srcValidMark(), "1");

  // Clear removes the split, resets src_valid_mark to 0 and zeroes progress, leaving Configure's
  // four rules.
  ASSERT_FALSE(r->ClearCountrySplit());
  expectNoSplit();
  EXPECT_EQ(ourRules().size(), 4u);
  EXPECT_EQ(srcValidMark(), "0") << "put back";
  EXPECT_EQ(progress(r), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_FALSE(r->ClearCountrySplit()) << "with nothing installed it succeeds";
}

TEST_F(CountrySplitTest, ExcludeMarksToMainMasqueradesAndDropsWithoutANativeDefault) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  ASSERT_FALSE(r->SetExitNode(A("198.51.100.1")));
  MustSh("echo 1 > /proc/sys/net/ipv4/conf/all/src_valid_mark");
  // Exclude sends marked traffic to main (254) rather than to 7172, and masquerades mesh-sourced
  // traffic that leaves by any interface other than zelk.
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kExclude, {"192.0.2.0/24", "2001:db8:1::/48"},
                                  std::nullopt))
      << "exclude needs no peer address";
  EXPECT_EQ(ourRules().count("v4 2021 fwmark 0x7171 lookup main"), 1u);
  EXPECT_EQ(ourRules().count("v6 2021 fwmark 0x7171 lookup main"), 1u);
  EXPECT_TRUE(routes(AF_INET, kTableCountryInclude).empty());
  std::string nat = table("zelk_country_exclude_nat");
  EXPECT_TRUE(has(nat, "oifname != \"zelk\" ip saddr 100.64.0.0/10 masquerade")) << nat;
  EXPECT_TRUE(has(nat, "oifname != \"zelk\" ip6 saddr fd7a:115c:a1e0::/48 masquerade")) << nat;
  EXPECT_TRUE(has(classifier(), "ip daddr @country_v4 meta mark set 0x00007171")) << classifier();
  EXPECT_TRUE(logged("target_table=254"));
  // src_valid_mark was 1 before the split, and the classifier carries no restore_src_valid_mark
  // text.
  EXPECT_FALSE(has(classifier(), "restore_src_valid_mark")) << "it was on already";

  // The only IPv4 default is the mesh interface's: IPv4 listed traffic is dropped, IPv6 still
  // goes natively.
  MustSh("ip route del default via 192.0.2.1 dev eth0 && ip route add default dev zelk");
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kExclude, {"192.0.2.0/24", "2001:db8:1::/48"},
                                  std::nullopt));
  std::string c = classifier();
  EXPECT_TRUE(has(c, "ip daddr @country_v4 drop")) << c;
  EXPECT_TRUE(has(c, "ip6 daddr @country_v6 meta mark set 0x00007171")) << c;
  MustSh("ip -6 route del default via 2001:db8::1 dev eth0");
  // Once the IPv6 default is gone too, IPv6 entries are dropped, and a list with no IPv4 entries
  // produces no IPv4 rule at all.
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kExclude, {"2001:db8:1::/48"}, std::nullopt));
  c = classifier();
  EXPECT_TRUE(has(c, "ip6 daddr @country_v6 drop")) << c;
  EXPECT_FALSE(has(c, "@country_v4")) << "no IPv4 entries, no IPv4 rule: " << c;

  ASSERT_FALSE(r->Cleanup());
  expectNoSplit();
  // Cleanup removes the split but leaves src_valid_mark at 1, the value it had before.
  EXPECT_EQ(srcValidMark(), "1") << "left as it was found";
}

TEST_F(CountrySplitTest, ArgumentChecksChangeNothing) {
  auto r = New();
  // Not configured (or cleaned up): a torn-down connection's router takes no split.
  base::Error err = r->SetCountrySplit(CountrySplitMode::kExclude, {"192.0.2.0/24"}, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "router not configured");
  EXPECT_TRUE(scripts.empty());
  expectNoSplit();

  ASSERT_FALSE(r->Configure(meshConfig()));
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kExclude, {"192.0.2.0/24"}, std::nullopt));
  const std::string installed = classifier();
  scripts.clear();
  // kNone and an out-of-range value are both reported as an unknown mode with empty text.
  err = r->SetCountrySplit(CountrySplitMode::kNone, {"10.0.0.0/8"}, A("100.64.0.9"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "country-split: unknown mode \"\"");
  err = r->SetCountrySplit(static_cast<CountrySplitMode>(7), {"10.0.0.0/8"}, A("100.64.0.9"));
  EXPECT_EQ(err.Message(), "country-split: unknown mode \"\"");
  err = r->SetCountrySplit(CountrySplitMode::kInclude, {"10.0.0.0/8"}, std::nullopt);
  EXPECT_EQ(err.Message(), "country-split: include mode requires peer IP");
  std::vector<std::string> tooMany(kMaxCountrySplitPrefixes + 1, "10.0.0.0/8");
  err = r->SetCountrySplit(CountrySplitMode::kExclude, tooMany, std::nullopt);
  // The count check uses the list length before any parsing: kMaxCountrySplitPrefixes + 1 entries
  // give this message.
  EXPECT_EQ(err.Message(), "country-split: 1000001 prefixes, more than 1000000");
  // None of the refused calls ran a script. The exclude split installed earlier, with its one
  // entry, is untouched.
  EXPECT_TRUE(scripts.empty());
  EXPECT_EQ(classifier(), installed) << "the installed split stays";
  EXPECT_EQ(ourRules().count("v4 2021 fwmark 0x7171 lookup main"), 1u);
  EXPECT_EQ(progress(r), (std::pair<int64_t, int64_t>{1, 1}));

  // An empty list removes the split, in include mode without a peer too.
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kInclude, {}, std::nullopt));
  expectNoSplit();

  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kExclude, {"192.0.2.0/24"}, std::nullopt));
  ASSERT_FALSE(r->Cleanup());
  expectNoSplit();
  // After Cleanup the router is unconfigured again and refuses a new split.
  err = r->SetCountrySplit(CountrySplitMode::kExclude, {"192.0.2.0/24"}, std::nullopt);
  EXPECT_EQ(err.Message(), "router not configured");
  expectNoSplit();
}

TEST_F(CountrySplitTest, OnlyIPv6EntriesStillGetBothMarkRules) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  // The load holds no IPv4 set elements, IPv4 rule or nfproto ipv4 match, yet rule 2021 goes in
  // for both families.
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kInclude, {"2001:db8::/32"}, A("100.64.0.9")));
  ASSERT_EQ(loads().size(), 1u);
  EXPECT_FALSE(has(loads()[0], "add element inet zelk_country_classifier country_v4"))
      << loads()[0];
  EXPECT_FALSE(has(loads()[0], "@country_v4")) << loads()[0];
  EXPECT_FALSE(has(loads()[0], "nfproto ipv4")) << loads()[0];
  EXPECT_EQ(ourRules().count("v4 2021 fwmark 0x7171 lookup 7172"), 1u);
  EXPECT_EQ(ourRules().count("v6 2021 fwmark 0x7171 lookup 7172"), 1u);
}

TEST_F(CountrySplitTest, FailedFirstInstallRollsBackEverything) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  // The NAT part of the one load fails.
  failNft = [&](const std::string& text) {
    return has(text, "add chain inet zelk_country_include_nat postrouting");
  };
  base::Error err =
      r->SetCountrySplit(CountrySplitMode::kInclude, {"192.0.2.0/24"}, A("100.64.0.9"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "nft apply country-split ruleset: nft: exit status 1: refused");
  // A failed first install removes everything it had added, puts src_valid_mark back to 0 and
  // leaves progress at zero.
  expectNoSplit();
  EXPECT_EQ(srcValidMark(), "0");
  EXPECT_EQ(progress(r), (std::pair<int64_t, int64_t>{0, 0}));

  // The mesh interface is gone: no route can be added.
  failNft = nullptr;
  // With zelk deleted, the include default route has no interface. The error carries the
  // include-mode prefix and the split is again fully absent.
  MustSh("ip link del zelk");
  err = r->SetCountrySplit(CountrySplitMode::kInclude, {"192.0.2.0/24"}, A("100.64.0.9"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("include-mode: interface \"zelk\" not found: ", 0), 0u)
      << err.Message();
  expectNoSplit();
  EXPECT_EQ(srcValidMark(), "0");
}

TEST_F(CountrySplitTest, FirstInstallDropsALeftoverDefinition) {
  // "add set" would keep this one, and without auto-merge nft refuses the first overlap.
  MustSh(
      "nft 'add table inet zelk_country_classifier' && "
      "nft 'add set inet zelk_country_classifier country_v4 { type ipv4_addr; flags interval; }' "
      "&& nft 'add element inet zelk_country_classifier country_v4 { 10.0.0.0/8 }'");
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kExclude, {"192.0.2.0/24", "192.0.2.7/32"},
                                  std::nullopt));
  std::string c = classifier();
  EXPECT_FALSE(has(c, "10.0.0.0/8")) << c;
  EXPECT_TRUE(has(c, "elements = { 192.0.2.0/24 }")) << c;
  // auto-merge is searched only within country_v4's definition, up to its first closing brace.
  auto v4 = c.substr(c.find("set country_v4"));
  EXPECT_TRUE(has(v4.substr(0, v4.find('}')), "auto-merge")) << c;
}

TEST_F(CountrySplitTest, RefreshRefillsTheClassifierInPlaceAndKeepsTheRest) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kInclude, {"192.0.2.0/24", "198.51.100.0/24"},
                                  A("100.64.0.9")));
  const auto rulesBefore = ourRules();

  // Elements added behind the router's back do not survive a refresh.
  MustSh("nft 'add element inet zelk_country_classifier country_v4 { 203.0.113.0/24 }'");
  // A missing route and rule are put back.
  MustSh(
      "ip route del default dev zelk table 7172 && ip rule del pref 2021 fwmark 0x7171 table 7172");
  scripts.clear();
  std::string during;
  onNft = [&](const std::string&) { during = classifier(); };
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kInclude,
                                  {"192.0.2.0/25", "192.0.2.128/25", "203.0.113.7/32", "bogus"},
                                  A("100.64.0.9")));
  ASSERT_EQ(scripts.size(), 1u) << "a refresh is one nft run";
  // The classifier as seen at the start of the run still holds the hand-added element, so old
  // elements are replaced inside the run, not removed before it.
  EXPECT_TRUE(has(during, "203.0.113.0/24")) << "nothing was taken away before the run";
  std::string c = classifier();
  EXPECT_TRUE(has(c, "auto-merge")) << c;
  EXPECT_TRUE(has(c, "elements = { 192.0.2.0/24, 203.0.113.7 }")) << c;
  EXPECT_FALSE(has(c, "198.51.100.0")) << c;
  // The deleted route and rule are back, with the same rule set as before the refresh.
  EXPECT_EQ(ourRules(), rulesBefore);
  EXPECT_EQ(routes(AF_INET, kTableCountryInclude).size(), 1u);
  EXPECT_EQ(Sh("nft list table inet zelk_country_include_nat | grep -c snat").out, "2\n")
      << "the NAT table is asserted again, not doubled";
  EXPECT_EQ(progress(r), (std::pair<int64_t, int64_t>{4, 4}));

  // A failed refresh leaves the installed split as it was, counters included.
  failNft = [](const std::string&) { return true; };
  base::Error err = r->SetCountrySplit(CountrySplitMode::kInclude, {"10.0.0.0/8"}, A("100.64.0.9"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "nft apply country-split ruleset: nft: exit status 1: refused");
  EXPECT_EQ(classifier(), c);
  EXPECT_EQ(ourRules(), rulesBefore);
  EXPECT_EQ(progress(r), (std::pair<int64_t, int64_t>{4, 4}));
  failNft = nullptr;

  // A change of mode replaces the lot.
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kExclude, {"10.0.0.0/8"}, std::nullopt));
  EXPECT_EQ(ourRules().count("v4 2021 fwmark 0x7171 lookup 7172"), 0u);
  EXPECT_EQ(ourRules().count("v4 2021 fwmark 0x7171 lookup main"), 1u);
  EXPECT_TRUE(routes(AF_INET, kTableCountryInclude).empty());
  std::string tables = nftTables();
  EXPECT_FALSE(has(tables, "zelk_country_include_nat")) << tables;
  EXPECT_TRUE(has(tables, "zelk_country_exclude_nat")) << tables;
  EXPECT_TRUE(has(classifier(), "elements = { 10.0.0.0/8 }"));
}

TEST_F(CountrySplitTest, RefreshChangesOnlyTheDifferenceWithoutARefill) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kInclude,
                                  {"192.0.2.0/24", "198.51.100.0/24", "2001:db8::/32"},
                                  A("100.64.0.9")));
  struct Step {
    const char* name;
    const char* behind;  // done by hand before the refresh, or nullptr
    std::vector<std::string> list;
    const char* v4;
    const char* v6;
  };
  const Step steps[] = {
      // Nothing else touched the ruleset: the difference against the last load.
      {"one in, one out",
       nullptr,
       {"192.0.2.0/24", "203.0.113.0/24", "2001:db8::/32"},
       "elements = { 192.0.2.0/24, 203.0.113.0/24 }",
       "elements = { 2001:db8::/32 }"},
      {"a family emptied, adjacent ones merged",
       nullptr,
       {"192.0.2.0/25", "192.0.2.128/25", "192.0.3.0/24"},
       "elements = { 192.0.2.0/23 }",
       nullptr},
      // An element added by hand, and a change elsewhere: the difference against the listing.
      {"an element behind the router's back",
       "nft 'add element inet zelk_country_classifier country_v4 { 10.0.0.0/8 }'",
       {"192.0.2.0/23", "2001:db8:1::/48"},
       "elements = { 192.0.2.0/23 }",
       "elements = { 2001:db8:1::/48 }"},
      {"another table changed",
       "nft add table inet somebody_else",
       {"192.0.2.0/24", "0.0.0.0/0", "::/0"},
       "elements = { 0.0.0.0/0 }",
       "elements = { ::/0 }"},
  };
  for (const auto& st : steps) {
    if (st.behind) MustSh(st.behind);
    ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kInclude, st.list, A("100.64.0.9")))
        << st.name;
    // No step logs a refill, so each refresh only adds and removes the changed elements.
    EXPECT_FALSE(logged("refilling the sets")) << st.name;
    const std::string c = classifier();
    // The v4 slice runs from the country_v4 set to the country_v6 set, and the v6 slice from there
    // to the first chain.
    auto v4 = c.substr(c.find("set country_v4"));
    v4 = v4.substr(0, v4.find("set country_v6"));
    auto v6 = c.substr(c.find("set country_v6"));
    v6 = v6.substr(0, v6.find("chain"));
    EXPECT_TRUE(has(v4, st.v4)) << st.name << ": " << c;
    if (st.v6) {
      EXPECT_TRUE(has(v6, st.v6)) << st.name << ": " << c;
    } else {
      EXPECT_FALSE(has(v6, "elements")) << st.name << ": " << c;
    }
  }
}

TEST_F(CountrySplitTest, IncludeWithoutIPv6OnTheMeshWarnsAndWorks) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  // IPv6 is disabled on zelk after Configure, so the include default route for IPv6 cannot be
  // added.
  MustSh("echo 1 > /proc/sys/net/ipv6/conf/zelk/disable_ipv6");
  ASSERT_FALSE(r->SetCountrySplit(CountrySplitMode::kInclude, {"192.0.2.0/24"}, A("100.64.0.9")));
  EXPECT_TRUE(logged("include-mode: add default v6 in table failed (non-fatal)"));
  EXPECT_EQ(routes(AF_INET, kTableCountryInclude).size(), 1u);
  EXPECT_TRUE(routes(AF_INET6, kTableCountryInclude).empty());
}

TEST_F(CountrySplitTest, ClearRemovesLeftoversItDidNotInstall) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  MustSh(
      "ip rule add pref 2021 fwmark 0x7171 table 7172 && "
      "ip -6 rule add pref 2021 fwmark 0x7171 table main");
  MustSh("ip route add default dev zelk table 7172 && ip -6 route add default dev zelk table 7172");
  MustSh(
      "nft add table inet zelk_country_classifier && nft add table inet zelk_country_include_nat"
      " && nft add table inet zelk_country_exclude_nat && nft add table inet keepme");
  // Clear removes 2021 rules for both targets, the 7172 routes and the three country tables,
  // although this router installed none of them. The unrelated keepme table stays.
  ASSERT_FALSE(r->ClearCountrySplit());
  expectNoSplit();
  EXPECT_TRUE(has(nftTables(), "keepme"));
  EXPECT_EQ(progress(r), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(scripts.size(), 1u) << "the three tables go in one nft run";
}

TEST_F(CountrySplitTest, PurgeAfterACrashRestoresTheFormerState) {
  MustSh("nft add table inet keepme");
  const auto rulesBefore = ipRules();
  const auto tablesBefore = nftTables();
  // The crash is run with both start values, so the purge must restore whichever value held before
  // the split rather than a fixed one.
  for (const char* start : {"0", "1"}) {
    SCOPED_TRACE(start);
    MustSh(std::string("echo ") + start + " > /proc/sys/net/ipv4/conf/all/src_valid_mark");
    {
      // The router goes out of scope with no Cleanup, leaving the split's rules, routes, tables
      // and sysctl behind.
      auto crashed = New();
      ASSERT_FALSE(crashed->Configure(meshConfig()));
      ASSERT_FALSE(
          crashed->SetCountrySplit(CountrySplitMode::kInclude, {"192.0.2.0/24"}, A("100.64.0.9")));
      EXPECT_EQ(srcValidMark(), "1");
      // Gone without any clean-up, as in a crash.
    }
    // A fresh router's purge brings the rules, tables, nft tables and src_valid_mark back to the
    // state before the crash.
    ASSERT_FALSE(New()->PurgeStaleState());
    EXPECT_EQ(srcValidMark(), start);
    EXPECT_EQ(ipRules(), rulesBefore);
    EXPECT_FALSE(anyRouterTable());
    EXPECT_EQ(nftTables(), tablesBefore);
  }
}

// ---- purge of a crashed run

TEST_F(RouterTest, PurgeRemovesEverythingACrashedRunLeft) {
  {
    auto crashed = New();
    ASSERT_FALSE(crashed->SetInfraBypass({A("203.0.113.5"), A("2001:db8:ffff::5")}));
    ASSERT_FALSE(crashed->Configure(meshConfig()));
    ASSERT_FALSE(crashed->ApplySubnetRoutes({"10.1.0.0/16", "fd00:5::/64"}));
    ASSERT_FALSE(crashed->SetExitNode(A("2001:db8:aaaa::1")));
    // What a country split and an older version would have left.
    MustSh(
        "ip rule add pref 2021 fwmark 0x7171 table 7172 && "
        "ip rule add pref 2021 fwmark 0x7171 table main && "
        "ip -6 rule add pref 2021 fwmark 0x7171 table 7172");
    MustSh(
        "ip route add default dev zelk table 7172 && "
        "ip -6 route add default dev zelk table 7172");
    MustSh(
        "nft add table inet zelk_country_classifier && "
        "nft add table inet zelk_country_include_nat && "
        "nft add table inet zelk_country_exclude_nat");
    // The zelk0 SNAT rule falls under the purge; the "-o zelk" check below also matches zelk0.
    MustSh("iptables -t nat -A POSTROUTING -o zelk0 -j SNAT --to-source 100.64.0.2");
    // Not ours: stays.
    MustSh("ip rule add pref 3000 table 100 && ip route add 10.77.0.0/16 dev eth0 table 100");
    MustSh("nft add table inet keepme");
    MustSh("iptables -t nat -A POSTROUTING -o eth0 -j SNAT --to-source 192.0.2.2");
    // The crashed run plus the hand-made rules give at least ten rules between 2018 and 2022.
    ASSERT_GE(ourRules().size(), 10u);
    // The router object goes away without any clean-up, as in a crash.
  }

  auto r = New();
  ASSERT_FALSE(r->PurgeStaleState());
  EXPECT_EQ(ourRules(), std::set<std::string>{});
  EXPECT_EQ(ipRules(), std::set<std::string>{});
  EXPECT_FALSE(anyRouterTable());
  for (uint32_t t : {kTableMesh, kTableCountryInclude, kTableInfraBypass}) {
    EXPECT_EQ(ipRoutes(false, t), std::set<std::string>{}) << t;
    EXPECT_EQ(ipRoutes(true, t), std::set<std::string>{}) << t;
  }
  std::string tables = nftTables();
  EXPECT_EQ(tables.find("zelk_"), std::string::npos) << tables;
  EXPECT_NE(tables.find("keepme"), std::string::npos);
  std::string nat = snatRules();
  EXPECT_EQ(nat.find("-o zelk"), std::string::npos) << nat;
  EXPECT_NE(nat.find("-o eth0 -j SNAT"), std::string::npos) << nat;
  // The foreign rule 3000, its table 100 and main's connected route all survive the purge.
  EXPECT_EQ(MustSh("ip -j rule show pref 3000").find("\"table\":\"100\"") != std::string::npos,
            true);
  EXPECT_EQ(routes(AF_INET, 100).size(), 1u);
  EXPECT_TRUE(mainRoute("100.64.0.0/10")) << "main is left alone";

  // On a clean host the purge succeeds and touches nothing.
  ASSERT_FALSE(r->PurgeStaleState());
  EXPECT_EQ(routes(AF_INET, 100).size(), 1u);
}

// ---- nft runner and crafted input

TEST_F(RouterTest, CraftedInputIsRejectedBeforeNftRuns) {
  MustSh("nft add table inet victim");
  std::vector<std::string> scripts;
  runNft = [&](const NftScript& s) {
    scripts.push_back(s.Text());
    return ExecNft(s);
  };
  // Linux takes this name, quotes and braces included.
  bool craftedLink = Sh("ip link add 'zk\";{}' type veth peer name zk-p").status == 0;

  auto r = New();
  for (const char* name : {"zk\";{}", "zelk\"; delete table inet victim; #", "zelk\nflush ruleset",
                           "-zelk", "", "zelk }", "a-name-far-too-long"}) {
    Config c = meshConfig();
    c.InterfaceName = name;
    base::Error err = r->Configure(c);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err.Is(ErrorKind::kInvalid)) << name << ": " << err.Message();
    EXPECT_EQ(err.Message().rfind("invalid interface name ", 0), 0u) << err.Message();
  }
  EXPECT_TRUE(craftedLink) << "the kernel refused the crafted name; the case above still holds";
  // Each name is refused as kInvalid inside Configure before any nft script exists, and no rule is
  // installed.
  EXPECT_TRUE(scripts.empty());
  EXPECT_TRUE(ourRules().empty());

  ASSERT_FALSE(r->Configure(meshConfig()));
  for (const char* entry :
       {"10.0.0.0/8 } ; delete table inet victim ; add element inet zelk_country_classifier "
        "country_v4 { 10.0.0.0/8",
        "10.0.0.0/8;", "10.0.0.0/8\nflush ruleset"}) {
    base::Error err = r->ApplySubnetRoutes({"10.1.0.0/16", entry});
    ASSERT_TRUE(err) << entry;
    EXPECT_EQ(err.Message().rfind("invalid subnet route \"", 0), 0u) << err.Message();
  }
  EXPECT_EQ(routes(AF_INET, kTableMesh).size(), 1u);
  EXPECT_TRUE(scripts.empty());

  // What does reach nft is built from typed values only.
  ASSERT_FALSE(r->SetExitNode(A("198.51.100.1")));
  ASSERT_FALSE(scripts.empty());
  const std::set<std::string> allowed = {
      "add table ip zelk_client_nat\n"
      "flush table ip zelk_client_nat\n"
      "add chain ip zelk_client_nat postrouting { type nat hook postrouting priority srcnat; "
      "policy accept; }\n"
      "add rule ip zelk_client_nat postrouting oifname \"zelk\" ip saddr != 100.64.0.2 snat to "
      "100.64.0.2",
      "delete table ip zelk_client_nat"};
  // Every recorded script must equal one of the two allowed texts exactly, with the interface and
  // address written from typed values.
  for (const auto& s : scripts) EXPECT_EQ(allowed.count(s), 1u) << s;
  // A script holding an invalid value is refused whole, before nft starts.
  NftScript bad;
  // The invalid Addr on the second line makes ExecNft refuse the whole script. The victim table
  // still exists, so the first line never ran.
  bad.Line("delete table inet {}", NftIdent("victim")).Line("add rule ip t c ip saddr {}", Addr());
  base::Error err = ExecNft(bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kInvalid));
  EXPECT_NE(nftTables().find("table inet victim"), std::string::npos);
  Sh("ip link del 'zk\";{}'");
}

TEST_F(RouterTest, NftErrorOutputIsCut) {
  // nft echoes the failing line, and a country set is one line of many thousand prefixes.
  std::vector<Prefix> set;
  for (int i = 0; i < 20000; i++) {
    set.push_back(
        Prefix(Addr::V4(10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0), 24));
  }
  NftScript s;
  s.Line("add element inet {} country_v4 { {} }", NftIdent("no_such_table"), set);
  ASSERT_GT(s.Text().size(), 200000u);
  base::Error err = ExecNft(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("nft: exit status 1: ", 0), 0u) << err.Message().substr(0, 200);
  // nft echoes the huge line, but the error stays under kNftOutputMax plus 200 bytes and ends with
  // a note of how many bytes were dropped.
  EXPECT_LT(err.Message().size(), kNftOutputMax + 200);
  EXPECT_NE(err.Message().find("more bytes)"), std::string::npos);
  // A good script runs.
  NftScript good;
  // Adding and then deleting the client NAT table leaves the ruleset as it was.
  good.Line("add table ip {}", kClientNatTable).Line("delete table ip {}", kClientNatTable);
  EXPECT_FALSE(ExecNft(good));
}

}  // namespace
}  // namespace vover::tunroute

namespace vover::tunroute {
namespace {

// ---- an exit re-applied in place

// A second SetExitNode for another node re-applies the exit without a gap: no default route
// leaves table 7170, and the new node's loop rule is in before the old one goes.
TEST_F(RouterTest, ExitSwitchKeepsTheDefaultRoutes) {
  auto r = New();
  ASSERT_FALSE(r->Configure(meshConfig()));
  ASSERT_FALSE(r->SetExitNode(A("2001:db8:aaaa::1")));
  vover::testing::TempDir tmp;
  vover::testing::HelperProcess monitor;
  // ip monitor writes every route and rule change to the log file while the switches happen.
  ASSERT_TRUE(monitor.Start({"ip", "monitor", "route", "rule"}, tmp.File("monitor.log")));
  // The monitor listens once it reports a change of its own: a fixed wait misses the first
  // events on a loaded machine.
  for (int i = 0; i < 100 && monitor.Log().find("192.0.2.250") == std::string::npos; i++) {
    MustSh(
        "ip rule add priority 32000 to 192.0.2.250 lookup main && "
        "ip rule del priority 32000 to 192.0.2.250 lookup main");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(monitor.WaitForLog("192.0.2.250")) << monitor.Log();
  // The exit first switches from aaaa to bbbb (IPv6 to IPv6), then to an IPv4 node that has no
  // loop rule.
  ASSERT_FALSE(r->SetExitNode(A("2001:db8:bbbb::1")));
  ASSERT_FALSE(r->SetExitNode(A("198.51.100.3")));
  // The last change is the IPv4 node's routes; the monitor has reported everything before it
  // once the old loop rule's deletion is in.
  ASSERT_TRUE(monitor.WaitForLog("Deleted 2019:\tfrom all to 2001:db8:bbbb::1")) << monitor.Log();
  monitor.Stop();
  std::vector<std::string> lines = base::Split(monitor.Log(), '\n');
  // at returns the index of the first log line holding both texts, or -1.
  auto at = [&](const std::string& a, const std::string& b) -> long {
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(a) != std::string::npos && lines[i].find(b) != std::string::npos) {
        return static_cast<long>(i);
      }
    }
    return -1;
  };
  // No deletion in the log mentions a default route, so table 7170 kept its defaults during both
  // switches.
  for (const auto& l : lines) {
    EXPECT_FALSE(l.rfind("Deleted", 0) == 0 && l.find("default") != std::string::npos)
        << monitor.Log();
  }
  long addB = -1;
  for (size_t i = 0; i < lines.size() && addB < 0; i++) {
    // A line starting with "2019:" and not with "Deleted" is the addition of bbbb's loop rule. It
    // must come before aaaa's deletion.
    if (lines[i].rfind("2019:", 0) == 0 &&
        lines[i].find("to 2001:db8:bbbb::1") != std::string::npos) {
      addB = static_cast<long>(i);
    }
  }
  long delA = at("Deleted 2019:", "to 2001:db8:aaaa::1");
  ASSERT_GE(addB, 0) << monitor.Log();
  ASSERT_GE(delA, 0) << monitor.Log();
  EXPECT_LT(addB, delA) << monitor.Log();
  EXPECT_GE(at("Deleted 2019:", "to 2001:db8:bbbb::1"), 0) << "an IPv4 node has no loop rule";

  // After the switch to the IPv4 node, neither IPv6 loop rule remains, while both default routes
  // and a single snat rule do.
  EXPECT_EQ(ourRules().count("v6 2019 to 2001:db8:aaaa::1 lookup main"), 0u);
  EXPECT_EQ(ourRules().count("v6 2019 to 2001:db8:bbbb::1 lookup main"), 0u);
  EXPECT_EQ(routes(AF_INET, kTableMesh).count("default dev zelk src 100.64.0.2" + cc_), 1u);
  EXPECT_EQ(routes(AF_INET6, kTableMesh).count("default dev zelk src fd7a:115c:a1e0::2" + cc_), 1u);
  EXPECT_EQ(Sh("nft list table ip zelk_client_nat | grep -c snat").out, "1\n");
  ASSERT_FALSE(r->ClearExitNode());
  EXPECT_EQ(nftTables().find("zelk_client_nat"), std::string::npos);
  EXPECT_EQ(routes(AF_INET, kTableMesh).size(), 1u);
}

// ---- connection-tracking bindings of the client source NAT

// "zelk" leads to a peer namespace holding the far server; eth0 has a source NAT of its own.
class RouterNatTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    peer = std::make_unique<vover::testing::NetNs>("vrp");
    MustSh("ip link set zelk-p netns " + peer->Name());
    std::string ipn = "ip -n " + peer->Name() + " ";
    MustSh(ipn + "addr add 100.64.0.1/10 dev zelk-p");
    MustSh(ipn + "addr add 203.0.113.10/32 dev lo");
    MustSh(ipn + "link set zelk-p up");
    MustSh("ip route add 198.51.100.0/24 via 192.0.2.1 dev eth0");
    // The host's own nft table snats eth0 traffic to 192.0.2.2. Its conntrack entries must survive
    // the router's teardown.
    MustSh(
        "nft 'add table ip keep; add chain ip keep post { type nat hook postrouting priority "
        "srcnat; }; add rule ip keep post oifname \"eth0\" snat to 192.0.2.2'");
  }
  void TearDown() override {
    Sh("nft delete table ip keep");
    RouterTest::TearDown();
  }
  // A datagram from a socket bound to `src` to dst:port, either family; the tracked flow stays.
  void send(const char* src, const char* dst, uint16_t port) {
    // The family follows from a colon in dst. The socket binds to src with port 0, so the kernel
    // picks the source port.
    const bool v6 = std::strchr(dst, ':') != nullptr;
    auto sockaddrOf = [&](const char* ip, uint16_t p) {
      sockaddr_storage ss{};
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(p);
        EXPECT_EQ(::inet_pton(AF_INET6, ip, &a->sin6_addr), 1) << ip;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(p);
        EXPECT_EQ(::inet_pton(AF_INET, ip, &a->sin_addr), 1) << ip;
      }
      return ss;
    };
    const socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage from = sockaddrOf(src, 0), to = sockaddrOf(dst, port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), len), 0) << std::strerror(errno);
    // One byte is sent and the socket is closed, but the connection-tracking entry stays until it
    // times out or is deleted.
    EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len), 1)
        << std::strerror(errno);
    ::close(fd);
  }
  // stderr is dropped so that only the entry listing is searched. Listing is split by family and
  // limited to UDP.
  std::string tracked() { return Sh("conntrack -L -f ipv4 -p udp 2>/dev/null").out; }
  std::string tracked6() { return Sh("conntrack -L -f ipv6 -p udp 2>/dev/null").out; }
  // The LAN-bound flow leaves through the exit rewritten to the mesh address; the eth0 one
  // rewritten to the LAN address.
  void openFlows() {
    send("192.0.2.2", "203.0.113.10", 7000);
    send("100.64.0.2", "198.51.100.5", 7001);
    std::string t = tracked();
    ASSERT_NE(t.find("src=192.0.2.2 dst=203.0.113.10 sport="), std::string::npos) << t;
    ASSERT_NE(t.find("src=203.0.113.10 dst=100.64.0.2 sport=7000"), std::string::npos) << t;
    ASSERT_NE(t.find("src=198.51.100.5 dst=192.0.2.2 sport=7001"), std::string::npos) << t;
  }
  void expectOnlyTheExitFlowGone() {
    std::string t = tracked();
    EXPECT_EQ(t.find("dst=203.0.113.10"), std::string::npos) << t;
    EXPECT_NE(t.find("src=198.51.100.5 dst=192.0.2.2 sport=7001"), std::string::npos) << t;
  }
  // The iptables form: nft refuses, and "iptables" on the search path is the given program.
  void useIptables(const std::string& program) {
    runNft = [](const NftScript&) { return base::Error::New("nft: exit status 1: no nf_tables"); };
    // A symlink named iptables in the temporary bin directory points at the chosen program. bin is
    // put at the front of PATH, so the router's iptables calls reach that program.
    MustSh("ln -sf " + program + " " + bin.File("iptables"));
    savedPath = std::getenv("PATH");
    ::setenv("PATH", (bin.Path() + ":" + savedPath).c_str(), 1);
  }
  void restorePath() {
    // PATH is restored only if useIptables saved it; in the nft form it was never changed.
    if (!savedPath.empty()) ::setenv("PATH", savedPath.c_str(), 1);
  }

  std::unique_ptr<vover::testing::NetNs> peer;
  vover::testing::TempDir bin;
  std::string savedPath;
};

TEST_F(RouterNatTest, ClearAndPurgeRemoveExactlyTheExitBindings) {
  struct Form {
    const char* name;
    std::string iptables;  // empty: the nft form
  } forms[] = {{"nft", ""},
               {"iptables-nft", "/usr/sbin/iptables-nft"},
               {"iptables-legacy", "/usr/sbin/iptables-legacy"}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    if (!f.iptables.empty()) useIptables(f.iptables);
    for (bool crash : {false, true}) {
      SCOPED_TRACE(crash ? "purge after a crash" : "ClearExitNode");
      // conntrack is flushed before each run so that entries from an earlier form or case cannot
      // satisfy the checks.
      MustSh("conntrack -F 2>/dev/null || true");
      {
        auto r = New();
        ASSERT_FALSE(r->Configure(meshConfig()));
        ASSERT_FALSE(r->SetExitNode(A("198.51.100.1")));
        if (!f.iptables.empty()) {
          EXPECT_NE(Sh("iptables -t nat -S POSTROUTING").out.find("--to-source 100.64.0.2"),
                    std::string::npos);
        }
        openFlows();
        if (!crash) {
          ASSERT_FALSE(r->ClearExitNode());
          expectOnlyTheExitFlowGone();
          ASSERT_FALSE(r->Cleanup());
          // The ClearExitNode case ends here. The crash case leaves the block with the router
          // destroyed and nothing cleaned up.
          continue;
        }
      }
      // The crashed run's router is gone without a clean-up; the purge finds the address in
      // what it left.
      auto fresh = New();
      ASSERT_FALSE(fresh->PurgeStaleState());
      expectOnlyTheExitFlowGone();
    }
    restorePath();
  }
}

// The flows a split rerouted keep its NAT in connection tracking after it is gone, so their
// entries go with it (the classifier marks them); every other flow's entry stays.
TEST_F(RouterNatTest, ClearAndPurgeRemoveTheSplitsFlows) {
  struct Case {
    CountrySplitMode mode;
    const char* src4;  // the source a socket sends from: the LAN address in include mode,
    const char* src6;  // the mesh address in exclude mode (what the first routing picks)
  } cases[] = {{CountrySplitMode::kInclude, "192.0.2.2", "2001:db8::2"},
               {CountrySplitMode::kExclude, "100.64.0.2", "fd7a:115c:a1e0::2"}};
  auto expectOnlyTheSplitsFlowsGone = [&] {
    std::string t = tracked(), t6 = tracked6();
    EXPECT_EQ(t.find("203.0.113.10"), std::string::npos) << t;
    EXPECT_EQ(t6.find("2001:db8:ffff::10"), std::string::npos) << t6;
    EXPECT_NE(t.find("src=100.64.0.2 dst=198.51.100.5 sport="), std::string::npos) << t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CountrySplitModeText(c.mode));
    for (bool crash : {false, true}) {
      SCOPED_TRACE(crash ? "purge after a crash" : "ClearCountrySplit");
      MustSh("conntrack -F 2>/dev/null || true");
      {
        auto r = New();
        ASSERT_FALSE(r->Configure(meshConfig()));
        ASSERT_FALSE(
            r->SetCountrySplit(c.mode, {"203.0.113.0/24", "2001:db8:ffff::/48"}, A("100.64.0.9")));
        send(c.src4, "203.0.113.10", 7000);
        send(c.src6, "2001:db8:ffff::10", 7000);
        send("100.64.0.2", "198.51.100.5", 7001);
        ASSERT_NE(tracked().find("dst=203.0.113.10 sport="), std::string::npos) << tracked();
        ASSERT_NE(tracked6().find("dst=2001:db8:ffff::10 sport="), std::string::npos) << tracked6();
        if (!crash) {
          ASSERT_FALSE(r->ClearCountrySplit());
          expectOnlyTheSplitsFlowsGone();
          ASSERT_FALSE(r->Cleanup());
          continue;
        }
      }
      auto fresh = New();
      ASSERT_FALSE(fresh->PurgeStaleState());
      expectOnlyTheSplitsFlowsGone();
    }
  }
}

}  // namespace
}  // namespace vover::tunroute
