// Building a fresh data-plane interface from the node's "tun-setup" reply: the WireGuard
// interface or the TUN device of the relay, its overlay routes and the mesh DNS; and their
// teardown when a session switches data planes. The host work runs outside mu; what is made is
// stored only while its connection is current, so a Down during the build finds nothing left
// behind.
#include <string>
#include <utility>

#include "base/strings.hpp"
#include "log/log.hpp"
#include "netutil/resolver.hpp"
#include "vover/daemon.hpp"
#include "vover/dataplane/mesh_subnet.hpp"
#include "wg/keys.hpp"

namespace vover::daemon {

using base::Error;

Error Daemon::admitMeshSubnets(const ConnRef& conn, const core::TunSetupResponse& resp,
                               const std::optional<base::AddrPort>& wgEndpoint) {
  std::vector<base::Prefix> nets;
  if (auto v4 = base::Prefix::Parse(resp.Subnet)) nets.push_back(v4->Masked());
  if (auto v6 = parseOverlayV6(resp).second) nets.push_back(*v6);
  if (nets.empty()) return Error();
  std::vector<tunroute::NativeAddr> native;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return connectionEnded();
    native = nativeAddrsLocked();
  }
  // Adding the WireGuard endpoint means a subnet that would cover the node's own address is
  // refused as well.
  if (wgEndpoint) native.push_back({wgEndpoint->Address(), "the node's WireGuard endpoint"});
  tunroute::HostRoutes host;
  // Without the hostRoutes component, host stays empty and only native addresses are checked.
  if (components.hostRoutes) {
    // Without main's view the subnet could take anything: no set-up.
    auto read = components.hostRoutes();
    if (!read) return read.Err().Wrap("tun-setup: mesh subnet check");
    host = std::move(*read);
  }
  for (const auto& net : nets) {
    // The first covering network fails the whole setup, and the error names what it covers.
    std::string covers = meshSubnetCovers(net, host, native);
    if (!covers.empty()) {
      return base::Errorf("tun-setup: mesh subnet {} covers {}", net.String(), covers);
    }
  }
  return Error();
}

// Splits host and port and accepts only 1 to 5 digits with a value of at most 65535. For example,
// "65536" is rejected by value and "123456" by length, before any overflow can happen. A literal
// IP is returned unmapped; a name is looked up for at most kWGEndpointResolveLimit.
base::Result<base::AddrPort> Daemon::resolveWGEndpoint(const base::Context& ctx,
                                                       const std::string& endpoint) {
  auto hp = base::SplitHostPort(endpoint);
  if (!hp) return hp.Err();
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  bool portOK = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') portOK = false;
    // Accumulation stops at the first non-digit, since portOK is then already false.
    if (portOK) port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!portOK || port > 65535) {
    return Error::New("invalid port " + base::Quote(portText), base::ErrorKind::kInvalid);
  }
  if (auto ip = base::Addr::Parse(host)) {
    return base::AddrPort(ip->Unmap(), static_cast<uint16_t>(port));
  }
  if (host.empty()) return Error::New("missing host", base::ErrorKind::kInvalid);
  std::shared_ptr<netutil::Resolver> r =
      components.systemResolver ? components.systemResolver() : nullptr;
  if (!r) return base::Errorf("lookup {}: no resolver", host);
  auto [lctx, cancel] = base::WithTimeout(ctx, kWGEndpointResolveLimit);
  auto addrs = r->LookupIP(lctx, host, netutil::IPFamily::kAny);
  // Cancelling right after the lookup releases the timeout instead of holding it until the
  // function returns.
  cancel();
  if (!addrs) return addrs.Err();
  if (addrs->empty()) {
    return base::KindErrorf(base::ErrorKind::kNotFound, "lookup {}: no such host", host);
  }
  // A bracketed host asks for IPv6; otherwise IPv4 is preferred, as the node's endpoint
  // usually is.
  bool want6 = endpoint.find('[') != std::string::npos;
  // The first address of the wanted family wins: the first IPv4 address for an unbracketed name,
  // the first non-IPv4 address for a bracketed one. If none matches, the first address is used.
  base::Addr pick = addrs->front().Unmap();
  for (const auto& a : *addrs) {
    if (a.Unmap().Is4() != want6) {
      pick = a.Unmap();
      break;
    }
  }
  return base::AddrPort(pick, static_cast<uint16_t>(port));
}

