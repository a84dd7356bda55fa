#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vover::base {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

using namespace std::chrono_literals;  // NOLINT: 5s, 200ms read as in the design

// "1h2m3.5s", "500ms", "1.5µs", "0s": the shortest exact form, as the messages use it.
std::string FormatDuration(Duration d);
// The same syntax back: a sequence of decimal numbers with units ns, us (µs, μs), ms, s, m, h,
// with an optional sign. Anything else, an empty text or an overflow, is an error.
Result<Duration> ParseDuration(std::string_view text);

// Saturating helpers for time arithmetic fed by outside values.
Duration SaturatingAdd(Duration a, Duration b);
Duration SaturatingMul(Duration d, int64_t n);
SteadyTime SaturatingAdd(SteadyTime t, Duration d);

// Whole units, truncated toward zero, as the API records report them.
inline int64_t Milliseconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
inline int64_t Seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace vover::base
