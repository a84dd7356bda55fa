#pragma once

// One WireGuard handshake with a node's endpoint from user space, to learn whether the
// WireGuard path works, without touching the kernel interface or the routes.
#include <optional>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "wg/keys.hpp"

namespace vover::wg::probe {

struct ProbeOptions {
  Key PrivateKey{};
  Key PeerPublicKey{};
  std::optional<base::AddrPort> Endpoint;  // required
  int MTU = 0;                             // <= 0: 1420 (accepted, unused)
  base::Duration Timeout{0};               // <= 0: 5 s
  base::Duration PollInterval{0};          // <= 0: 200 ms
};

// No error when a handshake with the endpoint completed within the time-out.
base::Error Probe(const base::Context& ctx, ProbeOptions opts);

}  // namespace vover::wg::probe
