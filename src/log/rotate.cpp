/*
 * Keeps one append-only log file under a size limit. Each write is checked against the file's
 * current size on disk, and a write that would cross the limit first renames the file to a
 * timestamped backup and opens a fresh one. After each open and each rotation the backups are
 * milled: pruned by count and by age, and the survivors gzip-compressed. One mutex guards the
 * descriptor and the size, so Write, WriteChecked and Rotate may be called from different threads;
 * the helpers named Locked, and what they call, expect it held.
 */
#include "log/rotate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifndef VOVER_NO_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/env.hpp"
#include "base/file.hpp"

namespace vover::log {

using base::Time;

// Unset variables fall back to 10 MB, 5 backups, 28 days and compression on; the path is stored as
// given.
RotateOptions RotateOptionsFromEnv(std::string path) {
  RotateOptions o;
  o.path = std::move(path);
  o.maxSizeMB = base::IntOrDef("ZELK_LOG_MAX_SIZE_MB", 10);
  o.maxBackups = base::IntOrDef("ZELK_LOG_MAX_BACKUPS", 5);
  o.maxAgeDays = base::IntOrDef("ZELK_LOG_MAX_AGE_DAYS", 28);
  o.compress = base::BoolOrDef("ZELK_LOG_COMPRESS", true);
  return o;
}

namespace {

// "2006-01-02T15-04-05.000" in local time.
std::optional<Time> parseFileStamp(std::string_view s) {
  // The layout is 4+1+2+1+2+1+2+1+2+1+2+1+3 = 23 characters, so any other length fails before a
  // digit is read.
  if (s.size() != 23) return std::nullopt;
  // Reads n digits from pos into out; a non-digit anywhere makes it fail and leaves out untouched.
  auto num = [&](size_t pos, size_t n, int& out) {
    int v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, sec, ms;
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      s[10] != 'T' || !num(11, 2, h) || s[13] != '-' || !num(14, 2, mi) || s[16] != '-' ||
      !num(17, 2, sec) || s[19] != '.' || !num(20, 3, ms)) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // tm_isdst -1 lets mktime decide daylight saving for the local time; the milliseconds go into
  // the nanosecond part, e.g. 005 becomes 5000000.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // A date mktime cannot represent makes the name count as no backup.
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return Time::FromUnix(t, static_cast<int64_t>(ms) * 1000000);
}

// A backup's parsed stamp, used for sorting, with its bare file name (no directory).
struct Backup {
  Time when;
  std::string name;
};

}  // namespace

// Splits at the last dot of the base name: "/var/log/daemon.log" gives dir_ "/var/log", prefix_
// "daemon-" and ext_ ".log"; "daemon" and ".hidden" (dot at 0) keep the whole name in the prefix
// with an empty ext_. A missing clock defaults to the real time.
RotatingFile::RotatingFile(RotateOptions opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return Time::Now(); };
  dir_ = base::DirName(opts_.path);
  std::string name = base::BaseName(opts_.path);
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) {
    prefix_ = name + "-";
  } else {
    ext_ = name.substr(dot);
    prefix_ = name.substr(0, dot) + "-";
  }
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A non-positive size falls back to 10 units, so maxSizeMB 0 with the default unit gives 10 *
// 1048576 = 10485760 bytes.
int64_t RotatingFile::MaxBytes() const {
  int64_t mb = opts_.maxSizeMB > 0 ? opts_.maxSizeMB : 10;
  return mb * opts_.sizeUnit;
}

// The Sink entry point: the same as WriteChecked, except that a failure is reported once to
// descriptor 2 and the data of that call is not retried.
void RotatingFile::Write(std::string_view data) {
  if (base::Error err = WriteChecked(data)) {
    // The log cannot log its own failure; standard error is the last resort.
    std::string msg = "log file: " + err.Message() + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, msg.data(), msg.size());
  }
}

// The file is opened lazily on the first write, so constructing a RotatingFile touches nothing on
// disk.
base::Error RotatingFile::WriteChecked(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  auto len = static_cast<int64_t>(data.size());
  // A line larger than the limit could not fit even in a fresh file, so it is refused without
  // rotating; with a limit of 10485760, a 10485761-byte write fails.
  if (len > MaxBytes()) {
    return base::Errorf("write length {} exceeds maximum file size {}", len, MaxBytes());
  }
  if (fd_ < 0) {
    if (base::Error err = openExistingOrNew(data.size())) return err;
  }
  // Whatever else writes to the file (redirected standard error) counts too.
  struct stat st {};
  if (::fstat(fd_, &st) == 0) size_ = st.st_size;
  // Rotation happens before the write, so one call's data never spans two files: size_ 10485000
  // plus a 1000-byte line gives 10486000, past a 10485760 limit, and the line starts the new file.
  if (size_ + len > MaxBytes()) {
    if (base::Error err = rotateLocked()) return err;
  }
  // write may take only part of the data; the loop resumes after the written bytes, retries on
  // EINTR, and size_ grows by exactly what reached the file.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write " + opts_.path);
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

base::Error RotatingFile::Rotate() {
  std::lock_guard<std::mutex> lk(mu_);
  return rotateLocked();
}

// Closing first keeps the descriptor off the renamed backup; if openNew then fails, fd_ stays -1
// and the next write tries to open again.
base::Error RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (base::Error err = openNew()) return err;
  // Milling after the new file is open means the just-renamed backup is counted and compressed in
  // the same rotation.
  millLocked();
  return base::Error();
}

