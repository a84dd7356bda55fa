#pragma once

// The daemon's MeshAPI over the control plane's HTTPS client (target vover_daemon_cp, on
// libcurl): the process entry wires it as Components::newMeshAPI.
#include <memory>

#include "base/error.hpp"
#include "vover/mesh_api.hpp"

namespace vover::daemon {

// A client for options.address (the default endpoint when empty) with the user agent, the
// time-out and the default headers of the options. Always succeeds.
base::Result<std::shared_ptr<MeshAPI>> NewMeshAPIClient(const MeshAPIOptions& options);

}  // namespace vover::daemon
