#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vover::base {

// Standard base64 (RFC 4648, "+/" and "=" padding), as keys and certificates travel.
std::string Base64Encode(std::string_view data);
// Strict: padding required, no white space, no characters outside the alphabet, unused
// trailing bits zero. nullopt on anything else.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vover::base
