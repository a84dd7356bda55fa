// The mesh end to end: the built daemon in its own namespace and root, the fake control plane
// and the fake mesh node across a veth link, driven only through the Unix-socket API. Each
// case starts a world of its own (see mesh_world.hpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/mesh_proto.hpp"
#include "mesh_world.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kDeviceToken[] = "dtok-0001";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Changes of every kind a daemon makes are seen, and gone again when undone: a harness whose
// snapshots missed a section would let every restore check below pass.
TEST(NetSnapshotTest, SeesEveryKindOfChange) {
  NetNs ns("vsn");
  TempDir tmp("vover-e2e-snap");
  std::string resolv = tmp.File("resolv.conf");
  WriteText(resolv, "nameserver 192.0.2.53\n");
  // A legacy table, once listed, stays: list it first so only its rules come and go.
  ns.MustExec("iptables-legacy -t nat -S");
  NetSnapshot before = NetSnapshot::Take(ns.Name(), resolv);
  ASSERT_TRUE(before.errors.empty()) << NetSnapshot::Diff(before, before);
  ASSERT_TRUE(SameNetState(before, NetSnapshot::Take(ns.Name(), resolv)));

  struct Change {
    const char* section;
    std::string apply;  // shell command in the namespace; empty: the resolv.conf edit
    std::string seen;   // a text of the added line
  } changes[] = {
      {"links", "ip tuntap add zelk mode tun", "zelk kind=tun"},
      {"addrs", "ip addr add 100.64.0.2/10 dev zelk", "zelk inet 100.64.0.2/10"},
      {"routes4", "ip route add blackhole 100.64.0.0/10 table 7170", "table 7170"},
      {"routes6", "ip -6 route add 2001:db8:1::/64 dev lo table 7173", "2001:db8:1::/64"},
      {"rules4", "ip rule add priority 2020 table 7170", "2020:"},
      {"rules6", "ip -6 rule add priority 2021 table main suppress_prefixlength 0", "2021:"},
      {"nft", "nft add table inet zelk_e2e", "table inet zelk_e2e"},
      {"legacy4", "iptables-legacy -t nat -A POSTROUTING -o zelk -j MASQUERADE",
       "-A POSTROUTING -o zelk -j MASQUERADE"},
      {"conntrack-nat",
       "conntrack -I -p udp -s 192.0.2.2 -d 203.0.113.10 --sport 1000 --dport 2000 "
       "--src-nat 100.64.0.2 -t 600",
       "snat udp src=192.0.2.2 dst=203.0.113.10 sport=1000 dport=2000 src=203.0.113.10 "
       "dst=100.64.0.2"},
      {"resolv.conf", "", "nameserver 127.0.0.153"},
  };
  for (const auto& c : changes) {
    if (c.apply.empty()) {
      WriteText(resolv, "nameserver 127.0.0.153\n");
    } else {
      ns.MustExec(c.apply);
    }
  }
  std::string diff = NetSnapshot::Diff(before, NetSnapshot::Take(ns.Name(), resolv));
  for (const auto& c : changes) {
    EXPECT_TRUE(contains(diff, std::string("--- ") + c.section + "\n")) << c.section << "\n"
                                                                        << diff;
    EXPECT_TRUE(contains(diff, "+ ") && contains(diff, c.seen)) << c.seen << "\n" << diff;
  }
  EXPECT_TRUE(contains(diff, "- nameserver 192.0.2.53")) << diff;

  ns.MustExec("nft delete table inet zelk_e2e");
  ns.MustExec("iptables-legacy -t nat -D POSTROUTING -o zelk -j MASQUERADE");
  ns.MustExec("conntrack -D -p udp -s 192.0.2.2");
  ns.MustExec("ip rule del priority 2020");
  ns.MustExec("ip -6 rule del priority 2021");
  ns.MustExec("ip -6 route del 2001:db8:1::/64 dev lo table 7173");
  ns.MustExec("ip route del blackhole 100.64.0.0/10 table 7170");
  ns.MustExec("ip link del zelk");
  WriteText(resolv, "nameserver 192.0.2.53\n");
  EXPECT_TRUE(SameNetState(before, NetSnapshot::Take(ns.Name(), resolv)));
}

