// WireGuard serving on the component fakes: the first-handshake wait and the sticky fallback it
// feeds, the health watch and the gateway-loss probe, the recovery probe beside the relay, the
// runtime WireGuard check, and a node endpoint given by name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "vover/daemon.hpp"
#include "vover/dataplane/dataplane.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Error;
using Wait = fakes::FakeWgDevice::Wait;
using namespace std::chrono_literals;

const wg::Key kClientKey{1};
const wg::Key kServerKey{2};

// The raw value of `key` in the first log line that holds `message`; nullopt without such a
// line or field.
std::optional<std::string> logField(const fakes::LogCapture& logs, const std::string& message,
                                    const std::string& key) {
  std::istringstream in(logs.All());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(message) == std::string::npos) continue;
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::nullopt;
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
  }
  return std::nullopt;
}

// The raw values of `key` in every log line that holds `message`, in order.
std::vector<std::string> logFields(const fakes::LogCapture& logs, const std::string& message,
                                   const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(logs.All());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(message) == std::string::npos) continue;
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) {
      out.push_back("<no " + key + ">");
      continue;
    }
    at += key.size() + 2;
    out.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return out;
}

// The "tun" channel of a relay session: the node sends nothing; reads wait until the channel is
// closed or the read's context ends. The first read says the relay is pumping.
class HoldChannel : public client::MeshChannel {
 public:
  explicit HoldChannel(fakes::CallLog& log) : log_(log) {}
  base::Result<size_t> Read(const base::Context& ctx, void*, size_t) override {
    log_.Record("relay.Read");
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (closed_) return Error::New("channel closed", base::ErrorKind::kClosed);
      if (ctx.Done()) return ctx.Err();
      cv_.wait_for(lk, 5ms);
    }
  }
  Error Write(const base::Context&, const void*, size_t) override { return Error(); }
  Error CloseWrite() override { return Error(); }
  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }

 private:
  fakes::CallLog& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The session of the fakes that also opens the relay's channel.
class RelayConn : public fakes::FakeSSHConn {
 public:
  explicit RelayConn(fakes::CallLog& log) : fakes::FakeSSHConn(log), log_(log) {}
  base::Result<std::shared_ptr<client::MeshChannel>> OpenChannel(const base::Context&,
                                                                 std::string_view type,
                                                                 std::string_view) override {
    if (Error err = log_.Record("ssh.OpenChannel " + std::string(type))) return err;
    return std::shared_ptr<client::MeshChannel>(std::make_shared<HoldChannel>(log_));
  }

 private:
  fakes::CallLog& log_;
};

