/*
 * Tests Error and Result. An empty Error means success, and wrapping builds context-colon-cause
 * messages while the innermost kind and errno stay reachable. WithCause sets its own kind, yet Is
 * still finds the cause's kind. Errno values map to kinds, and Result holds either a value or an
 * Error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vover::base {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(e.Kind(), ErrorKind::kGeneric);
}

TEST(ErrorTest, WrapReadsContextColonCauseAndKeepsKinds) {
  Error cause = Error::FromErrno(EEXIST, "add route");
  // Each Wrapf prefixes its text and a colon, so two wraps over the errno error read outermost
  // first. Cause drops only the outermost layer.
  Error wrapped = Wrapf(Wrapf(cause, "configure {}", "zelk"), "router");
  EXPECT_EQ(wrapped.Message(), "router: configure zelk: add route: File exists");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kExists));
  EXPECT_EQ(wrapped.Kind(), ErrorKind::kExists);
  EXPECT_EQ(wrapped.Errno(), EEXIST);
  EXPECT_EQ(wrapped.Cause().Message(), "configure zelk: add route: File exists");
}

TEST(ErrorTest, WithCauseKeepsChainUnderOwnText) {
  Error cause = Error::New("boom", ErrorKind::kTimeout);
  Error e = Error::WithCause("mesh did not come up", cause, ErrorKind::kPermanent);
  EXPECT_EQ(e.Message(), "mesh did not come up");
  EXPECT_EQ(e.Kind(), ErrorKind::kPermanent);
  // Is searches the whole chain, so the cause's kTimeout matches even though Kind reports
  // kPermanent.
  EXPECT_TRUE(e.Is(ErrorKind::kTimeout));
  EXPECT_FALSE(e.Is(ErrorKind::kClosed));
}

TEST(ErrorTest, ErrnoKinds) {
  struct Case {
    int err;
    ErrorKind kind;
  } cases[] = {{ENOENT, ErrorKind::kNotFound}, {ESRCH, ErrorKind::kNotFound},
               {EEXIST, ErrorKind::kExists},   {ETIMEDOUT, ErrorKind::kTimeout},
               {EPIPE, ErrorKind::kClosed},    {EACCES, ErrorKind::kGeneric}};
  for (const auto& c : cases) {
    EXPECT_EQ(Error::FromErrno(c.err, "x").Kind(), c.kind) << c.err;
  }
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Errorf("nope {}", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Message(), "nope 1");
  EXPECT_EQ(bad.ValueOr(7), 7);
  EXPECT_EQ(fmt::format("{}", bad.Err()), "nope 1");
}

}  // namespace
}  // namespace vover::base