class MeshE2ETest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && world) std::cerr << world->Logs();
  }

  // The world with `opts`, and the daemon.
  bool begin() {
    world = std::make_unique<MeshWorld>(opts);
    return world->Start() && world->StartDaemon();
  }
  // The same with the device enrolled.
  bool beginEnrolled() {
    if (!begin()) return false;
    ApiReply r = world->Enroll();
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200;
  }
  // `POST /api/v1/up` for the relay plane, answered with state "running".
  void upRunning() { UpRunning(*world); }

  // The relay plane's world: the node relays the "tun" channel to a TUN device of its own.
  bool beginRelay() {
    opts.nodeTun = "zelkn";
    return beginEnrolled();
  }

  MeshWorld::Options opts;
  std::unique_ptr<MeshWorld> world;
};

TEST_F(MeshE2ETest, EnrolWithAnEnrolmentKey) {
  ASSERT_TRUE(begin());
  NetSnapshot before = world->Snapshot();
  Json status = world->Status();
  EXPECT_EQ(status.value("state", ""), "stopped");
  EXPECT_EQ(status.value("enrolled", true), false);

  // A key the control plane refuses: an error, and nothing is kept.
  ApiReply wrong = world->Enroll("ek-not-this-one");
  EXPECT_EQ(wrong.status, 500) << wrong.raw;
  std::string err = wrong.body.is_object() ? wrong.body.value("error", "") : "";
  EXPECT_TRUE(contains(err, "headless enroll: ")) << err;
  EXPECT_TRUE(contains(err, "invalid enrollment key")) << err;
  EXPECT_FALSE(contains(wrong.raw, "ek-not-this-one")) << wrong.raw;
  EXPECT_FALSE(world->StateFile().contains("mesh_enrollment"));

  ApiReply ok = world->Enroll();
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body, Json({{"flow", "headless"}, {"enrolled", true}}));

  // The control plane saw the key and a host that is not a container: /.dockerenv is hidden.
  std::vector<Json> enrolls;
  for (const auto& r : world->CP().Requests()) {
    if (r.value("path", "") == "/v1/internal/mesh/client/enroll") enrolls.push_back(r);
  }
  ASSERT_EQ(enrolls.size(), 2u);
  EXPECT_EQ(RecordedHeader(enrolls[1], "X-Mesh-Enroll-Key"),
            std::vector<std::string>{world->Opts().enrollKey});
  Json sent = Json::parse(enrolls[1].value("body", ""), nullptr, false);
  ASSERT_TRUE(sent.is_object()) << enrolls[1].dump();
  EXPECT_NE(sent["hostinfo"].value("runtime", ""), "docker") << sent.dump();
  EXPECT_TRUE(sent.value("public_ssh_key", "").rfind("ssh-ed25519 ", 0) == 0) << sent.dump();

  // The state file holds the enrolment, privately.
  Json file = world->StateFile();
  EXPECT_EQ(file.value("zelk_address", ""), world->CP().URL());
  ASSERT_TRUE(file.contains("mesh_enrollment")) << file.dump();
  const Json& e = file["mesh_enrollment"];
  EXPECT_EQ(e.value("user_cert_ssh", "").rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u);
  EXPECT_EQ(e.value("device_token", ""), kDeviceToken);
  EXPECT_EQ(e.value("host_ca_pubkey", ""), world->CP().HostCAPublic());
  EXPECT_EQ(e.value("user_ca_pubkey", ""), world->CP().UserCAPublic());
  EXPECT_FALSE(e.value("wg_private_key", "").empty());
  EXPECT_EQ(modeOf(world->StatePath()), 0600u);
  EXPECT_EQ(modeOf(world->StateDir() + "/mesh/device_key"), 0600u);
  EXPECT_EQ(world->Status().value("enrolled", false), true);

  // A new daemon reads it back.
  EXPECT_EQ(world->StopDaemon(), 0);
  ASSERT_TRUE(world->StartDaemon());
  status = world->Status();
  EXPECT_EQ(status.value("enrolled", false), true) << status.dump();
  EXPECT_EQ(status.value("state", ""), "stopped");

  // No secret reaches the log or the API, and enrolment leaves the network alone.
  std::string log = world->DaemonLog();
  for (const std::string& secret : {world->Opts().enrollKey, std::string("ek-not-this-one"),
                                    std::string(kDeviceToken), e.value("wg_private_key", "")}) {
    EXPECT_FALSE(contains(log, secret)) << secret;
    EXPECT_FALSE(contains(ok.raw + status.dump(), secret)) << secret;
  }
  EXPECT_TRUE(SameNetState(before, world->Snapshot()));
}