// For example, (0, 1400) gives 1400, (1000, 1400) gives 1280, and (9000, 1280) gives 9000.
int clampOverlayMTU(int mtu, int def) {
  int m = mtu <= 0 ? def : mtu;
  return m < kMinOverlayMTU ? kMinOverlayMTU : m;
}

std::pair<std::optional<base::Addr>, std::optional<base::Prefix>> parseOverlayV6(
    const core::TunSetupResponse& resp) {
  if (resp.ClientIPv6.empty() || resp.IPv6Subnet.empty()) return {};
  auto ip = base::Addr::Parse(resp.ClientIPv6);
  if (!ip || !ip->Is6() || ip->Is4In6()) return {};
  auto net = base::Prefix::Parse(resp.IPv6Subnet);
  if (!net) return {};
  return {*ip, net->Masked()};
}

// Removes the routes of an abandoned build. It is skipped only when a different router is
// installed; an absent router still gets cleanup. Cleanup runs outside mu.
void Daemon::undoRouterConfigure(const std::shared_ptr<tunroute::Router>& r) {
  {
    std::lock_guard<std::mutex> lk(mu);
    // A newer connection's router owns the tables now; its own set-up configures them anew.
    if (mesh.router && mesh.router != r) return;
    forgetCountrySplitLocked();
  }
  if (Error err = r->Cleanup()) log::Warn("failed to cleanup routes", {{"error", err}});
}

// Checks currency and takes the router under mu, then configures routes outside the lock. It
// returns the router so a later failure can undo exactly this configuration.
base::Result<std::shared_ptr<tunroute::Router>> Daemon::routeOverlay(
    const ConnRef& conn, const std::string& iface, const base::Prefix& subnet,
    const base::Addr& clientIP, const std::optional<base::Prefix>& v6net,
    const std::optional<base::Addr>& v6addr) {
  std::shared_ptr<tunroute::Router> r;
  bool current;
  {
    std::lock_guard<std::mutex> lk(mu);
    current = isCurrentConnLocked(conn);
    r = mesh.router;
  }
  if (!current) return connectionEnded();
  if (!r) return Error::New(std::string(kErrNoRouter));
  tunroute::Config rc;
  rc.InterfaceName = iface;
  rc.Subnet = subnet.Masked();
  rc.ClientIP = clientIP;
  rc.IPv6Subnet = v6net;
  rc.ClientIPv6 = v6addr;
  if (Error err = r->Configure(rc)) return err.Wrap("configuring routes");
  return r;
}

// A DNS failure is not fatal: it logs failureWarning and returns no error, so the session runs
// without mesh DNS. Only a lost connection fails, and in that case the new manager is cleaned up
// here, since nothing else holds it.
Error Daemon::setupMeshDNS(const ConnRef& conn, const std::string& iface,
                           const base::Addr& clientIP, const std::optional<base::Addr>& clientIPv6,
                           const std::vector<core::MeshPeerInfo>& peers,
                           const char* failureWarning) {
  std::shared_ptr<tundns::Manager> m =
      components.newDNSManager ? components.newDNSManager() : nullptr;
  if (!m) {
    log::Warn(failureWarning, {{"error", "mesh DNS is not available"}});
    return Error();
  }
  tundns::ManagerConfig mc;
  mc.TunInterface = iface;
  mc.ClientIP = clientIP;
  if (clientIPv6) mc.ClientIPv6 = *clientIPv6;
  mc.InitialPeers = peers;
  mc.SelfHostname = meshHostnameFromEnrollment();
  if (Error err = m->Configure(mc)) {
    log::Warn(failureWarning, {{"error", err}});
    return Error();
  }
  if (!storeIfCurrent(conn, [&] { mesh.dnsManager = m; })) {
    if (Error err = m->Cleanup()) log::Warn("failed to restore DNS", {{"error", err}});
    return connectionEnded();
  }
  return Error();
}

