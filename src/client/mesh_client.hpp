#pragma once

// The mesh SSH client as the daemon drives it: options with the daemon's callbacks, the
// credentials asked for before every dial, and the connection handles the callbacks receive.
// Header-only, so the daemon and its tests need neither the SSH transport nor OpenSSL.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vover::ssh {
// The SSH transport's client configuration: user, certificate signer, host-key check,
// banner callback, connect time-out. Only the transport looks inside.
struct ClientConfig;
}  // namespace vover::ssh

namespace vover::client {

// The answer to a global request this side sent.
struct RequestReply {
  bool accepted = false;
  std::string payload;
};

// One established SSH session to a mesh node.
class SSHConn {
 public:
  virtual ~SSHConn() = default;
  // Sends a global request; with wantReply the call waits for the node's answer.
  virtual base::Result<RequestReply> SendRequest(std::string_view name, bool wantReply,
                                                 std::string_view payload) = 0;
  // Closes the connection; the session then ends with an error. Safe to call more than once.
  virtual void Close() = 0;
};

// A global request the node sent.
class IncomingRequest {
 public:
  virtual ~IncomingRequest() = default;
  virtual const std::string& Type() const = 0;
  virtual bool WantReply() const = 0;
  virtual const std::string& Payload() const = 0;
  // Answers the request; does nothing when no reply is wanted.
  virtual base::Error Reply(bool accepted, std::string_view payload) = 0;
};

// What one connection attempt dials.
struct MeshCredentials {
  // The node's SSH endpoint, host and port joined by a colon.
  std::string Address;
  std::shared_ptr<const ssh::ClientConfig> ClientConfig;
};

// The client's configuration, read-only once the client is built. All callbacks but
// RefreshMeshCredentials and OnMeshChannel may be empty.
struct MeshOptions {
  // A "tunnel-terminate@zelk" arrived: (reason, message).
  std::function<void(const std::string& reason, const std::string& message)> TerminationNotify;
  // Before every dial.
  std::function<base::Result<MeshCredentials>(const base::Context& ctx)> RefreshMeshCredentials;
  // Once per established session, in a task of its own, under the session context.
  std::function<base::Error(const base::Context& session, std::shared_ptr<SSHConn> conn)>
      OnMeshChannel;
  // The loop ends on a session-limit termination.
  std::function<void(const std::string& reason)> OnSessionTerminate;
  // Each request of the node other than the link-level ones; true when handled.
  std::function<bool(std::shared_ptr<IncomingRequest> req)> OnMeshGlobalRequest;
  // After a retried failure, before the back-off wait.
  std::function<bool()> ShouldSkipBackoff;
  // After a retried failure that waits.
  std::function<void(const base::Error& err)> OnConnectError;
  // After the handshake, with the TCP peer's address text ("1.2.3.4:22", "[::1]:22").
  std::function<void(const std::string& remoteAddr)> OnConnected;
};

class MeshClient {
 public:
  virtual ~MeshClient() = default;
  // The reconnect loop: returns when ctx ends (no error) or with the error that ended it
  // (a session-limit termination or a permanent control-plane error).
  virtual base::Error Start(const base::Context& ctx) = 0;
  // Ends the current session (cancel its context, close its connection); the loop goes on
  // until its context ends.
  virtual void Stop() = 0;
};

// Builds a client; fails for options without the two required callbacks.
using MeshClientFactory =
    std::function<base::Result<std::shared_ptr<MeshClient>>(const MeshOptions& options)>;

}  // namespace vover::client