// What `Up` does before a session exists: the connection starts ("connecting"), the state file
// remembers it, and `Down` ends it with the namespace as it was.
TEST_F(MeshE2ETest, UpStartsConnectingAndDownRestoresTheNamespace) {
  ASSERT_TRUE(beginEnrolled());
  NetSnapshot before = world->Snapshot();
  auto events = world->Events();
  ASSERT_TRUE(events->Ok());

  auto up = world->Send("POST", "/api/v1/up", {{"data_plane", "ssh"}});
  ASSERT_TRUE(up->Sent());
  Json ev = events->WaitState("connecting", 5s);
  ASSERT_FALSE(ev.is_null()) << "states seen: " << Json(events->States()).dump();
  EXPECT_EQ(ev["data"].value("from", ""), "stopped");
  Json status = world->Status();
  EXPECT_EQ(status.value("data_plane_mode", ""), "ssh") << status.dump();
  Json file = world->StateFile();
  EXPECT_EQ(file.value("state", ""), "up");
  EXPECT_EQ(file.value("data_plane", ""), "ssh");
  EXPECT_EQ(file.value("zelk_address", ""), world->CP().URL());

  ApiReply down = world->Api("POST", "/api/v1/down");
  ASSERT_EQ(down.status, 200) << down.raw;
  EXPECT_EQ(down.body.value("state", ""), "stopped");
  EXPECT_FALSE(events->WaitState("stopped", 5s).is_null());
  // The waiting `Up` answers once its connection is gone.
  ApiReply upReply = up->Finish(5000ms);
  EXPECT_NE(upReply.status, 0) << "no answer to the pending up";
  EXPECT_EQ(world->StateFile().value("state", ""), "down");
  EXPECT_TRUE(SameNetState(before, world->Snapshot()));
  // An open event stream would hold the shutdown for its 5 s.
  events.reset();
  EXPECT_EQ(world->StopDaemon(), 0);
}

