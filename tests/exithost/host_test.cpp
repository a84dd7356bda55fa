// The host work's decisions against programs that keep state like the real ones (iptables,
// firewall-cmd, ufw, nft) and a proc tree of files: what is added, what is recorded as ours,
// what the teardown and a later clean-up remove, and the forwarding settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "exithost/host.hpp"
#include "fakes/log_capture.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::exithost {
namespace {

using vover::testing::ReadText;
using vover::testing::TempDir;
using vover::testing::WriteText;

base::ExecResult ok(std::string out = "") {
  base::ExecResult r;
  r.exitCode = 0;
  r.stdoutText = std::move(out);
  return r;
}
base::ExecResult fail(std::string out = "") {
  base::ExecResult r;
  r.exitCode = 1;
  r.stderrText = std::move(out);
  r.err = base::Error::New("exit status 1");
  return r;
}

// Programs with just enough state to answer as the real ones do.
struct FakeHostPrograms {
  struct Chain {
    std::string policy = "ACCEPT";
    std::vector<std::string> rules;  // "-i zelk -j ACCEPT", newest first
  };
  std::set<std::string> onPath = {"iptables-nft", "ip6tables-nft", "nft"};
  // bin -> chain -> chain
  std::map<std::string, std::map<std::string, Chain>> ipt;
  bool firewalld = false;
  std::set<std::string> trusted;
  bool masquerade = false;
  bool ufwInstalled = false, ufwActive = false;
  std::vector<std::string> ufwRules;  // "in on zelk"
  bool ufwHidesAdded = false;
  bool failInsert = false;
  // Answers given instead of the real work, by program and first argument ("iptables-nft -D",
  // "firewall-cmd --zone=trusted --remove-interface=zelk", "ufw route delete").
  std::map<std::string, base::ExecResult> broken;
  std::map<std::string, std::string> nftTables;  // family -> what `nft list table` answers
  std::string nftChains = R"({"nftables":[]})";
  std::vector<std::string> calls;

  base::ExecResult run(const std::vector<std::string>& argv, const std::string& in) {
    std::string line = base::Join(argv, " ");
    calls.push_back(line);
    const std::string& p = argv[0];
    if (!onPath.count(p)) return fail("not found");
    for (const auto& [prefix, answer] : broken) {
      if (line.rfind(prefix, 0) == 0) return answer;
    }
    if (p.find("tables") != std::string::npos) return iptables(argv);
    if (p == "firewall-cmd") return firewallCmd(line);
    if (p == "ufw") return ufw(argv);
    if (p == "nft") {
      if (line == "nft -j list chains") return ok(nftChains);
      if (line.rfind("nft list table", 0) == 0) {
        auto it = nftTables.find(argv[3]);
        return it == nftTables.end() ? fail("No such file or directory") : ok(it->second);
      }
      if (line == "nft -f -") {
        for (const char* fam : {"ip", "ip6"}) {
          if (in.find(std::string("add table ") + fam + " ") != std::string::npos) {
            nftTables[fam] = std::string("table ") + fam + " zelk_exit_client { ... }\n";
          }
          if (in.find(std::string("delete table ") + fam + " ") != std::string::npos) {
            nftTables.erase(fam);
          }
        }
        return ok();
      }
    }
    return fail();
  }

  base::ExecResult iptables(const std::vector<std::string>& a) {
    auto& chains = ipt[a[0]];
    if (a.size() == 4 && a[1] == "-n" && a[2] == "-L") {
      auto it = chains.find(a[3]);
      if (it == chains.end()) {
        if (a[3] != "FORWARD") return fail("No chain/target/match by that name.");
        return ok("Chain FORWARD (policy ACCEPT)\n");
      }
      return ok("Chain " + a[3] + " (policy " + it->second.policy + ")\n");
    }
    if (a.size() < 3) return fail();
    std::string rule = base::Join(std::vector<std::string>(a.begin() + 3, a.end()), " ");
    auto it = chains.find(a[2]);
    if (it == chains.end()) return fail("No chain/target/match by that name.");
    auto& rules = it->second.rules;
    auto found = std::find(rules.begin(), rules.end(), rule);
    if (a[1] == "-C") return found != rules.end() ? ok() : fail("Bad rule");
    if (a[1] == "-I") {
      if (failInsert) return fail("iptables: Resource temporarily unavailable.");
      rules.insert(rules.begin(), rule);
      return ok();
    }
    if (a[1] == "-D") {
      if (found == rules.end()) return fail("Bad rule");
      rules.erase(found);
      return ok();
    }
    return fail();
  }

