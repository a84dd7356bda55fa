/*
 * Encodes TAI64N timestamps and hands out strictly growing ones from a mutex-guarded clock, with
 * one instance per process.
 */
#include "wg/tai64n.hpp"

#include "base/byteorder.hpp"

namespace vover::wg::noise {

Timestamp EncodeTAI64N(int64_t unixSeconds, uint32_t nanos) {
  Timestamp t{};
  base::StoreBE64(t.data(), (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(unixSeconds));
  base::StoreBE32(t.data() + 8, nanos);
  return t;
}

Timestamp TimestampClock::Next(base::Time wallNow) {
  int64_t sec = wallNow.Unix();
  // Masking clears the low 24 bits. At 5 s 10 ms the result is 0, so the borrow below gives 4 s
  // 999999999.
  uint32_t nsec = static_cast<uint32_t>(wallNow.Nanos()) & ~(kKernelTimestampGranule - 1);
  if (nsec == 0) {
    sec--;
    nsec = 999999999;
  } else {
    nsec--;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // When the value is not later than the last one, the last one plus one nanosecond is used
  // instead, carrying into the seconds.
  if (have_ && (sec < sec_ || (sec == sec_ && nsec <= nsec_))) {
    sec = sec_;
    nsec = nsec_ + 1;
    if (nsec == 1000000000) {
      sec++;
      nsec = 0;
    }
  }
  have_ = true;
  sec_ = sec;
  nsec_ = nsec;
  return EncodeTAI64N(sec, nsec);
}

Timestamp NextTimestamp(base::Time wallNow) {
  static TimestampClock clock;
  return clock.Next(wallNow);
}

}  // namespace vover::wg::noise
