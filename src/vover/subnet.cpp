// Subnet route consumption. Until it is built no peer's subnets are routed.
#include "vover/daemon.hpp"

namespace vover::daemon {

void Daemon::consumeAdvertisedSubnets() {}

}  // namespace vover::daemon