  base::ExecResult firewallCmd(const std::string& line) {
    if (line == "firewall-cmd --state") return firewalld ? ok("running\n") : fail("not running");
    if (!firewalld) return fail("FirewallD is not running");
    // Only runtime changes are expected.
    if (line.find("--permanent") != std::string::npos ||
        line.find("--reload") != std::string::npos) {
      return fail("unexpected");
    }
    const std::string q = "firewall-cmd --zone=trusted --query-interface=";
    const std::string add = "firewall-cmd --zone=trusted --add-interface=";
    const std::string rm = "firewall-cmd --zone=trusted --remove-interface=";
    if (line.rfind(q, 0) == 0) return trusted.count(line.substr(q.size())) ? ok("yes") : fail("no");
    if (line.rfind(add, 0) == 0) {
      trusted.insert(line.substr(add.size()));
      return ok("success");
    }
    if (line.rfind(rm, 0) == 0) {
      trusted.erase(line.substr(rm.size()));
      return ok("success");
    }
    if (line == "firewall-cmd --zone=trusted --query-masquerade") return masquerade ? ok() : fail();
    if (line == "firewall-cmd --zone=trusted --add-masquerade") {
      masquerade = true;
      return ok("success");
    }
    if (line == "firewall-cmd --zone=trusted --remove-masquerade") {
      masquerade = false;
      return ok("success");
    }
    return fail();
  }

  base::ExecResult ufw(const std::vector<std::string>& a) {
    std::string line = base::Join(a, " ");
    if (line == "ufw status") return ok(ufwActive ? "Status: active\n" : "Status: inactive\n");
    if (line == "ufw show added") {
      std::string out = "Added user rules (see 'ufw status' for running firewall):\n";
      if (!ufwHidesAdded) {
        for (const auto& r : ufwRules) out += "ufw route allow " + r + "\n";
      }
      return ok(out);
    }
    if (a.size() == 6 && a[1] == "route" && a[2] == "allow") {
      std::string r = a[3] + " on " + a[5];
      if (std::count(ufwRules.begin(), ufwRules.end(), r)) {
        return ok("Skipping adding existing rule\nSkipping adding existing rule (v6)\n");
      }
      ufwRules.push_back(r);
      return ok("Rule added\nRule added (v6)\n");
    }
    if (a.size() == 7 && a[1] == "route" && a[2] == "delete") {
      std::string r = a[4] + " on " + a[6];
      auto it = std::find(ufwRules.begin(), ufwRules.end(), r);
      if (it == ufwRules.end()) return ok("Could not delete non-existent rule\n");
      ufwRules.erase(it);
      return ok("Rules updated\nRules updated (v6)\n");
    }
    return fail();
  }

  size_t count(const std::string& prefix) const {
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
};

class ExitHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc = tmp.File("proc");
    for (const char* d : {"/sys/net/ipv4", "/sys/net/ipv6/conf/all", "/sys/net/ipv6/conf/default",
                          "/sys/net/ipv6/conf/eth0", "/sys/net/ipv6/conf/lo", "/net"}) {
      vover::testing::MustSh("mkdir -p " + proc + d);
    }
    WriteText(proc + "/sys/net/ipv4/ip_forward", "0\n");
    for (const char* d : {"all", "default", "eth0", "lo"}) {
      WriteText(proc + "/sys/net/ipv6/conf/" + d + "/forwarding", "0\n");
      WriteText(proc + "/sys/net/ipv6/conf/" + d + "/accept_ra", "1\n");
    }
    // Already forwarding: accept_ra has no effect there and stays as it is.
    WriteText(proc + "/sys/net/ipv6/conf/lo/forwarding", "1\n");
  }
  std::unique_ptr<ExitHost> host(bool v6Uplink = false) {
    HostOptions o;
    o.stateDir = tmp.File("state");
    o.procSys = proc + "/sys";
    o.procNet = proc + "/net";
    o.run = [this](const std::vector<std::string>& argv, const std::string& in, base::Duration) {
      return progs.run(argv, in);
    };
    o.lookPath = [this](const std::string& p) { return progs.onPath.count(p) > 0; };
    o.hasIPv6Uplink = [v6Uplink] { return v6Uplink; };
    return std::make_unique<ExitHost>(std::move(o));
  }
  std::string sysctl(const std::string& rel) {
    return std::string(base::TrimSpace(ReadText(proc + "/sys/net/" + rel)));
  }
  std::string journalFile() { return tmp.File("state/") + kForwardingJournalFile; }