// Name lookups from a table; the deadline of the last lookup's context is kept.
class TableResolver : public netutil::Resolver {
 public:
  base::Result<std::vector<base::Addr>> LookupIP(const base::Context& ctx, std::string_view host,
                                                 netutil::IPFamily) override {
    std::lock_guard<std::mutex> lk(mu);
    lastRemaining = ctx.Remaining(base::Duration::max());
    auto it = answers.find(std::string(host));
    if (it == answers.end()) {
      return base::KindErrorf(base::ErrorKind::kNotFound, "lookup {}: no such host", host);
    }
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, std::vector<base::Addr>> answers;
  base::Duration lastRemaining{0};
};

std::string nodeReply(const std::string& endpoint) {
  nlohmann::json j = {{"client_ip", "100.64.0.2"},
                      {"gateway", "100.64.0.1"},
                      {"subnet", "100.64.0.0/10"},
                      {"wg_endpoint", endpoint},
                      {"wg_server_pubkey", wg::KeyToBase64(kServerKey)}};
  return j.dump();
}

class WGSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::kDebug);
    resolver->answers["wg.node.test"] = {*base::Addr::Parse("2001:db8::7"),
                                         *base::Addr::Parse("192.0.2.7")};
    DaemonOptions o;
    o.clock = &clock;
    o.components = world.Components();
    o.components.setupWG =
        [this](const WGSetupConfig& cfg) -> base::Result<std::shared_ptr<wg::Device>> {
      if (Error err = world.log.Record("wg.Setup " + cfg.Endpoint.String())) return err;
      if (onSetupWG) onSetupWG();
      return std::shared_ptr<wg::Device>(dev);
    };
    o.components.wgAvailable = [this] {
      world.log.Record("wg.Available");
      return available.load();
    };
    o.components.startWGMonitor = monitor.Starter();
    o.components.pingOnce = pinger.Func();
    o.components.probeWG = probe.Func();
    o.components.newDNSManager = [this]() -> std::shared_ptr<tundns::Manager> {
      return std::make_shared<fakes::FakeDnsManager>(world.log);
    };
    o.components.collectHostInfo = []() -> base::Result<hostinfo::Info> {
      return hostinfo::Info{};
    };
    o.components.systemResolver = [this]() -> std::shared_ptr<netutil::Resolver> {
      return resolver;
    };
    o.wgLossProbeOpts.window = 3;
    o.wgLossProbeOpts.fails = 2;
    if (relayPlane) {
      o.components.openTun = [this](const std::string& n,
                                    int mtu) -> base::Result<std::unique_ptr<tun::Device>> {
        return std::unique_ptr<tun::Device>(
            std::make_unique<fakes::FakeTunDevice>(world.log, n, mtu));
      };
      o.components.removeStaleLink = [](const std::string&) { return Error(); };
      o.components.configureTunIP = [](const std::string&, const std::string&) { return Error(); };
      o.components.configureTunIPv6 = [](const std::string&, const base::Addr&,
                                         const base::Prefix&) { return Error(); };
    }
    d = Daemon::New("", std::move(o));
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      MeshEnrollment e;
      e.UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAA";
      e.WGPrivateKey = wg::KeyToBase64(kClientKey);
      A::persistent(*d).MeshEnrollment = e;
    }
    sc->replies[std::string(core::kMeshRequestTunSetup)] = {true, nodeReply("192.0.2.1:51820")};
    newConnection();
  }
  void TearDown() override {
    if (endSession) endSession();
    if (server.joinable()) server.join();
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      if (A::state(*d) != State::kStopped) A::downLocked(*d);
    }
    A::waitTasks(*d, 5s);
    d.reset();
    log::SetLevel(log::Level::kInfo);
  }

  // What Up does for a new connection, and a session of it.
  void newConnection() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    A::meshCtx(*d) = ctx;
    A::meshCancel(*d) = cancel;
    A::connGen(*d)++;
    A::router(*d) = std::make_shared<fakes::FakeRouter>(world.log);
    A::setStateLocked(*d, State::kConnecting);
    conn = A::currentConnLocked(*d);
    std::tie(session, endSession) = base::WithCancel(conn.ctx);
  }
  void setMode(const std::string& mode) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::lastReq(*d).DataPlane = mode;
  }
  // One session through the handler: "tun-setup", the plane's build or reuse, the serving.
  Error runSession() { return A::handleMeshChannel(*d, conn, session, sc); }
  // The same in a task of its own; its result comes from result().
  void startSession() {
    sessionDone = false;
    server = std::thread([this] {
      served = runSession();
      sessionDone = true;
    });
  }
  Error result() {
    server.join();
    return served;
  }
  bool lastAskedForWG() {
    std::lock_guard<std::mutex> lk(sc->mu);
    return nlohmann::json::parse(sc->sent.at(std::string(core::kMeshRequestTunSetup)))
        .value("wg_preferred", false);
  }
  void down() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::downLocked(*d);
  }
  State state() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::state(*d);
  }
  std::pair<int, base::Time> sticky() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return {A::wgFailStreak(*d), A::wgDisabledUntil(*d)};
  }
  bool waitState(State want) {
    for (int i = 0; i < 1000; i++) {
      if (state() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  base::Time cooldownFromNow() { return clock.WallNow().Add(30s); }

  fakes::LogCapture logs;
  base::FakeClock clock;
  fakes::FakeWorld world;
  std::shared_ptr<fakes::FakeWgDevice> dev = std::make_shared<fakes::FakeWgDevice>(world.log);
  fakes::FakeWgMonitor monitor{world.log};
  fakes::FakePinger pinger{[](int) { return true; }};
  fakes::FakeWgProbe probe{world.log};
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  std::atomic<bool> available{true};
  std::function<void()> onSetupWG;
  // The relay plane can be built (a TUN device of the fakes, a channel that opens).
  bool relayPlane = false;
  std::unique_ptr<Daemon> d;
  std::shared_ptr<fakes::FakeSSHConn> sc = std::make_shared<fakes::FakeSSHConn>(world.log);
  ConnRef conn;
  base::Context session;
  base::CancelFunc endSession;
  std::thread server;
  Error served;
  std::atomic<bool> sessionDone{false};
};

// Two missed first handshakes in "auto": the first leaves no cooldown, the second starts one
// of 30 s, and the next "tun-setup" asks for the relay. The state stays "running".
TEST_F(WGSessionTest, TwoMissedHandshakesInAutoStartTheCooldown) {
  dev->ScriptWaits({Wait::kTimeout, Wait::kTimeout});
  const std::string warn = "wg handshake timed out, falling back to reconnect";

  Error first = runSession();
  EXPECT_EQ(first.Message(), "wg handshake: no handshake within 15s");
  EXPECT_EQ(dev->LastTimeout(), 15s);
  EXPECT_TRUE(lastAskedForWG());
  EXPECT_EQ(sticky(), std::make_pair(1, base::Time()));
  EXPECT_EQ(logField(logs, warn, "fail_streak"), "1");
  EXPECT_EQ(logField(logs, warn, "threshold"), "2");
  EXPECT_EQ(logField(logs, warn, "fallback_until"), "");
  EXPECT_EQ(state(), State::kRunning);

  Error second = runSession();
  EXPECT_EQ(second.Message(), "wg handshake: no handshake within 15s");
  EXPECT_TRUE(lastAskedForWG()) << "the cooldown starts only after this session";
  EXPECT_EQ(sticky(), std::make_pair(2, cooldownFromNow()));
  EXPECT_EQ(logs.Count(warn), 2u);
  EXPECT_EQ(state(), State::kRunning);
  EXPECT_EQ(world.log.Count("wg.Setup 192.0.2.1:51820"), 1u) << "the second session reuses";
  EXPECT_EQ(world.log.Count("wg.UpdatePeer 192.0.2.1:51820"), 1u);

  A::serveDataPlaneFn(*d) = [](const ConnRef&, const DataPlaneSession&) { return Error(); };
  runSession();
  EXPECT_FALSE(lastAskedForWG());
}

// The cooldown as the next session's handler sees it: in "auto" (an empty mode counts as
// "auto") the relay is asked for and a debug line gives the time left in whole seconds, key or
// no key; "wg", "ssh", a cooldown that has passed and no cooldown log nothing.
TEST_F(WGSessionTest, StickyFallbackLineWithTheCooldownLeft) {
  A::serveDataPlaneFn(*d) = [](const ConnRef&, const DataPlaneSession&) { return Error(); };
  const std::string line = "WG sticky-fallback active, requesting SSH frame-relay";
  struct Case {
    std::string mode;
    bool key;
    base::Duration left;  // of the cooldown; zero: none set
    std::optional<std::string> remaining;
    bool askWG;
  } cases[] = {
      {"auto", true, 20600ms, "21s", false},   {"", true, 20400ms, "20s", false},
      {"auto", false, 30s, "30s", false},      {"wg", true, 30s, std::nullopt, true},
      {"ssh", true, 30s, std::nullopt, false}, {"auto", true, -1s, std::nullopt, true},
      {"auto", true, 0s, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode \"" + c.mode + "\" key " + std::to_string(c.key) + " left " +
                 base::FormatDuration(c.left));
    setMode(c.mode);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::wgFailStreak(*d) = c.left == 0s ? 0 : 2;
      A::wgDisabledUntil(*d) = c.left == 0s ? base::Time() : clock.WallNow().Add(c.left);
      A::persistent(*d).MeshEnrollment->WGPrivateKey = c.key ? wg::KeyToBase64(kClientKey) : "";
    }
    size_t before = logs.Count(line);
    EXPECT_FALSE(runSession());
    EXPECT_EQ(lastAskedForWG(), c.askWG);
    if (!c.remaining) {
      EXPECT_EQ(logs.Count(line), before);
      continue;
    }
    ASSERT_EQ(logs.Count(line), before + 1);
    EXPECT_EQ(logFields(logs, line, "cooldown_remaining").back(), *c.remaining);
  }
}

// A cooldown asks for the relay, but a node that still offers WireGuard gets a WireGuard
// session; its handshake ends the fallback.
TEST_F(WGSessionTest, CooldownWhileTheNodeStillOffersWireGuard) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::wgFailStreak(*d) = 2;
    A::wgDisabledUntil(*d) = cooldownFromNow();
  }
  dev->ScriptWaits({Wait::kHandshake});
  startSession();
  ASSERT_TRUE(world.log.WaitFor("wgmonitor.Start"));
  EXPECT_FALSE(lastAskedForWG());
  EXPECT_EQ(world.log.Count("wg.Setup 192.0.2.1:51820"), 1u);
  EXPECT_FALSE(world.log.Has("ssh.OpenChannel"));
  EXPECT_EQ(logField(logs, "mesh connected", "data_plane"), "wg");
  EXPECT_EQ(state(), State::kRunning);
  EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
  EXPECT_EQ(logField(logs, "wg handshake restored, clearing sticky-fallback", "prev_streak"), "2");
  endSession();
  EXPECT_FALSE(result()) << served.Message();
}

