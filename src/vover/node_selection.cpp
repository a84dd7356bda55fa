// Mesh-node selection: the rebalance towards a faster node. Until it is built the rebalance
// task only lives as long as its connection.
#include "vover/daemon.hpp"

namespace vover::daemon {

void Daemon::runRebalanceLoop(const base::Context& ctx) {
  ctx.Wait();
}

}  // namespace vover::daemon
