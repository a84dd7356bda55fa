/*
 * Formats and parses durations in unit-suffixed text, and saturates time arithmetic at the limits
 * of the nanosecond range. Formatting uses one unit below a second and an h/m/s breakdown above
 * it, with fractions printed without trailing zeros. Parsing adds each number-and-unit pair into
 * an unsigned total, checked against the int64 maximum at every step.
 */
#include "base/duration.hpp"

#include <limits>

namespace vover::base {

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped.
void appendFrac(std::string& out, uint64_t v, int prec) {
  // For v 1500 and prec 3, the digits read from the right are 0, 0 and 5. The zeros before the
  // first nonzero digit are skipped, which gives 1.5.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out += std::to_string(v);
  if (!digits.empty()) {
    out += '.';
    out += digits;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Magnitude without overflow for the most negative value.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      appendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
  } else {
    // 3723500000000 ns is 62 minutes and 3.5 s, printed as 1h2m3.5s. Below one minute only the
    // seconds part is printed.
    uint64_t secNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    std::string secs;
    appendFrac(secs, secNs, 9);
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      if (hours > 0) out = std::to_string(hours) + "h";
      out += std::to_string(mins) + "m";
    }
    out += secs + "s";
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto bad = [&]() { return Errorf("time: invalid duration \"{}\"", orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Overflow is only recorded here; the remaining digits are still consumed, and the error is
      // returned once the number ends.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
    }
    bool haveWhole = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool haveFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Digits after the eighteenth are consumed but ignored, which bounds scale and keeps frac
        // from overflowing.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
        j++;
      }
      haveFrac = j > 0;
      s.remove_prefix(j);
    }
    // A bare dot, or a unit with no number before it, fails.
    if (overflow || (!haveWhole && !haveFrac)) return bad();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitName == "ns") {
      unit = 1;
    } else if (unitName == "us" || unitName == "\xC2\xB5s" || unitName == "\xCE\xBCs") {
      unit = 1000;
    } else if (unitName == "ms") {
      unit = 1000000;
    } else if (unitName == "s") {
      unit = 1000000000ULL;
    } else if (unitName == "m") {
      unit = 60000000000ULL;
    } else if (unitName == "h") {
      unit = 3600000000000ULL;
    } else {
      return bad();
    }
    if (whole > kMax / unit) return bad();
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For 1.5h, whole is 1 and frac is 5 over a scale of 10, so v is 3600e9 plus 1800e9 ns.
      long double f = static_cast<long double>(frac) * static_cast<long double>(unit) /
                      static_cast<long double>(scale);
      v += static_cast<uint64_t>(f);
      if (v > kMax) return bad();
    }
    if (total > kMax - v) return bad();
    total += v;
  }
  // total never exceeds the int64 maximum, so negating it cannot overflow.
  int64_t ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

Duration SaturatingAdd(Duration a, Duration b) {
  int64_t r;
  // An overflowing sum always overflows in the direction of b's sign, so that sign picks the
  // limit.
  if (__builtin_add_overflow(a.count(), b.count(), &r)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(r);
}

Duration SaturatingMul(Duration d, int64_t n) {
  int64_t r;
  if (__builtin_mul_overflow(d.count(), n, &r)) {
    // Equal signs mean the true product is positive.
    return (d.count() > 0) == (n > 0) ? Duration::max() : Duration::min();
  }
  return Duration(r);
}

SteadyTime SaturatingAdd(SteadyTime t, Duration d) {
  // Goes through Duration, converting between it and the steady clock's own tick in both
  // directions.
  auto since = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  return SteadyTime(std::chrono::duration_cast<SteadyClock::duration>(SaturatingAdd(since, d)));
}

}  // namespace vover::base
