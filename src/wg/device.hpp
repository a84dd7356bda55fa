#pragma once

// The kernel WireGuard interface as the daemon holds it. Header-only: the daemon and its
// tests depend on the interface, not on the netlink code behind it.
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "wg/keys.hpp"

namespace vover::wg {

class Device {
 public:
  virtual ~Device() = default;
  // Removes the interface.
  virtual base::Error Destroy() = 0;
  // Points the one peer at the server's key and endpoint (a reconnect to another node).
  virtual base::Error UpdatePeer(const Key& serverPubKey, const base::AddrPort& endpoint) = 0;
  // Adds (true) or removes the default routes from the peer's allowed IPs, for an exit peer.
  virtual base::Error SetExitAllowedIPs(bool enabled) = 0;
  // Replaces the consumed subnets at the end of the peer's allowed IPs.
  virtual base::Error SetConsumedAllowedIPs(const std::vector<base::Prefix>& subnets) = 0;
  // Waits for the peer's first handshake, at most `timeout`; ends early with ctx.
  virtual base::Error WaitHandshake(const base::Context& ctx, base::Duration timeout) = 0;
};

}  // namespace vover::wg
