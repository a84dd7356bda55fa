// Route advertising and exit hosting: this host's offers registered with the control plane and
// withdrawn on Down, the per-prefix status (which the node's push in session/mesh_events.cpp also
// sets), and the host work that lets the mesh forward through this host (forwarding, NAT, host
// firewall), installed for each fresh data plane, repaired every 30 s and torn down with the data
// plane or the connection.
//
// The host work runs under the exit lock (exitHostMu), never under mu; the teardowns hold mu and
// then take the exit lock. Each install and reconcile notes exitEpoch first and does nothing
// once a teardown has moved it on, so a Down during an install can no longer leave tables,
// rules or a recorded installation behind.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "api/mesh_records.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "core/mesh_proto.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

namespace {

std::string listText(const std::vector<std::string>& v) {
  return "[" + base::Join(v, " ") + "]";
}

}  // namespace

void Daemon::doRouteAdvertise(const base::Context&, const UpRequest& req) {
  ConnRef conn;
  {
    std::lock_guard<std::mutex> lk(mu);
    conn = currentConnLocked();
  }
  auto cp = buildDeviceTokenAPI();
  if (!cp) {
    log::Warn("advertise: build api client", {{"error", cp.Err()}});
    return;
  }
  api::MeshRouteAdvertiseOptions opts;
  opts.AdvertiseExitNode = req.AdvertiseExitNode;
  opts.AdvertiseExitV6 =
      req.AdvertiseExitNode && components.hasIPv6Uplink && components.hasIPv6Uplink();
  // Nothing offered posts an empty record, which withdraws every earlier offer of this device.
  opts.AdvertiseRoutes = req.AdvertiseRoutes;
  auto items = cp->api->RouteAdvertise(opts);
  if (!items) {
    log::Warn("advertise: POST /route/advertise", {{"error", items.Err()}, {"cp", cp->address}});
    return;
  }
  storeIfCurrent(conn, [&] {
    if (!advertise.advertiseStatus) advertise.advertiseStatus.emplace();
    for (const auto& item : *items) (*advertise.advertiseStatus)[item.Prefix] = "advertised";
  });
  log::Info("advertise: routes registered on CP",
            {{"items_count", static_cast<uint64_t>(items->size())}});
}

void Daemon::withdrawAdvertisedRoutes() {
  bool offered;
  {
    std::lock_guard<std::mutex> lk(mu);
    offered = persistent.AdvertiseExitNode || !persistent.AdvertiseRoutes.empty();
  }
  if (offered) doRouteAdvertise(base::Context::Background(), UpRequest{});
}

std::string Daemon::advertisedPrefixKeyLocked(const std::string& text) const {
  auto pushed = base::Prefix::Parse(text);
  if (!pushed) return {};
  base::Prefix want = pushed->Masked();
  auto matches = [&](std::string_view route) {
    auto p = base::Prefix::Parse(base::TrimSpace(route));
    return p && p->Masked() == want;
  };
  bool offered =
      std::any_of(persistent.AdvertiseRoutes.begin(), persistent.AdvertiseRoutes.end(), matches);
  if (!offered && persistent.AdvertiseExitNode) {
    offered = matches("0.0.0.0/0") || matches("::/0");
  }
  return offered ? want.String() : std::string();
}

void Daemon::enableExitAdvertise() {
  std::string iface, subnetText;
  uint64_t epoch;
  ConnRef conn;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (advertise.advertiseExitInstalled) return;
    iface = mesh.tunDevice;
    subnetText = mesh.subnet;
    epoch = advertise.exitEpoch;
    conn = currentConnLocked();
  }
  if (iface.empty() || subnetText.empty()) {
    log::Warn("advertise-exit: tun device or subnet is missing, skip NAT install");
    return;
  }
  auto net = base::Prefix::Parse(subnetText);
  if (!net) {
    log::Warn("advertise-exit: parse subnet", {{"error", net.Err()}, {"subnet", subnetText}});
    return;
  }
  if (!components.ensureAdvertiseExit) {
    log::Warn("advertise-exit: install NAT",
              {{"error", base::Error::New("exit hosting is not available on this host")}});
    return;
  }

  exithost::ForwardingReport rep;
  {
    std::lock_guard<std::mutex> xl(advertise.exitHostMu);
    // A teardown since the copy: this data plane is gone, and the host is left alone.
    if (advertise.exitEpoch != epoch) return;
    if (base::Error err = components.ensureAdvertiseExit(iface, *net)) {
      log::Warn("advertise-exit: install NAT", {{"error", err}});
      return;
    }
    // From here on a teardown undoes the host work, whether or not this call gets to store it.
    advertise.exitHostInstalled = true;
    advertise.exitHostIface = iface;
    if (components.ensureExitForwarding) rep = components.ensureExitForwarding(iface);
  }

  log::Info("advertise-exit: host firewall detected",
            {{"detected", listText(rep.detected)}, {"tun_iface", iface}});
  if (!rep.applied.empty()) {
    log::Info("advertise-exit: forwarding integration applied",
              {{"managers", listText(rep.applied)}});
  }
  if (!rep.blocker.empty()) {
    log::Warn("advertise-exit: forwarding blocked by foreign firewall, exit traffic may not pass",
              {{"blocker", rep.blocker}, {"hint", rep.hint}});
  }
  std::lock_guard<std::mutex> lk(mu);
  if (advertise.exitEpoch != epoch || !isCurrentConnLocked(conn)) return;
  advertise.advertiseExitInstalled = true;
  advertise.advertiseExitIface = iface;
  advertise.advertiseForwardBlocker = rep.blocker;
  advertise.advertiseForwardHint = rep.hint;
  advertise.advertiseForwardDetected = rep.detected;
}

