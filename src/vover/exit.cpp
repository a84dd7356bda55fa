// The exit node client. Until it is built no exit is assigned: a pending assignment has
// nothing to retry, and an assignment pushed by the node is only answered.
#include "core/mesh_proto.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

void Daemon::retryPendingExitAssignment() {}

void Daemon::applyAdvertiseAndExit(const base::Context&, const UpRequest&,
                                   const core::TunSetupResponse&) {}

void Daemon::handleMeshExitAssignment(const ConnRef&, client::IncomingRequest& req) {
  core::MeshExitAssignmentEvent ev;
  bool ok = !core::DecodePayload(req.Payload(), ev);
  if (req.WantReply()) (void)req.Reply(ok, "");
}

}  // namespace vover::daemon
