#pragma once

// The timestamps of handshake initiations. A responder keeps the greatest timestamp it has
// seen from each key and drops an initiation whose timestamp is not greater, so the probe's
// initiations and the kernel's, made with the same key, have to share one order.
#include <cstdint>
#include <mutex>

#include "base/time.hpp"
#include "wg/messages.hpp"

namespace vover::wg::noise {

// TAI64N in the kernel's form: 2^62 + 10 + Unix seconds, then the nanoseconds, big-endian.
Timestamp EncodeTAI64N(int64_t unixSeconds, uint32_t nanos);

// The kernel rounds the nanoseconds of its timestamps down to a multiple of 2^24.
inline constexpr uint32_t kKernelTimestampGranule = 1u << 24;

// Timestamps that only grow. Each is the wall time rounded down as the kernel rounds it,
// less one nanosecond: an initiation the kernel makes later (in the same 2^24 ns slot or
// after it) then carries a greater timestamp, so a probe never locks the kernel out, while a
// later probe stays ahead of an earlier one. A wall clock that steps back is met with the
// last value plus one nanosecond.
class TimestampClock {
 public:
  Timestamp Next(base::Time wallNow);

 private:
  std::mutex mu_;
  bool have_ = false;
  int64_t sec_ = 0;
  uint32_t nsec_ = 0;
};

// The process-wide clock: every probe of the process draws from it.
Timestamp NextTimestamp(base::Time wallNow);

}  // namespace vover::wg::noise
