#pragma once

// The kernel WireGuard interface as the daemon holds it. Header-only: the daemon and its
// tests depend on the interface, not on the netlink code behind it.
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
};

}  // namespace vover::wg
