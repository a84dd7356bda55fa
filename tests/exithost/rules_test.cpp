// The pure parts of exit hosting: the NAT script against its golden file, the reading of nft's
// chain listing and of ufw's answers, and the records of changes with malformed input.
#include <gtest/gtest.h>

#include <string>

#include "exithost/rules.hpp"
#include "support/process.hpp"

namespace vover::exithost {
namespace {

using vover::testing::ReadText;
using vover::testing::SourceDir;

tunroute::IfName ifname(const char* s) {
  // The parse result is dereferenced without a check, so only literal names that parse are passed
  // here.
  return *tunroute::IfName::Parse(s);
}

TEST(ExitNatScriptTest, MatchesTheGoldenFile) {
  std::string golden = ReadText(SourceDir() + "/tests/exithost/testdata/exit_nat.nft");
  // An empty read stops the test here, before the comparisons below.
  ASSERT_FALSE(golden.empty());
  // Host bits of the network are dropped; no final line feed.
  auto s = ExitNatScript(ifname("zelk"), *base::Prefix::Parse("100.64.0.2/10"));
  ASSERT_FALSE(s.Err());
  EXPECT_EQ(s.Text(), golden);
  // Thirteen line feeds and none after the last line mean the script has fourteen lines.
  EXPECT_EQ(std::count(s.Text().begin(), s.Text().end(), '\n'), 13);
  // One family's half, for a repair.
  auto v6 = ExitNatFamilyScript(ifname("zelk"), *base::Prefix::Parse("100.64.0.0/10"), true);
  EXPECT_EQ(v6.Text(), golden.substr(golden.find("add table ip6")));
  EXPECT_EQ(ExitNatDeleteScript(true).Text(), "delete table ip6 zelk_exit_client");
  EXPECT_EQ(ExitNatDeleteScript(false).Text(), "delete table ip zelk_exit_client");
  // An invalid network makes the whole script invalid, so nft never runs it.
  EXPECT_TRUE(ExitNatScript(ifname("zelk"), base::Prefix()).Err());
}

TEST(ForeignForwardDropTest, ChainListings) {
  // Builds one base chain entry as nft lists it in JSON; only family, table, hook and policy vary,
  // while the name and handle stay fixed.
  auto chain = [](const std::string& family, const std::string& table, const std::string& hook,
                  const std::string& policy) {
    return R"({"chain":{"family":")" + family + R"(","table":")" + table +
           R"(","name":"c","handle":1,"type":"filter","hook":")" + hook +
           R"(","prio":0,"policy":")" + policy + R"("}})";
  };
  auto listing = [](const std::string& entries) {
    // The metainfo entry comes first, and the comma is added only when chains follow, so the empty
    // case stays valid JSON.
    return R"({"nftables":[{"metainfo":{"version":"1.0.6","json_schema_version":1}})" +
           std::string(entries.empty() ? "" : ",") + entries + "]}";
  };
  struct Case {
    // An empty blocker means no foreign drop was found; otherwise it reads "nftables (family
    // table)" for the first such chain.
    std::string name, json, blocker;
  } cases[] = {
      {"inet filter drop", listing(chain("inet", "filter", "forward", "drop")),
       "nftables (inet filter)"},
      {"iptables' own filter table", listing(chain("ip", "filter", "forward", "drop")), ""},
      {"ip6tables' own filter table", listing(chain("ip6", "filter", "forward", "drop")), ""},
      {"ours", listing(chain("ip", "zelk_exit_client", "forward", "drop")), ""},
      {"firewalld's", listing(chain("inet", "firewalld", "forward", "drop")), ""},
      {"ufw's", listing(chain("inet", "my_ufw_table", "forward", "drop")), ""},
      {"accepting", listing(chain("inet", "filter", "forward", "accept")), ""},
      {"another hook", listing(chain("inet", "filter", "input", "drop")), ""},
      {"the first one counts",
       listing(chain("ip", "filter", "forward", "drop") + "," +
               chain("ip", "mine", "forward", "drop") + "," +
               chain("inet", "later", "forward", "drop")),
       "nftables (ip mine)"},
      {"a regular chain has no hook", listing(R"({"chain":{"family":"inet","table":"t"}})"), ""},
      {"wrong types",
       listing(R"({"chain":{"family":1,"table":[],"hook":"forward","policy":"drop"}})"),
       "nftables ( )"},
      {"empty ruleset", listing(""), ""},
      {"not json", "nft: no such file", ""},
      {"no nftables key", R"({"other":[]})", ""},
      {"nftables not a list", R"({"nftables":{}})", ""},
      {"entries not objects", R"({"nftables":[1,"x",null]})", ""},
      {"chain not an object", R"({"nftables":[{"chain":"x"}]})", ""},
      {"top level array", "[]", ""},
  };
  // A forward hook with drop policy counts unless its table is one of the skipped ones in these
  // cases (filter in ip or ip6, ours, firewalld's, ufw's). In "the first one counts" only "ip
  // mine" is reported. Non-string family and table read as empty, and a malformed listing gives no
  // blocker.
  for (const auto& c : cases) {
    auto got = FindForeignForwardDrop(c.json);
    EXPECT_EQ(got.blocker, c.blocker) << c.name;
    // The hint is checked for one case only; it names the family, the table and the policy.
    if (!c.blocker.empty() && c.name == "inet filter drop") {
      EXPECT_EQ(got.hint,
                "allow forwarding in your nftables config (table inet filter has forward policy "
                "drop)");
    }
  }
  // Control characters in a table name do not reach the log or the status as they are.
  auto odd = FindForeignForwardDrop(listing(chain("inet", "a\\u001bb", "forward", "drop")));
  // The JSON escape puts byte 0x1b into the table name, and that byte must not appear in the
  // blocker.
  EXPECT_EQ(odd.blocker.find('\x1b'), std::string::npos) << odd.blocker;
}

