#pragma once

#include <string>

#include "base/error.hpp"
#include "log/rotate.hpp"

namespace vover::log {

// The process logging set-up from the three log flags. A format of exactly "json" selects
// JSON lines, anything else text lines. An empty level means "info"; an unknown one fails
// with "parse log level %q: %w". Output "" or "stderr" is standard error, "stdout" standard
// output, anything else a size-rotated file whose directory is created (mode 0755) when
// missing ("create log dir: %w"). For a file, *file points at the sink (owned by the logger).
base::Error SetupLogger(const std::string& level, const std::string& format,
                        const std::string& output, RotatingFile** file = nullptr);

// True when the output names a file rather than a standard stream.
bool IsFileOutput(const std::string& output);

}  // namespace vover::log
