/*
 * Tests TcpConn on a connected loopback pair: the client is dialed with NewDialer and the server
 * side is accepted into a TcpConn. The tests cover writing, reading and end of stream, and how a
 * blocking Read ends. A deadline, a cancel and a context timeout each end it with their own error
 * kind and message. They also cover Release, which hands the descriptor to a new TcpConn. Reads
 * take a context and an optional deadline and return a value-or-error result.
 */
#include "netutil/tcp_conn.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "base/task.hpp"
#include "netutil/dialer.hpp"
#include "netutil/test_util.hpp"

namespace vover::netutil {
namespace {

using namespace std::chrono_literals;

class TcpConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = 0;
    lfd_ = testutil::Listen("127.0.0.1", port);
    ASSERT_GE(lfd_, 0);
    auto c = NewDialer().DialContext(base::Context::Background(), "tcp4",
                                     "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(c) << c.Err().Message();
    client_ = std::move(*c);
    // The accepted socket is made non-blocking and close-on-exec before the server TcpConn is
    // built from it.
    server_ = TcpConn(::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ASSERT_TRUE(server_.Valid());
    port_ = port;
  }
  void TearDown() override { ::close(lfd_); }
  int lfd_ = -1;
  int port_ = 0;
  TcpConn client_, server_;
};

TEST_F(TcpConnTest, ReadsWritesAndSeesTheEnd) {
  ASSERT_FALSE(client_.WriteAll(base::Context::Background(), "hello"));
  char buf[16];
  auto n = server_.Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  // Half-closing the client's write side makes the server's next Read report end of stream as an
  // "EOF" error of kind kClosed, not as a zero count.
  ASSERT_FALSE(client_.CloseWrite());
  auto eof = server_.Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.Err().Message(), "EOF");
  EXPECT_TRUE(eof.Err().Is(base::ErrorKind::kClosed));
  auto remote = client_.RemoteAddr();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->String(), "127.0.0.1:" + std::to_string(port_));
}

TEST_F(TcpConnTest, WaitsEndWithTheContextOrTheDeadline) {
  char buf[4];
  auto start = base::SteadyClock::now();
  // Nothing is sent, so only the deadline 100 ms ahead can end this read; it yields kTimeout with
  // "i/o timeout".
  auto r = server_.Read(base::Context::Background(), buf, sizeof buf, start + 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "i/o timeout");
  EXPECT_TRUE(r.Err().Is(base::ErrorKind::kTimeout));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The task cancels 50 ms into the blocked Read. The 2 s bound shows the cancel itself wakes the
  // wait.
  base::Task t = base::Task::Start("cancel", [c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  start = base::SteadyClock::now();
  r = server_.Read(ctx, buf, sizeof buf);
  t.Join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Err().Is(base::ErrorKind::kCancelled)) << r.Err().Message();
  EXPECT_LT(base::SteadyClock::now() - start, 2s);

  // A context that times out reports the context's own message, unlike the explicit deadline
  // above.
  auto [tctx, tcancel] = base::WithTimeout(base::Context::Background(), 50ms);
  r = server_.Read(tctx, buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "context deadline exceeded");
}

TEST_F(TcpConnTest, ReleaseHandsTheDescriptorOver) {
  // After Release the old object is invalid and writes through it fail as closed. A new TcpConn on
  // the same number writes normally.
  int fd = client_.Release();
  EXPECT_FALSE(client_.Valid());
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(client_.WriteAll(base::Context::Background(), "x").Is(base::ErrorKind::kClosed));
  TcpConn again(fd);
  EXPECT_FALSE(again.WriteAll(base::Context::Background(), "x"));
  // A negative descriptor given to WaitFd is reported as closed.
  EXPECT_TRUE(WaitFd(base::Context::Background(), -1, POLLIN).Is(base::ErrorKind::kClosed));
}

}  // namespace
}  // namespace vover::netutil
