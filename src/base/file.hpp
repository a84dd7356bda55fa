#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vover::base {

// The steps of an atomic write, for callers that word each failure themselves.
enum class AtomicStep { kCreateDir, kCreateTemp, kChmod, kWrite, kSync, kClose, kRename, kSyncDir };

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Mode of the directories the write has to create.
  mode_t dirMode = 0700;
  bool createDir = true;
  // fsync the file before the rename and the directory after it.
  bool sync = true;
  // Temporary name: prefix + random part + suffix, in the target's directory.
  std::string tempPrefix = ".tmp-";
  std::string tempSuffix = ".tmp";
  // The context text of a failed step; the default names the step plainly.
  std::function<std::string(AtomicStep)> stepText;
};

// Writes data to a temporary file beside `path` and renames it over the target. On any
// failure the temporary file is removed and the old file stays as it was.
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicWriteOptions& opts = {});
// The same inside the open directory dirFd: `name` is one plain file name, the temporary file
// is created without following links and renamed within that directory, so a path that changes
// under the caller cannot redirect the write. createDir does not apply.
Error WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data,
                        const AtomicWriteOptions& opts = {});

// The whole file; an error of kind kNotFound when it does not exist.
Result<std::string> ReadFile(const std::string& path, size_t maxBytes = 64u << 20);
// A regular file `name` inside the open directory dirFd, never through a symbolic link (kInvalid
// for a link or anything but a regular file).
Result<std::string> ReadFileAt(int dirFd, const std::string& name, size_t maxBytes = 64u << 20);

// mkdir -p with the mode for each directory it creates; existing ones keep theirs. A missing
// component that turns into a symlink (or a file) while it is being made is an error.
Error MakeDirs(const std::string& path, mode_t mode);

std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
bool PathExists(const std::string& path);

// A random hexadecimal text from the kernel's generator.
std::string RandomHex(size_t bytes);
// Fills buf from getrandom(2); false on failure.
bool RandomBytes(void* buf, size_t len);

// Closes its descriptor on destruction.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd();
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace vover::base
