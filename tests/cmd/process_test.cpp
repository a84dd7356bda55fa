/*
 * Tests three process setup helpers: raiseFileLimit, notifyServiceManager and redirectStdio. The
 * limit and stdio tests change process-wide state, so their bodies run in a child through
 * RunInChild. The parent then only checks that the child exited with status 0 and what it left on
 * disk. The notify test binds its own datagram sockets, points NOTIFY_SOCKET at them and reads
 * back what was sent.
 */
#include "cmd/vover/process.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::entry {
namespace {

// Worked cases: soft 1024 with hard 2048 rises to the hard limit, 2048; soft 1024 with hard 16384
// stops at 4096; 8192/8192 and 256/256 stay where they are, so the soft limit is never lowered and
// never passes the hard one.
TEST(RaiseFileLimitTest, Table) {
  struct Case {
    rlim_t soft, hard, want;
  } cases[] = {{1024, 2048, 2048}, {1024, 16384, 4096}, {8192, 8192, 8192}, {256, 256, 256}};
  for (const auto& c : cases) {
    // In a child: the limits of the test runner stay as they were.
    EXPECT_EQ(vover::testing::RunInChild(
                  [&] {
                    struct rlimit rl = {c.soft, c.hard};
                    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
                    raiseFileLimit();
                    getrlimit(RLIMIT_NOFILE, &rl);
                    EXPECT_EQ(rl.rlim_cur, c.want);
                    // The hard limit itself is left as it was.
                    EXPECT_EQ(rl.rlim_max, c.hard);
                  },
                  false, false),
              0)
        << c.soft << "/" << c.hard;
  }
}

// For an abstract name, sun_path[0] stays the zero from a{} and the name follows it.
int bindDgram(const std::string& name, bool abstract) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  // The +1 covers the path's terminating NUL, or the leading NUL of an abstract name; a name "n"
  // gives offsetof(sun_path) + 2 bytes either way, with no trailing NUL counted for the abstract
  // one.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  // A failed bind closes the socket and returns -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string recvText(int fd) {
  char buf[256];
  struct timeval tv = {2, 0};
  // A 2-second receive timeout turns a message that never arrives into an empty string instead of
  // a hang; longer messages are cut to 256 bytes.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(NotifyTest, PathAndAbstractSockets) {
  vover::testing::TempDir tmp;
  std::string path = tmp.File("notify");
  int fd = bindDgram(path, false);
  ASSERT_GE(fd, 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // notifyServiceManager returns a base::Error, so false means the send succeeded.
  EXPECT_FALSE(notifyServiceManager("READY=1"));
  EXPECT_EQ(recvText(fd), "READY=1");
  close(fd);

  std::string name = vover::testing::UniqueName("vover-notify-");
  int afd = bindDgram(name, true);
  ASSERT_GE(afd, 0);
  // A leading @ names an abstract socket; the test bound it with a leading NUL in the @'s place.
  setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  EXPECT_FALSE(notifyServiceManager("READY=1"));
  EXPECT_EQ(recvText(afd), "READY=1");
  close(afd);

  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notifyServiceManager("READY=1"));  // unset: nothing sent, no error
  setenv("NOTIFY_SOCKET", "relative", 1);
  // A value that starts with neither / nor @ is reported as an error.
  EXPECT_TRUE(notifyServiceManager("READY=1"));
  // The variable is unset again so no later test inherits it.
  unsetenv("NOTIFY_SOCKET");
}

TEST(RedirectStdioTest, StdoutAndStderrLandInTheFile) {
  vover::testing::TempDir tmp;
  std::string path = tmp.File("vover.log");
  EXPECT_EQ(vover::testing::RunInChild(
                [&] {
                  // Only the child's descriptors 1 and 2 are replaced; the parent's stdio stays as
                  // it was.
                  ASSERT_FALSE(redirectStdio(path));
                  // Raw writes to the descriptors bypass stdio buffering, so the file holds
                  // exactly these bytes in this order.
                  ASSERT_EQ(write(1, "out\n", 4), 4);
                  ASSERT_EQ(write(2, "err\n", 4), 4);
                },
                false, false),
            0);
  EXPECT_EQ(vover::testing::ReadText(path), "out\nerr\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits; the log must be created as 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Called in the parent with a path whose directory does not exist, it must return an error.
  EXPECT_TRUE(redirectStdio(tmp.File("missing/dir/x.log")));
}

TEST(RedirectStdioTest, ASymlinkedLogIsRefused) {
  vover::testing::TempDir tmp;
  std::string target = tmp.File("root-owned");
  vover::testing::WriteText(target, "precious\n");
  std::string path = tmp.File("vover.log");
  // The log path is a symlink to another file whose content must survive.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(vover::testing::RunInChild(
                [&] {
                  base::Error err = redirectStdio(path);
                  ASSERT_TRUE(err);
                  // The message pins the refusal itself, not just any failure.
                  EXPECT_NE(err.Message().find("open log file for stdio redirect: refusing"),
                            std::string::npos)
                      << err.Message();
                },
                false, false),
            0);
  // The target still holds its content, so nothing was written or truncated through the link.
  EXPECT_EQ(vover::testing::ReadText(target), "precious\n");
}

}  // namespace
}  // namespace vover::entry
