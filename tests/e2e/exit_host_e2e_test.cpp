// Route advertising, exit hosting and subnet consumption end to end: the built daemon in its
// namespace and root, the fake control plane and node, and "wan" on a second link of the
// daemon's namespace. The fake node's TUN side plays the mesh peer whose traffic leaves
// through this host. Docker's rules, ufw and firewalld run in the daemon's namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/mesh_proto.hpp"
#include "mesh_world.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/traffic.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kNodeTun[] = "zelkn";
// The daemon's second link and the wan behind it, which has no route back to the mesh.
constexpr char kUplink4[] = "192.0.2.1";
constexpr char kWan4[] = "192.0.2.2";
constexpr int kEchoPort = 7101;
// What the peer advertises behind itself, reached in the node's namespace.
constexpr char kLan[] = "198.18.0.0/24";
constexpr char kLanHost[] = "198.18.0.1";

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

std::string dockerRules() {
  return SourceDir() + "/tests/fixtures/docker/rules-20.10";
}

enum class Firewall { kDocker, kUfw, kFirewalld };

class ExitHostE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && world) std::cerr << world->Logs() << extraLogs();
    if (world) world->StopDaemon();
    echo.reset();
    sb.reset();
  }
  std::string extraLogs() {
    if (!sb) return "";
    return "--- firewalld\n" + ReadText(sb->Scratch() + "/firewalld.log");
  }

  // The world with the node's TUN side, and wan on a second link of the daemon's namespace.
  bool begin() {
    opts.nodeTun = kNodeTun;
    // ufw and firewall-cmd are reached through wrappers on the daemon's PATH.
    opts.daemonEnv = {pathWithWrappers()};
    world = std::make_unique<MeshWorld>(opts);
    if (!world->Start()) return false;
    wan = std::make_unique<NetNs>("vew");
    std::string up = UniqueName("cu"), w = UniqueName("cw");
    link = std::make_unique<Veth>(up, world->ClientNs(), w, wan->Name());
    const std::string ipc = "ip -n " + world->ClientNs() + " ";
    MustSh(ipc + "link set " + up + " name up0");
    // No duplicate address detection: the link-local address is ready before the snapshot.
    world->InClient("sysctl -qw net.ipv6.conf.up0.accept_dad=0");
    MustSh(ipc + "addr add " + std::string(kUplink4) + "/24 dev up0");
    MustSh(ipc + "link set up0 up");
    wan->MustExec("ip link set " + w + " name w0");
    wan->MustExec("sysctl -qw net.ipv6.conf.w0.accept_dad=0");
    wan->MustExec("ip addr add " + std::string(kWan4) + "/24 dev w0");
    wan->MustExec("ip link set w0 up");
    wan->MustExec("ip link set lo up");
    // The peer's traffic to wan goes into the mesh, towards this host.
    MustSh("ip -n " + world->NodeNs() + " route add 192.0.2.0/24 dev " + kNodeTun + " src " +
           kMeshGateway);
    // A new namespace inherits the host's IPv4 forwarding: start from off.
    world->InClient("sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0");
    echo = std::make_unique<EchoServers>(wan->Name(), std::vector<std::string>{kWan4}, kEchoPort);
    return echo->Ok() && !::testing::Test::HasFailure();
  }

  bool startEnrolled() {
    if (!world->StartDaemon()) return false;
    ApiReply r = world->Enroll();
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200;
  }

  // The node's script with its state sync answering these peers.
  static Json syncReply(const Json& peers) {
    return Json({{"peers", peers}, {"nodes", Json::array()}, {"team_active", true}}).dump();
  }
  void scriptPeers(const Json& peers) {
    opts.nodeScript = MeshWorld::DefaultNodeScript(true);
    opts.nodeScript["replies"][std::string(core::kMeshRequestStateSync)] = {
        {"ok", true}, {"payload", syncReply(peers)}};
  }

  ApiReply up(const Json& body) {
    Json b = body;
    b["data_plane"] = "ssh";
    return world->Api("POST", "/api/v1/up", b, 40s);
  }

  std::vector<Json> cpRequests(const std::string& call) {
    std::vector<Json> out;
    for (const auto& r : world->CP().Requests()) {
      if (r.value("path", "") == "/v1/internal/mesh/client/" + call) {
        out.push_back(Json::parse(r.value("body", "null"), nullptr, false));
      }
    }
    return out;
  }

  bool natInstalled() { return world->InClient("nft list table ip zelk_exit_client").status == 0; }

  // A wrapper in a folder of the test's own, which the daemon's root sees at the same path.
  std::string wrapperDir() {
    if (wrappers.empty()) {
      wrappers = tmp.File("bin");
      MustSh("mkdir -p " + wrappers);
    }
    return wrappers;
  }
  void wrapper(const std::string& name, const std::string& body) {
    WriteText(wrapperDir() + "/" + name, "#!/bin/sh\n" + body + "\n");
    MustSh("chmod 755 " + wrapperDir() + "/" + name);
  }
  std::string pathWithWrappers() {
    const char* p = std::getenv("PATH");
    return "PATH=" + wrapperDir() + ":" + (p ? p : "/usr/sbin:/usr/bin:/sbin:/bin");
  }

  std::string debs() {
    return FetchDebs("exit-firewalls",
                     {"firewalld", "python3-firewall", "python3-nftables", "ufw"});
  }

  // ufw as its packages install it, inside the daemon's root; enabled with an administrator's
  // rule of its own.
  void setUpUfw() {
    const std::string u = debs() + "/ufw";
    sb = std::make_unique<Sandbox>();
    sb->Overlay(world->Root().File("/usr/lib"), {u + "/usr/lib", u + "/lib"});
    sb->Overlay(world->Root().File("/usr/share"), {u + "/usr/share"});
    const std::string etc = world->Root().File("/etc");
    MustSh("cp -r " + u + "/etc/ufw " + etc + "/ && cp " + u + "/etc/default/ufw " + etc +
           "/default/ufw");
    MustSh("cp " + u + "/usr/share/ufw/iptables/*.rules " + etc + "/ufw/ && cp " + u +
           "/usr/share/ufw/ufw.conf " + etc + "/ufw/ufw.conf && chmod 640 " + etc + "/ufw/*.rules");
    wrapper("ufw", "exec /usr/bin/python3 " + u + "/usr/sbin/ufw \"$@\"");
    ASSERT_EQ(world->InDaemonRoot(pathWithWrappers() + " ufw allow 22/tcp").status, 0);
    ShResult r = world->InDaemonRoot(pathWithWrappers() + " ufw --force enable");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // firewalld in the daemon's namespace on a bus inside the daemon's root.
  void setUpFirewalld() {
    const std::string t = debs(), fw = t + "/firewalld";
    sb = std::make_unique<Sandbox>();
    const std::string run = world->Root().File("/run");
    MustSh("mount -t tmpfs tmpfs " + run + " && mkdir -p " + run + "/dbus");
    mountedRun = run;
    const std::string socket = run + "/dbus/system_bus_socket";
    sb->StartBus("", socket);
    const std::string py = "PYTHONPATH=" + t +
                           "/python3-firewall/usr/lib/python3/dist-packages:" + t +
                           "/python3-nftables/usr/lib/python3/dist-packages";
    wrapper("firewall-cmd", py + " exec /usr/bin/python3 " + fw + "/usr/bin/firewall-cmd \"$@\"");
    fwConfig = sb->Scratch() + "/firewalld";
    MustSh("cp -r " + fw + "/etc/firewalld " + fwConfig);
    sb->Start("firewalld",
              {"ip", "netns", "exec", world->ClientNs(), "/usr/bin/python3",
               fw + "/usr/sbin/firewalld", "--nofork", "--nopid", "--system-config", fwConfig,
               "--default-config", fw + "/usr/lib/firewalld", "--log-target", "file", "--log-file",
               sb->Scratch() + "/firewalld.log"},
              {py, "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket});
    bool running = waitFor(
        [&] {
          return world->InDaemonRoot(pathWithWrappers() + " firewall-cmd --state").out ==
                 "running\n";
        },
        60s);
    ASSERT_TRUE(running) << ReadText(sb->Scratch() + "/firewalld.log");
    ASSERT_EQ(world->InDaemonRoot(pathWithWrappers() + " firewall-cmd --add-port=8080/tcp").status,
              0);
  }

  NetSnapshot snap(Firewall fw) {
    NetSnapshot s = world->Snapshot().WithoutFlows();
    // Both are reached as the daemon reaches them: in its namespace and root, by its PATH.
    const std::string run = "ip netns exec " + world->ClientNs() + " chroot " +
                            world->Root().Path() + " env " + pathWithWrappers() + " ";
    if (fw == Firewall::kUfw) s.AddUfw(run, world->Root().File("/etc/ufw"));
    if (fw == Firewall::kFirewalld) s.AddFirewalld(run, fwConfig);
    return s.WithForwardingMasked();
  }

  void expectTrafficToWan(const std::string& why) {
    SCOPED_TRACE(why);
    ProbeResult t = TcpProbe(world->NodeNs(), kWan4, kEchoPort, 5000);
    EXPECT_TRUE(t.ok) << t.err;
    EXPECT_EQ(t.src, kUplink4);
    EXPECT_GT(t.mss, 0);
    EXPECT_LE(t.mss, 1240);
    ProbeResult u = UdpProbe(world->NodeNs(), kWan4, kEchoPort, 5000);
    EXPECT_TRUE(u.ok) << u.err;
    EXPECT_EQ(u.src, kUplink4);
  }

  ~ExitHostE2E() override {
    if (!mountedRun.empty()) Sh("umount -l " + mountedRun);
  }

  TempDir tmp{"vover-e2e-exit"};
  MeshWorld::Options opts;
  std::unique_ptr<MeshWorld> world;
  std::unique_ptr<NetNs> wan;
  std::unique_ptr<Veth> link;
  std::unique_ptr<EchoServers> echo;
  std::unique_ptr<Sandbox> sb;
  std::string wrappers, fwConfig, mountedRun;
};

class AdvertisingE2E : public ExitHostE2E, public ::testing::WithParamInterface<Firewall> {};

TEST_P(AdvertisingE2E, OffersRegisteredTrafficMasqueradedAndAllUndone) {
  const Firewall fw = GetParam();
  ASSERT_TRUE(begin());
  switch (fw) {
    case Firewall::kDocker:
      ASSERT_EQ(world->InClient("iptables-nft-restore < " + dockerRules()).status, 0);
      break;
    case Firewall::kUfw:
      setUpUfw();
      break;
    case Firewall::kFirewalld:
      setUpFirewalld();
      break;
  }
  ASSERT_FALSE(HasFatalFailure());
  NetSnapshot before = snap(fw);
  ASSERT_TRUE(startEnrolled());

  ApiReply r = up({{"advertise_exit_node", true}, {"advertise_routes", {"10.77.0.0/16"}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body.value("state", ""), "running") << r.raw;
  // The control plane gets the offers; the host is made ready to forward.
  ASSERT_TRUE(waitFor([&] { return !cpRequests("route/advertise").empty(); }, 10s));
  Json offer = cpRequests("route/advertise").at(0);
  EXPECT_EQ(offer.value("advertise_exit_node", false), true) << offer.dump();
  EXPECT_EQ(offer["advertise_routes"], Json::array({"10.77.0.0/16"})) << offer.dump();
  ASSERT_TRUE(waitFor([&] { return natInstalled(); }, 20s));
  ASSERT_TRUE(waitFor(
      [&] {
        return world->DaemonLog().find(
                   "advertise-exit: host firewall "
                   "detected") != std::string::npos;
      },
      30s));
  Json st = world->Status();
  EXPECT_EQ(st["advertise_status"].value("10.77.0.0/16", ""), "advertised") << st.dump();
  EXPECT_FALSE(st.contains("forwarding_blocked")) << st.dump();

  // The node pushes the control plane's word on one prefix.
  Json push = world->Node().Command({{"cmd", "push"},
                                     {"name", std::string(core::kMeshEventRouteUpdate)},
                                     {"want_reply", true},
                                     {"payload", Json({{"route_id", "route-1"},
                                                       {"prefix", "10.77.0.0/16"},
                                                       {"is_exit_node", false},
                                                       {"status", "approved"}})
                                                     .dump()}});
  EXPECT_EQ(push.value("ok", false), true) << push.dump();
  EXPECT_TRUE(waitFor(
      [&] { return world->Status()["advertise_status"].value("10.77.0.0/16", "") == "approved"; },
      5s));

  expectTrafficToWan("through the offered exit");

  // Down withdraws every offer with an empty record and undoes the host work.
  ApiReply down = world->Api("POST", "/api/v1/down", Json::object(), Millis(60000));
  EXPECT_EQ(down.status, 200) << down.raw;
  auto offers = cpRequests("route/advertise");
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1], Json::object());
  EXPECT_FALSE(natInstalled());
  EXPECT_EQ(world->InClient("cat /proc/sys/net/ipv4/ip_forward").out, "1\n");
  EXPECT_EQ(world->StopDaemon(), 0);
  EXPECT_TRUE(SameNetState(before, snap(fw)));
}

INSTANTIATE_TEST_SUITE_P(Firewalls, AdvertisingE2E,
                         ::testing::Values(Firewall::kDocker, Firewall::kUfw, Firewall::kFirewalld),
                         [](const auto& info) {
                           switch (info.param) {
                             case Firewall::kDocker:
                               return std::string("docker");
                             case Firewall::kUfw:
                               return std::string("ufw");
                             case Firewall::kFirewalld:
                               return std::string("firewalld");
                           }
                           return std::string();
                         });

TEST_F(ExitHostE2E, KillNineWhileOfferingThenCleanupRestoresTheNamespace) {
  ASSERT_TRUE(begin());
  ASSERT_EQ(world->InClient("iptables-nft-restore < " + dockerRules()).status, 0);
  NetSnapshot before = snap(Firewall::kDocker);
  ASSERT_TRUE(startEnrolled());
  ApiReply r = up({{"advertise_exit_node", true}});
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(waitFor([&] { return natInstalled(); }, 20s));
  ASSERT_TRUE(waitFor(
      [&] {
        return world->InClient("iptables-nft -S DOCKER-USER").out.find("zelk") != std::string::npos;
      },
      20s));
  world->KillDaemon(SIGKILL);
  ShResult c = world->RunCleanup();
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_FALSE(natInstalled());
  EXPECT_TRUE(SameNetState(before, snap(Firewall::kDocker)));
}

// The peer named by exit_node advertises a subnet but is no full exit: it is consumed.
TEST_F(ExitHostE2E, ANonExitPeersSubnetIsBoundRoutedAndClearedByANewPeerList) {
  Json lanPeer = {{"ip", kMeshPeerIP}, {"hostname", kMeshPeerName}, {"advertised_subnets", {kLan}}};
  scriptPeers(Json::array({lanPeer}));
  ASSERT_TRUE(begin());
  // The subnet lives in the node's namespace, behind the peer.
  MustSh("ip -n " + world->NodeNs() + " addr add " + std::string(kLanHost) + "/24 dev lo");
  EchoServers lan(world->NodeNs(), {kLanHost}, kEchoPort);
  ASSERT_TRUE(lan.Ok());
  NetSnapshot before = world->Snapshot();
  ASSERT_TRUE(startEnrolled());
  ApiReply r = up({{"exit_node", kMeshPeerIP}});
  ASSERT_EQ(r.status, 200) << r.raw;

  ASSERT_TRUE(waitFor(
      [&] {
        return world->InClient("ip route show table 7170")
                   .out.find(std::string(kLan) + " dev zelk") != std::string::npos;
      },
      15s))
      << world->InClient("ip route show table all").out;
  auto binds = cpRequests("exit-assignment");
  ASSERT_FALSE(binds.empty());
  EXPECT_EQ(binds[0], Json({{"exit_peer_ip", kMeshPeerIP}, {"prefix", kLan}}));
  EXPECT_EQ(world->Status()["consumed_subnets"], Json::array({kLan}));
  ProbeResult t = TcpProbe(world->ClientNs(), kLanHost, kEchoPort, 5000);
  EXPECT_TRUE(t.ok) << t.err;
  EXPECT_EQ(t.src, kMeshClientIP);

  // A new peer list without the subnet, and the node says the configuration changed.
  Json set = world->Node().Command(
      {{"cmd", "reply"},
       {"name", std::string(core::kMeshRequestStateSync)},
       {"reply", {{"ok", true}, {"payload", syncReply(Json::array({{{"ip", kMeshPeerIP}}}))}}}});
  ASSERT_EQ(set.value("ok", ""), "reply set") << set.dump();
  world->Node().Command({{"cmd", "push"},
                         {"name", std::string(core::kMeshEventConfigUpdated)},
                         {"want_reply", false},
                         {"payload", "{}"}});
  EXPECT_TRUE(waitFor(
      [&] {
        return world->InClient("ip route show table 7170").out.find(kLan) == std::string::npos;
      },
      15s));
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& b : cpRequests("exit-assignment")) {
          if (b == Json({{"prefix", kLan}, {"clear", true}})) return true;
        }
        return false;
      },
      5s));
  EXPECT_FALSE(world->Status().contains("consumed_subnets"));
  world->Api("POST", "/api/v1/down", Json::object(), Millis(60000));
  EXPECT_EQ(world->StopDaemon(), 0);
  EXPECT_TRUE(
      SameNetState(before.WithForwardingMasked(), world->Snapshot().WithForwardingMasked()));
}