// A daemon killed while up leaves its persisted state "up"; `vover --cleanup` in the same
// namespaces leaves the namespace exactly as before, and the next start resumes.
TEST_F(MeshE2ETest, KillNineWhileUpThenCleanupRestoresTheNamespace) {
  ASSERT_TRUE(beginEnrolled());
  NetSnapshot before = world->Snapshot();
  auto events = world->Events();
  auto up = world->Send("POST", "/api/v1/up", {{"data_plane", "ssh"}});
  ASSERT_FALSE(events->WaitState("connecting", 5s).is_null());

  world->KillDaemon(SIGKILL);
  EXPECT_FALSE(world->DaemonRunning());
  EXPECT_NE(modeOf(world->SocketPath()), 0u) << "a killed daemon leaves its socket";

  ShResult cleanup = world->RunCleanup();
  EXPECT_EQ(cleanup.status, 0) << cleanup.out;
  EXPECT_TRUE(contains(cleanup.out, "msg=\"cleanup done\"")) << cleanup.out;
  EXPECT_FALSE(contains(cleanup.out, "level=error")) << cleanup.out;
  EXPECT_EQ(modeOf(world->SocketPath()), 0u);
  EXPECT_TRUE(SameNetState(before, world->Snapshot()));
  EXPECT_EQ(world->StateFile().value("state", ""), "up");

  ASSERT_TRUE(world->StartDaemon());
  Json status;
  for (int i = 0; i < 100; i++) {
    status = world->Status();
    if (status.value("state", "") != "stopped") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(status.value("state", ""), "stopped") << status.dump();
  EXPECT_TRUE(contains(world->DaemonLog(), "auto-resuming mesh session")) << world->DaemonLog();
}

// ---- The session and the relay data plane ----

TEST_F(MeshE2ETest, UpDialsTheNodeWithTheDeviceCertificate) {
  ASSERT_TRUE(beginEnrolled());
  auto up = world->Send("POST", "/api/v1/up", {{"data_plane", "ssh"}});
  Json auth = world->Node().WaitEvent("auth");
  ASSERT_FALSE(auth.is_null()) << world->Node().Log();
  EXPECT_EQ(auth.value("user", ""), "zelk");
  EXPECT_FALSE(auth.contains("error")) << auth.dump();
  EXPECT_EQ(auth["extensions"].value("mesh-device-id", ""), "dev-0001");
  Json setup = world->Node().WaitEvent("request", std::string(core::kMeshRequestTunSetup));
  ASSERT_FALSE(setup.is_null()) << world->Node().Log();
  Json req = Json::parse(setup.value("payload", ""), nullptr, false);
  ASSERT_TRUE(req.is_object()) << setup.dump();
  EXPECT_EQ(req.value("mode", ""), "mesh");
  // The node was picked from the control plane's "ready" list with the device token.
  bool listed = false;
  for (const auto& r : world->CP().Requests()) {
    if (r.value("path", "") != "/v1/internal/mesh/client/mesh_nodes") continue;
    listed = true;
    EXPECT_EQ(RecordedHeader(r, "X-Mesh-Device-Token"), std::vector<std::string>{kDeviceToken});
    EXPECT_EQ(r.value("query", ""), "status=ready");
  }
  EXPECT_TRUE(listed);
}

TEST_F(MeshE2ETest, UpOnTheRelayPlaneAnswersRunning) {
  ASSERT_TRUE(beginRelay());
  ApiReply up = world->Api("POST", "/api/v1/up", {{"data_plane", "ssh"}}, 40s);
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body.value("state", ""), "running") << up.raw;
  EXPECT_EQ(up.body.value("client_ip", ""), kMeshClientIP);
  EXPECT_EQ(up.body.value("tun_device", ""), "zelk");
  EXPECT_EQ(up.body.value("data_plane", ""), "ssh");
  EXPECT_FALSE(world->Node().WaitEvent("channel").is_null()) << world->Node().Log();
  ShResult link = world->InClient("ip -o addr show dev zelk");
  EXPECT_EQ(link.status, 0) << link.out;
  EXPECT_TRUE(contains(link.out, std::string("inet ") + kMeshClientIP)) << link.out;
}

// This kernel has no WireGuard: "auto" asks for the relay and serves it even though the node
// offers a WireGuard endpoint and key, and never builds "zelk" as a WireGuard link.
TEST_F(MeshE2ETest, AutoStaysOnTheRelayWithoutKernelWireGuard) {
  opts.nodeTun = "zelkn";
  opts.nodeScript = MeshWorld::DefaultNodeScript(true);
  std::string& payload =
      opts.nodeScript["replies"][std::string(core::kMeshRequestTunSetup)]["payload"]
          .get_ref<std::string&>();
  Json reply = Json::parse(payload);
  reply["wg_endpoint"] = std::string(kNodeIP4) + ":51820";
  reply["wg_server_pubkey"] = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  payload = reply.dump();
  ASSERT_TRUE(beginEnrolled());

  ApiReply up = world->Api("POST", "/api/v1/up", {{"data_plane", "auto"}}, 40s);
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body.value("state", ""), "running") << up.raw;
  EXPECT_EQ(up.body.value("data_plane", ""), "ssh") << up.raw;
  EXPECT_EQ(up.body.value("data_plane_mode", ""), "auto") << up.raw;
  Json setup = world->Node().WaitEvent("request", std::string(core::kMeshRequestTunSetup));
  ASSERT_FALSE(setup.is_null()) << world->Node().Log();
  Json req = Json::parse(setup.value("payload", ""), nullptr, false);
  ASSERT_TRUE(req.is_object()) << setup.dump();
  EXPECT_FALSE(req.value("wg_preferred", false)) << setup.dump();
  EXPECT_FALSE(world->Node().WaitEvent("channel").is_null()) << world->Node().Log();
  ShResult link = world->InClient("ip -d -o link show dev zelk");
  EXPECT_EQ(link.status, 0) << link.out;
  EXPECT_TRUE(contains(link.out, " tun ")) << link.out;
  EXPECT_FALSE(contains(world->DaemonLog(), "setup WG")) << world->DaemonLog();
}

