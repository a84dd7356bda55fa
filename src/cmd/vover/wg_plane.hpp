#pragma once

// The kernel WireGuard plane of the daemon's real components, apart from the rest of the
// wiring so that tests in a guest with WireGuard run exactly what the daemon runs.
#include "vover/components.hpp"

namespace vover::entry {

// Sets setupWG (wg::Setup), wgAvailable, probeWG, startWGMonitor and pingOnce.
void AddKernelWireGuard(daemon::Components& c);

}  // namespace vover::entry
