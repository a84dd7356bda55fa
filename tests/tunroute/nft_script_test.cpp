// nft scripts from typed values only: what the builder writes and what it refuses.
#include "tunroute/nft_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vover::tunroute {
namespace {

using base::Addr;
using base::Prefix;

// One NftIdent constant serves as the table argument in several tests; being constexpr, NftIdent
// must be constructible from a string literal at compile time.
constexpr NftIdent kTable = "zelk_client_nat";

TEST(IfNameTest, AcceptsOnlyPlainNames) {
  // The accepted names mix letters, digits, dot, dash and underscore, and range from one character
  // to fifteen ("abcdefghijklmno"). String() must give the input back unchanged, so parsing never
  // rewrites a name.
  for (const char* ok : {"zelk", "eth0", "wg_0", "br-lan", "eth0.100", "a", "abcdefghijklmno"}) {
    auto n = IfName::Parse(ok);
    ASSERT_TRUE(n) << ok;
    EXPECT_EQ(n->String(), ok);
  }
  // Each of these is a name the kernel would take, or an option, or nft syntax.
  for (const char* bad : {"", "-zelk", "zelk\"", "zelk\" ; flush ruleset ; #", "zk\";{}", "zelk }",
                          "zelk;", "zelk\nflush ruleset", "ze lk", "zelk\t", "zel/k", "zel:k",
                          "abcdefghijklmnop", "zélk", "zelk$x", "zelk*"}) {
    // The rejected set holds the empty name, a leading dash, quotes, semicolons, braces, white
    // space, slash, colon, a non-ASCII letter, and sixteen characters, so the length limit falls
    // between 15 and 16.
    auto n = IfName::Parse(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_TRUE(n.Err().Is(base::ErrorKind::kInvalid));
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the fixed prefix, whatever follows it.
    EXPECT_EQ(n.Err().Message().rfind("invalid interface name \"", 0), 0u) << n.Err().Message();
  }
}

TEST(NftScriptTest, LinesFromTypedValues) {
  auto ifname = IfName::Parse("zelk");
  ASSERT_TRUE(ifname);
  const Addr ip = *Addr::Parse("100.64.0.2");
  NftScript s;
  // Line fills each {} in turn with the next typed argument. All three chained calls end up in s's
  // text, so each call adds to s itself.
  s.Line("add table ip {}", kTable)
      .Line(
          "add chain ip {} postrouting { type nat hook postrouting priority srcnat; policy "
          "accept; }",
          kTable)
      .Line("add rule ip {} postrouting oifname \"{}\" ip saddr != {} snat to {}", kTable, *ifname,
            ip, ip);
  ASSERT_FALSE(s.Err());
  // Lines are joined with "\n" and have no trailing newline. The IfName lands inside the quotes
  // the format supplies, and the Addr is written as dotted text.
  EXPECT_EQ(s.Text(),
            "add table ip zelk_client_nat\n"
            "add chain ip zelk_client_nat postrouting { type nat hook postrouting priority srcnat; "
            "policy accept; }\n"
            "add rule ip zelk_client_nat postrouting oifname \"zelk\" ip saddr != 100.64.0.2 snat "
            "to 100.64.0.2");
}

TEST(NftScriptTest, PrefixesAreWrittenAsCanonicalNetworks) {
  std::vector<Prefix> set;
  for (const char* p : {"10.1.2.3/16", "192.0.2.0/24", "0.0.0.0/0"})
    set.push_back(*Prefix::Parse(p));
  std::vector<Prefix> set6;
  for (const char* p : {"2001:DB8:0:1::5/64", "::ffff:10.0.0.0/104"}) {
    set6.push_back(*Prefix::Parse(p));
  }
  NftScript s;
  s.Line("add element inet {} country_v4 { {} }", NftIdent("zelk_country_classifier"), set)
      .Line("add element inet {} country_v6 { {} }", NftIdent("zelk_country_classifier"), set6)
      .Line("add rule inet {} output ip daddr @country_v4 meta mark set {}",
            NftIdent("zelk_country_classifier"), NftHex{0x7171})
      .Line("add rule inet {} output {}", NftIdent("t"), NftLit("drop"));
  ASSERT_FALSE(s.Err());
  EXPECT_EQ(
      s.Text(),
      "add element inet zelk_country_classifier country_v4 { 10.1.0.0/16, 192.0.2.0/24, "
      "0.0.0.0/0 }\n"
      "add element inet zelk_country_classifier country_v6 { 2001:db8:0:1::/64, "
      "::ffff:10.0.0.0/104 }\n"
      "add rule inet zelk_country_classifier output ip daddr @country_v4 meta mark set 0x7171\n"
      "add rule inet t output drop");
}

TEST(NftScriptTest, CraftedPrefixEntriesNeverBecomeValues) {
  // The attack on a text-pasting builder: close the set, delete someone else's table, reopen.
  for (const char* crafted :
       {"10.0.0.0/8 } ; delete table inet victim ; add element inet zelk_country_classifier "
        "country_v4 { 10.0.0.0/8",
        "10.0.0.0/8;", "10.0.0.0/8\nflush ruleset", "10.0.0.0/8 }", "{ 10.0.0.0/8 }",
        "10.0.0.0/8,11.0.0.0/8", "10.0.0.0/08", "010.0.0.0/8", "10.0.0.0/8/8", "@set/8"}) {
    // Parse refuses any trailing text, separator, brace, leading zero (08, 010), second slash or
    // non-numeric start. A Prefix that Line writes can therefore only hold a real network.
    EXPECT_FALSE(Prefix::Parse(crafted)) << crafted;
  }
}

TEST(NftScriptTest, InvalidValuesSpoilTheWholeScript) {
  struct Case {
    const char* name;
    // Each Case stores a copy of its script, so the error recorded by Line must survive the copy
    // for the loop below to see it.
    NftScript script;
  };
  std::vector<Case> cases;
  {
    NftScript s;
    // The first line is valid, but the default Addr on the second line marks the whole script as
    // failed.
    s.Line("delete table inet {}", NftIdent("victim")).Line("add rule x {}", Addr());
    cases.push_back({"invalid address", s});
  }
  {
    NftScript s;
    s.Line("add element inet t s { {} }", Prefix());
    cases.push_back({"invalid prefix", s});
  }
  {
    NftScript s;
    s.Line("add element inet t s { {} }", std::vector<Prefix>{});
    cases.push_back({"empty element list", s});
  }
  {
    NftScript s;
    // Two placeholders with one argument, and (below) one placeholder with two arguments, are both
    // counted as kInvalid rather than being left blank or ignored.
    s.Line("add table ip {} {}", kTable);
    cases.push_back({"missing argument", s});
  }
  {
    NftScript s;
    s.Line("add table ip {}", kTable, kTable);
    cases.push_back({"extra argument", s});
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(c.script.Err()) << c.name;
    EXPECT_TRUE(c.script.Err().Is(base::ErrorKind::kInvalid)) << c.name;
  }
}

}  // namespace
}  // namespace vover::tunroute
