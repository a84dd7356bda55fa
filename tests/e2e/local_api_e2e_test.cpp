// The built daemon's local API against local users other than root (forked clients with their
// own uids): what one user can do to the daemon's memory and to everyone else's connections.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOwner = 4200;
constexpr const char* kStatus = "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n";

// A peak of resident memory ("VmHWM") in kB, from /proc; -1 when unreadable.
long peakRSSKiB(pid_t pid) {
  std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  auto pos = status.find("VmHWM:");
  if (pos == std::string::npos) return -1;
  return std::strtol(status.c_str() + pos + 6, nullptr, 10);
}

class LocalAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(tmp.Path().c_str(), 0755);  // other users must reach the socket
    ASSERT_TRUE(daemon.Start({VOVER_BIN, "--socket", sock, "--state-dir", tmp.File("state")},
                             tmp.File("vover.out")));
    ASSERT_TRUE(daemon.WaitForLog("daemon started") && WaitForUnix(sock, 5000ms)) << daemon.Log();
  }
  void TearDown() override { EXPECT_EQ(daemon.Stop(), 0) << daemon.Log(); }

  // Whether a status request of `uid` gets the answer `want`.
  bool answersAs(uint32_t uid, int want) {
    return RunAs(uid, [&] { return StatusOf(Roundtrip(sock, kStatus)) == want ? 0 : 1; }) == 0;
  }

  TempDir tmp;
  std::string sock = tmp.File("run/zelk/vover.sock");
  HelperProcess daemon;
};

TEST_F(LocalAPITest, ChunkLineFloodIsAnsweredAndClosedWithMemoryBounded) {
  long before = peakRSSKiB(daemon.Pid());
  ASSERT_GT(before, 0);
  // An unprivileged user; the owner check would only come after the request is read.
  int st = RunAs(4001, [this] {
    int fd = DialUnix(sock);
    if (fd < 0) return 2;
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SendAll(fd, "POST /api/v1/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=");
    std::string block(1 << 20, 'b');
    auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < (512u << 20) && std::chrono::steady_clock::now() - start < 20s;
         sent += block.size()) {
      if (!SendAll(fd, block)) break;
    }
    int status = StatusOf(ReadFor(fd, 3000));
    close(fd);
    return status == 413 || status == 431 ? 0 : 1;
  });
  EXPECT_EQ(st, 0);
  long peak = peakRSSKiB(daemon.Pid());
  EXPECT_LT(peak, 64 * 1024) << "peak resident memory " << peak << " kB, at start " << before;
  EXPECT_EQ(StatusOf(Roundtrip(sock, kStatus)), 200);
}

TEST_F(LocalAPITest, RootAndTheOwnerAreServedWhileEightUsersHoldTheirShare) {
  ASSERT_TRUE(answersAs(kOwner, 200));  // claims the API
  std::vector<std::unique_ptr<ConnectionHolder>> holders;
  int held = 0;
  for (uint32_t uid = 4101; uid <= 4108; uid++) {
    holders.push_back(std::make_unique<ConnectionHolder>(sock, uid, 16));
    ASSERT_GE(holders.back()->Held(), 0);
    held += holders.back()->Held();
  }
  // The others' slots are full; the reserved ones are left.
  EXPECT_EQ(held, 128 - 16);
  EXPECT_TRUE(answersAs(4109, 503));
  EXPECT_EQ(StatusOf(Roundtrip(sock, kStatus)), 200);
  EXPECT_TRUE(answersAs(kOwner, 200));
}

TEST_F(LocalAPITest, AForbiddenAnswerClosesItsConnection) {
  ASSERT_TRUE(answersAs(kOwner, 200));
  int st = RunAs(4300, [this] {
    int fd = DialUnix(sock);
    if (fd < 0) return 2;
    SendAll(fd, kStatus);  // keep-alive asked for
    std::string r = ReadResponse(fd);
    bool closed = ClosedWithin(fd, 2000);
    close(fd);
    if (StatusOf(r) != 403) return 3;
    return closed ? 0 : 1;
  });
  EXPECT_EQ(st, 0);
}

}  // namespace
}  // namespace vover::testing
