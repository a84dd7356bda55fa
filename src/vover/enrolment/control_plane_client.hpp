#pragma once

// The control plane over the HTTPS client of api/ (target vover_daemon_cp).
#include <memory>

#include "vover/enrolment/control_plane.hpp"

namespace vover::daemon {

// A client for opts.address with the daemon's user agent, opts.timeout and opts.headers.
std::unique_ptr<ControlPlane> NewControlPlane(const ControlPlaneOptions& opts);

}  // namespace vover::daemon