// Validates everything from the reply before touching the host: key, server key, endpoint, subnet,
// IPv4 client IP and subnet admission. It then creates the device, routes and stores them. Each
// failure after the device exists destroys it, and a lost connection also undoes the routes.
Error Daemon::setupWGAndRoutes(const ConnRef& conn, const core::TunSetupResponse& resp,
                               const std::string& wgPrivKey) {
  if (!storeIfCurrent(conn, [&] { setStateLocked(State::kConfiguring); })) {
    return connectionEnded();
  }
  auto priv = wg::parseWGPrivateKey(wgPrivKey);
  if (!priv) return priv.Err().Wrap("wg privkey in state");
  // The key text parsed but held no key.
  if (!*priv) return Error::New("wg privkey missing in persistent state");
  auto pub = wg::ParseKey(resp.WGServerPubKey);
  if (!pub) return pub.Err().Wrap("wg server pubkey");
  auto endpoint = resolveWGEndpoint(conn.ctx, resp.WGEndpoint);
  if (!endpoint) {
    return base::Wrapf(endpoint.Err(), "resolve wg endpoint {}", base::Quote(resp.WGEndpoint));
  }
  auto subnet = base::Prefix::Parse(resp.Subnet);
  if (!subnet) return base::Wrapf(subnet.Err(), "invalid subnet {}", base::Quote(resp.Subnet));
  auto clientIP = base::Addr::Parse(resp.ClientIP);
  if (!clientIP || !clientIP->Is4()) {
    return base::Errorf("invalid client IP {}", base::Quote(resp.ClientIP));
  }
  auto [v6addr, v6net] = parseOverlayV6(resp);
  // The resolved endpoint is passed so the subnet may not cover the node's WireGuard endpoint.
  if (Error err = admitMeshSubnets(conn, resp, *endpoint)) return err;

  WGSetupConfig cfg;
  cfg.PrivateKey = **priv;
  cfg.ClientIP = *clientIP;
  cfg.Subnet = subnet->Masked();
  cfg.ClientIPv6 = v6addr;
  cfg.IPv6Subnet = v6net;
  cfg.PeerPubKey = *pub;
  cfg.Endpoint = *endpoint;
  cfg.MTU = clampOverlayMTU(resp.MTU, kWGDefaultMTU);
  // Without a setupWG component the build fails, which in "auto" mode counts toward the fallback
  // streak.
  auto made = components.setupWG ? components.setupWG(cfg)
                                 : base::Result<std::shared_ptr<wg::Device>>(Error::New(
                                       "kernel WireGuard is not available on this host"));
  if (!made) return made.Err().Wrap("wgdata.Setup");
  std::shared_ptr<wg::Device> dev = *made;
  auto destroy = [&dev] {
    if (Error err = dev->Destroy()) {
      log::Warn("failed to destroy WG zelk device", {{"error", err}});
    }
  };

  auto r = routeOverlay(conn, std::string(kWGName), *subnet, *clientIP, v6net, v6addr);
  if (!r) {
    destroy();
    return r.Err();
  }
  if (!storeIfCurrent(conn, [&] {
        mesh.wgDev = dev;
        mesh.tunDevice = kWGName;
      })) {
    destroy();
    undoRouterConfigure(*r);
    return connectionEnded();
  }
  return setupMeshDNS(conn, kWGName, *clientIP, v6addr, resp.Peers,
                      "failed to configure mesh DNS (WG mode)");
}

