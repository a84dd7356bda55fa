#pragma once

// What the daemon is given to reach the host and the network: factories of the components it
// holds and the host operations its teardowns run. The process entry wires the real ones;
// tests wire the fakes of tests/fakes. An absent factory means the component is unavailable.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "client/mesh_client.hpp"
#include "exithost/exit_host.hpp"
#include "hostinfo/hostinfo.hpp"
#include "netutil/resolver.hpp"
#include "tun/device.hpp"
#include "tundns/manager.hpp"
#include "tunroute/router.hpp"
#include "vover/enrolment/control_plane.hpp"
#include "vover/enrolment/credentials.hpp"
#include "vover/policy/country_preset.hpp"
#include "vover/policy/exit_probe.hpp"
#include "vover/policy/fallback_monitor.hpp"
#include "vover/session/node_selector.hpp"
#include "vover/state/persistent_state.hpp"
#include "wg/device.hpp"
#include "wg/health.hpp"
#include "wg/keys.hpp"
#include "wg/probe.hpp"

namespace vover::daemon {

// The SSH client configuration of one dial: the enrolment, the device key, the user and the
// callback for a node that announces it is not ready (buildMeshSSHConfig).
using MeshSSHConfigBuilder = std::function<base::Result<std::shared_ptr<const ssh::ClientConfig>>(
    const MeshEnrollment* enrollment, const DeviceKey& deviceKey, const std::string& user,
    NotReadyCallback notReady)>;

// What the WireGuard interface is built from: the reply's values, parsed.
struct WGSetupConfig {
  wg::Key PrivateKey{};
  base::Addr ClientIP;
  base::Prefix Subnet;
  std::optional<base::Addr> ClientIPv6;
  std::optional<base::Prefix> IPv6Subnet;
  wg::Key PeerPubKey{};
  base::AddrPort Endpoint;
  int MTU = 0;
};

struct Components {
  // A fresh policy router for one connection.
  std::function<std::shared_ptr<tunroute::Router>()> newRouter;
  // The mesh SSH client of one connection.
  client::MeshClientFactory newMeshClient;
  // The daemon's one node selector, made by New; absent: a NodeSelector probing over TCP.
  std::function<std::shared_ptr<NodeSelector>()> newNodeSelector;
  // The SSH client configuration of every dial (buildMeshSSHConfig).
  MeshSSHConfigBuilder buildMeshSSHConfig;
  // The host facts sent with "tun-setup"; absent: hostinfo::Collect of the host.
  std::function<base::Result<hostinfo::Info>()> collectHostInfo;
  // Name resolution of the infrastructure bypass: the host's resolver, and one that asks a
  // single DNS server over UDP. Absent: no lookups of that kind.
  std::function<std::shared_ptr<netutil::Resolver>()> systemResolver;
  std::function<std::shared_ptr<netutil::Resolver>(const base::AddrPort& server)> serverResolver;
  // An exit probe with its default settings.
  std::function<std::shared_ptr<ExitProbe>()> newExitProbe;
  std::function<std::shared_ptr<FallbackMonitor>(FallbackMonitorConfig)> newFallbackMonitor;
  // The country-preset fetcher rooted at a directory, downloading through the client given
  // (NewCountryPresetFetcher).
  std::function<std::shared_ptr<CountryPresetFetcher>(const std::string& dir,
                                                      DeviceTokenClientFactory newClient)>
      newCountryPresetFetcher;
  // Exit hosting. Forwarding on and the NAT tables for the mesh interface and network.
  std::function<base::Error(const std::string& iface, const base::Prefix& subnet)>
      ensureAdvertiseExit;
  // The accept rules the host's firewall needs for the interface; repeating it changes nothing.
  std::function<exithost::ForwardingReport(const std::string& iface)> ensureExitForwarding;
  // The 30 s repair: the NAT tables, the forwarding settings and the accept rules.
  std::function<exithost::ReconcileReport(const std::string& iface)> reconcileAdvertiseExit;
  // Removes the exit-hosting NAT tables; tolerates what is already gone.
  std::function<void()> teardownAdvertiseExit;
  // Removes the exit forwarding rules of an interface; tolerates what is already gone.
  std::function<void(const std::string& iface)> teardownExitForwarding;
  // Whether the route to 2000:: leaves through a real interface. Absent: no IPv6 uplink.
  std::function<bool()> hasIPv6Uplink;
  // Why a consumed prefix would take one of these addresses (or the host's own uplink
  // address or gateway) off the native path; empty when it would not. Absent: only the
  // checks that need no host.
  std::function<std::string(const base::Prefix&, const std::vector<tunroute::NativeAddr>&)>
      consumedPrefixCutOff;
  // Main's default gateways and connected routes, read before a mesh subnet is admitted.
  // Absent: only the checks that need no host.
  std::function<base::Result<tunroute::HostRoutes>()> hostRoutes;
  // A control-plane client for one operation.
  std::function<std::unique_ptr<ControlPlane>(const ControlPlaneOptions&)> newControlPlane;
  // The device key beside the state file, made and stored the first time
  // (loadOrGenerateDeviceKey).
  std::function<base::Result<LoadedDeviceKey>(const std::string& statePath)> loadDeviceKey;
  // A fresh WireGuard key pair (wg::generateWGKeypair).
  std::function<base::Result<wg::WGKeypair>()> generateWGKeypair;

  // The data-plane interfaces. The TUN device of the relay (tun::Open).
  std::function<base::Result<std::unique_ptr<tun::Device>>(const std::string& name, int mtu)>
      openTun;
  // Removes a link of that name that is not a TUN device (left by a crash on the WireGuard
  // plane); nothing when there is none.
  std::function<base::Error(const std::string& name)> removeStaleLink;
  // Addresses a TUN interface (configureTunIP, configureTunIPv6).
  std::function<base::Error(const std::string& iface, const std::string& ip)> configureTunIP;
  std::function<base::Error(const std::string& iface, const base::Addr& ip,
                            const base::Prefix& subnet)>
      configureTunIPv6;
  // A fresh mesh DNS manager.
  std::function<std::shared_ptr<tundns::Manager>()> newDNSManager;
  // The kernel WireGuard interface "zelk" (wgdata.Setup); it removes what it made on failure.
  // Absent: the host has no WireGuard, and the daemon uses the relay.
  std::function<base::Result<std::shared_ptr<wg::Device>>(const WGSetupConfig&)> setupWG;
  // Whether the kernel offers WireGuard right now (wg::KernelWireGuardAvailable), asked outside
  // the mutex at session start. Absent while setupWG is present: always.
  std::function<bool()> wgAvailable;
  // One userspace handshake with a WireGuard endpoint (wg::probe::Probe), for the recovery
  // probe beside the relay. Absent: no recovery probe.
  std::function<base::Error(const base::Context&, wg::probe::ProbeOptions)> probeWG;
  // The health watch of the server peer (wg::StartMonitor). Absent: the session is watched by
  // the gateway-loss probe alone.
  std::function<wg::MonitorHandle(const base::Context&, const wg::MonitorOptions&)> startWGMonitor;
  // One ICMP echo (pingOnce), for the gateway-loss probe and the traces. Absent: no loss probe,
  // and traces get no round trips.
  std::function<base::Result<base::Duration>(const base::Context&, const base::Addr&,
                                             base::Duration)>
      pingOnce;
};

}  // namespace vover::daemon
