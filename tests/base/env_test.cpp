/*
 * Tests the environment readers. BoolOrDef accepts only a fixed set of spellings, and IntOrDef
 * falls back to the default for any text that is not a plain signed decimal in range. StringOrDef
 * treats a variable that is set but empty as a value.
 */
#include "base/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>

namespace vover::base {
namespace {

constexpr const char* kVar = "VOVER_TEST_ENV_VALUE";

TEST(EnvTest, BoolOrDefTable) {
  unsetenv(kVar);
  EXPECT_TRUE(BoolOrDef(kVar, true));
  EXPECT_FALSE(BoolOrDef(kVar, false));
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    setenv(kVar, t, 1);
    EXPECT_TRUE(BoolOrDef(kVar, false)) << t;
  }
  for (const char* f : {"0", "f", "FALSE", "", "yes", "on", " true", "tRUE"}) {
    setenv(kVar, f, 1);
    // Any text outside the accepted true spellings, including the empty string, reads as false
    // rather than the default.
    EXPECT_FALSE(BoolOrDef(kVar, true)) << "'" << f << "'";
  }
  unsetenv(kVar);
}

TEST(EnvTest, IntOrDefTable) {
  struct Case {
    const char* text;
    long want;
  } cases[] = {{"42", 42},  {"+7", 7}, {"-3", -3}, {"0", 0},     {"12abc", 99}, {" 12", 99},
               {"12 ", 99}, {"", 99},  {"-", 99},  {"0x10", 99}, {"1_000", 99}, {"3.5", 99}};
  for (const auto& c : cases) {
    setenv(kVar, c.text, 1);
    EXPECT_EQ(IntOrDef(kVar, 99), c.want) << "'" << c.text << "'";
  }
  setenv(kVar, std::to_string(LONG_MAX).c_str(), 1);
  EXPECT_EQ(IntOrDef(kVar, 1), LONG_MAX);
  setenv(kVar, std::to_string(LONG_MIN).c_str(), 1);
  EXPECT_EQ(IntOrDef(kVar, 1), LONG_MIN);
  // A number past LONG_MAX yields the default, not a clamped value.
  setenv(kVar, "99999999999999999999999", 1);
  EXPECT_EQ(IntOrDef(kVar, 1), 1);
  unsetenv(kVar);
  EXPECT_EQ(IntOrDef(kVar, 5), 5);
}

TEST(EnvTest, StringOrDefKeepsEmpty) {
  unsetenv(kVar);
  EXPECT_EQ(StringOrDef(kVar, "info"), "info");
  setenv(kVar, "", 1);
  EXPECT_EQ(StringOrDef(kVar, "info"), "");
  unsetenv(kVar);
}

}  // namespace
}  // namespace vover::base
