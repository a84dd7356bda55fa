#pragma once

#include <string>

namespace vover::base {

// Each reads the variable at the moment of the call.

// Unset: the default. Set: true for 1, t, T, TRUE, true, True; false for every other text,
// the empty one included.
bool BoolOrDef(const char* name, bool def);
// The value when the whole text is a decimal integer (optional sign) that fits the
// platform's signed integer; else the default.
long IntOrDef(const char* name, long def);
// The value when set, even to the empty text; else the default.
std::string StringOrDef(const char* name, const std::string& def);

}  // namespace vover::base
