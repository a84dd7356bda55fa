#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "log/log.hpp"

namespace vover::log {

struct RotateOptions {
  std::string path;
  // Rotate when a write would take the file past this size. 0 or less: the default, 10 MB.
  int64_t maxSizeMB = 10;
  // Rotated files kept; 0 keeps every one.
  int64_t maxBackups = 5;
  // Days a rotated file is kept; 0 keeps them whatever their age.
  int64_t maxAgeDays = 28;
  bool compress = true;
  // Test seams: the clock of the backup names, and a size unit other than a megabyte.
  std::function<base::Time()> now;
  int64_t sizeUnit = 1024 * 1024;
};

// The settings read from ZELK_LOG_MAX_SIZE_MB, ZELK_LOG_MAX_BACKUPS, ZELK_LOG_MAX_AGE_DAYS
// and ZELK_LOG_COMPRESS.
RotateOptions RotateOptionsFromEnv(std::string path);

// A log file rotated by size. A rotated file is renamed to
// <base>-<2006-01-02T15-04-05.000>.<ext> in local time, then gzip-compressed
// (<name>.gz) and pruned by count and age.
class RotatingFile : public Sink {
 public:
  explicit RotatingFile(RotateOptions opts);
  ~RotatingFile() override;

  void Write(std::string_view data) override;
  base::Error WriteChecked(std::string_view data);
  void Flush() override {}
  base::Error Rotate();

  // Set once standard output and standard error have been pointed at this file:
  // every rotation then points them at the new file, so crash output is never
  // written into a renamed backup.
  void SetStdioRedirected(bool on) { stdioRedirected_ = on; }

  // The backups currently on disk, newest first (for tests).
  std::vector<std::string> Backups() const;
  int64_t MaxBytes() const;

 private:
  base::Error openExistingOrNew(size_t writeLen);
  base::Error openNew();
  base::Error rotateLocked();
  std::string backupName(base::Time t) const;
  void millLocked();

  RotateOptions opts_;
  std::string dir_, prefix_, ext_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::atomic<bool> stdioRedirected_{false};
  std::mutex mu_;
};

// Gzip-compresses src into a new dst (mode 0600), then removes src. Neither name may be a
// symlink.
base::Error CompressFile(const std::string& src, const std::string& dst);

// Opens the log file at `path` for appending, created with mode 0600 when missing. A symlink
// at the path is never followed, and an existing file must be a regular file with one link,
// owned by the daemon's user: in a folder that others can write, anything else could point
// the log (and the daemon's standard output) at a file of someone else's choosing.
base::Result<int> OpenLogFile(const std::string& path);

}  // namespace vover::log