// "wg" reports the missed handshake plainly and leaves the sticky fields alone.
TEST_F(WGSessionTest, StrictModeMissLeavesTheStickyFields) {
  setMode("wg");
  dev->ScriptWaits({Wait::kTimeout, Wait::kTimeout});
  EXPECT_EQ(runSession().Message(), "wg handshake: no handshake within 15s");
  EXPECT_EQ(runSession().Message(), "wg handshake: no handshake within 15s");
  EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
  EXPECT_EQ(logs.Count("wg handshake timed out (strict wg mode, reconnecting without fallback)"),
            2u);
  EXPECT_FALSE(logs.Has("falling back to reconnect"));
}

// A handshake after failures clears the fallback with one line and records the endpoint (a
// name, resolved) and the key; a handshake with nothing to clear logs nothing.
TEST_F(WGSessionTest, HandshakeClearsTheFallbackAndRecordsThePath) {
  sc->replies[std::string(core::kMeshRequestTunSetup)] = {true, nodeReply("wg.node.test:51820")};
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::wgFailStreak(*d) = 1;
  }
  dev->ScriptWaits({Wait::kHandshake, Wait::kHandshake});
  const std::string line = "wg handshake restored, clearing sticky-fallback";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    startSession();
    ASSERT_TRUE(world.log.WaitFor("wgmonitor.Start", round + 1));
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      EXPECT_EQ(A::state(*d), State::kRunning);
      EXPECT_EQ(A::wgFailStreak(*d), 0);
      EXPECT_TRUE(A::wgDisabledUntil(*d).IsZero());
      ASSERT_TRUE(A::lastWGEndpoint(*d));
      EXPECT_EQ(A::lastWGEndpoint(*d)->String(), "192.0.2.7:51820");
      EXPECT_EQ(A::lastWGServerPubKey(*d), kServerKey);
      EXPECT_EQ(A::activeConn(*d), sc);
    }
    EXPECT_EQ(logs.Count(line), 1u);
    EXPECT_EQ(logField(logs, line, "prev_streak"), "1");
    endSession();
    EXPECT_FALSE(result()) << served.Message();
    EXPECT_EQ(state(), State::kRunning) << "the kernel plane outlives the SSH session";
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      EXPECT_EQ(A::activeConn(*d), nullptr);
    }
    EXPECT_EQ(world.log.Count("wgmonitor.Stop"), static_cast<size_t>(round + 1));
    std::tie(session, endSession) = base::WithCancel(conn.ctx);
  }
  EXPECT_EQ(world.log.Count("wg.Setup 192.0.2.7:51820"), 1u);
  EXPECT_EQ(world.log.Count("wg.UpdatePeer 192.0.2.7:51820"), 1u);
  EXPECT_EQ(logField(logs, "mesh connected", "data_plane"), "wg");
  EXPECT_EQ(logField(logs, "mesh connected", "iface"), "zelk");
  EXPECT_EQ(logField(logs, "mesh connected", "wg_endpoint"), "\"wg.node.test:51820\"");
}

