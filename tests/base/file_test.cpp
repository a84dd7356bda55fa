#include "base/file.hpp"
#include "base/strings.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::base {
namespace {

using vover::testing::ReadText;
using vover::testing::TempDir;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  auto r = vover::testing::Sh("ls -A '" + dir + "'");
  for (auto& l : Split(r.out, '\n')) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

TEST(AtomicFileTest, WritesWithModeAndCreatesDir) {
  TempDir tmp;
  std::string path = tmp.File("sub/dir/vover.state");
  ASSERT_FALSE(WriteFileAtomic(path, "{}"));
  EXPECT_EQ(ReadText(path), "{}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tmp.File("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(listDir(tmp.File("sub/dir")), std::vector<std::string>{"vover.state"});
}

TEST(AtomicFileTest, EnospcKeepsOldFileAndLeavesNoTemp) {
  TempDir tmp;
  std::string dir = tmp.File("tiny");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k"), 0);
  std::string path = dir + "/vover.state";
  ASSERT_FALSE(WriteFileAtomic(path, "old contents"));
  AtomicWriteOptions o;
  o.stepText = [](AtomicStep s) {
    return s == AtomicStep::kWrite ? std::string("writing tmp state file") : std::string("other");
  };
  Error err = WriteFileAtomic(path, std::string(64 * 1024, 'x'), o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "writing tmp state file: No space left on device");
  EXPECT_EQ(ReadText(path), "old contents");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"vover.state"});
  umount(dir.c_str());
}

TEST(AtomicFileTest, ReadOnlyFileSystemFailsCleanly) {
  TempDir tmp;
  std::string dir = tmp.File("ro");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
  std::string path = dir + "/vover.state";
  ASSERT_FALSE(WriteFileAtomic(path, "old"));
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  Error err = WriteFileAtomic(path, "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), EROFS);
  EXPECT_EQ(ReadText(path), "old");
  umount(dir.c_str());
}

TEST(ReadFileTest, MissingIsNotFound) {
  auto r = ReadFile("/nonexistent/vover.state");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Err().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace vover::base
