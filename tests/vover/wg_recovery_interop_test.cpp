// The recovery probe beside an "auto" relay, in one process: the daemon with the real mesh
// client against the fake node, which serves only the relay, and the real handshake probe
// against wireguard-go (set up with wireguard-tools' `wg`) in a namespace of its own, reached
// over veth, as the last good WireGuard endpoint. The TUN device, router and DNS are fakes.
//
// The test process has its own mount namespace (the netns test main): a private tmpfs on
// /run/wireguard keeps the responders' UAPI sockets away from every other test's.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/ssh_link.hpp"
#include "core/mesh_proto.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "ssh/support.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"
#include "wg/keys.hpp"
#include "wg/probe.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Error;
using nlohmann::json;
using vover::testing::HelperProcess;
using vover::testing::MustSh;
using namespace std::chrono_literals;

constexpr char kOurV4[] = "10.98.0.1";
constexpr char kResponderV4[] = "10.98.0.2";
constexpr int kResponderPort = 51820;

std::string name(std::string_view bare) {
  return std::string(bare) + "@" + std::string(core::MeshRequestDomain);
}

// Keepalives that a loaded machine does not miss: only the recovery may end a session here.
client::MeshTiming timing() {
  client::MeshTiming t;
  t.backoffInitial = 100ms;
  t.backoffGrowBelow = 200ms;
  t.keepaliveInterval = 1s;
  t.keepaliveTimeout = 30s;
  return t;
}

// A relay session: no WireGuard endpoint in the reply, whatever the client asks for.
const char* kTunSetupReply =
    R"({"client_ip":"100.100.1.2","gateway":"100.100.0.1","subnet":"100.100.0.0/16","mtu":1380,)"
    R"("peers":[{"ip":"100.100.1.3","hostname":"laptop"}]})";

// The value of key=... in the first captured line holding message, without its quotes.
std::string logField(const fakes::LogCapture& logs, const std::string& message,
                     const std::string& key) {
  std::istringstream in(logs.All());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(message) == std::string::npos) continue;
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "<no " + key + ">";
    at += key.size() + 2;
    if (at < line.size() && line[at] == '"') {
      at++;
      return line.substr(at, line.find('"', at) - at);
    }
    return line.substr(at, line.find(' ', at) - at);
  }
  return "<no line>";
}

struct Keypair {
  wg::Key priv{};
  wg::Key pub{};
  std::string pubText;
};

Keypair newKeys() {
  auto kp = wg::generateWGKeypair();
  EXPECT_TRUE(kp);
  Keypair k;
  if (!kp) return k;
  k.priv = kp->privateKey;
  k.pubText = kp->publicKey;
  auto pub = wg::ParseKey(kp->publicKey);
  EXPECT_TRUE(pub);
  if (pub) k.pub = *pub;
  return k;
}

class WGRecoveryInteropTest : public vover::testing::FreshNetnsTest {
 protected:
  static void SetUpTestSuite() {
    ::mkdir("/run/wireguard", 0755);
    ASSERT_EQ(::mount("wgrecovery", "/run/wireguard", "tmpfs", 0, "mode=0700"), 0)
        << "tmpfs on /run/wireguard: " << std::strerror(errno);
  }
  static void TearDownTestSuite() { ::umount2("/run/wireguard", MNT_DETACH); }

  void SetUp() override {
    FreshNetnsTest::SetUp();
    log::SetLevel(log::Level::kDebug);
    keys = ssh::testing::MakeKeys();
    ASSERT_NE(keys, nullptr);
    wgNs = std::make_unique<vover::testing::NetNs>("wgrn");
    veth = std::make_unique<vover::testing::Veth>("wgra", "", "wgrb", wgNs->Name());
    MustSh(std::string("ip addr add ") + kOurV4 + "/24 dev wgra && ip link set wgra up");
    wgNs->MustExec(std::string("ip addr add ") + kResponderV4 + "/24 dev wgrb");
    wgNs->MustExec("ip link set wgrb up");
    client = newKeys();
    server = newKeys();
    std::string keyFile = dir.File("server.key");
    vover::testing::WriteText(keyFile, wg::KeyToBase64(server.priv) + "\n");
    ::chmod(keyFile.c_str(), 0600);
  }