// The health watch is started on the server's key with the default periods; a status it reports
// ends the session with "reconnecting" and leaves the sticky fields alone.
TEST_F(WGSessionTest, HealthStatusEndsTheSession) {
  for (auto status : {wg::HealthUnhealthy, wg::HealthGone}) {
    int n = static_cast<int>(status);
    SCOPED_TRACE(n);
    dev->ScriptWaits({Wait::kHandshake});
    startSession();
    ASSERT_TRUE(world.log.WaitFor("wgmonitor.Start", static_cast<size_t>(n - 1)));
    auto opts = monitor.Options();
    ASSERT_TRUE(opts);
    EXPECT_EQ(opts->PeerPubKey, kServerKey);
    EXPECT_EQ(opts->Interval, base::Duration::zero());
    EXPECT_EQ(opts->DeadHandshakeAfter, base::Duration::zero());
    ASSERT_TRUE(monitor.Report(status));
    EXPECT_EQ(result().Message(), "wg health: " + std::to_string(n));
    EXPECT_EQ(state(), State::kReconnecting);
    EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
    // One line per session, each with its own status.
    auto statuses = logFields(logs, "wg health degraded, triggering reconnect", "status");
    ASSERT_EQ(statuses.size(), static_cast<size_t>(n - 1));
    EXPECT_EQ(statuses.back(), std::to_string(n));
  }
  EXPECT_EQ(world.log.Count("wgmonitor.Stop"), 2u);
}

// The session's end closes the health channel: no error and no warning. A channel closed
// without a value while the session lives ends it the same way.
TEST_F(WGSessionTest, HealthChannelClosedEndsWithoutError) {
  for (bool bySession : {true, false}) {
    SCOPED_TRACE(bySession ? "session ended" : "channel closed");
    dev->ScriptWaits({Wait::kHandshake});
    startSession();
    ASSERT_TRUE(world.log.WaitFor("wgmonitor.Start", bySession ? 1 : 2));
    if (bySession) {
      endSession();
    } else {
      monitor.Close();
    }
    EXPECT_FALSE(result()) << served.Message();
    EXPECT_EQ(state(), State::kRunning);
    std::tie(session, endSession) = base::WithCancel(conn.ctx);
  }
  EXPECT_FALSE(logs.Has("wg health degraded"));
  EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
}

// Gateway loss: in "auto" a streak of 0 becomes 1 with a cooldown at once; in "wg" the sticky
// fields stay. Either way "reconnecting". The pings go to the reply's gateway on the fake clock.
TEST_F(WGSessionTest, GatewayLossEndsTheSession) {
  for (std::string mode : {"auto", "wg"}) {
    SCOPED_TRACE(mode);
    setMode(mode);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::wgFailStreak(*d) = 0;
      A::wgDisabledUntil(*d) = base::Time();
    }
    int first = pinger.Count() + 1;
    // Answered once, then silent: with a window of 3 and 2 fails, the third ping fires.
    pinger.SetAnswer([first](int n) { return n == first; });
    dev->ScriptWaits({Wait::kHandshake});
    startSession();
    ASSERT_TRUE(world.log.WaitFor("wgmonitor.Start", mode == "auto" ? 1 : 2));
    // One ping per second of the clock once the probe sleeps on it; a second that passes
    // before it sleeps again is dropped, as a ticker's missed ticks are.
    for (int i = 0; i < 3; i++) {
      bool pinged = false;
      for (int tries = 0; tries < 20 && !pinged; tries++) {
        clock.Advance(1s);
        pinged = pinger.WaitCount(first + i, 200ms);
      }
      ASSERT_TRUE(pinged) << "ping " << first + i;
    }
    EXPECT_EQ(result().Message(), "wg gateway loss exceeded threshold");
    EXPECT_EQ(pinger.Target().String(), "100.64.0.1");
    EXPECT_EQ(pinger.Limit(), 800ms);
    EXPECT_EQ(state(), State::kReconnecting);
    if (mode == "auto") {
      EXPECT_EQ(sticky(), std::make_pair(1, cooldownFromNow()));
    } else {
      EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
    }
    std::tie(session, endSession) = base::WithCancel(conn.ctx);
  }
  EXPECT_EQ(logs.Count("wg gateway loss exceeded threshold, reconnecting (auto → SSH fallback)"),
            2u);
  EXPECT_EQ(logField(logs, "wg gateway loss probe: WG degraded", "fails"), "2");
  EXPECT_EQ(logField(logs, "wg gateway loss probe: WG degraded", "gateway"), "100.64.0.1");
}

