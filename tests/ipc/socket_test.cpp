/*
 * Tests the IPC listener helpers in a temporary directory. ListenIPC must create missing parent
 * directories and the socket with fixed modes whatever the umask. It must take over a socket file
 * whose listener is gone, and refuse any path that is not a socket. RemoveIPCEndpoint must
 * tolerate missing paths. IPCAlive serves as the probe for whether a listener answers at a path.
 */
#include "ipc/socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/file.hpp"
#include "support/process.hpp"

namespace vover::ipc {
namespace {

using vover::testing::TempDir;

// lstat rather than stat, so a symlink is reported as itself; on failure st stays zeroed and the
// mode reads as 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST(ListenIPCTest, CreatesDirAndSocketWithModes) {
  TempDir tmp;
  std::string path = tmp.File("run/zelk/vover.sock");
  // With umask 077, modes left to the default would lose all group and other bits, so seeing 0666
  // and 0755 shows ListenIPC sets them explicitly. The umask is restored before any assertion can
  // return early.
  mode_t old = umask(077);
  auto fd = ListenIPC(path);
  umask(old);
  ASSERT_TRUE(fd) << fd.Err().Message();
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 0777, 0666u);
  EXPECT_EQ(modeOf(tmp.File("run/zelk")) & 0777, 0755u);
  EXPECT_TRUE(IPCAlive(path));
  close(*fd);
}

TEST(ListenIPCTest, ReplacesStaleSocket) {
  TempDir tmp;
  std::string path = tmp.File("vover.sock");
  auto first = ListenIPC(path);
  ASSERT_TRUE(first);
  close(*first);  // a crash leaves the file with no listener behind it
  // The socket file still exists here, but nothing accepts on it.
  EXPECT_FALSE(IPCAlive(path));
  auto second = ListenIPC(path);
  ASSERT_TRUE(second) << second.Err().Message();
  EXPECT_TRUE(IPCAlive(path));
  close(*second);
}

TEST(ListenIPCTest, NeverDeletesAFileThatIsNotASocket) {
  TempDir tmp;
  std::string path = tmp.File("vover.sock");
  vover::testing::WriteText(path, "precious");
  auto fd = ListenIPC(path);
  ASSERT_FALSE(fd);
  // The error names the offending path, and the regular file is neither replaced by ListenIPC nor
  // removed by RemoveIPCEndpoint.
  EXPECT_NE(fd.Err().Message().find("open socket " + path), std::string::npos);
  EXPECT_EQ(vover::testing::ReadText(path), "precious");
  RemoveIPCEndpoint(path);
  EXPECT_EQ(vover::testing::ReadText(path), "precious");
  // A symlink to a system file is refused too, so nothing is unlinked or bound through the name.
  ASSERT_EQ(symlink("/etc/passwd", tmp.File("link.sock").c_str()), 0);
  EXPECT_FALSE(ListenIPC(tmp.File("link.sock")));
}

TEST(ListenIPCTest, RemoveToleratesMissing) {
  TempDir tmp;
  RemoveIPCEndpoint(tmp.File("missing.sock"));
  // An empty path is also a no-op.
  RemoveIPCEndpoint("");
  auto fd = ListenIPC(tmp.File("a.sock"));
  ASSERT_TRUE(fd);
  close(*fd);
  RemoveIPCEndpoint(tmp.File("a.sock"));
  EXPECT_FALSE(vover::base::PathExists(tmp.File("a.sock")));
}

}  // namespace
}  // namespace vover::ipc
