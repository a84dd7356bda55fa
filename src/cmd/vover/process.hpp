#pragma once

#include <string>

#include "base/error.hpp"

namespace vover::entry {

// Raises the soft open-files limit to 4096, or to the hard limit when that is lower;
// failures are logged as warnings.
void raiseFileLimit();

// Points standard output and standard error at the log file (appending, created 0600; a
// symlink or a file that is not root's own is refused).
base::Error redirectStdio(const std::string& path);

// Sends `state` (e.g. "READY=1") to the service manager's socket named by NOTIFY_SOCKET,
// a path or an abstract name starting with '@'. Nothing is sent when it is unset.
base::Error notifyServiceManager(const std::string& state);

}  // namespace vover::entry
