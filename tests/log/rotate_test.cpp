/*
 * Exercises RotatingFile and its helpers in a temporary directory with an injected clock. It
 * covers backup naming and how content splits across a rotation, unique names when the clock
 * stands still, count and age limits, and gzip compression. It also covers the size default,
 * refused oversize writes, and redirected stdio following a rotation. Further cases check refusal
 * of any log path that is not a plain file of the caller, 0600 modes, and settings from the
 * environment. opts() builds the shared options; its clock reads now_, so a test moves time by
 * assigning to now_.
 */
#include "log/rotate.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifndef VOVER_NO_ZLIB
#include <zlib.h>
#endif

#include <fcntl.h>
#include <sys/wait.h>

#include <functional>

#include "base/file.hpp"

#include "log/log.hpp"
#include "support/process.hpp"

namespace vover::log {
namespace {

using vover::testing::ReadText;
using vover::testing::TempDir;
using vover::testing::WriteText;

#ifndef VOVER_NO_ZLIB
// Reads a gzip file back whole. On open failure it returns a marker string instead, so the
// comparison simply fails with a readable value.
std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

#endif

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // sizeUnit 100 makes each maxSizeMB unit 100 bytes, so maxSizeMB 1 caps the live file at 100
  // bytes, as the oversize error message confirms.
  RotateOptions opts(bool compress, int64_t backups, int64_t ageDays) {
    RotateOptions o;
    o.path = tmp_.File("logs/vover.log");
    o.maxSizeMB = 1;
    o.sizeUnit = 100;  // "megabytes" of 100 bytes keep the test small
    o.maxBackups = backups;
    o.maxAgeDays = ageDays;
    o.compress = compress;
    // The lambda captures this, so the options must not outlive the fixture; reading now_ on each
    // call lets a test advance time between rotations.
    o.now = [this] { return now_; };
    return o;
  }
  static std::string line(int i) {
    return "line " + std::to_string(i) + std::string(30, '.') + "\n";
  }

  TempDir tmp_;
  base::Time now_ = base::Time::FromUnix(1797207330, 123000000);  // 2026-12-14T00:15:30.123Z
};

TEST_F(RotateTest, BackupNamesAndContent) {
  // The other tests leave logs/ absent, so RotatingFile must create the directory itself.
  mkdir(tmp_.File("logs").c_str(), 0755);
  RotatingFile f(opts(false, 0, 0));
  std::string all;
  for (int i = 0; i < 4; i++) {  // 40 bytes each, max 100: rotates before the 3rd
    ASSERT_FALSE(f.WriteChecked(line(i)));
    all += line(i);
  }
  auto backups = f.Backups();
  ASSERT_EQ(backups.size(), 1u);
  // The rotation time goes between the base name and the extension, with colons turned into dashes
  // and milliseconds kept.
  EXPECT_EQ(backups[0], "vover-2026-12-14T00-15-30.123.log");
  // The backup followed by the live file reproduces every line in order, so no line was split or
  // lost across the rotation.
  EXPECT_EQ(ReadText(tmp_.File("logs/") + backups[0]) + ReadText(tmp_.File("logs/vover.log")), all);
}

// The clock never moves, so every rotation wants the .123 name. Each collision bumps the
// millisecond by one (.123, .124, .125), and Backups() lists them newest first.
TEST_F(RotateTest, SameMillisecondNeverReusesName) {
  RotatingFile f(opts(false, 0, 0));
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(f.WriteChecked(line(i)));
    ASSERT_FALSE(f.Rotate());
  }
  auto b = f.Backups();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], "vover-2026-12-14T00-15-30.125.log");
  EXPECT_EQ(b[1], "vover-2026-12-14T00-15-30.124.log");
  EXPECT_EQ(b[2], "vover-2026-12-14T00-15-30.123.log");
}

#ifndef VOVER_NO_ZLIB
TEST_F(RotateTest, KeepsCountAndCompressesExactLines) {
  // With maxBackups 2, only the two newest of five rotations survive. now_ advances one second
  // before each Rotate, so backups are stamped :31 through :35, and each gzip holds exactly the
  // one line written before its rotation.
  RotatingFile f(opts(true, 2, 0));
  std::vector<std::string> written;
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(f.WriteChecked(line(i)));
    written.push_back(line(i));
    now_ = now_.Add(std::chrono::seconds(1));
    ASSERT_FALSE(f.Rotate());
  }
  auto b = f.Backups();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], "vover-2026-12-14T00-15-35.123.log.gz");
  EXPECT_EQ(b[1], "vover-2026-12-14T00-15-34.123.log.gz");
  EXPECT_EQ(gunzip(tmp_.File("logs/") + b[0]), written[4]);
  EXPECT_EQ(gunzip(tmp_.File("logs/") + b[1]), written[3]);
}