  void TearDown() override {
    if (d) d->Shutdown();
    d.reset();
    if (responder) responder->Stop();
    responder.reset();
    veth.reset();
    wgNs.reset();
    log::SetLevel(log::Level::kInfo);
  }

  // wireguard-go in its namespace on the fixed port, with the daemon's key as its one peer. A
  // new name each time: the old one's socket may linger a moment.
  void startResponder() {
    std::string ifname = vover::testing::UniqueName("wgr");
    auto p = std::make_unique<HelperProcess>();
    ASSERT_TRUE(p->Start({"wireguard-go", "-f", ifname}, dir.File(ifname + ".log"), wgNs->Name(),
                         {"LOG_LEVEL=verbose"}));
    ASSERT_TRUE(vover::testing::WaitForUnix("/run/wireguard/" + ifname + ".sock")) << p->Log();
    responder = std::move(p);
    responderName = ifname;
    wgNs->MustExec("wg set " + ifname + " listen-port " + std::to_string(kResponderPort) +
                   " private-key " + dir.File("server.key") + " peer " + client.pubText +
                   " allowed-ips 10.200.0.2/32");
    wgNs->MustExec("ip link set " + ifname + " up");
  }

  // The responder's latest handshake with the daemon's key, in Unix seconds (0: none).
  long latestHandshake() {
    auto r = wgNs->Exec("wg show " + responderName + " latest-handshakes");
    auto at = r.out.find(client.pubText + "\t");
    if (at == std::string::npos) return 0;
    return std::stol(r.out.substr(at + client.pubText.size() + 1));
  }

  void startDaemon() {
    ASSERT_TRUE(
        node.Start({"-hostca", keys->hostCA, "-userca", keys->userCA + ".pub"},
                   {{"replies",
                     {{name("tun-setup"), {{"ok", true}, {"payload", kTunSetupReply}}},
                      {name("mesh-state-sync"),
                       {{"ok", true}, {"payload", R"({"peers":[],"team_active":true})"}}},
                      {name("mesh-peers-list"), {{"ok", true}, {"payload", "[]"}}}}},
                    {"channels", {{std::string(core::kMeshChannelTun), {{"mode", "hold"}}}}}}));
    DaemonOptions o;
    o.components = world.Components();
    o.components.newMeshClient = [](const client::MeshOptions& mo) {
      return client::NewMeshClientWithTiming(mo, timing());
    };
    o.components.newNodeSelector = [] { return std::make_shared<NodeSelector>(); };
    o.components.newControlPlane = cp.Factory();
    o.components.loadDeviceKey = [](const std::string&) -> base::Result<LoadedDeviceKey> {
      return LoadedDeviceKey{};
    };
    o.components.buildMeshSSHConfig =
        [this](const MeshEnrollment*, const DeviceKey&, const std::string& user,
               NotReadyCallback) -> base::Result<std::shared_ptr<const ssh::ClientConfig>> {
      return std::make_shared<const ssh::ClientConfig>(ssh::testing::MakeConfig(*keys, user));
    };
    // Asked once per session, right before its "tun-setup".
    o.components.collectHostInfo = [this]() -> base::Result<hostinfo::Info> {
      sessions++;
      hostinfo::Info i;
      i.HardwareID = "hw-test";
      return i;
    };
    o.components.openTun = [this](const std::string& n,
                                  int mtu) -> base::Result<std::unique_ptr<tun::Device>> {
      return std::unique_ptr<tun::Device>(
          std::make_unique<fakes::FakeTunDevice>(world.log, n, mtu));
    };
    o.components.removeStaleLink = [](const std::string&) { return Error(); };
    o.components.configureTunIP = [](const std::string&, const std::string&) { return Error(); };
    o.components.configureTunIPv6 = [](const std::string&, const base::Addr&, const base::Prefix&) {
      return Error();
    };
    o.components.newDNSManager = [this]() -> std::shared_ptr<tundns::Manager> {
      return std::make_shared<fakes::FakeDnsManager>(world.log);
    };
    // A host that has WireGuard, so "auto" asks for it once the cooldown is gone; the node never
    // offers it, so no interface is ever built.
    o.components.wgAvailable = [] { return true; };
    o.components.setupWG = [](const WGSetupConfig&) -> base::Result<std::shared_ptr<wg::Device>> {
      return Error::New("no kernel WireGuard in this test");
    };
    o.components.probeWG = [this](const base::Context& ctx, wg::probe::ProbeOptions po) {
      return probe(ctx, std::move(po));
    };
    o.wgRecoveryOpts.initialWait = 100ms;
    o.wgRecoveryOpts.maxWait = 800ms;
    o.wgRecoveryOpts.probeTimeout = 2s;
    o.wgRecoveryOpts.probeDeadline = 3s;
    o.upWait = 20s;
    d = Daemon::New(dir.Path(), std::move(o));
    A::collectInfraBypassFn(*d) = [](const base::Context&, const std::string&,
                                     const std::vector<std::string>&) {
      return std::vector<base::Addr>{};
    };
    cp.meshNodes = [this](const ControlPlaneOptions&,
                          const std::vector<std::string>&) -> base::Result<api::MeshNodesResult> {
      api::MeshNodesResult r;
      api::MeshNode n;
      n.ID = "node-a";
      n.Hostname = "node-a.test";
      n.SSHEndpointV4 = node.Address();
      n.Active = true;
      r.MeshNodes = {n};
      return r;
    };
    std::lock_guard<std::mutex> lk(A::mu(*d));
    MeshEnrollment e;
    e.UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAA";
    e.CertValidBefore = base::Time::FromUnix(4000000000);
    e.DeviceToken = "dtok";
    e.WGPrivateKey = wg::KeyToBase64(client.priv);
    A::persistent(*d).MeshEnrollment = e;
    A::persistent(*d).ZelkAddress = "https://cp.test";
    // The same mode as before, so Up keeps the fallback: two missed handshakes and a cooldown
    // far beyond the test, which only the recovery can clear.
    A::persistent(*d).DataPlane = std::string(kDataPlaneAuto);
    A::wgFailStreak(*d) = 2;
    cooldownUntil = base::Time::Now().Add(1h);
    A::wgDisabledUntil(*d) = cooldownUntil;
    A::lastWGEndpoint(*d) =
        *base::AddrPort::Parse(std::string(kResponderV4) + ":" + std::to_string(kResponderPort));
    A::lastWGServerPubKey(*d) = server.pub;
  }

