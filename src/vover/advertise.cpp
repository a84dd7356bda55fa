// Route advertising. Until it is built nothing is advertised, so there is nothing to withdraw
// or to keep forwarding, and a route update pushed by the node is only answered.
#include "core/mesh_proto.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

void Daemon::doRouteAdvertise(const base::Context&, const UpRequest&) {}

void Daemon::enableExitAdvertise() {}

void Daemon::withdrawAdvertisedRoutes() {}

void Daemon::reconcileExitForwarding() {}

void Daemon::handleMeshRouteUpdate(const ConnRef&, client::IncomingRequest& req) {
  core::MeshRouteUpdateEvent ev;
  bool ok = !core::DecodePayload(req.Payload(), ev);
  if (req.WantReply()) (void)req.Reply(ok, "");
}

}  // namespace vover::daemon
