#pragma once

// The country-preset fetcher as the daemon holds it: one per daemon, made by New and rooted
// at the state directory (or the temporary directory when persistence is off).
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vover::daemon {

class CountryPresetFetcher {
 public:
  virtual ~CountryPresetFetcher() = default;
  // The prefixes of every country in `codes`, each text once, sorted; the first failure ends
  // the call.
  virtual base::Result<std::vector<std::string>> FetchMany(
      const base::Context& ctx, const std::string& zelkAddress, const std::string& deviceToken,
      const std::vector<std::string>& codes) = 0;
};

}  // namespace vover::daemon