  // The real probe in the first session, its outcome recorded; afterProbe (when set) runs with
  // the number of calls so far, in the recovery task, before the probe's result reaches it.
  // Later sessions find the path down, so one recovery is all a case sees.
  Error probe(const base::Context& ctx, wg::probe::ProbeOptions po) {
    if (sessions.load() != 1) return Error::New("only the first session probes here");
    Error err = wg::probe::Probe(ctx, std::move(po));
    size_t n;
    std::function<void(size_t, bool)> after;
    {
      std::lock_guard<std::mutex> lk(mu);
      outcomes.push_back(!err);
      n = outcomes.size();
      after = afterProbe;
    }
    cv.notify_all();
    if (after) after(n, !err);
    return err;
  }

  void setAfterProbe(std::function<void(size_t, bool)> f) {
    std::lock_guard<std::mutex> lk(mu);
    afterProbe = std::move(f);
  }
  // The first session's probe outcomes so far.
  std::vector<bool> firstSession() {
    std::lock_guard<std::mutex> lk(mu);
    return outcomes;
  }
  // "s" for each success, "f" for each failure.
  static std::string text(const std::vector<bool>& v) {
    std::string s;
    for (bool b : v) s += b ? 's' : 'f';
    return s;
  }
  bool waitFailures(size_t n, base::Duration limit) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] {
      return static_cast<size_t>(std::count(outcomes.begin(), outcomes.end(), false)) >= n;
    });
  }

  Error up() {
    UpRequest r;
    r.ZelkAddress = "https://cp.test";
    r.DataPlane = std::string(kDataPlaneAuto);
    return d->Up(base::Context::Background(), r);
  }
  State state() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::state(*d);
  }
  // Waits on the bus for a change to `want`.
  static bool waitStateEvent(const base::Chan<Event>& events, State want, base::Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = events.RecvFor(base::Context::Background(), 500ms);
      if (!ev) continue;
      const auto* c = std::get_if<StateChangedData>(&ev->data);
      if (c && c->to == want) return true;
    }
    return false;
  }
  // The "tun-setup" requests the node has seen, their payloads decoded.
  std::vector<json> tunSetups() {
    std::vector<json> out;
    for (const auto& e : node.Events()) {
      if (e.value("event", "") == "request" && e.value("name", "") == name("tun-setup")) {
        out.push_back(json::parse(e.value("payload", "{}")));
      }
    }
    return out;
  }
  bool waitTunSetups(size_t n) {
    return !node.WaitEvent([&](const json&) { return tunSetups().size() >= n; },
                           std::chrono::seconds(60))
                .is_null();
  }
  std::pair<int, base::Time> sticky() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return {A::wgFailStreak(*d), A::wgDisabledUntil(*d)};
  }
  std::string diagnostics() {
    return "probes " + text(firstSession()) + "\n" + logs.All() + "\n" +
           (responder ? responder->Log() : std::string());
  }

  fakes::LogCapture logs;
  vover::testing::TempDir dir{"wgrecovery"};
  std::unique_ptr<ssh::testing::Keys> keys;
  std::unique_ptr<vover::testing::NetNs> wgNs;
  std::unique_ptr<vover::testing::Veth> veth;
  Keypair client, server;
  std::unique_ptr<HelperProcess> responder;
  std::string responderName;
  ssh::testing::FakeNode node;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  std::unique_ptr<Daemon> d;
  base::Time cooldownUntil;

  std::atomic<int> sessions{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> outcomes;
  std::function<void(size_t, bool)> afterProbe;
};

