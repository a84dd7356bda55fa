#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace vover::base {

struct ExecOptions {
  // Written to the child's standard input, which is then closed.
  std::string stdinText;
  // The child is killed (SIGKILL) when it runs longer.
  Duration timeout = std::chrono::seconds(30);
  // Output beyond this is read and dropped, so a chatty child cannot fill memory.
  size_t maxOutput = 16u << 20;
};

struct ExecResult {
  int exitCode = -1;  // -1 when the child did not exit normally or did not start
  std::string stdoutText;
  std::string stderrText;
  // Empty on exit status 0. Otherwise "exit status N", "signal: killed",
  // "timed out after 5s" (kTimeout), or the spawn failure.
  Error err;

  // Standard error, else standard output, trimmed and cut to a few KiB for error texts.
  std::string OutputExcerpt(size_t max = 4096) const;
};

// Runs argv[0] (searched on PATH) with the argument vector, never through a shell.
// The context ends the child too. Signals are reset to their defaults in the child.
ExecResult Exec(const Context& ctx, const std::vector<std::string>& argv,
                const ExecOptions& opts = {});

// The path of an executable found on PATH (or the name itself when it holds a slash);
// kNotFound with "exec: %q: executable file not found in $PATH" otherwise.
Result<std::string> FindExecutable(const std::string& name);
// Whether an executable of that name is on PATH.
bool LookPath(const std::string& name);

}  // namespace vover::base
