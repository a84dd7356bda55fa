/*
 * Reads typed settings from environment variables, falling back to the default when a variable is
 * unset, or when an integer setting does not parse or does not fit.
 */
#include "base/env.hpp"

#include <cstdlib>
#include <limits>
#include <string_view>

namespace vover::base {

bool BoolOrDef(const char* name, bool def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  std::string_view s(v);
  // Any other set text, such as yes or on, gives false rather than the default.
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

long IntOrDef(const char* name, long def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  std::string_view s(v);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  // Accumulate as a negative number so the most negative value fits.
  long acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    int d = c - '0';
    // Rejects the digit when acc times 10 minus d would fall below the minimum.
    if (acc < (std::numeric_limits<long>::min() + d) / 10) return def;
    acc = acc * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so an unsigned text of its magnitude does not fit
    // and gets the default.
    if (acc == std::numeric_limits<long>::min()) return def;
    return -acc;
  }
  return acc;
}

std::string StringOrDef(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v == nullptr ? def : std::string(v);
}

}  // namespace vover::base
