// Whether the kernel offers WireGuard, asked of the guest kernel: the check itself makes the
// kernel load the module (through its module request, busybox's modprobe here), and answers
// false where that request cannot succeed.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qemu/guest_lab.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "wg/wgdata.hpp"

namespace vover::qemutest {
namespace {

using namespace std::chrono_literals;

constexpr char kModprobe[] = "/proc/sys/kernel/modprobe";

bool loaded() {
  return ::access("/sys/module/wireguard", F_OK) == 0;
}

// Unloads the module; links of namespaces deleted just before may still hold it for a moment.
void unload() {
  for (int i = 0; i < 100 && loaded(); i++) {
    testing::Sh("rmmod wireguard");
    if (loaded()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(loaded()) << "wireguard.ko stays loaded";
}

class AvailabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InGuest()) GTEST_SKIP() << "runs only in the qemu guest";
    saved_ = testing::ReadText(kModprobe);
  }
  void TearDown() override {
    if (!saved_.empty()) testing::WriteText(kModprobe, saved_);
  }
  std::string saved_;
};

TEST_F(AvailabilityTest, TheCheckLoadsTheModule) {
  unload();
  EXPECT_TRUE(wg::KernelWireGuardAvailable());
  EXPECT_TRUE(loaded());
  // Loaded, it answers at once.
  EXPECT_TRUE(wg::KernelWireGuardAvailable());
}

TEST_F(AvailabilityTest, FalseWhenTheModuleCannotBeLoaded) {
  unload();
  testing::WriteText(kModprobe, "/bin/false\n");
  EXPECT_FALSE(wg::KernelWireGuardAvailable());
  EXPECT_FALSE(loaded());
}

}  // namespace
}  // namespace vover::qemutest