  TempDir tmp;
  std::string proc;
  FakeHostPrograms progs;
};

TEST_F(ExitHostTest, ForwardingSettingsAndTheirRecord) {
  fakes::LogCapture logs;
  auto h = host(/*v6Uplink=*/true);
  progs.onPath.erase("nft");
  base::Error err = h->EnsureAdvertiseExit("zelk", *base::Prefix::Parse("100.64.0.0/10"));
  // Without nft the install fails, after forwarding was switched on.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "nft not found (exit-node advertise requires nftables): exec: \"nft\": executable file "
            "not found in $PATH");
  EXPECT_EQ(ReadText(proc + "/sys/net/ipv4/ip_forward"), "1\n");
  EXPECT_EQ(sysctl("ipv6/conf/all/forwarding"), "1");
  EXPECT_TRUE(logs.Has("exit-node advertise: enabling forwarding (was 0)"));
  EXPECT_TRUE(logs.Has("sysctl=net.ipv4.ip_forward"));
  // Router advertisements keep coming wherever they came before; lo forwarded already.
  EXPECT_EQ(sysctl("ipv6/conf/eth0/accept_ra"), "2");
  EXPECT_EQ(sysctl("ipv6/conf/default/accept_ra"), "2");
  EXPECT_EQ(sysctl("ipv6/conf/lo/accept_ra"), "1");
  auto rec = DecodeSysctlRecord(ReadText(tmp.File("state/") + kSysctlRecordFile));
  ASSERT_TRUE(rec) << rec.Err().Message();
  EXPECT_EQ(rec->forwardingEnabled,
            (std::vector<std::string>{"net.ipv4.ip_forward", "net.ipv6.conf.all.forwarding"}));
  EXPECT_EQ(rec->acceptRA.count("eth0"), 1u);
  EXPECT_EQ(rec->acceptRA.count("lo"), 0u);
  EXPECT_TRUE(logs.Has("exit-node advertise: forwarding enabled and left on"));

  // All on already: nothing written, no warning, the record unchanged.
  fakes::LogCapture again;
  progs.onPath.insert("nft");
  ASSERT_FALSE(h->EnsureAdvertiseExit("zelk", *base::Prefix::Parse("100.64.0.0/10")));
  EXPECT_FALSE(again.Has("enabling forwarding"));
  EXPECT_FALSE(again.Has("left on"));
  EXPECT_EQ(progs.count("nft -f -"), 1u);
}

TEST_F(ExitHostTest, WithoutAnIPv6UplinkIPv6IsLeftAlone) {
  auto h = host(false);
  ASSERT_FALSE(h->EnsureAdvertiseExit("zelk", *base::Prefix::Parse("100.64.0.0/10")));
  EXPECT_EQ(sysctl("ipv4/ip_forward"), "1");
  EXPECT_EQ(sysctl("ipv6/conf/all/forwarding"), "0");
  EXPECT_EQ(sysctl("ipv6/conf/eth0/accept_ra"), "1");
}

