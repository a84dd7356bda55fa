// The infrastructure bypass: host routes of table 7173 through main's default gateway, so
// that the mesh node and the control plane stay outside the tunnel.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "tunroute/linux_router_impl.hpp"

namespace vover::tunroute::detail {

// ---- infrastructure bypass

base::Error linuxRouter::SetInfraBypass(const std::vector<base::Addr>& addrs) {
  std::lock_guard<std::mutex> lk(mu);
  std::map<std::string, base::Addr> want4, want6;
  for (const auto& a : addrs) {
    base::Addr u = a.Unmap();
    if (u.Is4()) {
      want4.emplace(u.String(), u);
    } else if (u.Is6()) {
      want6.emplace(u.String(), u);
    }
  }
  // The record is engaged even when empty, so the loop below and applyInfraBypassFamilyLocked can
  // index it; clearInfraBypassLocked resets it.
  if (!infraBypassRoutes) infraBypassRoutes.emplace();
  // Each recorded route that is no longer wanted is deleted with the gateway it was installed with
  // (link 0), which may differ from today's default gateway.
  for (auto it = infraBypassRoutes->begin(); it != infraBypassRoutes->end();) {
    if (want4.count(it->first) > 0 || want6.count(it->first) > 0) {
      ++it;
      continue;
    }
    if (auto a = base::Addr::Parse(it->first)) (void)routeDel(bypassRoute(*a, it->second, 0));
    it = infraBypassRoutes->erase(it);
  }
  // An IPv4 failure is returned and the IPv6 pass never runs. An IPv6 failure, such as a host with
  // no IPv6 default route, is only logged.
  if (auto err = applyInfraBypassFamilyLocked(want4, false)) return err;
  if (auto err = applyInfraBypassFamilyLocked(want6, true)) {
    log::Debug("infra bypass v6: skipped", {{"error", err}});
  }
  return {};
}

base::Error linuxRouter::applyInfraBypassFamilyLocked(const std::map<std::string, base::Addr>& want,
                                                      bool v6) {
  // A reference to the family's flag, so that one body serves both families.
  bool& active = v6 ? infraBypassActiveV6 : infraBypassActive;
  // When nothing is wanted, the caller's loop has already deleted the stale routes, so only the
  // lookup rule is left to remove.
  if (want.empty()) {
    if (active) {
      if (auto err = ruleDel(infraBypassRule(v6))) {
        log::Debug("infra bypass: rule del (empty desired)", {{"error", err}});
      }
      active = false;
    }
    return {};
  }
  // The gateway is looked up on every call, so a changed default route moves the wanted routes
  // through routeReplace.
  auto gw = defaultGateway(v6);
  if (!gw) return base::Wrapf(gw.Err(), "infra bypass: get default gateway");
  log::Debug("infra bypass: applying", {{"gw", gw->addr.String()},
                                        {"iface", gw->link.Name},
                                        {"want_ips", static_cast<int64_t>(want.size())},
                                        {"v6", v6}});
  if (!active) {
    // A rule an earlier run left behind serves as well as a new one.
    if (auto err = ruleAdd(infraBypassRule(v6)); err && !err.Is(base::ErrorKind::kExists)) {
      return base::Wrapf(err, "infra bypass: rule add");
    }
    active = true;
  }
  for (const auto& [text, a] : want) {
    // Keeps each pass to its own family; IPv4-mapped addresses are not handled as IPv6.
    if (v6 ? (!a.Is6() || a.Is4In6()) : !a.Is4()) continue;
    if (auto err = routeReplace(bypassRoute(a, gw->addr, gw->link.Index))) {
      // A route recorded earlier keeps its record, so the clean-up still finds it.
      log::Warn("infra bypass: route replace", {{"error", err}, {"ip", text}});
      continue;
    }
    (*infraBypassRoutes)[text] = gw->addr;
  }
  return {};
}

// Among main's default routes that have a gateway and are not on the mesh interface, picks the
// lowest metric. For example, metrics 100 and 600 give 100; on a tie the first listed wins.
base::Result<linuxRouter::Gateway> linuxRouter::defaultGateway(bool v6) {
  if (!nl_) return nlErr_;
  auto routes = netlink::RouteList(*nl_, v6 ? AF_INET6 : AF_INET, kTableMain);
  if (!routes) return routes.Err().Wrap(v6 ? "list main v6 routes" : "list main routes");
  const netlink::Route* best = nullptr;
  for (const auto& r : *routes) {
    bool isDefault =
        r.Dst.Bits() == 0 && r.Dst.Address().IsUnspecified() && r.Dst.Address().Is6() == v6;
    if (!isDefault || !r.Gateway.Valid() || r.LinkIndex <= 0) continue;
    auto link = linkByIndex(r.LinkIndex);
    if (!link || link->Name == kMeshIfName) continue;
    if (best == nullptr || r.Priority < best->Priority) best = &r;
  }
  if (best == nullptr) {
    return base::Error::New(v6 ? "no usable IPv6 default route in main table"
                               : "no usable IPv4 default route in main table");
  }
  // The link is looked up again, as the loop does not keep its lookup.
  auto link = linkByIndex(best->LinkIndex);
  if (!link) return base::Wrapf(link.Err(), "link by index {}", best->LinkIndex);
  return Gateway{best->Gateway, *link};
}

base::Error linuxRouter::ClearInfraBypass() {
  std::lock_guard<std::mutex> lk(mu);
  clearInfraBypassLocked();
  return {};
}

// Deletes every recorded route, then the rules; deletion errors are ignored or only logged, so the
// state is always reset.
void linuxRouter::clearInfraBypassLocked() {
  if (infraBypassRoutes) {
    for (const auto& [text, gw] : *infraBypassRoutes) {
      if (auto a = base::Addr::Parse(text)) (void)routeDel(bypassRoute(*a, gw, 0));
    }
  }
  infraBypassRoutes.reset();
  if (infraBypassActive) {
    if (auto err = ruleDel(infraBypassRule(false))) {
      log::Debug("infra bypass: rule del on clear", {{"error", err}});
    }
    infraBypassActive = false;
  }
  if (infraBypassActiveV6) {
    if (auto err = ruleDel(infraBypassRule(true))) {
      log::Debug("infra bypass v6: rule del on clear", {{"error", err}});
    }
    infraBypassActiveV6 = false;
  }
}

}  // namespace vover::tunroute::detail