// The checks run on the opened descriptor, not on the name, so the file checked is the one that
// will be written.
base::Result<int> OpenLogFile(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the log's place must not hang the daemon in open().
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      return base::Error::New("refusing log file " + path + ": it is a symlink",
                              base::ErrorKind::kInvalid);
    }
    if (errno == ENXIO) {  // a FIFO or socket nobody reads
      return base::Error::New("refusing log file " + path + ": not a regular file",
                              base::ErrorKind::kInvalid);
    }
    return base::Error::FromErrno(errno, "open " + path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::FromErrno(e, "stat " + path);
  }
  // A second hard link would make the log reachable under another name, and a file of another
  // owner is refused the same way.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return base::Error::New(
        "refusing log file " + path + ": not a regular file with one link owned by root",
        base::ErrorKind::kInvalid);
  }
  // Once the file is known to be regular, non-blocking mode is cleared so later writes block
  // normally; a failed F_GETFL leaves the flags as they are.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Called only with no open descriptor. Here the test is >=, so an existing file that this first
// write would fill exactly is rotated at once.
base::Error RotatingFile::openExistingOrNew(size_t writeLen) {
  // Old backups are pruned and compressed on every open, not only on rotation.
  millLocked();
  struct stat st {};
  if (::lstat(opts_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::Error::FromErrno(errno, "error getting log file info");
  }
  if (S_ISREG(st.st_mode) && st.st_size + static_cast<int64_t>(writeLen) >= MaxBytes()) {
    return rotateLocked();
  }
  // A symlink at the path is not regular, so it skips the size test and reaches OpenLogFile, which
  // refuses it.
  auto fd = OpenLogFile(opts_.path);
  if (!fd) return fd.Err();
  fd_ = *fd;
  size_ = st.st_size;
  return base::Error();
}

// Steps one millisecond from the given time until neither the plain nor the .gz name exists, e.g.
// a taken stamp ending .000 becomes .001.
std::string RotatingFile::backupName(Time t) const {
  for (;;) {
    std::string name = dir_ + "/" + prefix_ + t.FormatFileStamp() + ext_;
    // Two rotations within one millisecond must not share a name.
    if (!base::PathExists(name) && !base::PathExists(name + ".gz")) return name;
    t = t.Add(std::chrono::milliseconds(1));
  }
}

// Moves any entry at the path aside to a backup name, then creates the file with O_EXCL, so an
// entry appearing in between is never opened unchecked.
base::Error RotatingFile::openNew() {
  if (base::Error err = base::MakeDirs(dir_, 0755))
    return err.Wrap("can't make directories for new logfile");
  struct stat st {};
  if (::lstat(opts_.path.c_str(), &st) == 0) {
    // Renaming moves whatever is there, a symlink included, never what it points at.
    std::string backup = backupName(opts_.now());
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) {
      return base::Error::FromErrno(errno, "can't rename log file");
    }
  }
  // Every new file is 0600, whatever the old one had: the log is root's.
  int fd = ::open(opts_.path.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    // Something took the name between the rename and the open: use it only if it passes.
    auto opened = OpenLogFile(opts_.path);
    if (!opened) return opened.Err().Wrap("can't open new logfile");
    fd = *opened;
  } else {
    return base::Error::FromErrno(errno, "can't open new logfile");
  }
  fd_ = fd;
  size_ = 0;
  // With standard output and error redirected into the log, both are pointed at the new descriptor
  // after each open.
  if (stdioRedirected_) {
    ::dup2(fd_, 1);
    ::dup2(fd_, 2);
  }
  return base::Error();
}

