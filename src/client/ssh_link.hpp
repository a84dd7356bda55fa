#pragma once

// The mesh client over the SSH transport: dials through the network helpers' dialer (with its
// IPv4 retry) and runs the handshake with the credentials' client configuration.
#include <memory>

#include "base/error.hpp"
#include "client/mesh_client.hpp"
#include "client/mesh_loop.hpp"

namespace vover::client {

// The connector of the daemon's mesh client.
std::shared_ptr<MeshConnector> NewSSHConnector();

// The daemon's MeshClientFactory (components.newMeshClient = client::NewMeshClient). Fails
// as NewMeshClientWith does.
base::Result<std::shared_ptr<MeshClient>> NewMeshClient(const MeshOptions& options);
// The same with other waits (tests).
base::Result<std::shared_ptr<MeshClient>> NewMeshClientWithTiming(const MeshOptions& options,
                                                                  const MeshTiming& timing);

}  // namespace vover::client
