// "ZELK_FORCE_IPV4" is read once per process: the whole check is one test in a process of
// its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/log_capture.hpp"
#include "netutil/dial.hpp"
#include "netutil/test_util.hpp"
#include "support/netns.hpp"

namespace vover::netutil {
namespace {

TEST(ForceIPv4Test, ReadOnceAndForcesOnlyTcp) {
  int port6 = 0, port4 = 0;
  int l6 = testutil::Listen("::1", port6);
  int l4 = testutil::Listen("127.0.0.1", port4);
  ASSERT_GE(l6, 0);
  ASSERT_GE(l4, 0);
  ::setenv("ZELK_FORCE_IPV4", "true", 1);
  ASSERT_TRUE(IsForceIPv4());
  ::setenv("ZELK_FORCE_IPV4", "false", 1);
  EXPECT_TRUE(IsForceIPv4());
  ::unsetenv("ZELK_FORCE_IPV4");

  vover::testing::LogCapture logs;
  auto ctx = base::Context::Background();
  std::string v6 = "[::1]:" + std::to_string(port6);
  // Forced: the IPv6 literal has no IPv4 address, although the listener is there.
  auto c = DialContext(ctx, "tcp", v6);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.Err().Message(), "all DNS servers failed for ::1");
  // An IPv4 address goes through the IPv4-only path and connects.
  c = DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(port4));
  ASSERT_TRUE(c) << c.Err().Message();
  EXPECT_EQ(logs.Count("Using IPv4-only mode (ZELK_FORCE_IPV4)"), 2) << logs.All();
  // "tcp6" and "tcp4" are never forced.
  c = DialContext(ctx, "tcp6", v6);
  ASSERT_TRUE(c) << c.Err().Message();
  c = DialContext(ctx, "tcp4", "127.0.0.1:" + std::to_string(port4));
  ASSERT_TRUE(c) << c.Err().Message();
  EXPECT_EQ(logs.Count("Using IPv4-only mode (ZELK_FORCE_IPV4)"), 2) << logs.All();
  ::close(l6);
  ::close(l4);
}

}  // namespace
}  // namespace vover::netutil
