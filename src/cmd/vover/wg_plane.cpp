/*
 * Fills the kernel WireGuard entries of the daemon's component table; only setupWG does work of
 * its own, and the other entries point straight at wg and daemon functions.
 */
#include "cmd/vover/wg_plane.hpp"

#include "vover/dataplane/ping.hpp"
#include "wg/health.hpp"
#include "wg/probe.hpp"
#include "wg/wgdata.hpp"

namespace vover::entry {

void AddKernelWireGuard(daemon::Components& c) {
  // Copies the daemon's setup values field by field into a wg::Config and returns wg::Setup's
  // result unchanged.
  c.setupWG = [](const daemon::WGSetupConfig& in) -> base::Result<std::shared_ptr<wg::Device>> {
    wg::Config cfg;
    cfg.PrivateKey = in.PrivateKey;
    cfg.ClientIP = in.ClientIP;
    cfg.Subnet = in.Subnet;
    cfg.ClientIPv6 = in.ClientIPv6;
    cfg.IPv6Subnet = in.IPv6Subnet;
    cfg.PeerPubKey = in.PeerPubKey;
    cfg.Endpoint = in.Endpoint;
    cfg.MTU = in.MTU;
    return wg::Setup(cfg);
  };
  c.wgAvailable = wg::KernelWireGuardAvailable;
  c.probeWG = wg::probe::Probe;
  c.startWGMonitor = wg::StartMonitor;
  c.pingOnce = daemon::pingOnce;
}

}  // namespace vover::entry
