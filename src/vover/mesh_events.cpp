// Requests the mesh node sends. Until their handlers are built, every request is left to the
// client, which refuses it.
#include "vover/daemon.hpp"

namespace vover::daemon {

bool Daemon::handleMeshGlobalRequest(const ConnRef&, std::shared_ptr<client::IncomingRequest>) {
  return false;
}

}  // namespace vover::daemon
