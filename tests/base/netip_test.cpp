/*
 * Tests the address types. Addr parses to a canonical string and unmaps IPv4-mapped IPv6; Prefix
 * parses, masks, and checks containment and overlap; AddrPort, SplitHostPort and JoinHostPort are
 * checked as well. Each parser refuses leading zeros, surrounding space, zones and trailing junk.
 */
#include "base/netip.hpp"

#include <gtest/gtest.h>

namespace vover::base {
namespace {

TEST(NetipTest, AddrParseIsStrictAndCanonical) {
  struct Case {
    const char* in;
    const char* canon;
  } good[] = {{"10.0.0.1", "10.0.0.1"},
              {"0.0.0.0", "0.0.0.0"},
              {"FD00::0001", "fd00::1"},
              {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
              {"2001:db8:0:0:0:0:0:1", "2001:db8::1"}};
  for (const auto& c : good) {
    auto a = Addr::Parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.canon);
  }
  // Refused here: leading zeros, missing octets, octets over 255, trailing space, a zone suffix, a
  // double "::", host names, a prefix length and a sign.
  for (const char* bad : {"", "01.2.3.4", "1.2.3", "256.0.0.1", "1.2.3.4 ", "fe80::1%eth0",
                          "1::2::3", "example.com", "1.2.3.4/32", "-1.2.3.4"}) {
    EXPECT_FALSE(Addr::Parse(bad)) << bad;
  }
}

TEST(NetipTest, MappedAddressesUnmap) {
  auto a = *Addr::Parse("::ffff:10.1.2.3");
  EXPECT_TRUE(a.Is6());
  EXPECT_TRUE(a.Is4In6());
  EXPECT_EQ(a.Unmap(), *Addr::Parse("10.1.2.3"));
  // The mapped form and its IPv4 form compare unequal, so comparing with an IPv4 address needs
  // Unmap first.
  EXPECT_NE(a, a.Unmap());
}

TEST(NetipTest, PrefixParseMaskContains) {
  auto p = *Prefix::Parse("10.1.2.3/16");
  EXPECT_EQ(p.String(), "10.1.2.3/16");
  // String keeps the host bits as written, while Masked clears them: /16 keeps 10.1 and zeroes the
  // last two octets.
  EXPECT_EQ(p.Masked().String(), "10.1.0.0/16");
  EXPECT_TRUE(p.Contains(*Addr::Parse("10.1.255.1")));
  EXPECT_FALSE(p.Contains(*Addr::Parse("10.2.0.1")));
  // /36 keeps the first two groups plus the top nibble of the third, which is 0, so fd00:1:2::5
  // becomes fd00:1::.
  EXPECT_EQ(Prefix::Parse("fd00:1:2::5/36")->Masked().String(), "fd00:1::/36");
  EXPECT_EQ(Prefix::Parse("fd00:1:2::5/24")->Masked().String(), "fd00::/24");
  EXPECT_EQ(Prefix::Parse("0.0.0.0/0")->Masked().String(), "0.0.0.0/0");
  EXPECT_TRUE(Prefix::Parse("10.0.0.0/8")->Overlaps(*Prefix::Parse("10.9.0.0/16")));
  // Prefixes of different families never overlap.
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/8")->Overlaps(*Prefix::Parse("fd00::/8")));
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/", "::/129",
                          "10.0.0.0/8 ", "10.0.0.0/8; delete table inet x", "x/8"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
}

TEST(NetipTest, AddrPortAndSplitHostPort) {
  EXPECT_EQ(AddrPort::Parse("127.0.0.153:53")->String(), "127.0.0.153:53");
  EXPECT_EQ(AddrPort::Parse("[::1]:5353")->String(), "[::1]:5353");
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4:65536"));
  // An IPv6 address with a port must be in brackets.
  EXPECT_FALSE(AddrPort::Parse("::1:53"));
  auto hp = *SplitHostPort("node.example:22");
  EXPECT_EQ(hp.first, "node.example");
  EXPECT_EQ(hp.second, "22");
  EXPECT_EQ(SplitHostPort("[fd00::1]:22")->first, "fd00::1");
  EXPECT_FALSE(SplitHostPort("noport"));
  // More than one colon without brackets is refused.
  EXPECT_FALSE(SplitHostPort("a:b:c"));
  EXPECT_EQ(JoinHostPort("fd00::1", "22"), "[fd00::1]:22");
}

}  // namespace
}  // namespace vover::base
