#include <malloc.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "base/build_info.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "cmd/vover/cleanup.hpp"
#include "cmd/vover/run.hpp"
#include "ipc/socket.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"

namespace {

using vover::base::Error;

struct Flags {
  std::string logLevel;
  std::string logFormat;
  std::string logFile;
  std::string socket = "/run/zelk/vover.sock";
  std::string stateDir = "/var/lib/zelk";
  bool cleanup = false;
};

Error run(const Flags& f) {
  vover::log::RotatingFile* file = nullptr;
  if (Error err = vover::log::SetupLogger(f.logLevel, f.logFormat, f.logFile, &file)) return err;
  vover::base::SetTaskFailureHook([](const std::string& task, const std::string& what) {
    vover::log::Error("task failed", {{"task", task}, {"error", what}});
  });
  // Also guards --cleanup: a running daemon's host state is not ours to remove.
  if (vover::ipc::IPCAlive(f.socket)) {
    return vover::base::Errorf("vover is already running ({})", f.socket);
  }
  if (f.cleanup) {
    vover::entry::cleanup(vover::entry::DefaultCleanupSteps(f.stateDir), f.socket);
    return Error();
  }
  vover::entry::RunOptions opts;
  opts.socketPath = f.socket;
  opts.stateDir = f.stateDir;
  opts.logOutput = f.logFile;
  opts.logFile = file;
  return vover::entry::runMain(opts);
}

}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas in all: glibc would give every thread that allocates under contention an
  // arena of its own (up to eight per CPU), each holding on to the memory freed in it. And
  // fixed thresholds: glibc raises both after the first large block is freed, after which the
  // relay's large buffers come from the arenas and stay there when the session ends.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // Blocked before any thread starts, so only the waiting thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Flags f;
  // A fallback that is set, even to the empty text, replaces the default.
  f.logLevel = vover::base::StringOrDef("ZELK_LOG_LEVEL", "info");
  f.logFormat = vover::base::StringOrDef("ZELK_LOG_FORMAT", "text");
  f.logFile = vover::base::StringOrDef("ZELK_LOG", "");

  CLI::App app{"Zelk mesh network daemon (privileged helper for `zelk mesh`).", "vover"};
  app.set_version_flag("-v,--version", std::string("vover version ") + vover::base::BuildVersion);
  app.add_option("--log-level", f.logLevel, "Logging level: debug, info, warn, error");
  app.add_option("--log-format", f.logFormat, "Log record format: text, json");
  app.add_option("--log", f.logFile, "Path to log file: /path/to/file.log, stdout, stderr");
  app.add_option("--socket", f.socket,
                 "Path to local IPC endpoint (Unix socket on Linux/macOS, named pipe on Windows)");
  app.add_option("--state-dir", f.stateDir,
                 "Path to persistent state directory (holds vover.state, country_presets/, mesh/)");
  app.add_flag("--cleanup", f.cleanup, "Clean up leftover state (DNS, TUN, socket) and exit");
  auto* version = app.add_subcommand("version", "Print zelkd version and build info");
  version->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  if (version->parsed()) {
    std::printf("vover %s (%s), built %s\n", vover::base::BuildVersion, vover::base::BuildCommit,
                vover::base::BuildTime);
    return 0;
  }
  if (Error err = run(f)) {
    vover::log::Flush();
    std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
    return 1;
  }
  vover::log::Flush();
  return 0;
}
