// The host work of an offered exit with the real firewalld 1.3.3 (both of its backends) and ufw
// 0.36.2, extracted from their Debian packages into the build tree and run in the exit
// namespace with a private /run, bus and configuration: traffic passes, nothing of theirs or
// of others (a runtime port, Docker's chains, an administrator's rule) is lost, their reloads
// and restarts are repaired by one reconcile, and the teardown and the clean-up after a crash
// leave their configuration as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "exit_lab.hpp"
#include "exithost/host.hpp"
#include "net_snapshot.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace vover::exithost {
namespace {

using testing::ExitLab;
using vover::testing::MustSh;
using vover::testing::NetSnapshot;
using vover::testing::SameNetState;
using vover::testing::Sandbox;
using vover::testing::Sh;
using vover::testing::SourceDir;
using vover::testing::WriteText;

std::string debs() {
  return vover::testing::FetchDebs("exit-firewalls",
                                   {"firewalld", "python3-firewall", "python3-nftables", "ufw"});
}

std::string dockerLoad() {
  // What dockerd adds to a firewall it shares: its chains, nothing flushed.
  return "iptables-nft-restore --noflush < " + SourceDir() + "/tests/fixtures/docker/rules-20.10";
}

// The lab, then a private /run and bus in this test's mount namespace, and a folder of
// wrappers on PATH through which the host work (and the test) reach the extracted programs.
class FirewallInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = debs();
    lab = std::make_unique<ExitLab>();
    ASSERT_TRUE(lab->Ok());
    sb = std::make_unique<Sandbox>();
    bin = sb->Scratch() + "/bin";
    MustSh("mkdir -p " + bin);
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    host.reset();
    sb.reset();
    setenv("PATH", oldPath.c_str(), 1);
    lab.reset();
  }
  void wrapper(const std::string& name, const std::string& script, const std::string& env = "") {
    WriteText(bin + "/" + name,
              "#!/bin/sh\n" + env + "exec /usr/bin/python3 " + script + " \"$@\"\n");
    MustSh("chmod 755 " + bin + "/" + name);
  }
  std::unique_ptr<ExitHost> newHost() {
    HostOptions o;
    o.stateDir = sb->Scratch() + "/state";
    return lab->NewHost(std::move(o));
  }
  ForwardingReport install(ExitHost& h) {
    ForwardingReport rep;
    EXPECT_FALSE(lab->Install(h, &rep));
    return rep;
  }
  ReconcileReport reconcile(ExitHost& h) { return lab->Reconcile(h); }
  void teardown(ExitHost& h) { lab->Teardown(h); }
  void expectTraffic(const std::string& why) { lab->ExpectTraffic(why); }
  std::string inExit(const std::string& cmd) { return lab->MustInExit(cmd); }

  std::string tree, bin, oldPath;
  std::unique_ptr<ExitLab> lab;
  std::unique_ptr<Sandbox> sb;
  std::unique_ptr<ExitHost> host;
};

// ---- firewalld

class FirewalldInterop : public FirewallInterop, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    FirewallInterop::SetUp();
    if (HasFatalFailure()) return;
    sb->PrivateRun();
    sb->StartBus();
    const std::string fw = tree + "/firewalld";
    pythonPath = "PYTHONPATH=" + tree + "/python3-firewall/usr/lib/python3/dist-packages:" + tree +
                 "/python3-nftables/usr/lib/python3/dist-packages";
    wrapper("firewall-cmd", fw + "/usr/bin/firewall-cmd", pythonPath + " ");
    config = sb->Scratch() + "/firewalld";
    MustSh("cp -r " + fw + "/etc/firewalld " + config);
    MustSh("sed -i 's/^FirewallBackend=.*/FirewallBackend=" + GetParam() + "/' " + config +
           "/firewalld.conf");
    start();
  }
  void start() {
    const std::string fw = tree + "/firewalld";
    sb->Start("firewalld",
              {"ip", "netns", "exec", lab->Exit(), "/usr/bin/python3", fw + "/usr/sbin/firewalld",
               "--nofork", "--nopid", "--system-config", config, "--default-config",
               fw + "/usr/lib/firewalld", "--log-target", "file", "--log-file",
               sb->Scratch() + "/firewalld.log"},
              {pythonPath});
    for (int i = 0; i < 300; i++) {
      if (Sh("ip netns exec " + lab->Exit() + " firewall-cmd --state").out == "running\n") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "firewalld did not start: "
           << vover::testing::ReadText(sb->Scratch() + "/firewalld.log")
           << sb->Helper("firewalld")->Log();
  }
  NetSnapshot snap() {
    NetSnapshot s = NetSnapshot::Take(lab->Exit(), "/dev/null");
    s.AddFirewalld("ip netns exec " + lab->Exit() + " ", config);
    return s.WithForwardingMasked().WithoutFlows();
  }
  std::string fwcmd(const std::string& args) { return inExit("firewall-cmd " + args); }

  std::string pythonPath, config;
};

TEST_P(FirewalldInterop, DockersChainsAndARuntimePortSurvive) {
  // Docker's chains and a port opened at runtime: neither may be lost to our work.
  inExit("sh -c '" + dockerLoad() + "'");
  fwcmd("--add-port=8080/tcp");
  NetSnapshot before = snap();

  host = newHost();
  ForwardingReport rep = install(*host);
  EXPECT_EQ(rep.detected, (std::vector<std::string>{"docker", "firewalld"}));
  EXPECT_EQ(rep.applied, (std::vector<std::string>{"docker", "firewalld"}));
  expectTraffic("docker and firewalld");
  EXPECT_NE(fwcmd("--list-ports").find("8080/tcp"), std::string::npos);
  EXPECT_NE(inExit("iptables-nft -S DOCKER-USER").find("-A DOCKER-USER -i zelk -j ACCEPT"),
            std::string::npos);
  EXPECT_EQ(fwcmd("--zone=trusted --list-interfaces"), "zelk\n");
  // Nothing permanent: a crash leaves firewalld's configuration untouched.
  EXPECT_EQ(fwcmd("--permanent --zone=trusted --list-interfaces"), "\n");
  teardown(*host);
  EXPECT_TRUE(SameNetState(before, snap()));
}

