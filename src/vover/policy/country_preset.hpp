#pragma once

// The country-preset fetcher as the daemon holds it: one per daemon, made by New and rooted
// at the state directory (or the temporary directory when persistence is off). Each country's
// preset is cached in "country_presets"/<code>.json there and revalidated with its entity tag.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/mesh_records.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "tunroute/router.hpp"
#include "vover/enrolment/control_plane.hpp"

namespace vover::daemon {

inline constexpr std::string_view kCountryPresetDir = "country_presets";
// One download, from the caller's context.
inline constexpr base::Duration kCountryPresetFetchTimeout = std::chrono::seconds(30);
// A preset with more prefixes than the router takes fails like a failed download.
inline constexpr size_t kMaxCountryPresetPrefixes = tunroute::kMaxCountrySplitPrefixes;
// A cache file holds one downloaded body (at most 32 MiB) re-encoded compactly.
inline constexpr size_t kMaxCountryPresetCacheBytes = 40u << 20;

// The device-token control-plane client a download goes through (the daemon's
// newDeviceTokenAPI, without a time-out of its own).
using DeviceTokenClientFactory = std::function<base::Result<std::unique_ptr<ControlPlane>>(
    const std::string& zelkAddress, const std::string& deviceToken)>;

class CountryPresetFetcher {
 public:
  virtual ~CountryPresetFetcher() = default;
  // One country's preset: fresh from the control plane, revalidated against the cached copy,
  // or the cached copy when the download fails.
  virtual base::Result<api::MeshCountryPresetDetail> Fetch(const base::Context& ctx,
                                                           const std::string& zelkAddress,
                                                           const std::string& deviceToken,
                                                           const std::string& code) = 0;
  // The prefixes of every country in `codes` (each preset's IPv4 then IPv6 list), each text
  // once, sorted in byte order; the first failure ends the call. No codes: no request.
  virtual base::Result<std::vector<std::string>> FetchMany(const base::Context& ctx,
                                                           const std::string& zelkAddress,
                                                           const std::string& deviceToken,
                                                           const std::vector<std::string>& codes);
};

// The fetcher rooted at `stateDir`, downloading through newClient.
std::shared_ptr<CountryPresetFetcher> NewCountryPresetFetcher(const std::string& stateDir,
                                                              DeviceTokenClientFactory newClient);

// A country code as it names a file and a path segment: trimmed and lower-cased, ASCII
// letters and digits only ("empty country code", "invalid country code %q").
base::Result<std::string> normalizeCountryCode(std::string_view code);

// One cache file: the entity tag the control plane sent, the detail as received, when it was
// written and which control plane it came from (empty in files written before that was kept).
struct countryPresetCached {
  std::string ETag;                     // "etag"
  api::MeshCountryPresetDetail Detail;  // "detail"
  base::Time SavedAt;                   // "saved_at"
  std::string ZelkAddress;              // "zelk_address"

  bool operator==(const countryPresetCached&) const = default;
};

// The compact JSON of a cache file, keys in the order above.
std::string encodeCountryPresetCache(const countryPresetCached& c);
// A cache file's text; malformed, mistyped, without a detail or with more prefixes than a
// preset may hold: an error.
base::Result<countryPresetCached> decodeCountryPresetCache(std::string_view text);

}  // namespace vover::daemon
