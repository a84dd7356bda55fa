// Subnet route consumption: the subnets that a non-exit peer named by `exit_node` advertises
// are bound to it on the control plane, routed into the mesh (table 7170) and, on the
// WireGuard plane, added to the node peer's allowed IPs. Each run reconciles all three with
// the current peer list. Runs are serialised, and one whose connection ended stores nothing.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "vover/dataplane/mesh_subnet.hpp"

namespace vover::daemon {

namespace {

// The address in a control-plane URL's host part, when it is a literal one.
std::optional<base::Addr> urlHostAddr(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto hp = base::SplitHostPort(url)) url = hp->first;
  std::string host(base::TrimLeft(base::TrimRight(url, "]"), "["));
  auto a = base::Addr::Parse(host);
  if (!a) return std::nullopt;
  return a->Unmap();
}

std::string listText(const std::vector<std::string>& v) {
  return "[" + base::Join(v, " ") + "]";
}

}  // namespace

std::vector<tunroute::NativeAddr> Daemon::nativeAddrsLocked() const {
  std::vector<tunroute::NativeAddr> keep;
  if (mesh.currentCorvdIP) keep.push_back({*mesh.currentCorvdIP, "the mesh node"});
  if (auto cp = urlHostAddr(persistent.ZelkAddress)) keep.push_back({*cp, "the control plane"});
  for (const auto& text : persistent.MeshCPBypassCache) {
    if (auto a = base::Addr::Parse(text)) keep.push_back({a->Unmap(), "the control plane"});
  }
  return keep;
}

std::map<std::string, std::string> computeDesiredConsumeSubnets(const std::vector<Peer>& peers,
                                                                const std::string& ownIP,
                                                                const std::string& target) {
  std::map<std::string, std::string> out;
  if (target.empty() || target == ownIP) return out;
  for (const auto& p : peers) {
    if (p.IP != target) continue;
    if (p.IsExitNode) return out;
    for (const auto& s : p.AdvertisedSubnets) {
      std::string t(base::TrimSpace(s));
      if (!t.empty()) out[t] = p.IP;
    }
    return out;
  }
  return out;
}