// "running" comes only for the current connection with a device; otherwise the state stays.
TEST_F(WGSessionTest, RunningOnlyForTheCurrentConnectionWithADevice) {
  core::TunSetupResponse r;
  r.Gateway = "100.64.0.1";
  r.WGEndpoint = "192.0.2.1:51820";
  r.WGServerPubKey = wg::KeyToBase64(kServerKey);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, State::kConfiguring);
  }
  Error err = A::serveWGSession(*d, conn, session, sc, r, "auto");
  EXPECT_EQ(err.Message(), "serveWGSession: wgDev is nil (setup failed?)");
  EXPECT_EQ(state(), State::kConfiguring);

  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::wgDev(*d) = dev;
  }
  down();
  EXPECT_FALSE(A::serveWGSession(*d, conn, session, sc, r, "auto"));
  EXPECT_EQ(state(), State::kStopped);
  EXPECT_FALSE(world.log.Has("wg.WaitHandshake"));
  EXPECT_FALSE(logs.Has("mesh connected"));
}

// A session that ends during the handshake wait (Down, or a keepalive time-out) is no WireGuard
// failure: after two Downs the next "tun-setup" still asks for WireGuard.
TEST_F(WGSessionTest, SessionEndDuringTheHandshakeWaitIsNoFailure) {
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    dev->ScriptWaits({Wait::kUntilContextEnds});
    startSession();
    ASSERT_TRUE(world.log.WaitFor("wg.WaitHandshake", static_cast<size_t>(i)));
    EXPECT_TRUE(lastAskedForWG());
    if (i < 3) {
      down();
    } else {
      endSession();  // the keepalive's time-out ends only the session
    }
    EXPECT_FALSE(result()) << served.Message();
    EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
    if (i < 3) newConnection();
  }
  EXPECT_FALSE(logs.Has("wg handshake timed out"));
  std::tie(session, endSession) = base::WithCancel(conn.ctx);
  A::serveDataPlaneFn(*d) = [](const ConnRef&, const DataPlaneSession&) { return Error(); };
  runSession();
  EXPECT_TRUE(lastAskedForWG());
}

// Without kernel WireGuard "auto" asks for and serves the relay though the node offers
// WireGuard; the kernel is asked at every session until it says yes, then no more. "wg" still
// tries, and its error names the kernel's reason.
TEST_F(WGSessionTest, AutoWithoutKernelWireGuardUsesTheRelay) {
  available = false;
  // Were WireGuard chosen, its sessions would end at once.
  dev->ScriptWaits({Wait::kTimeout, Wait::kTimeout});
  for (int i = 1; i <= 2; i++) {
    Error err = runSession();
    EXPECT_EQ(err.Message(), "setup TUN: creating TUN device: TUN devices are not available");
    EXPECT_FALSE(lastAskedForWG());
    EXPECT_EQ(world.log.Count("wg.Available"), static_cast<size_t>(i));
  }
  EXPECT_FALSE(world.log.Has("wg.Setup 192.0.2.1:51820"));
  EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));

  setMode("ssh");
  runSession();
  EXPECT_EQ(world.log.Count("wg.Available"), 2u) << "\"ssh\" never asks";

  setMode("wg");
  world.log.FailOn("wg.Setup 192.0.2.1:51820",
                   Error::New("create link zelk: Operation not supported"));
  Error strict = runSession();
  EXPECT_TRUE(lastAskedForWG());
  EXPECT_EQ(strict.Message(), "setup WG: wgdata.Setup: create link zelk: Operation not supported");
  EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
  world.log.ClearFailures();

  setMode("auto");
  available = true;
  runSession();
  runSession();
  EXPECT_EQ(world.log.Count("wg.Available"), 3u) << "a yes is kept";
}

// In "auto" a WireGuard interface that cannot be built counts as a missed handshake, so the
// daemon ends on the relay instead of reconnecting into the same failure; a Down during the
// build counts for nothing.
TEST_F(WGSessionTest, FailedBuildInAutoCountsAsAMiss) {
  world.log.FailOn("wg.Setup 192.0.2.1:51820", Error::New("genl: family wireguard not found"));
  const std::string warn = "wg setup failed, falling back to reconnect";
  EXPECT_EQ(runSession().Message(), "setup WG: wgdata.Setup: genl: family wireguard not found");
  EXPECT_EQ(sticky(), std::make_pair(1, base::Time()));
  EXPECT_EQ(logField(logs, warn, "fallback_until"), "");
  runSession();
  EXPECT_EQ(sticky(), std::make_pair(2, cooldownFromNow()));
  EXPECT_EQ(logs.Count(warn), 2u);

  A::serveDataPlaneFn(*d) = [](const ConnRef&, const DataPlaneSession&) { return Error(); };
  runSession();
  EXPECT_FALSE(lastAskedForWG());

  // A Down in the middle of the build.
  A::serveDataPlaneFn(*d) = [this](const ConnRef& c, const DataPlaneSession& s) {
    return A::serveDataPlane(*d, c, s);
  };
  world.log.ClearFailures();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::wgFailStreak(*d) = 0;
    A::wgDisabledUntil(*d) = base::Time();
  }
  onSetupWG = [this] { down(); };
  EXPECT_EQ(runSession().Message(), "setup WG: mesh connection ended");
  EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
  EXPECT_EQ(logs.Count(warn), 2u);
}

