// Country split of a connection's options. Until the country presets are built no split is
// resolved from the options.
#include "vover/daemon.hpp"

namespace vover::daemon {

base::Result<CountrySplit> resolveCountrySplit(const UpRequest&) {
  return CountrySplit{};
}

}  // namespace vover::daemon