TEST_F(ExitHostTest, AnUnreadableSettingFailsTheInstall) {
  ::unlink((proc + "/sys/net/ipv4/ip_forward").c_str());
  auto h = host();
  base::Error err = h->EnsureAdvertiseExit("zelk", *base::Prefix::Parse("100.64.0.0/10"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("ip_forward: read " + proc + "/sys/net/ipv4/ip_forward: ", 0), 0u)
      << err.Message();
  EXPECT_EQ(progs.count("nft"), 0u);
}

TEST_F(ExitHostTest, IptablesRulesOfOursAndOfTheAdministrator) {
  // nft backend: Docker; legacy backend: FORWARD DROP, with its filter table listed.
  progs.onPath.insert("iptables-legacy");
  WriteText(proc + "/net/ip_tables_names", "nat\nfilter\n");
  progs.ipt["iptables-nft"]["DOCKER-USER"] = {};
  progs.ipt["iptables-nft"]["FORWARD"] = {"DROP", {}};
  progs.ipt["iptables-legacy"]["FORWARD"] = {"DROP", {"-o zelk -j ACCEPT"}};  // the admin's
  progs.ipt["ip6tables-nft"]["FORWARD"] = {"ACCEPT", {}};
  auto h = host();
  auto rep = h->EnsureExitForwarding("zelk");
  EXPECT_EQ(rep.detected, (std::vector<std::string>{"docker"}));
  EXPECT_EQ(rep.applied, (std::vector<std::string>{"docker", "iptables"}));
  EXPECT_EQ(progs.ipt["iptables-nft"]["DOCKER-USER"].rules,
            (std::vector<std::string>{"-o zelk -j ACCEPT", "-i zelk -j ACCEPT"}));
  EXPECT_TRUE(progs.ipt["iptables-nft"]["FORWARD"].rules.empty());
  EXPECT_EQ(progs.ipt["iptables-legacy"]["FORWARD"].rules,
            (std::vector<std::string>{"-i zelk -j ACCEPT", "-o zelk -j ACCEPT"}));
  // The legacy IPv6 program is never run: its filter table is not listed.
  EXPECT_EQ(progs.count("ip6tables-legacy"), 0u);

  // Again: nothing inserted.
  rep = h->EnsureExitForwarding("zelk");
  EXPECT_TRUE(rep.applied.empty());
  EXPECT_EQ(progs.count("iptables-nft -I") + progs.count("iptables-legacy -I"), 3u);

  // The administrator adds a copy of one of ours; a crash; the clean-up in a new process.
  progs.ipt["iptables-nft"]["DOCKER-USER"].rules.push_back("-i zelk -j ACCEPT");
  h.reset();
  host()->TeardownExitForwarding("zelk");
  EXPECT_EQ(progs.ipt["iptables-nft"]["DOCKER-USER"].rules,
            std::vector<std::string>{"-i zelk -j ACCEPT"});
  EXPECT_EQ(progs.ipt["iptables-legacy"]["FORWARD"].rules,
            std::vector<std::string>{"-o zelk -j ACCEPT"});
  EXPECT_FALSE(base::PathExists(journalFile()));
  // Nothing left to undo: a second teardown runs nothing.
  size_t before = progs.calls.size();
  host()->TeardownExitForwarding("zelk");
  EXPECT_EQ(progs.calls.size(), before);
}

TEST_F(ExitHostTest, AFailedInsertIsNotRecorded) {
  progs.ipt["iptables-nft"]["DOCKER-USER"] = {};
  progs.failInsert = true;
  auto h = host();
  fakes::LogCapture logs;
  auto rep = h->EnsureExitForwarding("zelk");
  EXPECT_TRUE(rep.applied.empty());
  // Each rule is tried and warned about on its own.
  EXPECT_EQ(logs.Count(log::Level::kWarn, "exit-node: insert forward accept"), 2u) << logs.All();
  EXPECT_TRUE(
      logs.Has("iptables-nft -I DOCKER-USER: exit status 1: iptables: Resource temporarily"));
  EXPECT_TRUE(h->Journal().Empty());
  EXPECT_FALSE(base::PathExists(journalFile()));
}

base::ExecResult status4() {
  base::ExecResult r;
  r.exitCode = 4;
  r.stderrText =
      "Another app is currently holding the xtables lock. Perhaps you want to use the "
      "-w option?";
  r.err = base::Error::New("exit status 4");
  return r;
}
base::ExecResult timedOut() {
  base::ExecResult r;
  r.err = base::Error::New("timed out after 30s", base::ErrorKind::kTimeout);
  return r;
}

// A removal that fails keeps its entry, so the record and the chains agree and a second
// teardown (or the clean-up in a new process) removes what is left; a rule that is simply gone
// is no failure.
TEST_F(ExitHostTest, AFailedRemovalStaysRecordedUntilItSucceeds) {
  struct Case {
    const char* name;
    base::ExecResult answer;
    bool newProcess;
  } cases[] = {
      {"status 4, second teardown", status4(), false},
      {"time limit, clean-up", timedOut(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progs.ipt["iptables-nft"]["DOCKER-USER"] = {};
    progs.broken.clear();
    auto h = host();
    ASSERT_EQ(h->EnsureExitForwarding("zelk").applied, std::vector<std::string>{"docker"});
    ASSERT_EQ(h->Journal().iptables.size(), 2u);

    fakes::LogCapture logs;
    progs.broken["iptables-nft -D DOCKER-USER -o"] = c.answer;
    h->TeardownExitForwarding("zelk");
    EXPECT_EQ(progs.ipt["iptables-nft"]["DOCKER-USER"].rules,
              std::vector<std::string>{"-o zelk -j ACCEPT"});
    EXPECT_EQ(h->Journal().iptables,
              (std::vector<IptRule>{{"iptables-nft", "DOCKER-USER", "-o", "zelk"}}));
    EXPECT_TRUE(base::PathExists(journalFile()));
    EXPECT_EQ(logs.Count(log::Level::kWarn, "exit-node: remove forward accept"), 1u) << logs.All();
    EXPECT_TRUE(logs.Has(c.answer.err.Message())) << logs.All();

    progs.broken.clear();
    if (c.newProcess) {
      h.reset();
      h = host();
    }
    h->TeardownExitForwarding("zelk");
    EXPECT_TRUE(progs.ipt["iptables-nft"]["DOCKER-USER"].rules.empty());
    EXPECT_TRUE(h->Journal().Empty());
    EXPECT_FALSE(base::PathExists(journalFile()));
  }

  // Removed by someone else meanwhile: nothing is left to fail.
  auto h = host();
  ASSERT_FALSE(h->EnsureExitForwarding("zelk").applied.empty());
  progs.ipt["iptables-nft"]["DOCKER-USER"].rules = {"-o zelk -j ACCEPT"};
  fakes::LogCapture logs;
  h->TeardownExitForwarding("zelk");
  EXPECT_TRUE(progs.ipt["iptables-nft"]["DOCKER-USER"].rules.empty());
  EXPECT_TRUE(h->Journal().Empty());
  EXPECT_FALSE(logs.Has("exit-node: remove forward accept"));
}

// A check that fails for another reason than absence (iptables' status 1) is an error: the
// chain is left as it is, nothing is inserted or recorded, and the record and the chain agree
// through the teardown.
TEST_F(ExitHostTest, AFailedCheckIsNoAbsence) {
  progs.ipt["iptables-nft"]["DOCKER-USER"] = {};
  auto h = host();
  ASSERT_EQ(h->EnsureExitForwarding("zelk").applied, std::vector<std::string>{"docker"});

  fakes::LogCapture logs;
  progs.broken["iptables-nft -C"] = status4();
  size_t inserts = progs.count("iptables-nft -I");
  auto rep = h->EnsureExitForwarding("zelk");
  EXPECT_TRUE(rep.applied.empty());
  EXPECT_EQ(progs.count("iptables-nft -I"), inserts);
  EXPECT_EQ(progs.ipt["iptables-nft"]["DOCKER-USER"].rules,
            (std::vector<std::string>{"-o zelk -j ACCEPT", "-i zelk -j ACCEPT"}));
  EXPECT_EQ(h->Journal().iptables.size(), 2u);
  EXPECT_EQ(logs.Count(log::Level::kWarn, "exit-node: insert forward accept"), 2u) << logs.All();
  EXPECT_TRUE(
      logs.Has("iptables-nft -C DOCKER-USER: exit status 4: Another app is currently "
               "holding the xtables lock"))
      << logs.All();

  // Nothing there yet and the check failing: still nothing inserted, nothing recorded.
  h->TeardownExitForwarding("zelk");
  EXPECT_TRUE(progs.ipt["iptables-nft"]["DOCKER-USER"].rules.empty());
  EXPECT_TRUE(h->Journal().Empty());
  EXPECT_TRUE(h->EnsureExitForwarding("zelk").applied.empty());
  EXPECT_TRUE(progs.ipt["iptables-nft"]["DOCKER-USER"].rules.empty());
  EXPECT_TRUE(h->Journal().Empty());
  EXPECT_FALSE(base::PathExists(journalFile()));

  progs.broken.clear();
  EXPECT_EQ(h->EnsureExitForwarding("zelk").applied, std::vector<std::string>{"docker"});
  EXPECT_EQ(h->Journal().iptables.size(), 2u);
}

// firewalld's and ufw's changes that fail to go stay recorded too; firewalld's that are gone
// anyway (it was restarted) go from the record.
TEST_F(ExitHostTest, FirewalldAndUfwRemovalsThatFailStayRecorded) {
  progs.onPath.insert({"firewall-cmd", "ufw"});
  progs.firewalld = true;
  progs.ufwActive = true;
  auto h = host();
  auto rep = h->EnsureExitForwarding("zelk");
  ASSERT_EQ(rep.applied, (std::vector<std::string>{"firewalld", "ufw"}));

  progs.broken["firewall-cmd --zone=trusted --remove-interface=zelk"] = fail("DBus timeout");
  progs.broken["firewall-cmd --zone=trusted --remove-masquerade"] = fail("DBus timeout");
  progs.broken["ufw route delete allow out"] = fail("ERROR: Couldn't update rules file");
  // The masquerade went away with a restart: the failure to remove it is no failure.
  progs.masquerade = false;
  h->TeardownExitForwarding("zelk");
  auto j = h->Journal();
  EXPECT_TRUE(j.firewalld.addedInterface);
  EXPECT_FALSE(j.firewalld.addedMasquerade);
  EXPECT_EQ(j.firewalld.iface, "zelk");
  EXPECT_EQ(j.ufw, (std::vector<UfwRule>{{"out", "zelk"}}));
  EXPECT_TRUE(progs.trusted.count("zelk"));
  EXPECT_EQ(progs.ufwRules, std::vector<std::string>{"out on zelk"});

  progs.broken.clear();
  h.reset();
  host()->TeardownExitForwarding("zelk");
  EXPECT_FALSE(progs.trusted.count("zelk"));
  EXPECT_TRUE(progs.ufwRules.empty());
  EXPECT_FALSE(base::PathExists(journalFile()));
}

TEST_F(ExitHostTest, FirewalldGetsRuntimeChangesOnlyAndNeverAReload) {
  progs.onPath.insert("firewall-cmd");
  progs.firewalld = true;
  progs.ipt["iptables-nft"]["FORWARD"] = {"DROP", {}};
  auto h = host();
  auto rep = h->EnsureExitForwarding("zelk");
  EXPECT_EQ(rep.detected, (std::vector<std::string>{"iptables-forward-drop", "firewalld"}));
  // Both are walked: firewalld's zone does not lift iptables' DROP policy.
  EXPECT_EQ(rep.applied, (std::vector<std::string>{"iptables", "firewalld"}));
  EXPECT_TRUE(progs.trusted.count("zelk"));
  EXPECT_TRUE(progs.masquerade);
  EXPECT_EQ(progs.count("firewall-cmd --permanent") + progs.count("firewall-cmd --reload"), 0u);

  // Someone reloads firewalld: the runtime changes are gone, the next ensure puts them back.
  progs.trusted.clear();
  progs.masquerade = false;
  rep = h->EnsureExitForwarding("zelk");
  EXPECT_EQ(rep.applied, (std::vector<std::string>{"firewalld"}));

  h->TeardownExitForwarding("zelk");
  EXPECT_FALSE(progs.trusted.count("zelk"));
  EXPECT_FALSE(progs.masquerade);
  EXPECT_TRUE(progs.ipt["iptables-nft"]["FORWARD"].rules.empty());
}

TEST_F(ExitHostTest, FirewalldSettingsThatWereThereStay) {
  progs.onPath.insert("firewall-cmd");
  progs.firewalld = true;
  progs.trusted = {"zelk"};
  progs.masquerade = true;
  auto h = host();
  auto rep = h->EnsureExitForwarding("zelk");
  EXPECT_TRUE(rep.applied.empty());
  h->TeardownExitForwarding("zelk");
  EXPECT_TRUE(progs.trusted.count("zelk"));
  EXPECT_TRUE(progs.masquerade);
  EXPECT_EQ(progs.count("firewall-cmd --zone=trusted --remove"), 0u);
}

TEST_F(ExitHostTest, UfwRulesOfOursOnlyAndRemovedWhileInactive) {
  progs.onPath.insert("ufw");
  progs.ufwActive = true;
  progs.ufwRules = {"in on zelk"};  // the administrator's
  // ufw owns FORWARD: no rule of ours goes there.
  progs.ipt["iptables-nft"]["FORWARD"] = {"DROP", {}};
  progs.ipt["iptables-nft"]["ufw-before-forward"] = {};
  auto h = host();
  auto rep = h->EnsureExitForwarding("zelk");
  EXPECT_EQ(rep.detected, (std::vector<std::string>{"iptables-forward-drop", "ufw"}));
  EXPECT_EQ(rep.applied, (std::vector<std::string>{"ufw"}));
  EXPECT_TRUE(progs.ipt["iptables-nft"]["FORWARD"].rules.empty());
  EXPECT_EQ(progs.ufwRules, (std::vector<std::string>{"in on zelk", "out on zelk"}));
  EXPECT_EQ(h->Journal().ufw, (std::vector<UfwRule>{{"out", "zelk"}}));
  // A second ensure: ufw skips, nothing changes.
  EXPECT_TRUE(h->EnsureExitForwarding("zelk").applied.empty());

  // Disabled, then the teardown: ours goes, the administrator's stays.
  progs.ufwActive = false;
  h->TeardownExitForwarding("zelk");
  EXPECT_EQ(progs.ufwRules, std::vector<std::string>{"in on zelk"});
}

TEST_F(ExitHostTest, UfwSkippingCountsAsNoChange) {
  progs.onPath.insert("ufw");
  progs.ufwActive = true;
  // Rules ufw has without listing them as added (its rule files edited by hand).
  progs.ufwRules = {"in on zelk", "out on zelk"};
  progs.ufwHidesAdded = true;
  auto h = host();
  auto rep = h->EnsureExitForwarding("zelk");
  EXPECT_TRUE(rep.applied.empty());
  EXPECT_EQ(progs.count("ufw route allow"), 2u);
  EXPECT_TRUE(h->Journal().ufw.empty());
}

TEST_F(ExitHostTest, AForeignBlockerIsReportedAndNeverTouched) {
  progs.nftChains =
      R"({"nftables":[{"chain":{"family":"inet","table":"filter","name":"forward","hook":"forward","policy":"drop"}}]})";
  auto h = host();
  auto rep = h->EnsureExitForwarding("zelk");
  EXPECT_EQ(rep.blocker, "nftables (inet filter)");
  EXPECT_EQ(progs.count("nft -f"), 0u);
  // An invalid interface name runs nothing at all.
  progs.calls.clear();
  EXPECT_TRUE(h->EnsureExitForwarding("ze\"lk").detected.empty());
  EXPECT_TRUE(h->EnsureExitForwarding("").detected.empty());
  EXPECT_TRUE(progs.calls.empty());
}

TEST_F(ExitHostTest, ReconcileRepairsTheNatTableAndTheSettings) {
  auto h = host();
  ASSERT_FALSE(h->EnsureAdvertiseExit("zelk", *base::Prefix::Parse("100.64.0.0/10")));
  progs.calls.clear();
  auto rep = h->Reconcile("zelk");
  EXPECT_TRUE(rep.natRepaired.empty());
  EXPECT_TRUE(rep.sysctlRepaired.empty());
  EXPECT_EQ(progs.count("nft -f -"), 0u);

  // "flush ruleset" and ip_forward back to 0.
  progs.nftTables.clear();
  WriteText(proc + "/sys/net/ipv4/ip_forward", "0\n");
  rep = h->Reconcile("zelk");
  EXPECT_EQ(rep.natRepaired, (std::vector<std::string>{"ip", "ip6"}));
  EXPECT_EQ(rep.sysctlRepaired, std::vector<std::string>{"net.ipv4.ip_forward"});
  EXPECT_EQ(sysctl("ipv4/ip_forward"), "1");
  progs.calls.clear();
  EXPECT_TRUE(h->Reconcile("zelk").natRepaired.empty());
  EXPECT_EQ(progs.count("nft -f -"), 0u);

  h->TeardownAdvertiseExit();
  EXPECT_EQ(progs.count("nft -f -"), 2u);
  // Nothing installed: nothing to repair.
  EXPECT_TRUE(h->Reconcile("zelk").natRepaired.empty());
}

TEST_F(ExitHostTest, AnUnreadableRecordIsSetAside) {
  vover::testing::MustSh("mkdir -p " + tmp.File("state"));
  WriteText(journalFile(), "{ not json");
  fakes::LogCapture logs;
  auto h = host();
  h->TeardownExitForwarding("zelk");
  EXPECT_TRUE(logs.Has("exit-node: record of firewall changes unreadable, set aside"));
  EXPECT_EQ(ReadText(journalFile() + ".bad"), "{ not json");
  // Nothing is known to be ours: the teardown runs nothing.
  EXPECT_TRUE(progs.calls.empty());
}

}  // namespace
}  // namespace vover::exithost