TEST(UfwOutputTest, SkippingAndShowAdded) {
  EXPECT_TRUE(UfwSkipped("Skipping adding existing rule\nSkipping adding existing rule (v6)\n"));
  EXPECT_FALSE(UfwSkipped("Rule added\nRule added (v6)\n"));
  const std::string added =
      "Added user rules (see 'ufw status' for running firewall):\n"
      "ufw route allow in on zelk\n"
      "ufw allow 22/tcp\n";
  // A route allow line matches only with the same direction and the whole interface name: neither
  // "zel" nor "zelk0" matches zelk.
  EXPECT_TRUE(UfwListsRouteAllow(added, "in", "zelk"));
  EXPECT_FALSE(UfwListsRouteAllow(added, "out", "zelk"));
  EXPECT_FALSE(UfwListsRouteAllow(added, "in", "zel"));
  EXPECT_FALSE(UfwListsRouteAllow("ufw route allow in on zelk0\n", "in", "zelk"));
}

TEST(JournalTest, RoundTrip) {
  ForwardingJournal j;
  j.iptables = {{"iptables-nft", "DOCKER-USER", "-i", "zelk"},
                {"ip6tables-legacy", "FORWARD", "-o", "zelk"}};
  j.firewalld = {"zelk", true, false};
  j.ufw = {{"in", "zelk"}, {"out", "zelk"}};
  auto back = DecodeJournal(EncodeJournal(j));
  ASSERT_TRUE(back) << back.Err().Message();
  EXPECT_EQ(*back, j);
  // Empty is true for a default journal and false for j, which fills all three sections.
  EXPECT_TRUE(ForwardingJournal{}.Empty());
  EXPECT_FALSE(j.Empty());
}

TEST(JournalTest, MalformedRecordsAreRefused) {
  // Each body breaks one rule. Some are not JSON or not an object, or have no version or one other
  // than the integer 1. Others have a list that is not a list, an unknown program or a full path,
  // chain INPUT or direction -s. The rest have an interface that looks like an option, holds a
  // space, semicolon or quote, or is not a string.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"version":2})",
      R"({"iptables":[]})",
      R"({"version":1,"iptables":{}})",
      R"({"version":1,"iptables":[{"bin":"sh","chain":"FORWARD","dir":"-i","iface":"zelk"}]})",
      R"({"version":1,"iptables":[{"bin":"/usr/sbin/iptables","chain":"FORWARD","dir":"-i",
          "iface":"zelk"}]})",
      R"({"version":1,"iptables":[{"bin":"iptables","chain":"INPUT","dir":"-i","iface":"zelk"}]})",
      R"({"version":1,"iptables":[{"bin":"iptables","chain":"FORWARD","dir":"-s","iface":"zelk"}]})",
      R"({"version":1,"iptables":[{"bin":"iptables","chain":"FORWARD","dir":"-i","iface":"-j"}]})",
      R"({"version":1,"iptables":[{"bin":"iptables","chain":"FORWARD","dir":"-i",
          "iface":"a;b"}]})",
      R"({"version":1,"iptables":[{"bin":"iptables","chain":"FORWARD","dir":"-i","iface":7}]})",
      R"({"version":1,"ufw":[{"dir":"both","iface":"zelk"}]})",
      R"({"version":1,"ufw":[{"dir":"in","iface":"zelk zelk"}]})",
      R"({"version":1,"firewalld":{"iface":"x\"y","interface":true}})",
      R"({"version":1,"firewalld":{"iface":"zelk","interface":"yes"}})",
      R"({"version":1.5})",
  };
  for (const char* c : cases) EXPECT_FALSE(DecodeJournal(c)) << c;
  // Unknown keys are ignored; absent lists are empty.
  auto ok = DecodeJournal(R"({"version":1,"note":"x"})");
  ASSERT_TRUE(ok) << ok.Err().Message();
  // A journal holding only a version decodes to an empty one.
  EXPECT_TRUE(ok->Empty());
}

TEST(SysctlRecordTest, RoundTripAndMalformed) {
  SysctlRecord r{{"net.ipv4.ip_forward", "net.ipv6.conf.all.forwarding"},
                 {{"default", "1"}, {"eth0", "1"}}};
  auto back = DecodeSysctlRecord(EncodeSysctlRecord(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  for (const char* bad :
       {"", "[1]", R"({"forwarding_enabled":"x"})", R"({"accept_ra_was":{"eth0":1}})"}) {
    EXPECT_FALSE(DecodeSysctlRecord(bad)) << bad;
  }
}

}  // namespace
}  // namespace vover::exithost