#endif

TEST_F(RotateTest, DropsBackupsByAge) {
  RotatingFile f(opts(false, 0, 2));
  ASSERT_FALSE(f.WriteChecked(line(0)));
  ASSERT_FALSE(f.Rotate());  // backup stamped day 0
  now_ = now_.Add(std::chrono::hours(24));
  ASSERT_FALSE(f.WriteChecked(line(1)));
  ASSERT_FALSE(f.Rotate());  // day 1
  EXPECT_EQ(f.Backups().size(), 2u);
  // Both backups now sit 71 h and 47 h in the past against a 48 h limit. Only the first is
  // dropped; the day-1 backup stays second, behind the one just made.
  now_ = now_.Add(std::chrono::hours(47));  // only day 0 is now older than 2 days
  ASSERT_FALSE(f.WriteChecked(line(2)));
  ASSERT_FALSE(f.Rotate());
  auto b = f.Backups();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1], "vover-2026-12-15T00-15-30.123.log");
}

TEST_F(RotateTest, ZeroOrNegativeSizeMeansDefault) {
  auto o = opts(false, 0, 0);
  o.maxSizeMB = 0;
  // Zero or negative maxSizeMB falls back to the default, 1000 bytes at this 100-byte unit.
  EXPECT_EQ(RotatingFile(o).MaxBytes(), 1000);
  o.maxSizeMB = -5;
  EXPECT_EQ(RotatingFile(o).MaxBytes(), 1000);
}

