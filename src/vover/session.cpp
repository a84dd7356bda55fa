// The daemon's side of the mesh SSH client: credentials, session start, connect errors,
// session termination, forced reconnects and the wake-from-sleep watcher. Until the session
// handler is built no credentials are produced, so no connection attempt dials.
#include "vover/daemon.hpp"

namespace vover::daemon {

base::Result<client::MeshCredentials> Daemon::refreshMeshCredentials(const ConnRef&,
                                                                     const base::Context&) {
  return base::Error::New("mesh session handler is not available");
}

base::Error Daemon::handleMeshChannel(const ConnRef&, const base::Context&,
                                      std::shared_ptr<client::SSHConn>) {
  return base::Error::New("mesh session handler is not available");
}

void Daemon::handleSessionTerminate(const ConnRef&, const std::string&) {}

void Daemon::handleMeshConnectError(const ConnRef&, const base::Error&) {}

void Daemon::onMeshConnected(const ConnRef&, const std::string&) {}

void Daemon::watchWakeFromSleep(const base::Context& ctx, std::function<void()>) {
  ctx.Wait();
}

void Daemon::forceReconnect(const std::string&, bool) {}

}  // namespace vover::daemon