// Five handshakes in a row with wireguard-go clear the fallback and end the relay session while
// the connection lives; the next session asks the node for WireGuard.
TEST_F(WGRecoveryInteropTest, FiveSuccessesEndTheRelayAndTheNextSessionAsksForWireGuard) {
  ASSERT_NO_FATAL_FAILURE(startResponder());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  auto events = d->Subscribe();
  ASSERT_FALSE(up());
  ASSERT_GE(tunSetups().size(), 1u) << node.Log();
  EXPECT_FALSE(tunSetups()[0].value("wg_preferred", false)) << "the cooldown asks for the relay";

  ASSERT_TRUE(waitStateEvent(events, State::kReconnecting, 60s)) << diagnostics();
  d->Unsubscribe(events);
  // Cleared before the relay was ended: nothing else ran in between.
  EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
  EXPECT_EQ(text(firstSession()), "sssss") << diagnostics();
  EXPECT_EQ(logs.Count("wgrecovery: WG path confirmed alive, triggering reconnect into WG mode"),
            1u);
  EXPECT_EQ(logField(logs, "wgrecovery: WG path confirmed alive", "endpoint"),
            std::string(kResponderV4) + ":" + std::to_string(kResponderPort));
  EXPECT_EQ(logField(logs, "wgrecovery: probe loop started", "endpoint"),
            std::string(kResponderV4) + ":" + std::to_string(kResponderPort));
  EXPECT_TRUE(logs.Has("mesh session dropped, reconnecting"));
  EXPECT_EQ(logs.Count("wgrecovery: probe failed, resetting streak"), 0u);
  // The responder saw real handshakes from the daemon's key.
  EXPECT_GT(latestHandshake(), 0) << responder->Log();

  ASSERT_TRUE(waitTunSetups(2)) << node.Log();
  EXPECT_TRUE(tunSetups()[1].value("wg_preferred", false)) << tunSetups()[1].dump();
  EXPECT_GE(sessions.load(), 2);
}

