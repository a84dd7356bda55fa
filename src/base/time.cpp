/*
 * Converts between instants stored as Unix seconds plus nanoseconds and civil dates and RFC 3339
 * text. FromUnix keeps nanoseconds in [0, 1e9) and sends any overflow into the seconds; Add and
 * Parse build their results through it. Formatting adds the host's offset from localtime_r to the
 * seconds and splits the result into fields with civilFromUnix. Parse checks fixed character
 * positions, turns the date into days with daysFromCivil and subtracts the zone offset. Sub works
 * in whole nanoseconds and saturates when the difference does not fit.
 */
#include "base/time.hpp"

#include <time.h>

#include <limits>

namespace vover::base {

namespace {

// Howard Hinnant's civil-date algorithms, valid far beyond the years we meet.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March so the leap day falls at its end. For 1970-01-01: y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromUnix(int64_t sec) {
  // The remainder is moved up to be non-negative, giving floor division: sec=-1 gives days=-1 and
  // rem=86399, which is 1969-12-31 23:59:59.
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  c.year = y + (m <= 2);
  c.month = m;
  c.day = d;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

// Offsets are shown as hours and minutes only: off=-16200 gives "-04:30".
std::string zoneText(int off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

// The nanoseconds are padded to nine digits, then trailing zeros are cut: 120000000 gives ".12".
std::string fraction(int32_t nsec) {
  if (nsec == 0) return "";
  std::string f = fmt::format("{:09}", nsec);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

// Fails when the field runs past the end or holds a non-digit; out is left untouched on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// A time outside time_t or a failed localtime_r gives offset 0, so the result is shown as UTC.
int LocalOffsetSeconds(int64_t unixSec) {
  if (unixSec < std::numeric_limits<time_t>::min() ||
      unixSec > std::numeric_limits<time_t>::max()) {
    return 0;
  }
  time_t t = static_cast<time_t>(unixSec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // FromUnix(5, -1) gives 4 seconds and 999999999 nanoseconds.
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

int64_t Time::UnixMilli() const {
  return sec_ * 1000 + nsec_ / 1000000;
}

std::string Time::Format() const {
  // The zero time always prints as fixed UTC text, whatever the host zone.
  if (IsZero()) return "0001-01-01T00:00:00Z";
  int off = LocalOffsetSeconds(sec_);
  Civil c = civilFromUnix(sec_ + off);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, fraction(nsec_), zoneText(off));
}

std::string Time::FormatUTC() const {
  Civil c = civilFromUnix(sec_);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, fraction(nsec_));
}

std::string Time::FormatSeconds() const {
  int off = IsZero() ? 0 : LocalOffsetSeconds(sec_);
  Civil c = civilFromUnix(sec_ + off);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, zoneText(off));
}

std::string Time::FormatClock() const {
  Civil c = civilFromUnix(sec_ + LocalOffsetSeconds(sec_));
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

std::string Time::FormatFileStamp() const {
  Civil c = civilFromUnix(sec_ + LocalOffsetSeconds(sec_));
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, nsec_ / 1000000);
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&]() {
    return Error::New(fmt::format("parsing time \"{}\": not RFC 3339", s), ErrorKind::kInvalid);
  };
  int y, mo, d, h, mi, sec;
  // digits checks its own bounds, so the year is read before the length check. Twenty bytes leave
  // room for at least a zone letter after the seconds.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  // February allows 29 here; the leap year rule comes next.
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > kDays[mo - 1] || h > 23 || mi > 59 ||
      sec > 59) {
    return bad();
  }
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // Each digit is worth a tenth of the one before: ".5" gives 500000000. Digits past the ninth
    // are read but dropped.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    // A dot with no digits after it is rejected.
    if (pos == start) return bad();
  }
  int off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "+05:30" gives 19800, which is subtracted to reach UTC: "1970-01-01T05:30:00+05:30" is Unix
    // 0.
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t unix = days * 86400 + h * 3600 + mi * 60 + sec - off;
  return FromUnix(unix, nsec);
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // ns % 1e9 can be negative for a negative duration; FromUnix carries it into the seconds.
  return FromUnix(sec_ + ns / 1000000000, nsec_ + ns % 1000000000);
}

Duration Time::Sub(Time o) const {
  // Saturate rather than wrap: the zero time minus now does not fit.
  int64_t ds = sec_ - o.sec_;
  int64_t ns;
  if (__builtin_mul_overflow(ds, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nsec_ - o.nsec_), &ns)) {
    // The product overflows at about 292 years of difference; the sign of the seconds chooses
    // which end to return.
    return ds > 0 ? Duration::max() : Duration::min();
  }
  return Duration(ns);
}

}  // namespace vover::base
