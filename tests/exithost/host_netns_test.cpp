// The host work of an offered exit against the real kernel, nft, iptables-nft and
// iptables-legacy, in three fresh namespaces (peer, exit, wan): TCP and UDP from the peer reach
// wan masqueraded and with a clamped MSS whatever firewall the exit runs; drift is repaired by
// one reconcile; the forwarding settings keep router advertisements; and the teardown and the
// clean-up after a crash leave the exit as it was, but for the forwarding left on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "exit_lab.hpp"
#include "exithost/host.hpp"
#include "fakes/log_capture.hpp"
#include "net_snapshot.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::exithost {
namespace {

using testing::ExitLab;
using vover::testing::HelperProcess;
using vover::testing::InNetns;
using vover::testing::MustSh;
using vover::testing::NetSnapshot;
using vover::testing::ProbeResult;
using vover::testing::ReadText;
using vover::testing::SameNetState;
using vover::testing::SourceDir;
using vover::testing::TempDir;

std::string dockerRules() {
  return SourceDir() + "/tests/fixtures/docker/rules-20.10";
}

// Every call of the host work runs on a thread inside the exit namespace, as the daemon does
// in its own.
class HostNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lab = std::make_unique<ExitLab>();
    ASSERT_TRUE(lab->Ok());
  }
  std::unique_ptr<ExitHost> newHost(bool withNft = true) {
    HostOptions o;
    o.stateDir = state.Path();
    if (!withNft) o.lookPath = [](const std::string& p) { return p != "nft" && base::LookPath(p); };
    return lab->NewHost(std::move(o));
  }
  base::Error install(ExitHost& h, ForwardingReport* rep = nullptr) { return lab->Install(h, rep); }
  ReconcileReport reconcile(ExitHost& h) { return lab->Reconcile(h); }
  void teardown(ExitHost& h) { lab->Teardown(h); }
  NetSnapshot snap() { return NetSnapshot::Take(lab->Exit(), "/dev/null").WithoutFlows(); }
  void expectTraffic(const std::string& why) { lab->ExpectTraffic(why); }

  TempDir state{"vover-exithost-state"};
  std::unique_ptr<ExitLab> lab;
};

struct FirewallCase {
  std::string name;
  std::string setup;  // run in the exit namespace before the install
  std::vector<std::string> detected, applied;
  std::string blocker;
  bool passes = true;
};

class HostFirewallCases : public HostNetnsTest,
                          public ::testing::WithParamInterface<FirewallCase> {};

