#pragma once

#include <string_view>

namespace vover::base {

// The standard reason phrase of an HTTP status code ("Not Found"); "" for an unknown code.
std::string_view HTTPStatusText(int status);

}  // namespace vover::base
