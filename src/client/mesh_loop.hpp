#pragma once

// The mesh client's reconnect loop and session, over an abstract network: the SSH transport
// plugs in through MeshConnector (ssh_link.hpp), tests plug in fakes. No OpenSSL here, so the
// logic builds for the cross target and runs without a network.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "client/mesh_client.hpp"
#include "netutil/tcp_conn.hpp"

namespace vover::client {

// The loop's and the keepalive's waits; tests shorten them.
struct MeshTiming {
  // The first back-off wait, and the wait after a long session or a switchover.
  base::Duration backoffInitial = std::chrono::seconds(1);
  // The back-off doubles after each wait while it is below this: 1, 2, 4, 8, 16, 16, ... s.
  base::Duration backoffGrowBelow = std::chrono::seconds(15);
  // A session that lasted at least this long starts the series again.
  base::Duration backoffResetAfter = std::chrono::seconds(30);
  // A keepalive at session start, then one per interval; no answer within the time-out ends
  // the session.
  base::Duration keepaliveInterval = std::chrono::seconds(5);
  base::Duration keepaliveTimeout = std::chrono::seconds(15);
  // Measures sessions and runs the back-off wait (the keepalive always runs on real time);
  // RealClock() when null.
  base::Clock* clock = nullptr;
};

// The back-off series of the reconnect loop.
class Backoff {
 public:
  explicit Backoff(const MeshTiming& t) : t_(t), cur_(t.backoffInitial) {}
  base::Duration Current() const { return cur_; }
  void Reset() { cur_ = t_.backoffInitial; }
  // After a wait: doubles while below backoffGrowBelow.
  void Grow() {
    if (cur_ < t_.backoffGrowBelow) cur_ = base::SaturatingMul(cur_, 2);
  }
  // A session of at least backoffResetAfter starts the series again.
  void SessionLasted(base::Duration d) {
    if (d >= t_.backoffResetAfter) Reset();
  }

 private:
  MeshTiming t_;
  base::Duration cur_;
};

// The SSH connection of one session as the loop drives it.
class MeshLink : public SSHConn {
 public:
  // The node's next global request, in arrival order; nullptr once the connection has ended.
  virtual std::shared_ptr<IncomingRequest> NextRequest() = 0;
};

// The network under the loop.
class MeshConnector {
 public:
  virtual ~MeshConnector() = default;
  // A TCP connection to the node's "host:port".
  virtual base::Result<netutil::TcpConn> Dial(const base::Context& ctx,
                                              const std::string& address) = 0;
  // The SSH handshake over conn, which it takes over (and closes on failure), bounded by the
  // configuration's connect time-out and by ctx.
  virtual base::Result<std::shared_ptr<MeshLink>> Handshake(const base::Context& ctx,
                                                            netutil::TcpConn conn,
                                                            const MeshCredentials& creds) = 0;
};

// Builds the client over a connector. Fails with "mesh options is nil",
// "RefreshMeshCredentials is required" or "OnMeshChannel is required", tested in that order.
base::Result<std::shared_ptr<MeshClient>> NewMeshClientWith(
    const MeshOptions* options, std::shared_ptr<MeshConnector> connector, MeshTiming timing = {});

// What the request filter does with a request of the node, by its exact name.
enum class LinkRequest { kSessionExpiring, kTunnelTerminate, kOther };
LinkRequest ClassifyRequest(std::string_view name);

// The message TerminationNotify gets for a "tunnel-terminate@zelk" reason.
std::string TerminationMessage(std::string_view reason);

// "Session limit reached: <reason>" ("Session limit reached" for an empty reason), of kind
// kSessionLimit.
base::Error meshSessionLimitErr(std::string_view reason);
// The reason of a session-limit error in err's chain of causes; nullopt when there is none.
std::optional<std::string> sessionLimitReason(const base::Error& err);
// "Keepalive timeout": every failure of the link the keepalive detects.
base::Error meshKeepAliveTimeoutErr();

// The error's chain holds a permanent control-plane refusal (core::IsPermanentError).
bool IsPermanentError(const base::Error& err);
// False for no error, else whether its text contains "use of closed network connection".
bool IsClosedNetwork(const base::Error& err);

}  // namespace vover::client
