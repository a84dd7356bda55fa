/*
 * Table tests for SanitizeHostname and IPv6FromIPv4. SanitizeHostname lowercases, turns every byte
 * that is not a letter or digit into a dash, cuts the result to 63 bytes and only then trims
 * dashes from both ends. IPv6FromIPv4 puts the four IPv4 bytes into the low 32 bits of a /64
 * prefix. It reports a wrong prefix length and a non-IPv4 input as errors with distinct causes.
 */
#include "core/naming.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vover::core {
namespace {

TEST(SanitizeHostnameTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"web-01", "web-01"},
      {"--Web_Server.local--", "web-server-local"},
      {"...", ""},
      {"___ ---", ""},
      {"My Laptop", "my-laptop"},
      {"a..b", "a--b"},       // runs inside stay
      {"Zürich", "z--rich"},  // each byte of a non-ASCII character
      {std::string(70, 'A'), std::string(63, 'a')},
      // The limit counts before trimming: 62 dashes and "ab" leave only "a".
      {std::string(62, '.') + "ab", "a"},
      {std::string(63, 'b') + ".c", std::string(63, 'b')},
      {std::string("a\0b", 3), "a-b"},
      {"host\n", "host"},
  };
  // EXPECT_EQ keeps going after a mismatch, so one run reports every failing row, each tagged with
  // its input.
  for (const auto& c : cases) EXPECT_EQ(SanitizeHostname(c.in), c.want) << c.in;
}

TEST(IPv6FromIPv4Test, MapsIntoTheTeamPrefix) {
  // Every expected address below starts with this fixed prefix.
  EXPECT_EQ(TeamIPv6Prefix().String(), "fd7a:656c:6b00:100::/64");
  struct Case {
    const char* v4;
    const char* want;
  } cases[] = {
      {"100.64.1.2", "fd7a:656c:6b00:100::6440:102"},
      {"0.0.0.0", "fd7a:656c:6b00:100::"},
      {"255.255.255.255", "fd7a:656c:6b00:100::ffff:ffff"},
      {"::ffff:100.64.1.2", "fd7a:656c:6b00:100::6440:102"},
  };
  for (const auto& c : cases) {
    auto a = base::Addr::Parse(c.v4);
    // ASSERT ends the test at an unparsable input, before *a is dereferenced.
    ASSERT_TRUE(a) << c.v4;
    auto got = IPv6FromIPv4(TeamIPv6Prefix(), *a);
    // On failure the error text is printed, and got is not dereferenced.
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->String(), c.want);
  }
  // Host bits of the prefix beyond the first 64 do not matter; those within it are kept.
  auto p = base::Prefix::Parse("2001:db8:1:2:ffff::/64");
  ASSERT_TRUE(p);
  auto got = IPv6FromIPv4(*p, base::Addr::V4(10, 0, 0, 1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), "2001:db8:1:2::a00:1");
}

TEST(IPv6FromIPv4Test, Errors) {
  auto p48 = base::Prefix::Parse("fd7a:656c:6b00::/48");
  ASSERT_TRUE(p48);
  auto r = IPv6FromIPv4(*p48, base::Addr::V4(100, 64, 1, 2));
  // A /48 is refused with only the prefix-length cause; HasCause tells the two failure kinds
  // apart.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "ipv6: invalid team prefix (expected /64): got /48");
  EXPECT_TRUE(HasCause(r.Err(), kErrInvalidTeamPrefix));
  EXPECT_FALSE(HasCause(r.Err(), kErrInvalidIPv4ForMapping));

  // A default-constructed Prefix reports its length as -1 in the message.
  r = IPv6FromIPv4(base::Prefix(), base::Addr::V4(100, 64, 1, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "ipv6: invalid team prefix (expected /64): got /-1");

  auto v6 = base::Addr::Parse("2001:db8::1");
  ASSERT_TRUE(v6);
  // A real IPv6 address is refused with the other cause, and its text goes into the message.
  r = IPv6FromIPv4(TeamIPv6Prefix(), *v6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "ipv6: invalid IPv4 address for mapping: 2001:db8::1");
  EXPECT_TRUE(HasCause(r.Err(), kErrInvalidIPv4ForMapping));
  EXPECT_FALSE(HasCause(r.Err(), kErrInvalidTeamPrefix));

  r = IPv6FromIPv4(TeamIPv6Prefix(), base::Addr());
  ASSERT_FALSE(r);
  // A default-constructed Addr prints as "invalid IP".
  EXPECT_EQ(r.Err().Message(), "ipv6: invalid IPv4 address for mapping: invalid IP");
}

}  // namespace
}  // namespace vover::core