// Lists entries named prefix_ + stamp + ext_, optionally followed by ".gz"; names whose middle
// part does not parse as a stamp, the live log file among them, are ignored.
std::vector<std::string> RotatingFile::Backups() const {
  std::vector<Backup> found;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return {};
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(prefix_, 0) != 0) continue;
    std::string rest = name.substr(prefix_.size());
    std::string stamp;
    if (rest.size() >= ext_.size() &&
        rest.compare(rest.size() - ext_.size(), ext_.size(), ext_) == 0) {
      stamp = rest.substr(0, rest.size() - ext_.size());
    }
    // The .gz test runs second and overrides the first, since with an empty ext_ every name passes
    // the plain test.
    std::string gzExt = ext_ + ".gz";
    if (rest.size() >= gzExt.size() &&
        rest.compare(rest.size() - gzExt.size(), gzExt.size(), gzExt) == 0) {
      stamp = rest.substr(0, rest.size() - gzExt.size());
    }
    auto t = parseFileStamp(stamp);
    if (!t) continue;
    found.push_back({*t, name});
  }
  ::closedir(d);
  // Newest first; for equal stamps names sort descending, which puts "x.log.gz" ahead of "x.log".
  std::sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) {
    if (a.when == b.when) return a.name > b.name;
    return b.when.Before(a.when);
  });
  std::vector<std::string> out;
  for (auto& b : found) out.push_back(b.name);
  return out;
}

// Decides removals from the sorted list before touching the disk: first by count, then by age
// among what the count kept; then deletes, then compresses the plain files that remain.
void RotatingFile::millLocked() {
  std::vector<std::string> files = Backups();
  std::vector<std::string> keep;
  auto stem = [&](const std::string& n) {
    return n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0 ? n.substr(0, n.size() - 3) : n;
  };
  std::vector<std::string> remove;
  if (opts_.maxBackups > 0) {
    // A file and its compressed twin count once.
    std::vector<std::string> seen;
    for (const auto& f : files) {
      std::string s = stem(f);
      bool known = std::find(seen.begin(), seen.end(), s) != seen.end();
      if (!known) seen.push_back(s);
      // Distinct stems are counted in newest-first order: with maxBackups 2 and files A.gz, A, B,
      // C the counts run 1, 1, 2, 3, so only C is removed.
      if (static_cast<int64_t>(seen.size()) > opts_.maxBackups) {
        remove.push_back(f);
      } else {
        keep.push_back(f);
      }
    }
  } else {
    keep = files;
  }
  if (opts_.maxAgeDays > 0) {
    // The cutoff is now minus maxAgeDays whole days, e.g. 28 days is 672 hours.
    Time cutoff = opts_.now().Add(-std::chrono::hours(24) * opts_.maxAgeDays);
    std::vector<std::string> young;
    for (const auto& f : keep) {
      std::string s = stem(f);
      // Cuts prefix_ and ext_ from the stem to recover the stamp; a name whose stamp fails to
      // parse is kept.
      std::string stamp = s.substr(prefix_.size(), s.size() - prefix_.size() - ext_.size());
      auto t = parseFileStamp(stamp);
      if (t && t->Before(cutoff)) {
        remove.push_back(f);
      } else {
        young.push_back(f);
      }
    }
    keep = std::move(young);
  }
  for (const auto& f : remove) ::unlink((dir_ + "/" + f).c_str());
  if (opts_.compress) {
    for (const auto& f : keep) {
      // Only plain files without a compressed twin are compressed; a failed compression leaves the
      // plain file for the next mill to try again.
      if (stem(f) != f) continue;
      std::string src = dir_ + "/" + f;
      if (base::PathExists(src + ".gz")) continue;
      CompressFile(src, src + ".gz");
    }
  }
}

// Without zlib the call always fails with kUnsupported, so milling leaves backups uncompressed.
base::Error CompressFile(const std::string& src, const std::string& dst) {
#ifdef VOVER_NO_ZLIB
  (void)dst;
  return base::Error::New("compression unavailable in this build: " + src,
                          base::ErrorKind::kUnsupported);
#else
  // O_NONBLOCK keeps a FIFO at src from blocking the open; the fstat check then rejects anything
  // not regular.
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return base::Error::FromErrno(errno, "failed to open log file");
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return base::Error::New("failed to open log file " + src + ": not a regular file",
                            base::ErrorKind::kInvalid);
  }
  // A new file only: a name planted in the folder must not be truncated or followed.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::Error::FromErrno(e, "failed to open compressed log file");
  }
  // From here gzclose closes the output descriptor; before it, the descriptor must be closed by
  // hand.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return base::Error::New("failed to start gzip");
  }
  // Copies in 64 KiB chunks; a read error or a short gzwrite stops the copy.
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (gzclose(gz) != Z_OK) ok = false;
  // On any failure the partial dst is removed and src kept; src is deleted only after gzclose has
  // succeeded.
  if (!ok) {
    ::unlink(dst.c_str());
    return base::Error::New("failed to compress log file " + src);
  }
  ::unlink(src.c_str());
  return base::Error();
#endif
}

}  // namespace vover::log
