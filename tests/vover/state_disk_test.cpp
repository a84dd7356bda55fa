// Disk faults and crashes around the state file. Runs in the private mount namespace of the
// netns test main, so the tiny and read-only file systems are this process's alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"
#include "vover/state/persistent_state.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using vover::testing::ReadText;
using vover::testing::TempDir;
using vover::testing::WriteText;

// Runs `ls -A` and splits its output on newlines, dropping the empty piece left by the trailing
// newline. Because -A lists dot files too, a hidden temporary left behind by a failed save would
// appear in the result.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& l : base::Split(vover::testing::Sh("ls -A '" + dir + "'").out, '\n')) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// A tmpfs mounted for one test and unmounted even when it fails.
class Mount {
 public:
  // Creates the directory with mode 0700 and mounts a tmpfs with the given options. Failures are
  // EXPECTs, not ASSERTs, because a constructor cannot return from the test.
  Mount(const std::string& dir, const char* opts) : dir_(dir) {
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    ok_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, opts) == 0;
    EXPECT_TRUE(ok_) << "mount tmpfs on " << dir;
  }
  // Unmounts only what was mounted; MNT_DETACH lets the unmount go through even if something still
  // has a file open there.
  ~Mount() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
  }
  // MS_REMOUNT keeps the files already written readable while refusing any new writes; returns
  // true on success.
  bool RemountReadOnly() {
    return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string dir_;
  bool ok_ = false;
};

// The 4000 cache entries run from "10.0.0" to "10.0.3999", about 34.9 KB of string data alone
// (10×6 + 90×7 + 900×8 + 3000×9 bytes), more than twice the 16k tmpfs used below.
PersistentState bigState() {
  PersistentState st = PersistentState::Defaults();
  st.ZelkAddress = "https://cp.example.test";
  for (int i = 0; i < 4000; i++) st.MeshCPBypassCache.push_back("10.0." + std::to_string(i));
  return st;
}

// The first save of the small state must fit in the 16 KiB tmpfs, so the failure below comes only
// from the size of the second state.
TEST(StateDiskTest, FullDiskKeepsThePreviousFileAndLeavesNoTemporary) {
  TempDir tmp;
  std::string dir = tmp.File("tiny");
  Mount m(dir, "size=16k");
  std::string path = dir + "/vover.state";
  PersistentState small = PersistentState::Defaults();
  small.ZelkAddress = "https://old.example.test";
  ASSERT_FALSE(savePersistentState(path, small));
  std::string before = ReadText(path);

  PersistentState big = bigState();
  // Creating the temporary succeeds and writing it fails, so the error names the write step.
  base::Error err = savePersistentState(path, big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "writing tmp state file: No space left on device");
  EXPECT_EQ(ReadText(path), before);
  // The directory holds only the state file, so the partly written temporary was removed.
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"vover.state"});
}

TEST(StateDiskTest, ReadOnlyDiskFailsTheSaveCleanly) {
  TempDir tmp;
  std::string dir = tmp.File("ro");
  Mount m(dir, "size=64k");
  std::string path = dir + "/vover.state";
  PersistentState st = PersistentState::Defaults();
  // The save runs before the remount so that there is a file whose bytes must survive.
  ASSERT_FALSE(savePersistentState(path, st));
  std::string before = ReadText(path);
  ASSERT_TRUE(m.RemountReadOnly());
  // Changing State makes a save that went through detectable.
  st.State = "up";
  base::Error err = savePersistentState(path, st);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "creating tmp state file: Read-only file system");
  EXPECT_EQ(ReadText(path), before);
}

// A bad file that cannot be moved aside is the only copy of the enrolment: the daemon must run
// without saving rather than replace it.
TEST(StateDiskTest, BadFileThatCannotBeMovedAsideDisablesSaving) {
  TempDir tmp;
  std::string dir = tmp.File("ro");
  Mount m(dir, "size=64k");
  std::string path = dir + "/vover.state";
  // The JSON stops in the middle of an object, so loading must fail.
  WriteText(path, "{\"version\": \"1\", \"mesh_enrollment\": {\"user_cert_ssh\": ");
  // The remount makes moving the bad file aside fail as well.
  ASSERT_TRUE(m.RemountReadOnly());

  LoadedState loaded = loadPersistentState(path, base::Time::Now());
  EXPECT_TRUE(loaded.err);
  EXPECT_TRUE(loaded.keepOff);
  EXPECT_TRUE(loaded.movedTo.empty());

  fakes::FakeWorld world;
  fakes::LogCapture logs;
  DaemonOptions o;
  o.components = world.Components();
  // The daemon is built on the same directory, so it meets the same unreadable file that cannot be
  // moved.
  auto d = Daemon::New(dir, std::move(o));
  EXPECT_TRUE(logs.Has("failed to load persistent state, starting with defaults"));
  EXPECT_TRUE(logs.Has("state file could not be moved aside, persistent state disabled"));
  EXPECT_TRUE(A::statePath(*d).empty());
  EXPECT_FALSE(d->Down());
  // Neither start-up nor Down touched the bytes, and no save failure was logged.
  EXPECT_EQ(ReadText(path), "{\"version\": \"1\", \"mesh_enrollment\": {\"user_cert_ssh\": ");
  EXPECT_FALSE(logs.Has("failed to save persistent state"));
}

// kill -9 in the middle of saves leaves a complete state file, old or new.
TEST(StateDiskTest, KilledDuringSavesLeavesAValidFile) {
  TempDir tmp;
  std::string path = tmp.File("vover.state");
  PersistentState a = bigState();
  PersistentState b = PersistentState::Defaults();
  b.State = "up";
  // Seeding with b means a file already exists before the first child starts.
  ASSERT_FALSE(savePersistentState(path, b));
  for (int round = 0; round < 20; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child alternates between the big and the small state forever and only stops when it is
    // killed.
    if (pid == 0) {
      for (int i = 0;; i++) {
        PersistentState& st = (i % 2 == 0) ? a : b;
        savePersistentState(path, st);
      }
    }
    // The delay grows from 2 ms in round 0 to 30.5 ms in round 19 (2000 + 1500 × 19 µs), so the
    // kills land at different points within a save.
    usleep(2000 + 1500 * round);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A torn write would show up as a load error, as a moved-aside file, or as a state equal to
    // neither a nor b.
    LoadedState loaded = loadPersistentState(path, base::Time::Now());
    ASSERT_FALSE(loaded.err) << "round " << round << ": " << loaded.err.Message();
    ASSERT_TRUE(loaded.movedTo.empty());
    EXPECT_TRUE(loaded.state == a || loaded.state == b) << "round " << round;
  }
}

}  // namespace
}  // namespace vover::daemon
