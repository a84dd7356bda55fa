// The WireGuard plane's serving and the recovery probe that runs beside the relay. The host
// has no kernel WireGuard plane yet: the data plane never chooses it (wgAvailable), so serving
// refuses and the probe has nothing to recover to.
#include "vover/daemon.hpp"

namespace vover::daemon {

base::Error Daemon::serveWGSession(const ConnRef&, const base::Context&,
                                   std::shared_ptr<client::SSHConn>, const core::TunSetupResponse&,
                                   const DataPlaneMode&) {
  return base::Error::New("serveWGSession: WireGuard serving is not available");
}

void Daemon::runWGRecoveryProbe(const ConnRef&, const base::Context&, base::CancelFunc) {}

}  // namespace vover::daemon
