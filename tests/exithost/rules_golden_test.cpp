// The exact bytes of the forwarding journal and the sysctl record, and the exact error of each
// malformed file: a journal written by an older daemon must still undo what it recorded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "exithost/rules.hpp"

namespace vover::exithost {
namespace {

// A mismatch also prints the text that came out, ready to paste.
void expectGolden(const char* id, const std::string& got, std::string_view want) {
  EXPECT_EQ(got, want) << id;
  // Wrapping the text in a JSON string and dumping it escapes its quotes and line feeds, so the
  // whole output stays on one GOLDEN| line that a script can pick out.
  if (got != want) std::cout << "GOLDEN|" << id << "|" << base::DumpJson(base::Json(got)) << "\n";
}

TEST(RulesGoldenTest, JournalAndSysctlRecord) {
  ForwardingJournal j;
  j.iptables = {{"iptables-nft", "DOCKER-USER", "-i", "zelk"},
                {"ip6tables-legacy", "FORWARD", "-o", "zelk1"}};
  // The firewalld entry is built in the order name, interface flag, masquerade flag, which matches
  // the keys "iface", "interface" and "masquerade" in the expected text.
  j.firewalld = {"zelk2", true, false};
  j.ufw = {{"in", "zelk3"}, {"out", "zelk4"}};
  // Keys come out in a fixed order rather than sorted: version first, then iptables, firewalld and
  // ufw. The text uses two-space indentation and ends with a line feed, and a journal already
  // written in this form must still decode.
  expectGolden("journal.full", EncodeJournal(j), R"({
  "version": 1,
  "iptables": [
    {
      "bin": "iptables-nft",
      "chain": "DOCKER-USER",
      "dir": "-i",
      "iface": "zelk"
    },
    {
      "bin": "ip6tables-legacy",
      "chain": "FORWARD",
      "dir": "-o",
      "iface": "zelk1"
    }
  ],
  "firewalld": {
    "iface": "zelk2",
    "interface": true,
    "masquerade": false
  },
  "ufw": [
    {
      "dir": "in",
      "iface": "zelk3"
    },
    {
      "dir": "out",
      "iface": "zelk4"
    }
  ]
}
)");
  // An empty journal still writes every section: empty lists, and a firewalld object with an empty
  // name and two false flags.
  expectGolden("journal.empty", EncodeJournal(ForwardingJournal{}), R"({
  "version": 1,
  "iptables": [],
  "firewalld": {
    "iface": "",
    "interface": false,
    "masquerade": false
  },
  "ufw": []
}
)");
  // The first member lists the sysctl keys that were turned on; the second maps interface names to
  // their earlier accept_ra values, stored as strings.
  SysctlRecord r{{"net.ipv4.ip_forward", "net.ipv6.conf.all.forwarding"},
                 {{"default", "1"}, {"eth0", "0"}}};
  expectGolden("sysctl.full", EncodeSysctlRecord(r), R"({
  "forwarding_enabled": [
    "net.ipv4.ip_forward",
    "net.ipv6.conf.all.forwarding"
  ],
  "accept_ra_was": {
    "default": "1",
    "eth0": "0"
  }
}
)");
  expectGolden("sysctl.empty", EncodeSysctlRecord(SysctlRecord{}), R"({
  "forwarding_enabled": [],
  "accept_ra_was": {}
}
)");

  // Each helper reduces a decode to "ok" or the error message, so a body that wrongly decodes
  // still shows up as a readable mismatch.
  auto journalErr = [](std::string_view t) -> std::string {
    auto r = DecodeJournal(t);
    return r ? "ok" : r.Err().Message();
  };
  auto sysctlErr = [](std::string_view t) -> std::string {
    auto r = DecodeSysctlRecord(t);
    return r ? "ok" : r.Err().Message();
  };
  struct BadBody {
    const char* id;
    std::string got;
    const char* want;
  };
  // Most bodies have several wrong fields, so these cases pin which error wins. In journal.order
  // the version type is reported, though ufw and iptables are not lists either. journal.ipt_type
  // shows bin checked before iface. In journal.version the bad ufw entry is reported rather than
  // version 2.
  const BadBody cases[] = {
      {"journal.order", journalErr(R"({"ufw":1,"iptables":2,"version":"1"})"),
       R"(field "version": cannot unmarshal string into integer)"},
      {"journal.version", journalErr(R"({"version":2,"ufw":[{"dir":"both"}]})"),
       R"(field "ufw": [0]: unknown direction "both")"},
      {"journal.ipt_order",
       journalErr(R"({"iptables":[{"iface":"a b","dir":"-s","chain":"INPUT","bin":"sh"}]})"),
       R"(field "iptables": [0]: unknown program "sh")"},
      {"journal.ipt_type", journalErr(R"({"iptables":[{"iface":1,"bin":2}]})"),
       R"(field "iptables": [0]: field "bin": cannot unmarshal number into string)"},
      {"journal.ufw", journalErr(R"({"ufw":[{"iface":"a b","dir":"both"}]})"),
       R"(field "ufw": [0]: unknown direction "both")"},
      {"journal.firewalld", journalErr(R"({"firewalld":{"iface":"a b","masquerade":true}})"),
       R"(field "firewalld": invalid interface name "a b")"},
      {"sysctl.notobject", sysctlErr("[1]"), R"(cannot unmarshal array into object)"},
      {"sysctl.order", sysctlErr(R"({"accept_ra_was":{"eth0":1},"forwarding_enabled":"x"})"),
       R"(field "forwarding_enabled": cannot unmarshal string into array)"},
  };
  for (const auto& c : cases) expectGolden(c.id, c.got, c.want);
}

}  // namespace
}  // namespace vover::exithost
