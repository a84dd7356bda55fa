#pragma once

// What the session handler hands to the data plane once the node has answered "tun-setup":
// the session, the connection's options and the node's reply. The data plane chooses WireGuard
// or the relay, builds or reuses its interface and serves the session until it ends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/netip.hpp"
#include "client/mesh_client.hpp"
#include "core/mesh_proto.hpp"
#include "vover/state/up_request.hpp"

namespace vover::daemon {

// "data-plane=wg requested but no WG private key in enrollment (re-enroll required)".
inline constexpr std::string_view kErrWGWithoutKey =
    "data-plane=wg requested but no WG private key in enrollment (re-enroll required)";
inline constexpr std::string_view kErrWGWithoutEndpoint =
    "data-plane=wg requested but corvd did not return WG endpoint (check mesh-wg-pubkey in cert "
    "and corvd wgclient init logs)";
inline constexpr std::string_view kErrNoRouter = "router not initialized (Up() not called?)";

// The interface names and MTU defaults of the two planes.
inline constexpr const char* kTunName = "zelk";
inline constexpr const char* kWGName = "zelk";
inline constexpr int kTunDefaultMTU = 1400;
inline constexpr int kWGDefaultMTU = 1280;
inline constexpr int kMinOverlayMTU = 1280;

// The gateway-loss probe of a WireGuard session: one echo to the overlay gateway every
// `interval`, each with `timeout`; it fires when `fails` of the last `window` went unanswered,
// once the window is full and the gateway has answered at least once.
struct WGLossProbeOptions {
  base::Duration interval = std::chrono::seconds(1);
  base::Duration timeout = std::chrono::milliseconds(800);
  int window = 60;
  int fails = 7;
};

// The recovery probe beside the relay: the wait before each handshake probe starts at
// `initialWait`, doubles after a failure up to `maxWait`, and returns to `initialWait` after a
// success; `required` successes in a row end the relay session.
struct WGRecoveryOptions {
  base::Duration initialWait = std::chrono::seconds(30);
  base::Duration maxWait = std::chrono::minutes(5);
  // The probe's own time-out, and the deadline of the context it runs under.
  base::Duration probeTimeout = std::chrono::seconds(5);
  base::Duration probeDeadline = std::chrono::seconds(6);
  int required = 5;
};

// The sticky fallback: after this many failed WireGuard sessions in a row the daemon asks for
// the relay for the cooldown.
inline constexpr int kWGFailStreakThreshold = 2;
inline constexpr base::Duration kWGCooldown = std::chrono::seconds(30);
// The wait for the first handshake of a WireGuard session.
inline constexpr base::Duration kWGHandshakeTimeout = std::chrono::seconds(15);
// The limit of the lookup of a node's WireGuard endpoint when it is a name.
inline constexpr base::Duration kWGEndpointResolveLimit = std::chrono::seconds(5);

// The next recovery wait after a failure: twice the current one, never above maxWait.
base::Duration nextBackoff(base::Duration current, base::Duration maxWait);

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
  // "tun-setup" asked the node for WireGuard.
  bool wgPreferred = false;
  core::TunSetupResponse reply;
};

// The reply's MTU, or def when it is 0 or less; never below 1280, no upper bound (the TUN
// device clamps to what a frame carries).
int clampOverlayMTU(int mtu, int def);

// The reply's own IPv6 address and the network of its IPv6 subnet, both or neither: only when
// both texts are set, the address is IPv6 (not IPv4, not IPv4-mapped) and the subnet parses.
std::pair<std::optional<base::Addr>, std::optional<base::Prefix>> parseOverlayV6(
    const core::TunSetupResponse& resp);

}  // namespace vover::daemon
