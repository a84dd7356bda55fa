/*
 * Provides path helpers, random names, directory creation, and whole-file reads and writes.
 * WriteFileAtomic makes the target's directory with MakeDirs, opens it, and hands off to
 * WriteFileAtomicAt. That function writes a fresh, randomly named temporary file and renames it
 * over the target, removing the temporary file if any step fails. Reads go through readOpen, which
 * enforces the size limit and closes the descriptor on every path.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vover::base {

namespace {

std::string defaultStepText(AtomicStep s) {
  switch (s) {
    case AtomicStep::kCreateDir:
      return "creating directory";
    case AtomicStep::kCreateTemp:
      return "creating temporary file";
    case AtomicStep::kChmod:
      return "chmod temporary file";
    case AtomicStep::kWrite:
      return "writing temporary file";
    case AtomicStep::kSync:
      return "syncing temporary file";
    case AtomicStep::kClose:
      return "closing temporary file";
    case AtomicStep::kRename:
      return "renaming temporary file";
    case AtomicStep::kSyncDir:
      return "syncing directory";
  }
  return "atomic write";
}

}  // namespace

bool RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances by n until len reaches
    // zero; EINTR retries.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (!RandomBytes(raw.data(), raw.size())) {
    // Unique enough for a temporary name when the generator is unavailable.
    static unsigned counter = 0;
    // This text is the pid and a process-wide counter, such as "4242-1", so its length does not
    // depend on bytes.
    raw = std::to_string(getpid()) + "-" + std::to_string(++counter);
    return raw;
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Each byte becomes two digits, high nibble first: 0xa5 gives "a5", so the result has 2*bytes
  // characters.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string DirName(std::string_view path) {
  // For example, "a/b" gives "a", "/a" gives "/" and "a" gives "."; a trailing slash is not
  // stripped, so "a/b/" gives "a/b".
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  auto pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error();
  struct stat st {};
  // stat follows links, so an existing symlink to a folder is accepted as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno(ENOTDIR, "mkdir " + path);
  }
  std::string parent = DirName(path);
  // Parents are made first, by recursion; the walk stops at "." and "/", which never need
  // creating.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  bool created = ::mkdir(path.c_str(), mode) == 0;
  // EEXIST is tolerated, so a folder made by someone else at the same moment is not an error.
  if (!created && errno != EEXIST) return Error::FromErrno(errno, "mkdir " + path);
  // Whatever is at the path now must be a folder, not a symlink someone put there after the
  // first look: the mode goes only to a folder made here, through its own descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      return Error::New("mkdir " + path + ": the path turned into a symlink or a file",
                        ErrorKind::kInvalid);
    }
    return Error::FromErrno(e, "mkdir " + path);
  }
  struct stat made {};
  // mkdir honours the umask; the caller asked for this exact mode.
  if (created && ::fstat(fd, &made) == 0 && made.st_uid == ::geteuid()) ::fchmod(fd, mode);
  ::close(fd);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicWriteOptions& opts) {
  auto text = [&](AtomicStep s) { return opts.stepText ? opts.stepText(s) : defaultStepText(s); };
  std::string dir = DirName(path);
  if (opts.createDir) {
    // The resulting text reads like "creating directory: mkdir /a/b: <reason>".
    if (Error err = MakeDirs(dir, opts.dirMode)) return err.Wrap(text(AtomicStep::kCreateDir));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The directory descriptor anchors every later step, so the temporary file and the rename stay
  // in the same directory even if the path changes.
  if (dfd < 0) return Error::FromErrno(errno, text(AtomicStep::kCreateTemp));
  Error err = WriteFileAtomicAt(dfd, BaseName(path), data, opts);
  ::close(dfd);
  return err;
}

Error WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data,
                        const AtomicWriteOptions& opts) {
  auto text = [&](AtomicStep s) { return opts.stepText ? opts.stepText(s) : defaultStepText(s); };
  // name must be a single entry of dirFd; a slash, "." or ".." would point outside it.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Error::New(text(AtomicStep::kCreateTemp) + ": not a file name", ErrorKind::kInvalid);
  }
  std::string tmp;
  int fd = -1;
  // O_EXCL makes a name clash fail with EEXIST, which retries with a new random name up to 16
  // times; any other error stops at once.
  for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
    tmp = opts.tempPrefix + RandomHex(8) + opts.tempSuffix;
    // The file is created with mode 0600 and then set to opts.mode by fchmod, which the umask does
    // not filter.
    fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error::FromErrno(errno, text(AtomicStep::kCreateTemp));

  // Closes the file if it is still open, removes the temporary name, and reports err under that
  // step's text; callers pass errno before the close or unlink can change it.
  auto fail = [&](AtomicStep s, int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Error::FromErrno(err, text(s));
  };
  if (::fchmod(fd, opts.mode) != 0) return fail(AtomicStep::kChmod, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AtomicStep::kWrite, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (opts.sync && ::fsync(fd) != 0) return fail(AtomicStep::kSync, errno);
  // fd is reset before rc is checked, so fail does not close it a second time.
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(AtomicStep::kClose, errno);
  // renameat replaces name in one step, so readers see either the old or the new contents.
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    return fail(AtomicStep::kRename, errno);
  }
  // The rename is durable only once the directory entry is on disk.
  if (opts.sync) ::fsync(dirFd);
  return Error();
}

namespace {

// Takes ownership of fd and closes it on every return. The limit is checked before appending, so a
// file of exactly maxBytes is accepted and one byte more is refused.
Result<std::string> readOpen(int fd, const std::string& path, size_t maxBytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::FromErrno(e, "read " + path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return Error::New(fmt::format("read {}: file larger than {} bytes", path, maxBytes),
                        ErrorKind::kInvalid);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  return readOpen(fd, path, maxBytes);
}

Result<std::string> ReadFileAt(int dirFd, const std::string& name, size_t maxBytes) {
  // Non-blocking open: a FIFO in its place must not hang the reader.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes a final symlink fail with ELOOP, which is reported here as kInvalid.
    if (errno == ELOOP) {
      return Error::New("open " + name + ": is a symbolic link", ErrorKind::kInvalid);
    }
    return Error::FromErrno(errno, "open " + name);
  }
  struct stat st {};
  // The type check runs on the opened descriptor, so it tests the very file that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + name + ": not a regular file", ErrorKind::kInvalid);
  }
  return readOpen(fd, name, maxBytes);
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vover::base