// A peer that is not an exit cannot take all traffic by halves: the /1 prefixes of both
// families are refused like a default route, while its private subnet is consumed.
TEST_F(ExitHostE2E, ExitSizedHalvesFromANonExitPeerAreRefused) {
  const std::string privateNet = "10.77.0.0/16";
  Json peer = {{"ip", kMeshPeerIP},
               {"hostname", kMeshPeerName},
               {"advertised_subnets", {"0.0.0.0/1", "128.0.0.0/1", "::/1", privateNet}}};
  scriptPeers(Json::array({peer}));
  ASSERT_TRUE(begin());
  ASSERT_TRUE(startEnrolled());
  ApiReply r = up({{"exit_node", kMeshPeerIP}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // One run refuses and routes: once the private subnet is in, the halves were decided.
  ASSERT_TRUE(waitFor(
      [&] {
        return world->InClient("ip route show table 7170").out.find(privateNet + " dev zelk") !=
               std::string::npos;
      },
      15s))
      << world->InClient("ip route show table all").out;
  std::string t4 = world->InClient("ip -4 route show table 7170").out;
  EXPECT_EQ(t4.find("0.0.0.0/1"), std::string::npos) << t4;
  EXPECT_EQ(t4.find("128.0.0.0/1"), std::string::npos) << t4;
  std::string t6 = world->InClient("ip -6 route show table 7170").out;
  EXPECT_EQ(t6.find("::/1"), std::string::npos) << t6;
  EXPECT_EQ(world->Status()["consumed_subnets"], Json::array({privateNet}));
  for (const auto& b : cpRequests("exit-assignment")) {
    EXPECT_EQ(b.value("prefix", ""), privateNet) << "a half was bound: " << b.dump();
  }
  std::string log = world->DaemonLog();
  EXPECT_NE(log.find("an exit-sized prefix from a peer that is not a full exit"),
            std::string::npos);
}

// On a cloud host main reaches the node only by its default route: a prefix that covers the
// node would send the session into its own tunnel, and is refused.
TEST_F(ExitHostE2E, APrefixCoveringTheNodeIsRefusedAndTheSessionRuns) {
  opts.clientOnLinkGateway = true;
  Json peer = {{"ip", kMeshPeerIP},
               {"hostname", kMeshPeerName},
               {"advertised_subnets", {"198.51.100.0/24", kLan}}};
  scriptPeers(Json::array({peer}));
  ASSERT_TRUE(begin());
  ASSERT_TRUE(startEnrolled());
  ApiReply r = up({{"exit_node", kMeshPeerIP}});
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(waitFor(
      [&] {
        return world->InClient("ip route show table 7170").out.find(kLan) != std::string::npos;
      },
      15s));
  EXPECT_EQ(world->InClient("ip route show table 7170").out.find("198.51.100.0/24"),
            std::string::npos);
  EXPECT_NE(world->DaemonLog().find("subnet consume: prefix refused, not routed"),
            std::string::npos);
  // Still connected a while later, through the node it did not cut off.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(world->Status().value("state", ""), "running");
  EXPECT_EQ(world->Node().Count("conn_closed"), 0u);
}

}  // namespace
}  // namespace vover::testing