// The node's endpoint is a UDP address: an IP literal, or a name looked up within 5 s (IPv4
// first, IPv6 when bracketed). Failures keep their texts in the build and the reuse.
TEST_F(WGSessionTest, EndpointResolution) {
  struct Case {
    std::string endpoint, want;  // want: the address, or the error's start
    bool ok;
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820", true},
      {"[::ffff:192.0.2.1]:51820", "192.0.2.1:51820", true},
      {"wg.node.test:51820", "192.0.2.7:51820", true},
      {"[wg.node.test]:51820", "[2001:db8::7]:51820", true},
      {"nowhere.test:51820", "lookup nowhere.test: no such host", false},
      {"wg.node.test", "address wg.node.test: missing port in address", false},
      {"wg.node.test:wireguard", "invalid port \"wireguard\"", false},
      {"wg.node.test:65536", "invalid port \"65536\"", false},
      {":51820", "missing host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = A::resolveWGEndpoint(*d, session, c.endpoint);
    if (c.ok) {
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_EQ(got->String(), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.want);
    }
  }
  EXPECT_GT(resolver->lastRemaining, 4s);
  EXPECT_LE(resolver->lastRemaining, 5s);

  sc->replies[std::string(core::kMeshRequestTunSetup)] = {true, nodeReply("nowhere.test:51820")};
  EXPECT_EQ(runSession().Message(),
            "setup WG: resolve wg endpoint \"nowhere.test:51820\": lookup nowhere.test: no such "
            "host");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::wgDev(*d) = dev;
  }
  EXPECT_EQ(runSession().Message(),
            "resolve wg endpoint on reconnect \"nowhere.test:51820\": lookup nowhere.test: no "
            "such host");
}

// Relay sessions after a WireGuard session, on the fake clock.
class WGRelayTest : public WGSessionTest {
 protected:
  WGRelayTest() {
    relayPlane = true;
    sc = std::make_shared<RelayConn>(world.log);
  }
  // A WireGuard session whose handshake is seen (the path is recorded), ended by the health
  // watch.
  void goodWireGuardSession() {
    size_t starts = world.log.Count("wgmonitor.Start");
    dev->ScriptWaits({Wait::kHandshake});
    startSession();
    ASSERT_TRUE(world.log.WaitFor("wgmonitor.Start", starts + 1));
    ASSERT_TRUE(monitor.Report(wg::HealthUnhealthy));
    ASSERT_EQ(result().Message(), "wg health: 2");
    std::lock_guard<std::mutex> lk(A::mu(*d));
    ASSERT_TRUE(A::lastWGEndpoint(*d));
  }
  // From now on the node answers "tun-setup" with the relay only.
  void nodeStopsOfferingWireGuard() {
    std::lock_guard<std::mutex> lk(sc->mu);
    sc->replies[std::string(core::kMeshRequestTunSetup)] = {
        true, R"({"client_ip":"100.64.0.2","gateway":"100.64.0.1","subnet":"100.64.0.0/10"})"};
  }
  bool until(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
};

// The node stops offering WireGuard after one WireGuard session: the relay it serves is no
// fallback and is never ended, over more recovery periods than five probes need. After missed
// handshakes the relay is the fallback, and five probes bring WireGuard back.
TEST_F(WGRelayTest, RecoveryProbeOnlyBesideAFallbackRelay) {
  struct Case {
    const char* name;
    int misses;  // missed handshakes between the good session and the relay
    bool recovers;
  } cases[] = {
      {"node stopped offering WireGuard", 0, false},
      {"two missed handshakes", 2, true},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      TearDown();
      world.log.Clear();
      SetUp();
    }
    first = false;
    ASSERT_NO_FATAL_FAILURE(goodWireGuardSession());
    if (c.misses > 0) {
      std::vector<Wait> waits(static_cast<size_t>(c.misses), Wait::kTimeout);
      dev->ScriptWaits(waits);
      for (int i = 0; i < c.misses; i++) {
        EXPECT_EQ(runSession().Message(), "wg handshake: no handshake within 15s");
      }
    }
    nodeStopsOfferingWireGuard();
    const size_t probesBefore = probe.Calls().size();
    probe.Script({true, true, true, true, true});
    // The session-1 watchers are gone: the clock's only sleepers are the relay session's.
    ASSERT_TRUE(until([&] { return clock.Sleepers() == 0; }));

    startSession();
    ASSERT_TRUE(world.log.WaitFor("relay.Read"));
    EXPECT_EQ(lastAskedForWG(), c.misses == 0);
    EXPECT_EQ(logFields(logs, "mesh connected", "data_plane").back(), "ssh");
    EXPECT_EQ(state(), State::kRunning);

    // Ten periods of 30 s, each marked by the peer resync's request; a probe beside the relay
    // would sleep on the same clock.
    const std::string resync = "ssh.SendRequest " + std::string(core::kMeshRequestPeersList);
    for (int period = 0; period < 10 && !sessionDone; period++) {
      size_t sleepers = c.recovers ? 2 : 1;
      ASSERT_TRUE(until([&] { return sessionDone || clock.Sleepers() >= sleepers; }))
          << "period " << period;
      size_t asked = world.log.Count(resync);
      size_t probed = probe.Calls().size();
      clock.Advance(30s);
      ASSERT_TRUE(until([&] {
        return sessionDone ||
               (world.log.Count(resync) > asked && (!c.recovers || probe.Calls().size() > probed));
      })) << "period "
          << period;
    }
    if (!c.recovers) {
      EXPECT_FALSE(sessionDone) << served.Message();
      EXPECT_EQ(probe.Calls().size(), probesBefore);
      EXPECT_FALSE(logs.Has("wgrecovery: probe loop started"));
      EXPECT_EQ(state(), State::kRunning);
      endSession();
      EXPECT_FALSE(result()) << served.Message();
      std::lock_guard<std::mutex> lk(A::mu(*d));
      EXPECT_FALSE(A::lastWGEndpoint(*d)) << "the node declined WireGuard: its old path is gone";
      continue;
    }
    EXPECT_EQ(result().Message(), "context canceled");
    EXPECT_EQ(probe.Calls().size() - probesBefore, 5u);
    EXPECT_EQ(state(), State::kReconnecting);
    EXPECT_EQ(sticky(), std::make_pair(0, base::Time()));
    A::serveDataPlaneFn(*d) = [](const ConnRef&, const DataPlaneSession&) { return Error(); };
    runSession();
    EXPECT_TRUE(lastAskedForWG());
  }
}

