#include "base/file.hpp"
#include "base/strings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "support/netns.hpp"
#include "support/process.hpp"

// Another user's move in the middle of MakeDirs: called with the path of every mkdir of the
// process; true when it did its work and the mkdir is to fail with EEXIST.
static std::function<bool(const char*)> gMkdirRace;

// Replaces the C library's mkdir for this test binary, so a race lands exactly between the
// first look and the creation.
extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  if (gMkdirRace && gMkdirRace(path)) {
    errno = EEXIST;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

namespace vover::base {
namespace {

using vover::testing::ReadText;
using vover::testing::TempDir;
using vover::testing::WriteText;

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

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(MakeDirsTest, CreatedFoldersGetTheModeWhateverTheUmask) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.File("kept").c_str(), 0700), 0);
  mode_t old = umask(077);
  EXPECT_FALSE(MakeDirs(tmp.File("kept/a/b"), 0755));
  umask(old);
  EXPECT_EQ(modeOf(tmp.File("kept")), 0700u);  // existing folders keep theirs
  EXPECT_EQ(modeOf(tmp.File("kept/a")), 0755u);
  EXPECT_EQ(modeOf(tmp.File("kept/a/b")), 0755u);
  // An existing symlink to a folder is a folder (as /var/run is).
  ASSERT_EQ(symlink(tmp.File("kept").c_str(), tmp.File("run").c_str()), 0);
  EXPECT_FALSE(MakeDirs(tmp.File("run/zelk"), 0755));
  EXPECT_EQ(modeOf(tmp.File("kept/zelk")), 0755u);
  EXPECT_EQ(modeOf(tmp.File("kept")), 0700u);
}

TEST(MakeDirsTest, ARaceLeavesWhatAnotherUserMadeAlone) {
  TempDir tmp;
  std::string victim = tmp.File("victim");
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  std::string path = tmp.File("logs/vover");
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool fails;
  } cases[] = {
      // A symlink appears where the folder was to be made: refused, the target keeps its mode.
      {"symlink to a folder", [&] { symlink(victim.c_str(), path.c_str()); }, true},
      {"file", [&] { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }, true},
      // A real folder made by someone else in between is used as it is, mode and all.
      {"folder", [&] { ::syscall(SYS_mkdirat, AT_FDCWD, path.c_str(), 0700); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::rmdir(path.c_str());
    ::unlink(path.c_str());
    gMkdirRace = [&](const char* p) {
      if (path != p) return false;
      c.plant();
      return true;
    };
    Error err = MakeDirs(path, 0755);
    gMkdirRace = nullptr;
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    EXPECT_EQ(modeOf(victim), 0700u);
    if (!c.fails) {
      EXPECT_EQ(modeOf(path), 0700u);
    }
  }
}

TEST(ReadFileTest, MissingIsNotFound) {
  auto r = ReadFile("/nonexistent/vover.state");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Err().Is(ErrorKind::kNotFound));
}

TEST(FileAtTest, StaysInsideTheOpenDirectoryAndNeverFollowsLinks) {
  TempDir tmp;
  std::string dir = tmp.File("d");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  // The folder's path moves and another takes its place: the write still lands in the first.
  ASSERT_EQ(rename(dir.c_str(), tmp.File("moved").c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  AtomicWriteOptions o;
  o.mode = 0644;
  ASSERT_FALSE(WriteFileAtomicAt(dfd, "de.json", "{}", o));
  EXPECT_EQ(ReadText(tmp.File("moved/de.json")), "{}");
  EXPECT_FALSE(PathExists(dir + "/de.json"));
  struct stat st {};
  ASSERT_EQ(stat(tmp.File("moved/de.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = ReadFileAt(dfd, "de.json");
  ASSERT_TRUE(back) << back.Err().Message();
  EXPECT_EQ(*back, "{}");

  // A link in the file's place is neither read nor written through.
  WriteText(tmp.File("secret"), "root only");
  ASSERT_EQ(symlink(tmp.File("secret").c_str(), tmp.File("moved/fr.json").c_str()), 0);
  auto viaLink = ReadFileAt(dfd, "fr.json");
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.Err().Is(ErrorKind::kInvalid)) << viaLink.Err().Message();
  ASSERT_FALSE(WriteFileAtomicAt(dfd, "fr.json", "new", o));
  EXPECT_EQ(ReadText(tmp.File("secret")), "root only") << "the rename replaced the link itself";
  ASSERT_EQ(mkfifo(tmp.File("moved/it.json").c_str(), 0644), 0);
  auto fifo = ReadFileAt(dfd, "it.json");
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.Err().Is(ErrorKind::kInvalid));
  EXPECT_TRUE(ReadFileAt(dfd, "absent.json").Err().Is(ErrorKind::kNotFound));
  auto big = ReadFileAt(dfd, "de.json", 1);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.Err().Is(ErrorKind::kInvalid));

  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    Error err = WriteFileAtomicAt(dfd, bad, "x", o);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.Is(ErrorKind::kInvalid)) << bad;
  }
  EXPECT_FALSE(PathExists(tmp.File("x")));
  close(dfd);
}

}  // namespace
}  // namespace vover::base