TEST_F(RotateTest, OversizedWriteFails) {
  RotatingFile f(opts(false, 0, 0));
  // 101 bytes exceeds the 100-byte cap even for an empty file, so rotating cannot help; the write
  // is refused and WriteChecked returns a truthy Error.
  auto err = f.WriteChecked(std::string(101, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write length 101 exceeds maximum file size 100");
}

TEST_F(RotateTest, RedirectedStdioFollowsRotation) {
  // In a child, so the test runner's own stdout/stderr stay untouched.
  std::string path = tmp_.File("logs/vover.log");
  // The child ends with _exit, so it never runs the runner's exit handlers or flushes its copied
  // output buffers.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto o = opts(false, 0, 0);
    RotatingFile f(o);
    f.WriteChecked("first\n");
    // fds 1 and 2 are pointed at the live log file. After SetStdioRedirected(true), Rotate must
    // re-point them at the new file. Hence path ends up holding only the crash output, with
    // "first\n" moved into the backup.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    f.SetStdioRedirected(true);
    f.Rotate();
    ssize_t n = write(2, "crash output\n", 13);
    _exit(n == 13 ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(ReadText(path), "crash output\n");
}

// Returns 0 for a missing path and keeps only the permission and special bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(RotateTest, OnlyARegularFileOfRootIsOpened) {
  mkdir(tmp_.File("logs").c_str(), 0755);
  std::string path = tmp_.File("logs/vover.log");
  std::string target = tmp_.File("root-owned");
  WriteText(target, "precious\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"symlink", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }},
      {"dangling symlink", [&] { ASSERT_EQ(symlink(tmp_.File("new").c_str(), path.c_str()), 0); }},
      {"hard link", [&] { ASSERT_EQ(link(target.c_str(), path.c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"another user's file",
       [&] {
         WriteText(path, "");
         // chown to another uid only succeeds with privilege, so this case needs the test to run
         // as root.
         ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
       }},
  };
  // For each case the path is cleared and planted. Then OpenLogFile and a fresh RotatingFile must
  // both refuse it. The target's content, and the absence of the dangling link's destination, show
  // that nothing was written through the name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    c.plant();
    auto fd = OpenLogFile(path);
    ASSERT_FALSE(fd);
    // The error starts with "refusing log file" followed by the path.
    EXPECT_NE(fd.Err().Message().find("refusing log file " + path), std::string::npos)
        << fd.Err().Message();
    // The log itself refuses to write, and nothing reaches what the name points at.
    RotatingFile f(opts(false, 0, 0));
    EXPECT_TRUE(f.WriteChecked("injected\n"));
    EXPECT_EQ(ReadText(target), "precious\n");
    EXPECT_FALSE(base::PathExists(tmp_.File("new")));
  }
  // With nothing at the path, OpenLogFile creates and opens a fresh file.
  unlink(path.c_str());
  auto fd = OpenLogFile(path);
  ASSERT_TRUE(fd) << fd.Err().Message();
  close(*fd);
}

TEST_F(RotateTest, NewAndRotatedFilesAre0600WhateverTheUmask) {
  // Under umask 0 a created file keeps whatever mode was requested, so seeing 0600 shows the mode
  // is chosen explicitly.
  mode_t old = umask(0);
  mkdir(tmp_.File("logs").c_str(), 0755);
  std::string path = tmp_.File("logs/vover.log");
  // A log left by an older run with a wider mode: the file after it is 0600 all the same.
  WriteText(path, "old\n");
  chmod(path.c_str(), 0644);
  {
    RotatingFile f(opts(true, 0, 0));
    ASSERT_FALSE(f.WriteChecked(line(0)));
    // compress is on here, so the 0644 file is rotated into a gzip backup and a new live file is
    // opened, both expected at 0600.
    ASSERT_FALSE(f.Rotate());
    ASSERT_FALSE(f.WriteChecked(line(1)));
    EXPECT_EQ(modeOf(path), 0600u);
#ifndef VOVER_NO_ZLIB
    auto b = f.Backups();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(modeOf(tmp_.File("logs/") + b[0]), 0600u);
#endif
  }
  // Once that RotatingFile is destroyed and the file removed, a plain fresh create must also yield
  // 0600.
  unlink(path.c_str());
  {
    RotatingFile f(opts(false, 0, 0));
    ASSERT_FALSE(f.WriteChecked(line(2)));
    EXPECT_EQ(modeOf(path), 0600u);
  }
  umask(old);
}

#ifndef VOVER_NO_ZLIB
TEST_F(RotateTest, CompressionNeverFollowsAName) {
  std::string target = tmp_.File("root-owned");
  WriteText(target, "precious\n");
  std::string src = tmp_.File("vover-2026-12-14T00-15-30.123.log");
  WriteText(src, "rotated\n");
  // The .gz destination is a symlink to a precious file. CompressFile must fail (truthy error)
  // rather than write through it, and it must leave the source uncompressed and in place.
  ASSERT_EQ(symlink(target.c_str(), (src + ".gz").c_str()), 0);
  EXPECT_TRUE(CompressFile(src, src + ".gz"));
  EXPECT_EQ(ReadText(target), "precious\n");
  EXPECT_EQ(ReadText(src), "rotated\n");
  // Nor does it read through one.
  std::string link = tmp_.File("vover-2026-12-14T00-15-31.123.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(CompressFile(link, link + ".gz"));
  EXPECT_FALSE(base::PathExists(link + ".gz"));
}
#endif

TEST_F(RotateTest, EnvSettings) {
  setenv("ZELK_LOG_MAX_SIZE_MB", "3", 1);
  setenv("ZELK_LOG_MAX_BACKUPS", "0", 1);
  // "x" is not a number, so maxAgeDays keeps its default of 28. "0" for backups is taken as a real
  // value.
  setenv("ZELK_LOG_MAX_AGE_DAYS", "x", 1);
  setenv("ZELK_LOG_COMPRESS", "false", 1);
  auto o = RotateOptionsFromEnv("/tmp/x.log");
  EXPECT_EQ(o.maxSizeMB, 3);
  EXPECT_EQ(o.maxBackups, 0);
  EXPECT_EQ(o.maxAgeDays, 28);
  EXPECT_FALSE(o.compress);
  // The environment is process-wide, so the variables are cleared for later tests.
  for (const char* v : {"ZELK_LOG_MAX_SIZE_MB", "ZELK_LOG_MAX_BACKUPS", "ZELK_LOG_MAX_AGE_DAYS",
                        "ZELK_LOG_COMPRESS"}) {
    unsetenv(v);
  }
}

}  // namespace
}  // namespace vover::log
