#include "netutil/congestion.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vover::netutil {
namespace {

TEST(CongestionTest, MatchesWholeWordsOnly) {
  vover::testing::TempDir tmp;
  std::string path = tmp.File("cc");
  struct Case {
    const char* file;
    const char* name;
    bool want;
  } cases[] = {
      {"reno cubic\n", "bbr", false},      {"reno cubic bbr\n", "bbr", true},
      {"reno cubic bbr2\n", "bbr", false}, {"reno\tBBR\n", "bbr", false},
      {"cubic\n", "cubic", true},
  };
  for (const auto& c : cases) {
    vover::testing::WriteText(path, c.file);
    SetCongestionControlPathForTest(path);
    EXPECT_EQ(CongestionAvailable(c.name), c.want) << c.file << " / " << c.name;
  }
  vover::testing::WriteText(path, "reno bbr\n");
  EXPECT_EQ(DefaultCongestionIfAvailable(), "bbr");
  SetCongestionControlPathForTest(tmp.File("missing"));
  EXPECT_FALSE(CongestionAvailable("reno"));
  EXPECT_EQ(DefaultCongestionIfAvailable(), "");
  SetCongestionControlPathForTest("/proc/sys/net/ipv4/tcp_available_congestion_control");
}

}  // namespace
}  // namespace vover::netutil
