#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace vover::base {

// A wall-clock instant with nanoseconds. The default value is the zero time,
// 0001-01-01T00:00:00Z, which records use for "absent".
class Time {
 public:
  Time() = default;
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t ms) { return FromUnix(ms / 1000, (ms % 1000) * 1000000); }
  static Time Now();

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMilli() const;

  // RFC 3339 with the fraction to nanoseconds, trailing zeros dropped, in the
  // host's local zone ("Z" when the offset is zero); the zero time in UTC.
  std::string Format() const;
  // The same in UTC, always with the zone letter "Z".
  std::string FormatUTC() const;
  // RFC 3339 with whole seconds, local zone.
  std::string FormatSeconds() const;
  // "15:04:05" in the local zone.
  std::string FormatClock() const;
  // "2006-01-02T15-04-05.000" in the local zone (backup file names).
  std::string FormatFileStamp() const;
  // Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"); garbage is an error.
  static Result<Time> Parse(std::string_view text);

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturating
  bool Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(Time o) const { return o.Before(*this); }
  bool operator==(const Time& o) const = default;

  // Seconds of the zero time relative to the Unix epoch.
  static constexpr int64_t kZeroSec = -62135596800LL;

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

// The local zone's offset from UTC in seconds at that instant.
int LocalOffsetSeconds(int64_t unixSec);

}  // namespace vover::base