// The loss ring, one ping per tick of the fake clock: the ping number at which the probe fires,
// or none.
class LossRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions o;
    o.clock = &clock;
    o.components.pingOnce = pinger.Func();
    d = Daemon::New("", std::move(o));
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }
  void TearDown() override {
    cancel();
    A::waitTasks(*d, 5s);
    d.reset();
  }
  // Ticks until the probe fires or `limit` pings went out; the number of the firing ping, or
  // 0.
  int fireAt(int limit) {
    auto sig = A::startWGLossProbe(*d, ctx, *base::Addr::Parse("100.64.0.1"), WGLossProbeOptions{});
    for (int n = 1; n <= limit; n++) {
      EXPECT_TRUE(clock.WaitForSleepers(1)) << "ping " << n;
      clock.Advance(1s);
      if (!pinger.WaitCount(n)) {
        ADD_FAILURE() << "ping " << n << " not sent";
        return -1;
      }
      // Either the probe fired or it sleeps again.
      for (;;) {
        if (sig.TryRecv()) return n;
        if (clock.Sleepers() == 1) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    return 0;
  }

  base::FakeClock clock;
  fakes::FakePinger pinger;
  std::unique_ptr<Daemon> d;
  base::Context ctx;
  base::CancelFunc cancel;
};

TEST_F(LossRingTest, FiresAtTheSeventhMissInAFullWindow) {
  struct Case {
    const char* name;
    std::function<bool(int)> answer;
    int want;
  } cases[] = {
      {"59 answered, then silence", [](int n) { return n <= 59; }, 66},
      {"one answered, then silence", [](int n) { return n == 1; }, 60},
      {"never answered", [](int) { return false; }, 0},
      {"every tenth lost", [](int n) { return n % 10 != 0; }, 0},
      {"every eighth lost", [](int n) { return n % 8 != 0; }, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    pinger.Reset();
    SetUp();
    pinger.SetAnswer(c.answer);
    EXPECT_EQ(fireAt(200), c.want);
    EXPECT_EQ(pinger.Limit(), 800ms);
  }
}

// A clock whose sleeps pass at once, each recorded; the sleep after `limit` sleeps fails, as the
// end of the relay would end it.
class JumpClock : public base::FakeClock {
 public:
  bool SleepUntil(const base::Context& ctx, base::SteadyTime t) override {
    if (ctx.Done()) return false;
    std::lock_guard<std::mutex> lk(mu_);
    waits.push_back(std::chrono::duration_cast<base::Duration>(t - Now()));
    if (waits.size() > limit) return false;
    Advance(t - Now());
    return true;
  }
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    limit = 100;
    waits.clear();
  }
  size_t limit = 100;
  std::vector<base::Duration> waits;

 private:
  std::mutex mu_;
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::kDebug);
    clock.Reset();
    kernelWG = true;
    DaemonOptions o;
    o.clock = &clock;
    o.components.probeWG = probe.Func();
    o.components.setupWG = [](const WGSetupConfig&) -> base::Result<std::shared_ptr<wg::Device>> {
      return Error::New("not built here");
    };
    o.components.wgAvailable = [this] { return kernelWG.load(); };
    d = Daemon::New("", std::move(o));
    std::lock_guard<std::mutex> lk(A::mu(*d));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    A::meshCtx(*d) = ctx;
    A::meshCancel(*d) = cancel;
    A::connGen(*d) = 5;
    conn = A::currentConnLocked(*d);
    A::lastWGEndpoint(*d) = *base::AddrPort::Parse("192.0.2.1:51820");
    A::lastWGServerPubKey(*d) = kServerKey;
    A::wgFailStreak(*d) = 2;
    A::wgDisabledUntil(*d) = clock.WallNow().Add(30s);
    MeshEnrollment e;
    e.WGPrivateKey = wg::KeyToBase64(kClientKey);
    A::persistent(*d).MeshEnrollment = e;
  }
  void TearDown() override { log::SetLevel(log::Level::kInfo); }
  // Runs the probe loop to its end; whether it cancelled the relay.
  bool run() {
    auto [relay, cancelRelay] = base::WithCancel(conn.ctx);
    A::runWGRecoveryProbe(*d, conn, relay, cancelRelay);
    return relay.Done();
  }

  fakes::LogCapture logs;
  JumpClock clock;
  fakes::CallLog calls;
  fakes::FakeWgProbe probe{calls};
  std::atomic<bool> kernelWG{true};
  std::unique_ptr<Daemon> d;
  ConnRef conn;
};

