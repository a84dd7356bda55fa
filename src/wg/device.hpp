#pragma once

// The kernel WireGuard interface as the daemon holds it. Header-only: the daemon and its
// tests depend on the interface, not on the netlink code behind it.
#include "base/error.hpp"

namespace vover::wg {

class Device {
 public:
  virtual ~Device() = default;
  // Removes the interface.
  virtual base::Error Destroy() = 0;
};

}  // namespace vover::wg
