/*
 * Drives Exec, which runs a program from an argument vector and returns an ExecResult holding the
 * exit code, the captured stdout and stderr, and an error. The cases check that stdin is fed and
 * that arguments are passed literally without a shell. They also check the error text for a
 * non-zero exit and for a missing program, that a timeout or a cancelled context kills the child,
 * that the child starts with no blocked signals, and that the output excerpt stays bounded.
 */
#include "base/exec.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace vover::base {
namespace {

TEST(ExecTest, CapturesOutputAndFeedsStdin) {
  ExecOptions o;
  o.stdinText = "table inet zelk_x {}\n";
  // cat copies stdin to stdout while echo writes to stderr, so one run checks both pipes and the
  // stdin feed.
  ExecResult r = Exec(Context(), {"sh", "-c", "cat; echo err >&2"}, o);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "table inet zelk_x {}\n");
  EXPECT_EQ(r.stderrText, "err\n");
}

TEST(ExecTest, NoShellInterpretation) {
  // echo receives the argument as one literal word; a shell would have run $(id) and split the
  // text at the semicolon.
  ExecResult r = Exec(Context(), {"echo", "$(id); rm -rf /"});
  EXPECT_EQ(r.stdoutText, "$(id); rm -rf /\n");
}

TEST(ExecTest, NonZeroExitAndMissingProgram) {
  ExecResult r = Exec(Context(), {"sh", "-c", "echo nope >&2; exit 3"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err.Message(), "exit status 3");
  // Here the excerpt equals the stderr text without its trailing newline.
  EXPECT_EQ(r.OutputExcerpt(), "nope");
  ExecResult missing = Exec(Context(), {"vover-no-such-program"});
  EXPECT_EQ(missing.err.Message(),
            "exec: \"vover-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(missing.err.Is(ErrorKind::kNotFound));
  // A program that never started reports -1 rather than an exit status.
  EXPECT_EQ(missing.exitCode, -1);
}

TEST(ExecTest, KillsChildAtTimeout) {
  ExecOptions o;
  o.timeout = std::chrono::milliseconds(100);
  auto start = SteadyClock::now();
  ExecResult r = Exec(Context(), {"sleep", "30"}, o);
  auto took = SteadyClock::now() - start;
  EXPECT_TRUE(r.err.Is(ErrorKind::kTimeout)) << r.err.Message();
  EXPECT_EQ(r.err.Message(), "timed out after 100ms");
  // The two-second bound shows the child was killed, not waited on for its full 30 seconds.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(ExecTest, ContextEndsChild) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto start = SteadyClock::now();
  ExecResult r = Exec(ctx, {"sleep", "30"});
  t.join();
  EXPECT_TRUE(r.err.Is(ErrorKind::kCancelled)) << r.err.Message();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(2));
}

TEST(ExecTest, ChildStartsWithDefaultSignals) {
  // The daemon blocks SIGTERM; a child must not inherit that.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIGTERM is blocked on this thread only around the spawn and the old mask is restored after it.
  // An all-zero SigBlk line from the child then shows that the mask was reset.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  ExecResult r = Exec(Context(), {"sh", "-c", "grep -E '^SigBlk' /proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.stdoutText, "SigBlk:\t0000000000000000\n");
}

TEST(ExecTest, OutputExcerptIsBounded) {
  ExecResult r = Exec(Context(), {"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x >&2; exit 1"});
  // 100000 bytes of stderr must come back cut to about 4096, with 32 bytes of slack over that.
  EXPECT_LE(r.OutputExcerpt().size(), 4096u + 32u);
}

}  // namespace
}  // namespace vover::base