// The waits before each probe: 30 s, doubled after a failure up to 5 min, back to 30 s after a
// success; a failure is logged only when it breaks a streak.
TEST_F(RecoveryTest, WaitsBackOffAndReset) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<bool> results;
    std::vector<base::Duration> waits;
    size_t brokenStreaks;
  } cases[] = {
      {"fail, fail, success, fail",
       {false, false, true, false},
       {seconds(30), seconds(60), seconds(120), seconds(30), seconds(60)},
       1},
      {"failures only",
       {false, false, false, false, false, false, false},
       {seconds(30), seconds(60), seconds(120), seconds(240), minutes(5), minutes(5), minutes(5),
        minutes(5)},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    clock.limit = c.results.size();
    probe.Script(c.results);
    size_t broken = logs.Count("wgrecovery: probe failed, resetting streak");
    EXPECT_FALSE(run());
    EXPECT_EQ(clock.waits, c.waits);
    EXPECT_EQ(logs.Count("wgrecovery: probe failed, resetting streak") - broken, c.brokenStreaks);
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_EQ(A::wgFailStreak(*d), 2) << "nothing cleared";
  }
}

// Five successes in a row clear the fallback and end the relay session; a failure in between
// starts the count again.
TEST_F(RecoveryTest, FiveSuccessesClearTheCooldownAndEndTheRelay) {
  probe.Script({true, true, true, true, false, true, true, true, true, true});
  EXPECT_TRUE(run());
  EXPECT_EQ(probe.Calls().size(), 10u);
  EXPECT_EQ(logs.Count("wgrecovery: probe failed, resetting streak"), 1u);
  EXPECT_EQ(logField(logs, "wgrecovery: probe failed, resetting streak", "prev_streak"), "4");
  EXPECT_EQ(logs.Count("wgrecovery: WG path confirmed alive, triggering reconnect into WG mode"),
            1u);
  EXPECT_EQ(logField(logs, "wgrecovery: probe success", "required"), "5");
  auto opts = probe.Calls().front();
  EXPECT_EQ(opts.PrivateKey, kClientKey);
  EXPECT_EQ(opts.PeerPublicKey, kServerKey);
  ASSERT_TRUE(opts.Endpoint);
  EXPECT_EQ(opts.Endpoint->String(), "192.0.2.1:51820");
  EXPECT_EQ(opts.Timeout, 5s);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_EQ(A::wgFailStreak(*d), 0);
  EXPECT_TRUE(A::wgDisabledUntil(*d).IsZero());
  ASSERT_TRUE(A::lastWGEndpoint(*d)) << "the path is kept for the next time";
}

// Nothing to probe: no endpoint, no key, a key that does not parse (logged), a zero server key.
TEST_F(RecoveryTest, NothingToProbe) {
  struct Case {
    const char* name;
    std::function<void(Daemon&)> edit;
  } cases[] = {
      {"no endpoint", [](Daemon& dd) { A::lastWGEndpoint(dd).reset(); }},
      {"no enrolment", [](Daemon& dd) { A::persistent(dd).MeshEnrollment.reset(); }},
      {"empty key", [](Daemon& dd) { A::persistent(dd).MeshEnrollment->WGPrivateKey.clear(); }},
      {"bad key", [](Daemon& dd) { A::persistent(dd).MeshEnrollment->WGPrivateKey = "short"; }},
      {"zero server key", [](Daemon& dd) { A::lastWGServerPubKey(dd) = wg::Key{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      c.edit(*d);
    }
    probe.Script({true, true, true, true, true});
    EXPECT_FALSE(run());
    EXPECT_TRUE(probe.Calls().empty());
    EXPECT_TRUE(clock.waits.empty());
    TearDown();
    SetUp();
  }
  EXPECT_FALSE(logs.Has("wgrecovery: probe loop started"));
}

// Only a relay that stands in for a failed WireGuard is probed, and only on a kernel with
// WireGuard: a fail streak or a running cooldown makes it one.
TEST_F(RecoveryTest, ProbesOnlyAFallbackOnAKernelWithWireGuard) {
  struct Case {
    const char* name;
    int streak;
    base::Duration left;  // of the cooldown; zero: none set
    bool kernel;
    bool probes;
  } cases[] = {
      {"streak and cooldown", 2, 30s, true, true}, {"streak only", 1, 0s, true, true},
      {"cooldown only", 0, 10s, true, true},       {"cooldown passed", 0, -1s, true, false},
      {"no fallback", 0, 0s, true, false},         {"no kernel WireGuard", 2, 30s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    kernelWG = c.kernel;
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::wgFailStreak(*d) = c.streak;
      A::wgDisabledUntil(*d) = c.left == 0s ? base::Time() : clock.WallNow().Add(c.left);
    }
    size_t before = probe.Calls().size();
    probe.Script({true, true, true, true, true});
    EXPECT_EQ(run(), c.probes);
    EXPECT_EQ(probe.Calls().size() - before, c.probes ? 5u : 0u);
  }
}

TEST_F(RecoveryTest, BadKeyIsLoggedWithoutTheKey) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).MeshEnrollment->WGPrivateKey = "not-a-key-secret";
  }
  EXPECT_FALSE(run());
  EXPECT_EQ(logs.Count("wgrecovery: parse wg private key failed, skipping probe"), 1u);
  EXPECT_FALSE(logs.Has("not-a-key-secret"));
}

TEST(NextBackoffTest, DoublesUpToTheCap) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  EXPECT_EQ(nextBackoff(seconds(30), minutes(5)), seconds(60));
  EXPECT_EQ(nextBackoff(seconds(240), minutes(5)), minutes(5));
  EXPECT_EQ(nextBackoff(minutes(5), minutes(5)), minutes(5));
  EXPECT_EQ(nextBackoff(seconds(0), minutes(5)), minutes(5));
}

}  // namespace
}  // namespace vover::daemon