TEST_F(MeshE2ETest, PingAndIperfThroughTheRelay) {
  ASSERT_TRUE(beginRelay());
  ASSERT_NO_FATAL_FAILURE(upRunning());
  ShResult ping = world->InClient(std::string("ping -c 3 -i 0.2 -W 2 ") + kMeshGateway);
  EXPECT_EQ(ping.status, 0) << ping.out;
  EXPECT_TRUE(contains(ping.out, "3 received")) << ping.out;

  // A bounded run each way; the node's end of the overlay is its own TUN address. The server
  // flushes its output, or its "listening" line would wait in a buffer.
  HelperProcess server;
  TempDir tmp("vover-e2e-iperf");
  ASSERT_TRUE(server.Start({"iperf3", "-s", "-B", kMeshGateway, "-p", "5201", "--forceflush"},
                           tmp.File("iperf3-server.log"), world->NodeNs()));
  ASSERT_TRUE(server.WaitForLog("Server listening")) << server.Log();
  for (const char* dir : {"", " -R"}) {
    ShResult run = world->InClient(std::string("iperf3 -c ") + kMeshGateway +
                                   " -p 5201 -t 2 --connect-timeout 3000 -J" + dir);
    ASSERT_EQ(run.status, 0) << run.out;
    Json j = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << run.out;
    EXPECT_GT(j["end"]["sum_received"].value("bytes", 0.0), 0.0) << dir;
  }
}

TEST_F(MeshE2ETest, MeshNamesResolveThroughTheStubAndTheHostDNS) {
  ASSERT_TRUE(beginRelay());
  ASSERT_NO_FATAL_FAILURE(upRunning());
  std::string name = std::string(kMeshPeerName) + ".zelk";
  // The stub itself.
  ShResult dig = world->InClient("dig +short +time=2 +tries=1 @127.0.0.153 " + name + ". A");
  EXPECT_EQ(dig.status, 0) << dig.out;
  EXPECT_EQ(dig.out, std::string(kMeshPeerIP) + "\n");
  // The host's resolver, as the daemon configured it.
  EXPECT_TRUE(contains(ReadText(world->Root().File("/etc/resolv.conf")), "127.0.0.153"));
  ShResult host = world->InDaemonRoot("getent ahostsv4 " + name);
  EXPECT_EQ(host.status, 0) << host.out;
  EXPECT_TRUE(contains(host.out, kMeshPeerIP)) << host.out;
}

