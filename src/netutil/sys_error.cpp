/*
 * Turns errno values into network errors: the C library's message with its first letter lowered,
 * after an optional context, with the errno kept as the cause.
 */
#include "netutil/sys_error.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace vover::netutil {

std::string ErrnoText(int err) {
  char buf[128];
  std::string text = strerror_r(err, buf, sizeof buf);
  // Only the first letter changes, so "Connection refused" becomes "connection refused".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error SysError(int err, std::string_view context) {
  std::string msg =
      context.empty() ? ErrnoText(err) : fmt::format("{}: {}", context, ErrnoText(err));
  return base::Error::WithCause(std::move(msg), base::Error::FromErrno(err, ""));
}

}  // namespace vover::netutil