// Builds the relay's TUN device. Unlike the WireGuard path, the device is opened before the subnet
// and IP are checked, so each later failure closes it. IPv6 is optional and dropped on error.
Error Daemon::setupTUNAndRoutes(const ConnRef& conn, const core::TunSetupResponse& resp) {
  if (!storeIfCurrent(conn, [&] { setStateLocked(State::kConfiguring); })) {
    return connectionEnded();
  }
  // No endpoint is passed: the relay has no WireGuard endpoint to add to the check.
  if (Error err = admitMeshSubnets(conn, resp, std::nullopt)) return err;
  int mtu = clampOverlayMTU(resp.MTU, kTunDefaultMTU);
  if (!components.openTun) {
    return Error::New("creating TUN device: TUN devices are not available");
  }
  // A WireGuard link of the same name, left by a crash, would make the TUN open fail on every
  // session from now on.
  if (components.removeStaleLink) {
    if (Error err = components.removeStaleLink(kTunName)) {
      log::Warn("failed to remove stale interface", {{"dev", kTunName}, {"error", err}});
    }
  }
  auto opened = components.openTun(kTunName, mtu);
  if (!opened) return opened.Err().Wrap("creating TUN device");
  std::shared_ptr<tun::Device> dev = std::move(*opened);
  auto closeDev = [&dev] {
    if (Error err = dev->Close()) log::Warn("failed to close TUN device", {{"error", err}});
  };

  auto subnet = base::Prefix::Parse(resp.Subnet);
  if (!subnet) {
    closeDev();
    return base::Wrapf(subnet.Err(), "invalid subnet {}", base::Quote(resp.Subnet));
  }
  auto [v6addr, v6net] = parseOverlayV6(resp);

  std::string name = dev->Name();
  // A failure to configure the IP or a client IP that is not IPv4 ends the same way, by closing
  // the device.
  Error ipErr = components.configureTunIP ? components.configureTunIP(name, resp.ClientIP)
                                          : Error::New("interface configuration is not available");
  auto clientIP = base::Addr::Parse(resp.ClientIP);
  if (!ipErr && (!clientIP || !clientIP->Is4())) {
    ipErr = base::Errorf("invalid IP: {}", resp.ClientIP);
  }
  if (ipErr) {
    closeDev();
    return ipErr.Wrap("configuring IP on TUN");
  }
  if (v6addr && v6net) {
    Error err = components.configureTunIPv6
                    ? components.configureTunIPv6(name, *v6addr, *v6net)
                    : Error::New("interface configuration is not available");
    if (err) {
      log::Warn("failed to configure IPv6 on TUN (continuing v4-only)", {{"error", err}});
      // Both values are reset, so neither routes nor DNS get a half-configured IPv6.
      v6addr.reset();
      v6net.reset();
    }
  }

  auto r = routeOverlay(conn, name, *subnet, *clientIP, v6net, v6addr);
  if (!r) {
    closeDev();
    return r.Err();
  }
  // If the connection was replaced, the device is closed and the routes undone; otherwise they
  // would have no owner to remove them.
  if (!storeIfCurrent(conn, [&] {
        mesh.tunDev = dev;
        mesh.tunDevice = name;
      })) {
    closeDev();
    undoRouterConfigure(*r);
    return connectionEnded();
  }
  return setupMeshDNS(conn, name, *clientIP, v6addr, resp.Peers, "failed to configure mesh DNS");
}

// Runs with mu held and empties the data plane for a switch. Exit and subnet bookkeeping is reset
// first, then DNS, the router's exit, split and subnet routes, and finally the devices and the
// interface name.
void Daemon::teardownDataPlaneLocked() {
  teardownAdvertiseExitLocked();
  exit.activeExitPeer = nullptr;
  exit.exitRoutesStale = false;
  exit.staleExitPeer = nullptr;
  exit.exitBindAttempted = false;
  subnets.appliedSubnetRoutes.clear();
  // The exit's routes and split go below, after any change decided before.
  const RouteToken token = mesh.routeFence.ChangeExitLocked();

  if (mesh.dnsManager) {
    if (Error err = mesh.dnsManager->Cleanup()) {
      log::Warn("failed to restore DNS during data plane switch", {{"error", err}});
    }
    mesh.dnsManager = nullptr;
  }
  if (mesh.router) {
    // The recorded split is forgotten before the router's copy is cleared.
    forgetCountrySplitLocked();
    mesh.routeFence.Apply(token, RouteScope::kExit, [&] {
      if (Error err = mesh.router->ClearExitNode()) {
        log::Warn("clear exit during data plane switch", {{"error", err}});
      }
      if (Error err = mesh.router->ClearCountrySplit()) {
        log::Warn("clear country-split during data plane switch", {{"error", err}});
      }
      if (Error err = mesh.router->ClearSubnetRoutes()) {
        log::Warn("clear subnet routes during data plane switch", {{"error", err}});
      }
    });
  }
  if (mesh.tunDev) {
    if (Error err = mesh.tunDev->Close()) {
      log::Warn("failed to close TUN during data plane switch", {{"error", err}});
    }
    mesh.tunDev = nullptr;
  }
  if (mesh.wgDev) {
    if (Error err = mesh.wgDev->Destroy()) {
      log::Warn("failed to destroy WG zelk during data plane switch", {{"error", err}});
    }
    mesh.wgDev = nullptr;
  }
  // Clearing the name leaves nothing that points at a removed interface.
  mesh.tunDevice.clear();
}

}  // namespace vover::daemon
