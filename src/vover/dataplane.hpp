#pragma once

// What the session handler hands to the data plane once the node has answered "tun-setup":
// the session, the connection's options and the node's reply. The data plane chooses WireGuard
// or the relay, builds or reuses its interface and serves the session until it ends.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "client/mesh_client.hpp"
#include "core/mesh_proto.hpp"
#include "vover/up_request.hpp"

namespace vover::daemon {

// "data-plane=wg requested but no WG private key in enrollment (re-enroll required)".
inline constexpr std::string_view kErrWGWithoutKey =
    "data-plane=wg requested but no WG private key in enrollment (re-enroll required)";

struct DataPlaneSession {
  // Ends when the session does; serving then returns no error.
  base::Context session;
  std::shared_ptr<client::SSHConn> conn;
  // The connection's options as the session started.
  UpRequest req;
  // "auto", "wg" or "ssh".
  DataPlaneMode mode;
  // A TUN or WireGuard device existed when the session started.
  bool hadInterface = false;
  // The enrolled WireGuard private key text; a secret, never logged.
  std::string wgPrivateKey;
  bool keyPresent = false;
  core::TunSetupResponse reply;
};

}  // namespace vover::daemon
