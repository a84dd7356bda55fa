// Country split of a connection's options. Until the country presets are built no split is
// resolved from the options and an updated preset pushed by the node changes nothing.
#include "vover/daemon.hpp"

namespace vover::daemon {

base::Result<CountrySplit> resolveCountrySplit(const UpRequest&) {
  return CountrySplit{};
}

void Daemon::applyCountrySplit() {}

void Daemon::handleMeshCountryPresetUpdated(const ConnRef&, const client::IncomingRequest&) {}

}  // namespace vover::daemon
