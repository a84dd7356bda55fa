/*
 * Runs an external program with stdin text and a time limit, keeping at most 64 KiB of its output
 * and returning stdout followed by stderr, trimmed and cut to 4096 bytes. It also checks a link
 * name before the name is passed to a program as an argument.
 */
#include "tundns/host/program.hpp"

#include "base/context.hpp"
#include "base/exec.hpp"
#include "base/strings.hpp"

namespace vover::tundns::host {

ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& stdinText,
                      base::Duration timeout) {
  base::ExecOptions opts;
  opts.stdinText = stdinText;
  opts.timeout = timeout;
  opts.maxOutput = 64 * 1024;
  base::ExecResult r = base::Exec(base::Context::Background(), argv, opts);
  ProgramRun out;
  out.err = r.err;
  out.output = base::Truncate(base::TrimSpace(r.stdoutText + r.stderrText), 4096);
  return out;
}

bool validInterfaceName(std::string_view name) {
  // Refusing a leading '-' stops a program such as resolvconf from reading the name as an option.
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-') {
    return false;
  }
  for (char c : name) {
    if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f' || c == '\0') {
      return false;
    }
  }
  return true;
}

}  // namespace vover::tundns::host
