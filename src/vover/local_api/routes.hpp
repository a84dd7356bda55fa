#pragma once

// The local control API on the Unix socket: the routes under "/api/v1/", the owner check in
// front of every request, the JSON answers and the server-sent event stream.
#include <string>

#include "base/json.hpp"
#include "ipc/http_server.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

inline constexpr int kHTTPBadRequest = 400;
inline constexpr int kHTTPForbidden = 403;
inline constexpr int kHTTPInternalError = 500;
inline constexpr const char* kForbiddenMessage = "forbidden: not the mesh session owner";

// The API's handler: the routes registered by method and exact path, wrapped as a whole by
// authIPC, so unknown paths and wrong methods are answered (404, 405) only after the owner
// check. The daemon must outlive every request.
ipc::Handler Handler(Daemon& d);

// The owner check in front of next: the caller's credentials (read once per connection by the
// server) go to the daemon's authorizeIPCPeer; a refused caller gets 403.
ipc::Handler authIPC(Daemon& d, ipc::Handler next);

// "Content-Type: application/json", the status, then the value as one JSON text and a newline.
void writeJSON(ipc::ResponseWriter& w, int status, const base::Json& value);
// writeJSON of {"error": message}.
void writeError(ipc::ResponseWriter& w, int status, const std::string& message);

}  // namespace vover::daemon
