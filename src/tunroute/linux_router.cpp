#include "tunroute/linux_router.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/exec.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "netlink/addr.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "netlink/route.hpp"
#include "netlink/rule.hpp"
#include "netutil/congestion.hpp"
#include "tunroute/linux_router_impl.hpp"

namespace vover::tunroute {

NftRunner runNft = ExecNft;

namespace detail {

std::string collectedOutput(const base::ExecResult& r) {
  std::string all = r.stdoutText + r.stderrText;
  return base::Truncate(base::TrimSpace(all), kNftOutputMax);
}

// ---- kernel helpers

base::Result<netlink::Link> linuxRouter::linkByName(const std::string& name) {
  if (!nl_) return nlErr_;
  return netlink::LinkByName(*nl_, name);
}

base::Result<netlink::Link> linuxRouter::linkByIndex(int index) {
  if (!nl_) return nlErr_;
  return netlink::LinkByIndex(*nl_, index);
}

base::Error linuxRouter::routeAdd(const netlink::Route& r) {
  return nl_ ? netlink::RouteAdd(*nl_, r) : nlErr_;
}

base::Error linuxRouter::routeReplace(const netlink::Route& r) {
  return nl_ ? netlink::RouteReplace(*nl_, r) : nlErr_;
}

base::Error linuxRouter::routeDel(const netlink::Route& r) {
  return nl_ ? netlink::RouteDel(*nl_, r) : nlErr_;
}

base::Error linuxRouter::ruleAdd(const netlink::Rule& r) {
  return nl_ ? netlink::RuleAdd(*nl_, r) : nlErr_;
}

base::Error linuxRouter::ruleDel(const netlink::Rule& r) {
  return nl_ ? netlink::RuleDel(*nl_, r) : nlErr_;
}

netlink::Route linuxRouter::meshRoute(const base::Prefix& dst, int link, const base::Addr& src,
                                      uint32_t table) const {
  netlink::Route r;
  r.Dst = dst;
  r.LinkIndex = link;
  if (src.Valid() && src.Is4() == dst.Address().Is4()) r.Src = src;
  r.Table = table;
  r.Congestion = netutil::DefaultCongestionIfAvailable();
  return r;
}

// setConnectedCongctl gives "bbr" to the connected route the kernel made when the address was
// assigned, so that mesh-internal traffic gets it too. Only that route: on the mesh interface,
// made by the kernel for the assigned address, and the only one its replace would match (the
// kernel replaces by destination and metric, whatever the device). Any other route in main is
// the host's, and stays as it is.
void linuxRouter::setConnectedCongctl(const netlink::Link& link, const base::Prefix& network,
                                      const base::Addr& src) {
  if (!network.Valid() || !netutil::CongestionAvailable("bbr") || !nl_) return;
  const bool v6 = !network.Address().Is4();
  // The kernel's metric of connected routes: 0 for IPv4, 256 for IPv6.
  const uint32_t metric = v6 ? 256 : 0;
  auto routes = netlink::RouteList(*nl_, v6 ? AF_INET6 : AF_INET, kTableMain);
  if (!routes) {
    log::Warn("set congctl on connected mesh route (mesh-internal bbr)",
              {{"error", routes.Err()}, {"subnet", network.String()}});
    return;
  }
  const netlink::Route* own = nullptr;
  int sameKey = 0;
  for (const auto& r : *routes) {
    if (r.Dst != network || r.Priority != metric) continue;
    ++sameKey;
    bool kernels = r.LinkIndex == link.Index && r.Protocol == RTPROT_KERNEL &&
                   r.Type == RTN_UNICAST && !r.Gateway.Valid();
    if (kernels && !v6) kernels = r.Scope == RT_SCOPE_LINK && r.Src == src;
    if (kernels) own = &r;
  }
  if (own == nullptr || sameKey != 1) {
    log::Debug("no connected mesh route of our own in main, congctl left alone",
               {{"subnet", network.String()}});
    return;
  }
  netlink::Route r = *own;
  r.Congestion = "bbr";
  if (auto err = routeReplace(r)) {
    log::Warn("set congctl on connected mesh route (mesh-internal bbr)",
              {{"error", err}, {"subnet", network.String()}});
  }
}

// ---- Configure, subnet routes, Cleanup

base::Error linuxRouter::Configure(const Config& c) {
  std::lock_guard<std::mutex> lk(mu);
  if (configured) {
    // The bypass is not part of the overlay: it stays, or traffic to the mesh node and the
    // control plane would go into the tunnel until the next bypass refresh.
    if (auto err = cleanupLocked(/*keepBypass=*/true)) {
      log::Warn("failed to cleanup previous configuration before reconfiguration",
                {{"error", err}});
    }
  }
  // The name goes into nft rules and iptables arguments later; the kernel allows names that
  // nft would read as syntax.
  auto ifname = IfName::Parse(c.InterfaceName);
  if (!ifname) return ifname.Err();
  auto link = linkByName(c.InterfaceName);
  if (!link) return base::Wrapf(link.Err(), "interface {} not found", base::Quote(c.InterfaceName));

  const base::Prefix subnet = c.Subnet.Masked();
  if (auto err = routeAdd(meshRoute(subnet, link->Index, c.ClientIP, kTableMesh))) {
    return base::Wrapf(err, "failed to add subnet route {} to table {}", subnet.String(),
                       kTableMesh);
  }
  setConnectedCongctl(*link, subnet, c.ClientIP);
  if (auto err = ruleAdd(makeRule(AF_INET, kPrioMesh, kTableMesh))) {
    // Take the route back, or every later Configure fails with "file exists" on it.
    (void)routeDel(devRoute(subnet, link->Index, kTableMesh));
    return base::Wrapf(err, "failed to add lookup rule for table {} (pref {})", kTableMesh,
                       kPrioMesh);
  }

  if (c.IPv6Subnet) {
    const base::Prefix v6 = c.IPv6Subnet->Masked();
    const base::Addr src6 = c.ClientIPv6.value_or(base::Addr());
    if (auto err = routeAdd(meshRoute(v6, link->Index, src6, kTableMesh))) {
      log::Warn("failed to add v6 subnet route — IPv6 overlay degraded",
                {{"error", err}, {"v6_subnet", v6.String()}});
    }
    setConnectedCongctl(*link, v6, src6);
    if (auto err = ruleAdd(makeRule(AF_INET6, kPrioMesh, kTableMesh))) {
      log::Warn("failed to add v6 lookup rule — IPv6 overlay degraded", {{"error", err}});
    }
  }

  cfg = c;
  ensureSuppressLocked();
  configured = true;
  return {};
}

void linuxRouter::ensureSuppressLocked() {
  if (suppressActive) return;
  if (auto err = ruleAdd(suppressRule(AF_INET))) {
    log::Warn("add suppress_prefixlength rule", {{"error", err}});
  }
  if (auto err = ruleAdd(suppressRule(AF_INET6))) {
    log::Warn("add v6 suppress_prefixlength rule", {{"error", err}});
  }
  suppressActive = true;
}

void linuxRouter::releaseSuppressLocked() {
  if (!suppressActive) return;
  (void)ruleDel(suppressRule(AF_INET));
  (void)ruleDel(suppressRule(AF_INET6));
  suppressActive = false;
}

base::Error linuxRouter::ApplySubnetRoutes(const std::vector<std::string>& prefixes) {
  std::lock_guard<std::mutex> lk(mu);
  if (!configured) return base::Error::New("router not configured");
  auto link = linkByName(cfg.InterfaceName);
  if (!link) {
    return base::Wrapf(link.Err(), "interface {} not found", base::Quote(cfg.InterfaceName));
  }

  // Everything is parsed before anything changes; texts of one network collapse.
  std::map<std::string, base::Prefix> wanted;
  for (const auto& entry : prefixes) {
    auto p = base::Prefix::Parse(base::TrimSpace(entry));
    if (!p) return base::Wrapf(p.Err(), "invalid subnet route {}", base::Quote(entry));
    base::Prefix net = p->Masked();
    wanted.emplace(net.String(), net);
  }

  std::vector<base::Prefix> kept;
  for (const auto& installed : subnetRoutes) {
    std::string key = installed.String();
    if (wanted.erase(key) > 0) {
      kept.push_back(installed);
      continue;
    }
    if (auto err = routeDel(devRoute(installed, link->Index, kTableMesh))) {
      log::Debug("subnet route delete failed", {{"error", err}, {"prefix", key}});
    }
  }
  subnetRoutes = std::move(kept);

  for (const auto& [key, net] : wanted) {
    // An IPv6 network takes the mesh IPv6 address as its source (none when there is none).
    const base::Addr src =
        net.Address().Is4() ? cfg.ClientIP : cfg.ClientIPv6.value_or(base::Addr());
    // One refused network (the mesh network itself is already in the table) must not keep
    // the others out: it is reported and left out of the record.
    if (auto err = routeAdd(meshRoute(net, link->Index, src, kTableMesh))) {
      log::Warn("subnet route refused, skipped",
                {{"error", base::Wrapf(err, "add subnet route {}", key)}, {"prefix", key}});
      continue;
    }
    subnetRoutes.push_back(net);
  }
  return {};
}

std::vector<std::string> linuxRouter::InstalledSubnetRoutes() {
  std::lock_guard<std::mutex> lk(mu);
  std::vector<std::string> out;
  out.reserve(subnetRoutes.size());
  for (const auto& net : subnetRoutes) out.push_back(net.String());
  return out;
}

base::Error linuxRouter::ClearSubnetRoutes() {
  return ApplySubnetRoutes({});
}

base::Error linuxRouter::Cleanup() {
  std::lock_guard<std::mutex> lk(mu);
  return cleanupLocked(/*keepBypass=*/false);
}

base::Error linuxRouter::cleanupLocked(bool keepBypass) {
  if (!configured) return {};
  if (exitNodeActive) teardownExitNodeLocked();
  if (countrySplitActive) teardownCountrySplitLocked();
  if (auto link = linkByName(cfg.InterfaceName)) {
    for (const auto& net : subnetRoutes) (void)routeDel(devRoute(net, link->Index, kTableMesh));
  }
  subnetRoutes.clear();
  releaseSuppressLocked();
  if (!keepBypass) clearInfraBypassLocked();

  base::Error first;
  // A removal of something already gone is no failure; a failed lookup is.
  auto note = [&](const char* action, const base::Error& err, bool removal = true) {
    if (!err || (removal && err.Is(base::ErrorKind::kNotFound))) return;
    log::Warn("route cleanup error", {{"error", err}, {"action", action}});
    if (!first) first = base::Wrapf(err, "{}", action);
  };
  note("delete lookup rule for table 7170", ruleDel(makeRule(AF_INET, kPrioMesh, kTableMesh)));
  auto link = linkByName(cfg.InterfaceName);
  if (!link) {
    note("find interface for subnet route deletion", link.Err(), /*removal=*/false);
  } else {
    note("delete subnet route from table 7170",
         routeDel(devRoute(cfg.Subnet.Masked(), link->Index, kTableMesh)));
  }
  if (cfg.IPv6Subnet) {
    note("delete v6 lookup rule for table 7170",
         ruleDel(makeRule(AF_INET6, kPrioMesh, kTableMesh)));
    if (link) {
      note("delete v6 subnet route from table 7170",
           routeDel(devRoute(cfg.IPv6Subnet->Masked(), link->Index, kTableMesh)));
    }
  }
  configured = false;
  return first;
}

base::Error linuxRouter::PurgeStaleState() {
  // The addresses come from what a crashed run left: the table and the rules name them.
  deleteSNATBindings(ct_.get(), teardownClientSNAT());
  struct StaleRule {
    uint32_t priority;
    uint32_t table;
    bool mark;
    bool suppress;
  };
  static constexpr StaleRule kRules[] = {
      {kPrioMesh, kTableMesh, false, false},
      {kPrioCorvdV6, kTableMain, false, false},
      {kPrioSuppress, kTableMain, false, true},
      {kPrioCountryMark, kTableMain, true, false},
      {kPrioCountryMark, kTableCountryInclude, true, false},
      {kPrioInfraBypass, kTableInfraBypass, false, false},
  };
  for (const auto& s : kRules) {
    for (uint8_t family : {AF_INET, AF_INET6}) {
      netlink::Rule r = makeRule(family, s.priority, s.table);
      if (s.mark) {
        r.Mark = kFwMark;
        r.Mask = kFullMask;
      }
      if (s.suppress) r.SuppressPrefixlen = 0;
      (void)ruleDel(r);
    }
  }
  restoreStaleSrcValidMark();
  cleanupStaleCountryNftTables();
  deleteCountryFlows(ct_.get());
  if (!nl_) return {};
  for (uint8_t family : {AF_INET, AF_INET6}) {
    for (uint32_t table : {kTableMesh, kTableInfraBypass, kTableCountryInclude}) {
      auto routes = netlink::RouteList(*nl_, family, table);
      if (!routes || routes->empty()) continue;
      (void)netlink::RouteApply(*nl_, netlink::RouteOp::kDel, *routes);
    }
  }
  return {};
}

}  // namespace detail

using detail::collectedOutput;
using detail::kMeshIfName;
using detail::kTableMain;
using detail::linuxRouter;

base::Error ExecNft(const NftScript& script) {
  if (script.Err()) return base::Wrapf(script.Err(), "nft");
  base::ExecOptions opts;
  opts.stdinText = script.Text();
  opts.timeout = kNftTimeout;
  auto r = base::Exec(base::Context::Background(), {"nft", "-f", "-"}, opts);
  if (r.err) {
    return base::Error::WithCause(fmt::format("nft: {}: {}", r.err.Message(), collectedOutput(r)),
                                  r.err);
  }
  return {};
}

std::string ConsumedPrefixCutOff(const base::Prefix& prefix, const std::vector<NativeAddr>& keep) {
  if (!prefix.Valid()) return {};
  auto h = netlink::Handle::Open(NETLINK_ROUTE);
  if (!h) return {};
  const bool v6 = !prefix.Address().Is4();
  const uint8_t family = v6 ? AF_INET6 : AF_INET;
  auto mainRoutes = netlink::RouteList(**h, family, kTableMain);
  if (!mainRoutes) return {};
  auto bypass = netlink::RouteList(**h, family, kTableInfraBypass);

  std::vector<NativeAddr> check = keep;
  // The uplink's gateway and the host's own addresses on it: on a cloud host with a /32 and
  // an on-link gateway, main reaches even those only by the default route.
  for (const auto& r : *mainRoutes) {
    if (r.Dst.Bits() != 0 || r.Type != RTN_UNICAST || r.LinkIndex <= 0) continue;
    if (r.Gateway.Valid()) check.push_back({r.Gateway, "the default gateway"});
    if (auto addrs = netlink::AddrList(**h, family, r.LinkIndex)) {
      for (const auto& a : *addrs) {
        if (a.Scope == RT_SCOPE_UNIVERSE)
          check.push_back({a.Local.Address(), "the host's own address"});
      }
    }
  }
  const base::Prefix net = prefix.Masked();
  for (const auto& k : check) {
    const base::Addr a = k.addr.Unmap();
    if (!a.Valid() || a.Is4() == v6 || !net.Contains(a)) continue;
    // The bypass table keeps its host routes outside the mesh whatever 7170 holds.
    if (bypass && std::any_of(bypass->begin(), bypass->end(),
                              [&](const netlink::Route& r) { return r.Dst.Contains(a); })) {
      continue;
    }
    int best = -1;
    for (const auto& r : *mainRoutes) {
      if (r.Dst.Contains(a)) best = std::max(best, r.Dst.Bits());
    }
    // Rule 2020 lets main's specific routes win over a consumed prefix, never its default.
    if (best == 0) {
      return fmt::format("it covers {} {}, which the host reaches only by its default route",
                         k.what, a.String());
    }
  }
  return {};
}

base::Result<HostRoutes> ReadHostRoutes() {
  auto h = netlink::Handle::Open(NETLINK_ROUTE);
  if (!h) return h.Err().Wrap("read host routes");
  HostRoutes out;
  std::map<int, std::string> names;
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    auto routes = netlink::RouteList(**h, family, kTableMain);
    if (!routes) {
      // A kernel without IPv6 has no IPv6 table to list.
      if (family == AF_INET6) continue;
      return routes.Err().Wrap("list main routes");
    }
    for (const auto& r : *routes) {
      if (r.Type != RTN_UNICAST || r.LinkIndex <= 0) continue;
      auto name = names.find(r.LinkIndex);
      if (name == names.end()) {
        auto link = netlink::LinkByIndex(**h, r.LinkIndex);
        name = names.emplace(r.LinkIndex, link ? link->Name : std::to_string(r.LinkIndex)).first;
      }
      if (name->second == kMeshIfName) continue;
      if (r.Dst.Bits() == 0) {
        if (r.Gateway.Valid()) out.defaultGateways.push_back(r.Gateway);
      } else if (!r.Gateway.Valid()) {
        out.connected.push_back({r.Dst.Masked(), name->second});
      }
    }
  }
  return out;
}

std::shared_ptr<Router> New() {
  return std::make_shared<linuxRouter>();
}

}  // namespace vover::tunroute