// Other clients' host names are whatever their hosts are called: one peer entry the node passes
// on with a name that is no DNS name (or an address that is no address) is dropped with a
// warning naming it, and the session and every other peer go on.
TEST_F(MeshE2ETest, AMalformedPeerIsDroppedAndTheOthersResolve) {
  opts.nodeTun = "zelkn";
  opts.nodeScript = MeshWorld::DefaultNodeScript(true);
  auto& replies = opts.nodeScript["replies"];
  std::string& payload =
      replies[std::string(core::kMeshRequestTunSetup)]["payload"].get_ref<std::string&>();
  Json reply = Json::parse(payload);
  reply["peers"].push_back({{"ip", "100.64.0.66"}, {"hostname", "Bob's laptop"}});
  reply["peers"].push_back({{"ip", "100.64.0.67"}, {"hostname", "carol"}});
  payload = reply.dump();
  // The state sync at session start brings one more good peer and one more bad entry.
  Json sync = {{"peers", Json::array({{{"ip", kMeshPeerIP}, {"hostname", kMeshPeerName}},
                                      {{"ip", "100.64.0.67"}, {"hostname", "carol"}},
                                      {{"ip", "100.64.0.300"}, {"hostname", "eve"}},
                                      {{"ip", "100.64.0.68"}, {"hostname", "dave"}}})},
               {"nodes", Json::array()},
               {"team_active", true}};
  replies[std::string(core::kMeshRequestStateSync)] = {{"ok", true}, {"payload", sync.dump()}};
  ASSERT_TRUE(beginEnrolled());
  ASSERT_NO_FATAL_FAILURE(upRunning());

  auto resolve = [&](const std::string& name) {
    ShResult dig = world->InClient("dig +short +time=2 +tries=1 @127.0.0.153 " + name + ".zelk. A");
    return dig.status == 0 ? dig.out : "dig failed: " + dig.out;
  };
  // dave comes with the state sync, which runs once the session serves.
  std::string dave;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    dave = resolve("dave");
    if (dave == "100.64.0.68\n") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(dave, "100.64.0.68\n");
  EXPECT_EQ(resolve(kMeshPeerName), std::string(kMeshPeerIP) + "\n");
  EXPECT_EQ(resolve("carol"), "100.64.0.67\n");

  ApiReply st = world->Api("GET", "/api/v1/status", Json(), 10s);
  ASSERT_EQ(st.status, 200) << st.raw;
  EXPECT_EQ(st.body.value("state", ""), "running") << st.raw;
  EXPECT_TRUE(world->DaemonRunning());

  // One warning for each dropped entry, naming it.
  auto lines = [&](const std::vector<std::string>& parts) {
    std::string log = world->DaemonLog();
    int n = 0;
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      bool all = true;
      for (const auto& p : parts) all = all && contains(line, p);
      n += all ? 1 : 0;
      at = end + 1;
    }
    return n;
  };
  EXPECT_EQ(lines({"mesh peer entry dropped", "tun-setup", "Bob's laptop", "warn"}), 1)
      << world->DaemonLog();
  EXPECT_EQ(lines({"mesh peer entry dropped", "mesh-state-sync", "100.64.0.300", "warn"}), 1)
      << world->DaemonLog();
  EXPECT_EQ(lines({"mesh peer entry dropped"}), 2) << world->DaemonLog();
}

TEST_F(MeshE2ETest, NodeServerKilledThenBackReconnects) {
  ASSERT_TRUE(beginRelay());
  ASSERT_NO_FATAL_FAILURE(upRunning());
  auto events = world->Events();
  world->Node().Kill();
  ASSERT_FALSE(events->WaitState("reconnecting", 30s).is_null()) << Json(events->States()).dump();
  ASSERT_TRUE(world->Node().Restart());
  ASSERT_TRUE(world->ConfigureNodeTun());
  ASSERT_FALSE(events->WaitState("running", 60s).is_null()) << Json(events->States()).dump();
  EXPECT_EQ(world->Status().value("state", ""), "running");
}

TEST_F(MeshE2ETest, DownAfterRunningRestoresTheNamespace) {
  ASSERT_TRUE(beginRelay());
  NetSnapshot before = world->Snapshot();
  ASSERT_NO_FATAL_FAILURE(upRunning());
  EXPECT_FALSE(SameNetState(before, world->Snapshot())) << "up changed nothing";
  ApiReply down = world->Api("POST", "/api/v1/down");
  ASSERT_EQ(down.status, 200) << down.raw;
  EXPECT_EQ(down.body.value("state", ""), "stopped");
  EXPECT_TRUE(SameNetState(before, world->Snapshot()));
}

// The host's own part of a snapshot: main's routes, the links and their addresses. The daemon's
// own tables and rules (the bypass it installs before every dial) are not compared here.
NetSnapshot hostOwn(const NetSnapshot& s) {
  NetSnapshot m;
  m.errors = s.errors;
  for (const char* section : {"routes4", "routes6", "links", "addrs"}) {
    auto& out = m.sections[section];
    auto it = s.sections.find(section);
    if (it == s.sections.end()) continue;
    for (const auto& l : it->second) {
      if (!contains(l, " table ")) out.push_back(l);
    }
  }
  return m;
}