// A node that serves only the relay while the host has no WireGuard failure behind it (the
// state after a good WireGuard session): the relay is no fallback, so it is never probed and
// never ended, over many more keepalives than five probes of the live responder would take.
TEST_F(WGRecoveryInteropTest, ARelayThatIsNoFallbackIsNeverEnded) {
  ASSERT_NO_FATAL_FAILURE(startResponder());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::wgFailStreak(*d) = 0;
    A::wgDisabledUntil(*d) = base::Time();
  }
  ASSERT_FALSE(up());
  ASSERT_EQ(tunSetups().size(), 1u) << node.Log();
  EXPECT_TRUE(tunSetups()[0].value("wg_preferred", false));

  const std::string keepalive(core::kMeshRequestKeepalive);
  auto keepalives = [&] {
    size_t n = 0;
    for (const auto& e : node.Events()) {
      if (e.value("event", "") == "request" && e.value("name", "") == keepalive) n++;
    }
    return n;
  };
  size_t from = keepalives();
  ASSERT_FALSE(node.WaitEvent([&](const json&) { return keepalives() >= from + 5; },
                              std::chrono::seconds(60))
                   .is_null())
      << node.Log();
  EXPECT_EQ(text(firstSession()), "") << diagnostics();
  EXPECT_FALSE(logs.Has("wgrecovery: probe loop started"));
  EXPECT_FALSE(logs.Has("mesh session dropped, reconnecting")) << diagnostics();
  EXPECT_EQ(sessions.load(), 1);
  EXPECT_EQ(tunSetups().size(), 1u);
  EXPECT_EQ(state(), State::kRunning);
}

// The responder dies after two successes: the streak starts again, and while it stays down the
// relay goes on. Back up, it takes five new successes, not three, to end the relay.
TEST_F(WGRecoveryInteropTest, ResponderKilledMidStreakResetsIt) {
  ASSERT_NO_FATAL_FAILURE(startResponder());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // In the recovery task, so no third probe can run before the responder is gone.
  setAfterProbe([this](size_t n, bool ok) {
    if (n != 2) return;
    EXPECT_TRUE(ok);
    responder->Stop();
  });
  auto events = d->Subscribe();
  ASSERT_FALSE(up());

  ASSERT_TRUE(waitFailures(3, 60s)) << diagnostics();
  EXPECT_EQ(logs.Count("wgrecovery: probe failed, resetting streak"), 1u) << diagnostics();
  EXPECT_EQ(logField(logs, "wgrecovery: probe failed, resetting streak", "prev_streak"), "2");
  EXPECT_EQ(logField(logs, "wgrecovery: probe failed, resetting streak", "err"),
            "wgprobe: timeout after 2s");
  // Still the first session, on the relay, with the fallback as it was.
  EXPECT_EQ(state(), State::kRunning);
  EXPECT_EQ(sessions.load(), 1);
  EXPECT_EQ(tunSetups().size(), 1u);
  EXPECT_EQ(sticky(), std::make_pair(2, cooldownUntil));
  EXPECT_FALSE(logs.Has("wgrecovery: WG path confirmed alive"));
  while (auto ev = events.TryRecv()) {
    const auto* c = std::get_if<StateChangedData>(&ev->data);
    EXPECT_FALSE(c && c->to == State::kReconnecting) << diagnostics();
  }

  setAfterProbe(nullptr);
  ASSERT_NO_FATAL_FAILURE(startResponder());
  ASSERT_TRUE(waitStateEvent(events, State::kReconnecting, 60s)) << diagnostics();
  d->Unsubscribe(events);
  EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
  // Two successes, the failures while it was down, then exactly five: the relay ended at the
  // fifth success after the last failure.
  std::vector<bool> first = firstSession();
  std::string seq = text(first);
  ASSERT_GE(first.size(), 10u) << seq;
  EXPECT_EQ(seq.substr(0, 3), "ssf") << seq;
  EXPECT_EQ(seq.substr(seq.size() - 6), "fsssss") << seq;
  EXPECT_EQ(logs.Count("wgrecovery: probe failed, resetting streak"), 1u)
      << "failures after the first break no streak";
  ASSERT_TRUE(waitTunSetups(2)) << node.Log();
  EXPECT_FALSE(tunSetups()[0].value("wg_preferred", false));
  EXPECT_TRUE(tunSetups()[1].value("wg_preferred", false)) << tunSetups()[1].dump();
}

}  // namespace
}  // namespace vover::daemon