TEST_P(FirewalldInterop, ForwardDropReloadRestartAndCrash) {
  // firewalld's zone accepts, iptables' DROP policy still drops: both need their rule.
  inExit("iptables-nft -P FORWARD DROP");
  inExit("ip6tables-nft -P FORWARD DROP");
  NetSnapshot before = snap();
  host = newHost();
  ForwardingReport rep = install(*host);
  EXPECT_EQ(rep.detected, (std::vector<std::string>{"iptables-forward-drop", "firewalld"}));
  EXPECT_EQ(rep.applied, (std::vector<std::string>{"iptables", "firewalld"}));
  expectTraffic("forward drop and firewalld");
  teardown(*host);
  EXPECT_TRUE(SameNetState(before, snap()));

  // Someone else's reload, then a restart: one reconcile each puts our part back.
  install(*host);
  fwcmd("--reload");
  ReconcileReport r = reconcile(*host);
  EXPECT_NE(std::find(r.forwarding.applied.begin(), r.forwarding.applied.end(), "firewalld"),
            r.forwarding.applied.end());
  expectTraffic("after a reload");
  EXPECT_TRUE(reconcile(*host).forwarding.applied.empty());
  sb->Stop("firewalld");
  start();
  r = reconcile(*host);
  EXPECT_NE(std::find(r.forwarding.applied.begin(), r.forwarding.applied.end(), "firewalld"),
            r.forwarding.applied.end());
  expectTraffic("after a restart");
  teardown(*host);

  // A crash, and the clean-up of the next process.
  NetSnapshot settled = snap();
  install(*host);
  host.reset();
  host = newHost();
  teardown(*host);
  EXPECT_TRUE(SameNetState(settled, snap()));
}

INSTANTIATE_TEST_SUITE_P(Backends, FirewalldInterop, ::testing::Values("nftables", "iptables"),
                         [](const auto& info) { return info.param; });

// ---- ufw

class UfwInterop : public FirewallInterop {
 protected:
  void SetUp() override {
    FirewallInterop::SetUp();
    if (HasFatalFailure()) return;
    const std::string u = tree + "/ufw";
    sb->Overlay("/etc");
    sb->Overlay("/usr/lib", {u + "/usr/lib", u + "/lib"});
    sb->Overlay("/usr/share", {u + "/usr/share"});
    // What ufw's maintainer scripts put in place.
    MustSh("cp -r " + u + "/etc/ufw /etc/ && cp " + u + "/etc/default/ufw /etc/default/ufw");
    MustSh("cp " + u + "/usr/share/ufw/iptables/*.rules /etc/ufw/ && cp " + u +
           "/usr/share/ufw/ufw.conf /etc/ufw/ufw.conf && chmod 640 /etc/ufw/*.rules");
    wrapper("ufw", u + "/usr/sbin/ufw");
    ufw("allow 22/tcp");  // the administrator's
    ufw("--force enable");
  }
  std::string ufw(const std::string& args) { return inExit("ufw " + args); }
  NetSnapshot snap() {
    NetSnapshot s = NetSnapshot::Take(lab->Exit(), "/dev/null");
    s.AddUfw("ip netns exec " + lab->Exit() + " ", "/etc/ufw");
    return s.WithForwardingMasked().WithoutFlows();
  }
};

TEST_F(UfwInterop, RouteRulesSurviveReloadsAndOnlyOursAreRemoved) {
  NetSnapshot before = snap();
  host = newHost();
  ForwardingReport rep = install(*host);
  EXPECT_EQ(rep.detected, (std::vector<std::string>{"iptables-forward-drop", "ufw"}));
  // ufw owns FORWARD: its route rules carry the traffic, nothing goes into FORWARD.
  EXPECT_EQ(rep.applied, std::vector<std::string>{"ufw"});
  EXPECT_EQ(inExit("iptables-nft -S FORWARD").find("zelk"), std::string::npos);
  expectTraffic("ufw");

  ufw("reload");
  EXPECT_TRUE(reconcile(*host).forwarding.applied.empty());
  expectTraffic("after ufw reload");
  ufw("disable");
  ReconcileReport r = reconcile(*host);
  EXPECT_TRUE(r.forwarding.applied.empty());
  EXPECT_EQ(r.forwarding.detected, std::vector<std::string>{});
  ufw("--force enable");
  r = reconcile(*host);
  EXPECT_TRUE(r.forwarding.applied.empty());
  expectTraffic("after ufw disable and enable");

  // Removed while ufw is inactive: ours go, the administrator's stays.
  ufw("disable");
  teardown(*host);
  ufw("--force enable");
  EXPECT_TRUE(SameNetState(before, snap()));
  EXPECT_NE(ufw("show added").find("ufw allow 22/tcp"), std::string::npos);

  // ufw's rule files outlive a crash; the next process's clean-up removes ours.
  install(*host);
  EXPECT_NE(ufw("show added").find("ufw route allow in on zelk"), std::string::npos);
  host.reset();
  host = newHost();
  teardown(*host);
  EXPECT_TRUE(SameNetState(before, snap()));
}

}  // namespace
}  // namespace vover::exithost
