#pragma once

// The mesh-node selector as the daemon's lifecycle uses it. One per daemon, made by New;
// it keeps a lock of its own, always taken after the daemon mutex.
#include "base/context.hpp"
#include "base/duration.hpp"

namespace vover::daemon {

class NodeSelector {
 public:
  virtual ~NodeSelector() = default;
  // Forgets the per-connection state (current node, attempts, override, rebalance
  // counters); keeps the candidates and their probe results.
  virtual void Reset() = 0;
  // Probes every candidate at once, then once per period, until ctx ends.
  virtual void RunPeriodicProbe(const base::Context& ctx, base::Duration period) = 0;
};

}  // namespace vover::daemon