TEST_P(HostFirewallCases, TrafficPassesMasqueradedAndTheTeardownRestores) {
  const FirewallCase& c = GetParam();
  if (!c.setup.empty()) lab->MustInExit("sh -c '" + c.setup + "'");
  NetSnapshot before = snap();

  auto h = newHost();
  ForwardingReport rep;
  ASSERT_FALSE(install(*h, &rep));
  EXPECT_EQ(rep.detected, c.detected);
  EXPECT_EQ(rep.applied, c.applied);
  EXPECT_EQ(rep.blocker, c.blocker);
  if (c.passes) {
    expectTraffic("after the install");
  } else {
    EXPECT_FALSE(lab->Tcp(false).ok);
    EXPECT_FALSE(lab->Udp(false).ok);
  }
  // Repeating it changes nothing.
  ForwardingReport again;
  InNetns(lab->Exit(), [&] { again = h->EnsureExitForwarding("zelk"); });
  EXPECT_TRUE(again.applied.empty());

  teardown(*h);
  NetSnapshot after = snap();
  EXPECT_TRUE(SameNetState(before.WithForwardingMasked(), after.WithForwardingMasked()));
  EXPECT_EQ(lab->MustInExit("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Exit, HostFirewallCases,
    ::testing::Values(
        FirewallCase{"none", "", {}, {}, ""},
        FirewallCase{"nft_forward_drop",
                     "iptables-nft -P FORWARD DROP && ip6tables-nft -P FORWARD DROP",
                     {"iptables-forward-drop"},
                     {"iptables"},
                     ""},
        // iptables-nft lists ACCEPT, yet the legacy chain drops: both backends are walked.
        FirewallCase{"legacy_forward_drop",
                     "iptables-legacy -P FORWARD DROP && ip6tables-legacy -P FORWARD DROP",
                     {"iptables-forward-drop"},
                     {"iptables"},
                     ""},
        FirewallCase{
            "docker_nft", "iptables-nft-restore < " + dockerRules(), {"docker"}, {"docker"}, ""},
        FirewallCase{"docker_legacy",
                     "iptables-legacy-restore < " + dockerRules(),
                     {"docker"},
                     {"docker"},
                     ""},
        FirewallCase{
            "docker_nft_and_legacy_drop",
            "iptables-nft-restore < " + dockerRules() + " && iptables-legacy -P FORWARD DROP",
            {"docker"},
            {"docker", "iptables"},
            ""},
        FirewallCase{"foreign_inet_drop",
                     "nft add table inet filter && nft add chain inet filter forward \"{ type "
                     "filter hook forward priority 0; policy drop; }\"",
                     {},
                     {},
                     "nftables (inet filter)",
                     false}),
    [](const auto& info) { return info.param.name; });

struct DriftCase {
  std::string name;
  std::string setup;  // before the install
  std::string drift;  // after it
  std::vector<std::string> nat, sysctls, applied;
};

class HostDriftCases : public HostNetnsTest, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(HostDriftCases, OneReconcileHealsTheNextChangesNothing) {
  const DriftCase& c = GetParam();
  if (!c.setup.empty()) lab->MustInExit("sh -c '" + c.setup + "'");
  auto h = newHost();
  ASSERT_FALSE(install(*h));
  lab->MustInExit("sh -c '" + c.drift + "'");
  ReconcileReport first = reconcile(*h);
  EXPECT_EQ(first.natRepaired, c.nat);
  EXPECT_EQ(first.sysctlRepaired, c.sysctls);
  EXPECT_EQ(first.forwarding.applied, c.applied);
  expectTraffic("after the reconcile");
  NetSnapshot healed = snap();
  ReconcileReport second = reconcile(*h);
  EXPECT_TRUE(second.natRepaired.empty() && second.sysctlRepaired.empty() &&
              second.forwarding.applied.empty());
  EXPECT_TRUE(SameNetState(healed, snap()));
  teardown(*h);
}

INSTANTIATE_TEST_SUITE_P(
    Exit, HostDriftCases,
    ::testing::Values(
        // Debian's /etc/nftables.conf starts with it.
        DriftCase{"flush_ruleset", "", "nft flush ruleset", {"ip", "ip6"}, {}, {}},
        DriftCase{"restore_without_our_rules",
                  "iptables-nft-restore < " + dockerRules(),
                  "iptables-nft-restore < " + dockerRules(),
                  {},
                  {},
                  {"docker"}},
        DriftCase{"docker_restart",
                  "iptables-nft-restore < " + dockerRules(),
                  "sh " + SourceDir() + "/tests/fixtures/docker/restart.sh iptables-nft",
                  {},
                  {},
                  {}},
        DriftCase{"forward_back_to_drop", "", "iptables-nft -P FORWARD DROP", {}, {}, {"iptables"}},
        DriftCase{"ip_forward_back_to_0",
                  "",
                  "sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0",
                  {},
                  {"net.ipv4.ip_forward", "net.ipv6.conf.all.forwarding"},
                  {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostNetnsTest, TeardownKeepsTheAdministratorsRuleAndMakesNoLegacyTable) {
  lab->MustInExit("iptables-nft -P FORWARD DROP");
  lab->MustInExit("iptables-nft -A FORWARD -i zelk -j ACCEPT");
  NetSnapshot before = snap();
  auto h = newHost();
  ForwardingReport rep;
  ASSERT_FALSE(install(*h, &rep));
  EXPECT_EQ(rep.applied, std::vector<std::string>{"iptables"});
  EXPECT_EQ(lab->MustInExit("iptables-nft -S FORWARD"),
            "-P FORWARD DROP\n-A FORWARD -o zelk -j ACCEPT\n-A FORWARD -i zelk -j ACCEPT\n");
  teardown(*h);
  EXPECT_EQ(lab->MustInExit("iptables-nft -S FORWARD"),
            "-P FORWARD DROP\n-A FORWARD -i zelk -j ACCEPT\n");
  // No legacy table was ever listed, so none exists now.
  EXPECT_EQ(lab->MustInExit("cat /proc/net/ip_tables_names /proc/net/ip6_tables_names"), "");
  EXPECT_TRUE(SameNetState(before.WithForwardingMasked(), snap().WithForwardingMasked()));
}

TEST_F(HostNetnsTest, AFailedInstallAndACrashedOneLeaveOnlyForwardingOn) {
  lab->MustInExit("sh -c 'iptables-nft-restore < " + dockerRules() + "'");
  NetSnapshot before = snap();

  // Without nft: forwarding is on, nothing else changed.
  {
    auto h = newHost(/*withNft=*/false);
    base::Error err = install(*h);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("nft not found (exit-node advertise requires nftables): ", 0),
              0u);
    EXPECT_EQ(lab->MustInExit("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_TRUE(SameNetState(before.WithForwardingMasked(), snap().WithForwardingMasked()));
  }
  // An install, then a crash: the next process's clean-up reads the record in the state folder.
  {
    auto h = newHost();
    ForwardingReport rep;
    ASSERT_FALSE(install(*h, &rep));
    EXPECT_EQ(rep.applied, std::vector<std::string>{"docker"});
    EXPECT_TRUE(base::PathExists(state.File(kForwardingJournalFile)));
  }
  auto cleanup = newHost();
  teardown(*cleanup);
  EXPECT_FALSE(base::PathExists(state.File(kForwardingJournalFile)));
  EXPECT_TRUE(SameNetState(before.WithForwardingMasked(), snap().WithForwardingMasked()));
}

TEST_F(HostNetnsTest, ForwardingKeepsTheRouterAdvertisedDefaultRoute) {
  // A fresh lab whose exit takes its IPv6 uplink from router advertisements, with forwarding
  // mixed per interface.
  lab = std::make_unique<ExitLab>(/*ipv6Default=*/false);
  ASSERT_TRUE(lab->Ok());
  lab->MustInExit("sysctl -qw net.ipv6.conf.zelk.forwarding=1 net.ipv6.conf.up0.accept_ra=1");
  MustSh("ip -n " + lab->Wan() + " addr add 2001:db8:77::2/64 dev w0 nodad");
  TempDir dns{"vover-exithost-ra"};
  HelperProcess ra;
  ASSERT_TRUE(
      ra.Start({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                "--pid-file=" + dns.File("pid"), "--interface=w0", "--bind-interfaces",
                "--enable-ra", "--dhcp-range=2001:db8:77::,ra-only,64", "--ra-param=w0,10,600"},
               dns.File("log"), lab->Wan()));
  auto hasRARoute = [&] {
    return lab->MustInExit("ip -6 route show default proto ra").find("dev up0") !=
           std::string::npos;
  };
  for (int i = 0; i < 100 && !hasRARoute(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(hasRARoute()) << ra.Log();
  NetSnapshot before = snap();

  fakes::LogCapture logs;
  auto h = newHost();
  ASSERT_FALSE(install(*h));
  EXPECT_EQ(lab->MustInExit("sysctl -n net.ipv6.conf.all.forwarding"), "1\n");
  // The switch to forwarding did not drop the route, and the next advertisement keeps it.
  EXPECT_TRUE(hasRARoute());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(hasRARoute());
  EXPECT_EQ(lab->MustInExit("sysctl -n net.ipv6.conf.up0.accept_ra"), "2\n");
  // zelk forwarded already: its accept_ra had no effect and stays.
  EXPECT_EQ(lab->MustInExit("sysctl -n net.ipv6.conf.zelk.accept_ra"), "1\n");
  EXPECT_TRUE(logs.Has("exit-node advertise: forwarding enabled and left on"));
  auto rec = DecodeSysctlRecord(ReadText(state.File(kSysctlRecordFile)));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->acceptRA.count("up0"), 1u);
  EXPECT_EQ(rec->acceptRA.count("zelk"), 0u);
  expectTraffic("through the advertised route");

  teardown(*h);
  // Forwarding stays on, accept_ra stays 2 where forwarding is on, nothing else differs.
  EXPECT_EQ(lab->MustInExit("sysctl -n net.ipv6.conf.all.forwarding net.ipv4.ip_forward"),
            "1\n1\n");
  EXPECT_EQ(lab->MustInExit("sysctl -n net.ipv6.conf.up0.accept_ra"), "2\n");
  NetSnapshot after = snap();
  EXPECT_TRUE(SameNetState(before.WithForwardingMasked(), after.WithForwardingMasked()));
  ra.Stop();
}

}  // namespace
}  // namespace vover::exithost
