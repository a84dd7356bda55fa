#pragma once

// The mesh SSH client as the daemon drives it: options with the daemon's callbacks, the
// credentials asked for before every dial, and the connection handles the callbacks receive.
// Header-only, so the daemon and its tests need neither the SSH transport nor OpenSSL.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vover::ssh {
// The SSH transport's client configuration (ssh/client.hpp): user, certificate signer,
// host-key check, banner callback, connect time-out. Only the transport looks inside.
struct ClientConfig;
}  // namespace vover::ssh

namespace vover::client {

// The answer to a global request this side sent.
struct RequestReply {
  bool accepted = false;
  std::string payload;
};

// A channel this side opened on the session (the relay's "tun" channel). Reads and writes may
// run on different threads at once.
class MeshChannel {
 public:
  virtual ~MeshChannel() = default;
  // Waits for data; how much was copied, 0 at the end of the node's data.
  virtual base::Result<size_t> Read(const base::Context& ctx, void* buf, size_t len) = 0;
  // Sends all of data.
  virtual base::Error Write(const base::Context& ctx, const void* data, size_t len) = 0;
  // Sends the end of our data; reading goes on.
  virtual base::Error CloseWrite() = 0;
  // Closes the channel and wakes its readers and writers. Idempotent.
  virtual base::Error Close() = 0;
};

// One established SSH session to a mesh node.
class SSHConn {
 public:
  virtual ~SSHConn() = default;
  // Sends a global request; with wantReply the call waits for the node's answer (one such
  // request is in flight at a time) and ends with an error when the connection closes.
  virtual base::Result<RequestReply> SendRequest(std::string_view name, bool wantReply,
                                                 std::string_view payload) = 0;
  // Opens a channel of the named type with type-specific data; requests the node sends on it
  // are refused.
  virtual base::Result<std::shared_ptr<MeshChannel>> OpenChannel(const base::Context& ctx,
                                                                 std::string_view type,
                                                                 std::string_view extra) = 0;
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
  // Answers the request; does nothing when no reply is wanted or once it has been answered.
  // A request that wants a reply and is still unanswered when the handler returns is
  // answered false by the client, so every such request gets exactly one reply.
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
