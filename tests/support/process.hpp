#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vover::testing {

// A helper server started for a test: its standard output and error go to a log file that
// is kept for failure messages. Stopped (SIGTERM, then SIGKILL) on destruction.
class HelperProcess {
 public:
  HelperProcess() = default;
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // argv[0] is searched on PATH. `netns` non-empty runs it in that named namespace.
  // `env` entries ("K=V") are added to the environment.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::string& netns = "", const std::vector<std::string>& env = {});
  // SIGTERM, up to `grace` for the exit, then SIGKILL. Returns the exit status (128+sig).
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  void Kill(int sig);
  // Waits for the exit without signalling; -1 on time-out.
  int Wait(std::chrono::milliseconds limit);
  bool Running();
  pid_t Pid() const { return pid_; }

  std::string Log() const;
  // Waits until the log contains `text`; false at the limit.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  const std::string& LogPath() const { return logPath_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string logPath_;
};

// Waits until something accepts TCP connections at host:port, or a Unix socket at path.
bool WaitForTcp(const std::string& host, int port,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
bool WaitForUnix(const std::string& path,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// A temporary directory removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vover-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file ("" when missing); writes one.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

// The build tree's folder of helper binaries and fixtures, from VOVER_BUILD_DIR.
std::string BuildDir();
std::string SourceDir();

}  // namespace vover::testing
