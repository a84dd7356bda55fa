#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vover::base {

// A double-quoted text with Go's escapes, as "%q" prints it: \" \\ \n \t \xNN \uNNNN.
std::string Quote(std::string_view s);
// Control characters and invalid UTF-8 escaped, for text from outside that goes into a log.
std::string EscapeControl(std::string_view s);
// At most `max` bytes (cut on a UTF-8 boundary), with a note of what was left out.
std::string Truncate(std::string_view s, size_t max);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimRight(std::string_view s, std::string_view chars);
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::vector<std::string> Split(std::string_view s, char sep);
// Splits on runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool ValidUtf8(std::string_view s);

}  // namespace vover::base