// A node that hands out the host's own networks as the mesh's: the set-up is refused with the
// reason before anything is made, the daemon keeps reconnecting, and main stays as it was
// through the refused session and after Down.
TEST_F(MeshE2ETest, AMeshSubnetThatTakesTheHostsRoutesIsRefused) {
  ASSERT_TRUE(beginEnrolled());
  // Each dial's bypass lookups end at once instead of waiting out their budget.
  ASSERT_TRUE(world->RefusePublicResolvers());
  const NetSnapshot before = world->Snapshot();
  struct Case {
    std::string subnet, ip6, net6, want;
  } cases[] = {
      {"0.0.0.0/0", "", "", "tun-setup: mesh subnet 0.0.0.0/0 covers the default route"},
      // The client's own LAN, with its gateway (the node) on it.
      {"198.51.100.0/24", "", "",
       "tun-setup: mesh subnet 198.51.100.0/24 covers the default gateway 198.51.100.1"},
      {kMeshSubnet, "fd7a:115c:a1e0::2", "::/0",
       "tun-setup: mesh subnet ::/0 covers the default route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet + " " + c.net6);
    Json reply = Json::parse(MeshWorld::DefaultNodeScript()["replies"][std::string(
        core::kMeshRequestTunSetup)]["payload"]
                                 .get<std::string>());
    reply["subnet"] = c.subnet;
    if (!c.net6.empty()) {
      reply["client_ipv6"] = c.ip6;
      reply["ipv6_subnet"] = c.net6;
    }
    Json set = world->Node().Command({{"cmd", "reply"},
                                      {"name", std::string(core::kMeshRequestTunSetup)},
                                      {"reply", {{"ok", true}, {"payload", reply.dump()}}}});
    ASSERT_EQ(set.value("ok", ""), "reply set") << set.dump();
    size_t asked = world->Node().Count("request", std::string(core::kMeshRequestTunSetup));

    auto up = world->Send("POST", "/api/v1/up", {{"data_plane", "ssh"}});
    ASSERT_TRUE(up->Sent());
    Json status;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      status = world->Status();
      if (contains(status.value("error_message", ""), c.want)) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(contains(status.value("error_message", ""), c.want)) << status.dump();
    EXPECT_NE(status.value("state", ""), "running") << status.dump();
    // The refused session is followed by another, refused the same way.
    auto again = std::chrono::steady_clock::now() + 30s;
    while (world->Node().Count("request", std::string(core::kMeshRequestTunSetup)) < asked + 2 &&
           std::chrono::steady_clock::now() < again) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(world->Node().Count("request", std::string(core::kMeshRequestTunSetup)), asked + 2);
    EXPECT_TRUE(SameNetState(hostOwn(before), hostOwn(world->Snapshot())));
    EXPECT_NE(world->InClient("ip link show dev zelk").status, 0) << "no interface was made";

    ApiReply down = world->Api("POST", "/api/v1/down");
    ASSERT_EQ(down.status, 200) << down.raw;
    up->Finish(5000ms);
    EXPECT_TRUE(SameNetState(hostOwn(before), hostOwn(world->Snapshot())));
  }
}

TEST_F(MeshE2ETest, KillNineWhileRunningThenCleanupRestoresTheNamespace) {
  ASSERT_TRUE(beginRelay());
  NetSnapshot before = world->Snapshot();
  ASSERT_NO_FATAL_FAILURE(upRunning());
  world->KillDaemon(SIGKILL);
  EXPECT_FALSE(SameNetState(before, world->Snapshot())) << "a killed daemon left nothing";
  ShResult cleanup = world->RunCleanup();
  EXPECT_EQ(cleanup.status, 0) << cleanup.out;
  EXPECT_TRUE(SameNetState(before, world->Snapshot()));
}

}  // namespace
}  // namespace vover::testing
