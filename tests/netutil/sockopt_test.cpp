/*
 * Tests the TCP socket-option setters on a real loopback connection dialed in the fixture, reading
 * each value back with getsockopt. It also pins the error messages for several failures: a value
 * the kernel refuses, an empty TcpConn, a UDP socket, a Unix socketpair, a non-socket descriptor
 * and a descriptor number that is no longer open. The setters accept either a TcpConn or a raw
 * descriptor. Failures come back as base::Error values with a message, an errno and a kind.
 */
#include "netutil/sockopt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/un.h>

#include "netutil/dialer.hpp"
#include "netutil/test_util.hpp"

namespace vover::netutil {
namespace {

class SockoptTest : public ::testing::Test {
 protected:
  // The listener's pending connection is never accepted; the dialed socket alone is enough to set
  // options on.
  void SetUp() override {
    lfd_ = testutil::Listen("127.0.0.1", port_);
    ASSERT_GE(lfd_, 0);
    auto c = NewDialer().DialContext(base::Context::Background(), "tcp",
                                     "127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(c) << c.Err().Message();
    conn_ = std::move(*c);
  }
  void TearDown() override { ::close(lfd_); }
  int lfd_ = -1;
  int port_ = 0;
  TcpConn conn_;
};

std::string congestionOf(int fd) {
  // The buffer is zero-filled so the returned name is terminated. The getsockopt result is
  // ignored, so a failure yields an empty string.
  char buf[32] = {0};
  socklen_t len = sizeof buf;
  ::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, buf, &len);
  return std::string(buf);
}

TEST_F(SockoptTest, SetsCongestionAndNotsentLowat) {
#ifdef __mips__
  // qemu-user does not pass the text option TCP_CONGESTION to the kernel; natively tested.
  GTEST_SKIP() << "TCP_CONGESTION is not emulated by qemu-user";
#endif
  ASSERT_FALSE(SetTCPCongestion(conn_, "reno"));
  EXPECT_EQ(congestionOf(conn_.Fd()), "reno");
  // The test expects the 131072-byte threshold to read back unchanged through kTCPNotsentLowat.
  ASSERT_FALSE(SetTCPNotsentLowat(conn_, 131072));
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(conn_.Fd(), IPPROTO_TCP, kTCPNotsentLowat, &v, &len), 0);
  EXPECT_EQ(v, 131072);
}

TEST_F(SockoptTest, KernelRefusalNamesTheOption) {
  // The current algorithm is recorded so the test can show that the refused value leaves it
  // unchanged.
  std::string before = congestionOf(conn_.Fd());
  base::Error err = SetTCPCongestion(conn_, "no-such-algo");
  ASSERT_TRUE(err);
  // The kernel's ENOENT shows up both as lowercase text after the option and value, and as
  // Errno().
  EXPECT_EQ(err.Message(), "setsockopt TCP_CONGESTION=no-such-algo: no such file or directory");
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_EQ(congestionOf(conn_.Fd()), before);
  err = setTCPSockoptInt(conn_.Fd(), 9999, 1, "TCP_BOGUS");
  ASSERT_TRUE(err);
  // Only the prefix naming the given option is checked; the kernel's error text follows it.
  EXPECT_EQ(err.Message().rfind("setsockopt TCP_BOGUS: ", 0), 0u) << err.Message();
}

TEST_F(SockoptTest, RefusesWhatIsNotAnOpenTcpConnection) {
  // A default TcpConn holds no descriptor. Both setters report it as a closed connection of kind
  // kClosed.
  TcpConn closed;
  base::Error err = SetTCPCongestion(closed, "reno");
  EXPECT_EQ(err.Message(), "get raw conn: use of closed network connection");
  EXPECT_TRUE(err.Is(base::ErrorKind::kClosed));
  EXPECT_EQ(SetTCPNotsentLowat(closed, 1).Message(),
            "get raw conn: use of closed network connection");

  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  err = SetTCPCongestion(udp, "reno");
  // The type check runs before any setsockopt. Protocol 17 is IPPROTO_UDP.
  EXPECT_EQ(err.Message(), "expected TCP connection, got AF_INET SOCK_DGRAM socket (protocol 17)");
  ::close(udp);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  err = SetTCPNotsentLowat(sv[0], 1);
  EXPECT_EQ(err.Message(), "expected TCP connection, got AF_UNIX SOCK_STREAM socket (protocol 0)");
  ::close(sv[0]);
  ::close(sv[1]);

  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(SetTCPCongestion(fd, "reno").Message(),
            "expected TCP connection, got a descriptor that is not a socket");
  ::close(fd);
  // A descriptor number that is not open.
  EXPECT_EQ(SetTCPCongestion(fd, "reno").Message(), "get raw conn: bad file descriptor");
}

}  // namespace
}  // namespace vover::netutil
