#pragma once

// The daemon's run: from the redirect of standard output to the removal of the socket.
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "log/rotate.hpp"

namespace vover::entry {

struct RunOptions {
  std::string socketPath;
  std::string stateDir;
  // The --log value; a file path redirects standard output and standard error onto it.
  std::string logOutput;
  // The logger's rotating file when logOutput is a file, so that rotations re-point the
  // redirected streams.
  log::RotatingFile* logFile = nullptr;
  // Time the HTTP server gets to finish its requests at shutdown.
  base::Duration serverShutdownLimit = std::chrono::seconds(5);
  // A signalfd whose signal ends the run as the end of the context does; read by the thread
  // that runs the daemon, so no thread of its own waits for signals. -1: none.
  int stopSignalFd = -1;
};

// Runs the daemon until ctx ends, then shuts it down. Fails when the socket cannot be opened,
// or with "daemon error: %w" when the HTTP server failed while serving (the socket file then
// stays).
base::Error runDaemon(const base::Context& ctx, const RunOptions& opts);

// runDaemon under a context that ends on SIGTERM or SIGINT. The caller has blocked both in
// every thread (before any thread started); they are taken through a signalfd.
base::Error runMain(const RunOptions& opts);

}  // namespace vover::entry