void Daemon::consumeAdvertisedSubnets() {
  // Two runs at once could store their results in either order.
  std::lock_guard<std::mutex> serial(subnets.consumeMu);

  ConnRef conn;
  std::vector<Peer> peerList;
  std::string ownIP, exitNode;
  std::shared_ptr<const std::map<std::string, std::string>> prev;
  std::shared_ptr<tunroute::Router> r;
  std::vector<tunroute::NativeAddr> keep;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (state != State::kRunning || !mesh.router) return;
    conn = currentConnLocked();
    peerList = mesh.peers;
    ownIP = mesh.clientIP;
    prev = subnets.consumedSubnets;
    exitNode = mesh.lastReq.ExitNode;
    r = mesh.router;
    keep = nativeAddrsLocked();
  }

  std::string target;
  if (!exitNode.empty()) {
    if (auto t = resolveExitNodeTarget(exitNode)) target = *t;
  }
  std::map<std::string, std::string> wanted = computeDesiredConsumeSubnets(peerList, ownIP, target);

  // A consumed route beats main's default route (rule 2020 lets only main's specific routes
  // win), so a prefix that covers what the host reaches by its default route would send the
  // session into its own tunnel. Such prefixes are neither bound nor routed.
  std::map<std::string, std::string> refusals;
  for (auto it = wanted.begin(); it != wanted.end();) {
    std::string reason;
    auto p = base::Prefix::Parse(it->first);
    if (!p) {
      reason = "not an IP prefix";
    } else if (p->Bits() == 0) {
      reason = "a default route from a peer that is not a full exit";
    } else if (exitSizedPrefix(*p)) {
      // Two halves take all traffic as a default route does.
      reason = "an exit-sized prefix from a peer that is not a full exit";
    } else if (components.consumedPrefixCutOff) {
      reason = components.consumedPrefixCutOff(*p, keep);
    }
    if (reason.empty()) {
      ++it;
      continue;
    }
    // Said once per connection, not every 30 s.
    bool known = subnets.consumeRefusalGen == conn.gen &&
                 subnets.consumeRefusals.count(it->first) &&
                 subnets.consumeRefusals.at(it->first) == reason;
    if (known) {
      log::Debug("subnet consume: prefix refused", {{"subnet", it->first}, {"reason", reason}});
    } else {
      log::Warn("subnet consume: prefix refused, not routed",
                {{"subnet", it->first}, {"advertiser", it->second}, {"reason", reason}});
    }
    refusals[it->first] = reason;
    it = wanted.erase(it);
  }
  subnets.consumeRefusals = std::move(refusals);
  subnets.consumeRefusalGen = conn.gen;

  if (wanted.empty() && (!prev || prev->empty())) return;

  auto cp = buildDeviceTokenAPI();
  if (!cp) {
    log::Debug("subnet consume: build api client", {{"error", cp.Err()}});
    return;
  }

  auto next = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& [prefix, advertiser] : wanted) {
    api::MeshExitAssignmentOptions o;
    o.ExitPeerIP = advertiser;
    o.Prefix = prefix;
    auto res = cp->api->ExitAssignment(o);
    if (res) {
      (*next)[prefix] = advertiser;
      continue;
    }
    const std::string& text = res.Err().Message();
    if (isExitPermissionDenied(text)) {
      log::Debug("subnet consume: not permitted, skip",
                 {{"subnet", prefix}, {"advertiser", advertiser}});
    } else if (prev && prev->count(prefix)) {
      log::Debug("subnet consume: keep previously-bound despite transient error",
                 {{"error", res.Err()}, {"subnet", prefix}});
      (*next)[prefix] = advertiser;
    } else {
      log::Warn("subnet consume: exit-assignment failed, will retry",
                {{"error", res.Err()}, {"subnet", prefix}, {"advertiser", advertiser}});
    }
  }
  if (prev) {
    for (const auto& [prefix, _] : *prev) {
      if (wanted.count(prefix)) continue;
      api::MeshExitAssignmentOptions o;
      o.Prefix = prefix;
      o.Clear = true;
      if (auto res = cp->api->ExitAssignment(o); !res) {
        log::Debug("subnet consume: unbind failed", {{"error", res.Err()}, {"subnet", prefix}});
      }
    }
  }

  // std::map keeps its keys in ascending byte order.
  std::vector<std::string> list;
  for (const auto& [prefix, _] : *next) list.push_back(prefix);
  if (base::Error err = r->ApplySubnetRoutes(list)) {
    log::Warn("subnet consume: apply local routes", {{"error", err}});
    return;
  }
  // A prefix the kernel refused is left out (the router said why): the record holds what
  // is routed.
  std::set<std::string> installed;
  for (auto& text : r->InstalledSubnetRoutes()) installed.insert(std::move(text));
  std::vector<std::string> applied;
  std::vector<base::Prefix> allowed;
  for (const auto& prefix : list) {
    auto p = base::Prefix::Parse(prefix);
    if (!p || !installed.count(p->Masked().String())) {
      log::Debug("subnet consume: prefix not routed", {{"subnet", prefix}});
      continue;
    }
    applied.push_back(prefix);
    allowed.push_back(p->Masked());
  }

  std::shared_ptr<wg::Device> dev;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (isCurrentConnLocked(conn)) dev = mesh.wgDev;
  }
  if (dev) {
    if (base::Error err = dev->SetConsumedAllowedIPs(allowed)) {
      log::Warn("subnet consume: set WG AllowedIPs", {{"error", err}});
    }
  }

  if (!storeIfCurrent(conn, [&] {
        subnets.consumedSubnets = next;
        subnets.appliedSubnetRoutes = applied;
      })) {
    return;
  }
  log::Debug("subnet consume: applied", {{"subnets", listText(applied)}});
}

}  // namespace vover::daemon
