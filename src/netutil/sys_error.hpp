#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vover::netutil {

// The errno text as network errors print it ("connection refused", "network is unreachable"):
// callers match these texts by substring, so they are lower case whatever the C library says.
std::string ErrnoText(int err);

// "context: errno text", with the errno (and its kind) reachable as the cause.
base::Error SysError(int err, std::string_view context);

}  // namespace vover::netutil
