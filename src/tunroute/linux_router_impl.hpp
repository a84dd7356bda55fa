#pragma once

// The Linux router's class and what its source files share. Private to src/tunroute and its
// tests: the rest of the tree sees the router through linux_router.hpp and router.hpp.
//   linux_router.cpp          the router core: kernel helpers, Configure, subnet routes,
//                             Cleanup, the stale-state purge, the free functions
//   linux_router_exit.cpp     exit routing and client source NAT
//   linux_router_country.cpp  the country-split classifier
//   linux_router_bypass.cpp   the infrastructure bypass routes
//   linux_router_rules.cpp    the pure rule and route builders
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/exec.hpp"
#include "base/netip.hpp"
#include "log/log.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "netlink/nft_set_codec.hpp"
#include "netlink/route.hpp"
#include "netlink/rule.hpp"
#include "tunroute/linux_router.hpp"
#include "tunroute/nft_script.hpp"

namespace vover::tunroute::detail {

// The mesh interface's fixed name: a default route through it is never the native path.
inline constexpr std::string_view kMeshIfName = "zelk";
inline constexpr uint32_t kTableMain = RT_TABLE_MAIN;
inline constexpr uint32_t kFullMask = 0xffffffffu;

// Standard output and standard error of a run, trimmed and cut for an error text.
std::string collectedOutput(const base::ExecResult& r);

// ---- pure rule and route builders (linux_router_rules.cpp)

base::Prefix defaultPrefix(bool v6);
netlink::Rule makeRule(uint8_t family, uint32_t priority, uint32_t table);
netlink::Rule suppressRule(uint8_t family);
netlink::Rule markRule(uint8_t family, uint32_t table);
netlink::Rule corvdLoopRule(const base::Addr& node);
netlink::Rule infraBypassRule(bool v6);
netlink::Route devRoute(const base::Prefix& dst, int link, uint32_t table);
netlink::Route bypassRoute(const base::Addr& a, const base::Addr& gw, int link);
std::vector<std::string> iptablesSNATMatch(const IfName& ifname, const base::Addr& ip);

// ---- what the stale-state purge shares with the exit and the country split

// linux_router_exit.cpp
std::vector<base::Addr> teardownClientSNAT();
void deleteSNATBindings(netlink::Handle* ct, const std::vector<base::Addr>& addrs);
// linux_router_country.cpp
void cleanupStaleCountryNftTables();
void deleteCountryFlows(netlink::Handle* ct);
void restoreStaleSrcValidMark();

// ---- the router

// A split's prefixes by family, in canonical form, and whether a family is dropped.
struct countryFamilies {
  std::vector<base::Prefix> v4, v6;
  bool drop4 = false, drop6 = false;
};

using countryElements = std::array<std::vector<netlink::NftIntervalElem>, 2>;  // v4, v6

class linuxRouter final : public Router, public CountrySplitProgressReporter {
 public:
  linuxRouter() {
    auto h = netlink::Handle::Open(NETLINK_ROUTE);
    if (h) {
      nl_ = std::shared_ptr<netlink::Handle>(std::move(*h));
    } else {
      nlErr_ = h.Err();
    }
    // In the same namespace as the routes; without it the NAT bindings stay to time out.
    if (auto c = netlink::Handle::Open(NETLINK_NETFILTER)) {
      ct_ = std::shared_ptr<netlink::Handle>(std::move(*c));
    } else {
      log::Debug("client SNAT: no conntrack netlink socket", {{"error", c.Err()}});
    }
  }

  base::Error ApplySubnetRoutes(const std::vector<std::string>& prefixes) override;
  std::vector<std::string> InstalledSubnetRoutes() override;
  base::Error Cleanup() override;
  base::Error ClearCountrySplit() override;
  base::Error ClearExitNode() override;
  base::Error ClearInfraBypass() override;
  base::Error ClearSubnetRoutes() override;
  base::Error Configure(const Config& cfg) override;
  base::Error PurgeStaleState() override;
  base::Error SetCountrySplit(CountrySplitMode mode, const std::vector<std::string>& prefixes,
                              std::optional<base::Addr> exitPeerIP) override;
  base::Error SetExitNode(const base::Addr& corvdIP) override;
  base::Error SetInfraBypass(const std::vector<base::Addr>& addrs) override;
  std::pair<int64_t, int64_t> CountrySplitProgress() const override {
    return {countryAdded.load(), countryTotal.load()};
  }

