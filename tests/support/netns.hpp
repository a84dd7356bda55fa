#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace vover::testing {

// Runs a command through /bin/sh (tests only); returns its exit status and output.
struct ShResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};
ShResult Sh(const std::string& cmd);
// Like Sh, but a failure is a test failure with the command's output.
std::string MustSh(const std::string& cmd);

// Sets "lo" up in the calling thread's network namespace.
void BringUpLoopback();

// A unique name for namespaces, links and sockets of this test process.
std::string UniqueName(const std::string& prefix);

// A named network namespace ("ip netns add"), deleted on destruction even when the test failed.
class NetNs {
 public:
  explicit NetNs(const std::string& prefix = "vt");
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  const std::string& Name() const { return name_; }
  // "ip netns exec NAME " + cmd
  ShResult Exec(const std::string& cmd) const;
  std::string MustExec(const std::string& cmd) const;

 private:
  std::string name_;
};

// A veth pair; each end may be moved into a named namespace ("" keeps it here).
// Deleting one end removes both, so the destructor tolerates what is already gone.
class Veth {
 public:
  Veth(const std::string& a, const std::string& nsA, const std::string& b, const std::string& nsB);
  ~Veth();

 private:
  std::string a_, nsA_;
};

// Forks a child that enters fresh namespaces (network and, when asked, mount with private
// propagation), runs fn and exits with 0 when no gtest assertion failed in it. Returns the
// child's exit status (or 128 + signal). Use EXPECT_EQ(RunInChild(...), 0).
int RunInChild(const std::function<void()>& fn, bool newNet = true, bool newMount = true);

// Forks a child that joins the named namespace, then as RunInChild.
int RunInNamedNetns(const std::string& ns, const std::function<void()>& fn, bool newMount = true);

// A fixture whose cases each run on a fresh network namespace of the test's main thread.
// Threads the case starts inherit it. Needs the netns test main (root).
class FreshNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace vover::testing
