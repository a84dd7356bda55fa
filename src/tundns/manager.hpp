#pragma once

// The mesh DNS manager as the daemon holds it. Header-only: the daemon and its tests
// depend on the interface, not on the stub resolver and host backends behind it.
#include "base/error.hpp"

namespace vover::tundns {

class Manager {
 public:
  virtual ~Manager() = default;
  // Puts the host's DNS configuration back and stops the stub resolver.
  virtual base::Error Cleanup() = 0;
};

}  // namespace vover::tundns