 private:
  struct Gateway {
    base::Addr addr;
    netlink::Link link;
  };

  // Kernel work, all on this router's netlink socket.
  base::Result<netlink::Link> linkByName(const std::string& name);
  base::Result<netlink::Link> linkByIndex(int index);
  base::Error routeAdd(const netlink::Route& r);
  base::Error routeReplace(const netlink::Route& r);
  base::Error routeDel(const netlink::Route& r);
  base::Error ruleAdd(const netlink::Rule& r);
  base::Error ruleDel(const netlink::Rule& r);

  // A mesh route with the congestion-control attribute when the kernel has "bbr".
  netlink::Route meshRoute(const base::Prefix& dst, int link, const base::Addr& src,
                           uint32_t table) const;
  void setConnectedCongctl(const netlink::Link& link, const base::Prefix& network,
                           const base::Addr& src);
  base::Error setupClientSNAT(const IfName& ifname, const base::Addr& ip);
  // The client source NAT teardown with the bindings of its addresses (and `also`).
  void teardownClientNatLocked(std::optional<base::Addr> also);
  base::Result<Gateway> defaultGateway(bool v6);

  base::Error cleanupLocked(bool keepBypass);
  void teardownExitNodeLocked();
  // keepTables: for an install that follows at once and replaces the tables in its own run;
  // the raised src_valid_mark and its record stay for it.
  void teardownCountrySplitLocked(bool keepTables = false);
  void deleteIncludeDefaultRouteLocked();
  base::Error applyCountrySplitLocked(CountrySplitMode mode, const countryFamilies& f,
                                      const IfName& ifname, bool refresh);
  // The sets' elements through nf_tables netlink, on the netfilter socket.
  // refresh: the sets hold an earlier list; only the difference is sent. genBefore: the
  // ruleset's generation before this load's nft run.
  base::Error loadCountrySetsLocked(const countryFamilies& f, bool refresh,
                                    std::optional<uint32_t> genBefore);
  base::Error updateCountrySetsLocked(const countryElements& want,
                                      std::optional<uint32_t> genBefore);
  void rememberCountrySetsLocked(countryElements elems);
  void forgetCountrySetsLocked();
  base::Error addIncludeDefaultRoutesLocked();
  base::Error addCountryMarkRulesLocked(uint32_t table);
  bool hasNativeDefaultInMain(bool v6);
  void raiseSrcValidMarkLocked();
  void clearInfraBypassLocked();
  base::Error applyInfraBypassFamilyLocked(const std::map<std::string, base::Addr>& want, bool v6);
  void ensureSuppressLocked();
  void releaseSuppressLocked();

  std::shared_ptr<netlink::Handle> nl_;
  base::Error nlErr_;
  std::shared_ptr<netlink::Handle> ct_;

  std::mutex mu;
  bool configured = false;
  Config cfg;
  bool exitNodeActive = false;
  base::Addr exitCorvdIP;
  bool suppressActive = false;
  std::vector<base::Prefix> subnetRoutes;
  bool countrySplitActive = false;
  CountrySplitMode countrySplitMode = CountrySplitMode::kNone;
  bool infraBypassActive = false;
  bool infraBypassActiveV6 = false;
  std::optional<std::map<std::string, base::Addr>> infraBypassRoutes;
  std::atomic<int64_t> countryAdded{0};
  std::atomic<int64_t> countryTotal{0};
  // The split raised src_valid_mark and puts it back at its teardown.
  bool srcValidMarkRaised = false;
  // A classifier was loaded: its teardown removes the tracked flows it marked.
  bool countryFlowsMarked = false;
  // What the classifier's sets hold after the last load, and the ruleset's generation right
  // after it.
  countryElements countryElems;
  std::optional<uint32_t> countryGen;
};

}  // namespace vover::tunroute::detail
