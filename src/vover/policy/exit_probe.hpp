#pragma once

// The exit probe (ICMP echo to the exit peer) as the daemon's lifecycle uses it.
#include <optional>

#include "base/netip.hpp"

namespace vover::daemon {

class ExitProbe {
 public:
  virtual ~ExitProbe() = default;
  // Starts the probe loop in a task of its own.
  virtual void Start() = 0;
  // Signals the loop once and waits for it to end.
  virtual void Stop() = 0;
  // Aims the probe; none stops the pinging. A new address starts its streaks afresh and
  // counts as reachable until it fails.
  virtual void SetTarget(std::optional<base::Addr> target) = 0;
  // Whether the target answers, with hysteresis; true until it has failed enough in a row.
  virtual bool Reachable() const = 0;
};

}  // namespace vover::daemon
