#pragma once

// Light header: JSON values are passed around as Json; decoding helpers that need the
// whole of nlohmann live in base/json_decode.hpp, included only by the .cpp files that decode.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vover::base {

// Keys keep the order in which they are written, as the documented formats list them.
using Json = nlohmann::ordered_json;

// Deeper nesting is refused: the decoders and dump() recurse.
inline constexpr int kMaxJsonDepth = 64;

// Parses one JSON text; trailing garbage, invalid UTF-8 and too deep nesting are errors.
Result<Json> ParseJson(std::string_view text);
// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string DumpJson(const Json& j);
// Indented with `indent` spaces per level, no trailing newline.
std::string DumpJsonIndent(const Json& j, int indent = 2);

// Optional keys of the documented formats: written only when the value is not empty, not zero,
// or true.
void PutText(Json& j, const char* key, const std::string& v);
void PutList(Json& j, const char* key, const std::vector<std::string>& v);
void PutNumber(Json& j, const char* key, int64_t v);
void PutFlag(Json& j, const char* key, bool v);

}  // namespace vover::base
