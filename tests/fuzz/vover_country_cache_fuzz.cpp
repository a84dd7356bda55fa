// A country preset cache file is read back at every refresh: no content may crash the decoder,
// and a record it accepts must write out to a file that reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time.hpp"
#include "vover/policy/country_preset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vover::daemon;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = decodeCountryPresetCache(text);
  if (!c) return 0;
  // The daemon only ever writes the time of writing.
  c->SavedAt = vover::base::Time::FromUnix(1718000000, 123456789);
  auto back = decodeCountryPresetCache(encodeCountryPresetCache(*c));
  if (!back || !(*back == *c)) std::abort();
  return 0;
}
