// Kernel-facing tests run in a private network and mount namespace, made before any
// thread starts (a mount namespace cannot be unshared once threads share the file system).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>

#include "support/netns.hpp"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  // Test discovery only lists the cases; it needs no namespace.
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET|CLONE_NEWNS): %s (these tests need root)\n",
                 std::strerror(errno));
    return 1;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "make / private: %s\n", std::strerror(errno));
    return 1;
  }
  vover::testing::BringUpLoopback();
  return RUN_ALL_TESTS();
}