void Daemon::reconcileExitForwarding() {
  std::string iface, oldBlocker;
  std::vector<std::string> oldDetected;
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!advertise.advertiseExitInstalled || advertise.advertiseExitIface.empty()) return;
    iface = advertise.advertiseExitIface;
    oldDetected = advertise.advertiseForwardDetected;
    oldBlocker = advertise.advertiseForwardBlocker;
    epoch = advertise.exitEpoch;
  }
  exithost::ReconcileReport rep;
  {
    std::lock_guard<std::mutex> xl(advertise.exitHostMu);
    // Torn down meanwhile: putting rules back now would leave them behind.
    if (advertise.exitEpoch != epoch || !advertise.exitHostInstalled) return;
    if (components.reconcileAdvertiseExit) {
      rep = components.reconcileAdvertiseExit(iface);
    } else if (components.ensureExitForwarding) {
      rep.forwarding = components.ensureExitForwarding(iface);
    }
  }
  const exithost::ForwardingReport& fw = rep.forwarding;
  if (!rep.natRepaired.empty()) {
    log::Info("exit-node: NAT ruleset re-applied after drift",
              {{"families", listText(rep.natRepaired)}});
  }
  if (!rep.sysctlRepaired.empty()) {
    log::Info("exit-node: forwarding re-enabled after drift",
              {{"sysctls", listText(rep.sysctlRepaired)}});
  }
  if (!fw.applied.empty()) {
    log::Info("exit-node: forwarding rules re-applied after drift",
              {{"managers", listText(fw.applied)}});
  }
  if (fw.detected != oldDetected) {
    log::Info("exit-node: forward managers changed",
              {{"was", listText(oldDetected)}, {"now", listText(fw.detected)}});
  }
  if (!fw.blocker.empty() && fw.blocker != oldBlocker) {
    log::Warn("exit-node: forwarding blocked by foreign firewall, exit traffic may not pass",
              {{"blocker", fw.blocker}, {"hint", fw.hint}});
  } else if (fw.blocker.empty() && !oldBlocker.empty()) {
    log::Info("exit-node: foreign forwarding blocker cleared");
  }
  std::lock_guard<std::mutex> lk(mu);
  if (advertise.exitEpoch != epoch) return;
  advertise.advertiseForwardDetected = fw.detected;
  advertise.advertiseForwardBlocker = fw.blocker;
  advertise.advertiseForwardHint = fw.hint;
}

void Daemon::teardownAdvertiseExitLocked() {
  {
    // The exit lock waits for an install or reconcile in progress, and the new epoch stops
    // any that has yet to reach the host.
    std::lock_guard<std::mutex> xl(advertise.exitHostMu);
    advertise.exitEpoch++;
    if (advertise.exitHostInstalled) {
      if (components.teardownAdvertiseExit) components.teardownAdvertiseExit();
      if (components.teardownExitForwarding)
        components.teardownExitForwarding(advertise.exitHostIface);
      advertise.exitHostInstalled = false;
      advertise.exitHostIface.clear();
    }
  }
  advertise.advertiseExitInstalled = false;
  advertise.advertiseExitIface.clear();
  advertise.advertiseForwardBlocker.clear();
  advertise.advertiseForwardHint.clear();
  advertise.advertiseForwardDetected.clear();
}

}  // namespace vover::daemon
