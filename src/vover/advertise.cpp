// Route advertising. Until it is built nothing is advertised, so there is nothing to withdraw.
#include "vover/daemon.hpp"

namespace vover::daemon {

void Daemon::withdrawAdvertisedRoutes() {}

}  // namespace vover::daemon
