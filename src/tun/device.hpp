#pragma once

// The TUN packet device of the SSH-relay data plane as the daemon holds it. Header-only: the
// daemon and its tests depend on the interface, not on the Linux device behind it.
#include "base/error.hpp"

namespace vover::tun {

class Device {
 public:
  virtual ~Device() = default;
  // Closes the device; the kernel removes the interface with it.
  virtual base::Error Close() = 0;
};

}  // namespace vover::tun
