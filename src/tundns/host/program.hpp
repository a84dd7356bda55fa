#pragma once

// The external programs the backends run (resolvconf, resolvectl, systemctl): argument
// vectors, never a shell, each with a time limit.
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace vover::tundns::host {

struct ProgramRun {
  base::Error err;     // empty on exit status 0
  std::string output;  // standard output and error together, trimmed
};

ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& stdinText,
                      base::Duration timeout);

// A name the kernel would take for a link (1 to 15 bytes, no "/", ":" or white space, not "."
// or ".."), and not one a program would read as an option.
bool validInterfaceName(std::string_view name);

}  // namespace vover::tundns::host
