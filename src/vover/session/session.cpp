// The mesh session handler: the daemon's side of the mesh SSH client (credentials before every
// dial, the session start up to the hand-over to the data plane, connect errors, session
// termination, forced reconnects and the wake-from-sleep watcher), then the pure helpers
// session.hpp declares.
#include "vover/session/session.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <utility>

#include "base/strings.hpp"
#include "core/mesh_proto.hpp"
#include "core/naming.hpp"
#include "hostinfo/hostinfo.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "vover/enrolment/credentials.hpp"

namespace vover::daemon {

using base::Error;

// Snapshots the enrollment and address under mu, then fails in this order: not enrolled,
// certificate past CertValidBefore on the wall clock, device key unreadable. Only after these does
// it run the pending fail-open, re-assert the bypass and pick a node.
base::Result<client::MeshCredentials> Daemon::refreshMeshCredentials(const ConnRef& conn,
                                                                     const base::Context& ctx) {
  std::optional<MeshEnrollment> enrollment;
  std::string address;
  {
    std::lock_guard<std::mutex> lk(mu);
    enrollment = persistent.MeshEnrollment;
    address = persistent.ZelkAddress;
  }
  if (!enrollment || enrollment->UserCertSSH.empty()) {
    return Error::New("mesh not enrolled (run `zelk mesh enroll`)");
  }
  if (clock.WallNow().After(enrollment->CertValidBefore)) {
    return Error::New("user cert expired, re-enrollment required");
  }

  auto key = loadDeviceKey();
  if (!key) return key.Err().Wrap("load device key");

  // exchange reads and clears the flag in one step, so one forceReconnect request triggers
  // failOpenExit only once.
  if (mesh.failOpenPending.exchange(false)) failOpenExit();
  reassertCachedInfraBypass(conn);

  auto picked = pickMeshNode(conn, ctx, address, enrollment->DeviceToken);
  if (!picked) return picked.Err();

  std::shared_ptr<NodeSelector> selector = mesh.nodeSelector;
  std::string nodeID = picked->id;
  // Captures the selector and the picked id by value, so a not-ready reply marks this dial's node
  // even after mesh state moves on.
  NotReadyCallback notReady = [selector, nodeID](const std::string& word, const std::string&) {
    selector->MarkFailedFor(nodeID, kNotReadyFailover);
    log::Warn("mesh node not ready, marked failed for failover",
              {{"node_id", nodeID}, {"state", word}});
  };
  // Without a builder this yields an error, which is wrapped like a builder failure.
  base::Result<std::shared_ptr<const ssh::ClientConfig>> cfg =
      components.buildMeshSSHConfig
          ? components.buildMeshSSHConfig(&*enrollment, key->key, std::string(core::kMeshSSHUser),
                                          std::move(notReady))
          : base::Result<std::shared_ptr<const ssh::ClientConfig>>(
                Error::New("SSH client configuration is not available"));
  if (!cfg) return cfg.Err().Wrap("build ssh config");

  // The picked node is recorded only while conn is current. MarkCurrent runs after that, outside
  // mu, and restarts the attempt count only when the id differs.
  bool current = storeIfCurrent(conn, [&] {
    mesh.sshAddr = picked->endpoint;
    mesh.nodeHostname = picked->hostname;
    mesh.currentNodeID = picked->id;
    mesh.currentCorvdIP = parseCorvdNodeIP(picked->endpoint);
  });
  if (!current) return connectionEnded();
  mesh.nodeSelector->MarkCurrent(picked->id);

  applyInfraBypass(conn, ctx, address);
  return client::MeshCredentials{picked->endpoint, *cfg};
}

// Snapshots request, key and cooldown under mu, chooses the data plane, sends "tun-setup", stores
// the addresses if conn is still current, then hands everything to serveDataPlaneFn.
base::Error Daemon::handleMeshChannel(const ConnRef& conn, const base::Context& session,
                                      std::shared_ptr<client::SSHConn> sc) {
  UpRequest req;
  bool hadInterface = false;
  std::string desiredIP, keyText;
  bool keyPresent = false, cooldown = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return connectionEnded();
    req = mesh.lastReq;
    hadInterface = mesh.tunDev != nullptr || mesh.wgDev != nullptr;
    desiredIP = mesh.clientIP;
    if (persistent.MeshEnrollment) {
      keyText = persistent.MeshEnrollment->WGPrivateKey;
      keyPresent = !keyText.empty();
    }
    // A zero wgDisabledUntil means no cooldown; otherwise WireGuard stays off until that wall time
    // passes.
    cooldown =
        !wgSticky.wgDisabledUntil.IsZero() && clock.WallNow().Before(wgSticky.wgDisabledUntil);
  }

  // An empty DataPlane in the request counts as auto.
  DataPlaneMode mode = req.DataPlane.empty() ? std::string(kDataPlaneAuto) : req.DataPlane;
  // A host without a WireGuard plane asks for and uses the relay unless WireGuard is demanded
  // ("ssh" never asks; the kernel is not queried for it).
  if (mode != kDataPlaneWG && mode != kDataPlaneSSH && !wgAvailable()) keyPresent = false;
  auto wgPreferred = decideWGPreferred(mode, keyPresent, cooldown);
  if (!wgPreferred) return wgPreferred.Err();

  std::string hardwareID;
  {
    // A host-info failure leaves hardwareID empty instead of failing the session.
    auto info = components.collectHostInfo ? components.collectHostInfo() : hostinfo::Collect();
    if (info) hardwareID = info->HardwareID;
  }

  core::TunSetupRequest treq;
  treq.Hostname = localHostname();
  treq.DesiredIP = desiredIP;
  treq.HardwareID = hardwareID;
  treq.WGPreferred = *wgPreferred;
  treq.AdvertiseExitNode = req.AdvertiseExitNode;
  treq.AdvertiseRoutes = req.AdvertiseRoutes;
  treq.ExitNode = req.ExitNode;
  std::string payload = core::EncodePayload(treq);

  auto reply = sc->SendRequest(core::kMeshRequestTunSetup, true, payload);
  if (!reply) return reply.Err().Wrap("tun-setup request");
  // The rejection text is trimmed and bounded before it goes into the error; an empty reason gets
  // a fixed hint.
  if (!reply->accepted) {
    std::string_view why = base::TrimSpace(reply->payload);
    return base::Errorf("tun-setup rejected: {}", why.empty()
                                                      ? std::string("no details (check corvd logs)")
                                                      : boundNodeText(why));
  }
  core::TunSetupResponse resp;
  if (Error err = core::DecodePayload(reply->payload, resp)) {
    return err.Wrap("invalid tun-setup response");
  }
  warnDroppedPeers("tun-setup", resp.Dropped);

  bool current = storeIfCurrent(conn, [&] {
    if (hadInterface && !mesh.clientIP.empty() && mesh.clientIP != resp.ClientIP) {
      // The interface and its routes carry the old address; the next "tun-setup" asks for
      // it again.
      log::Warn("client IP changed after reconnect, keeping existing TUN config",
                {{"old", mesh.clientIP}, {"new", resp.ClientIP}});
    } else {
      mesh.clientIP = resp.ClientIP;
    }
    // Gateway, subnets and IPv6 addresses are always taken from the reply, even when the old IPv4
    // address is kept.
    mesh.gateway = resp.Gateway;
    mesh.subnet = resp.Subnet;
    mesh.clientIPv6 = resp.ClientIPv6;
    mesh.ipv6Gateway = resp.IPv6Gateway;
    mesh.ipv6Subnet = resp.IPv6Subnet;
    mesh.peers = convertPeers(resp.Peers, resp.ClientIP);
  });
  if (!current) return connectionEnded();

  // The session takes the request, connection, mode, key and reply by move; none of these locals
  // is used afterwards.
  DataPlaneSession s;
  s.session = session;
  s.conn = std::move(sc);
  s.req = std::move(req);
  s.mode = std::move(mode);
  s.hadInterface = hadInterface;
  s.wgPrivateKey = std::move(keyText);
  s.keyPresent = keyPresent;
  s.wgPreferred = *wgPreferred;
  s.reply = std::move(resp);
  return hooks.serveDataPlaneFn(conn, s);
}

// Ignores a null error or a superseded connection. A message matching a hint rule puts the daemon
// into the error state once, and the hint is logged outside mu.
void Daemon::handleMeshConnectError(const ConnRef& conn, const base::Error& err) {
  if (!err) return;
  const std::string& text = err.Message();
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    errMsg = text;
    if (isMeshConnectPermanent(text) && state != State::kError) setStateLocked(State::kError);
  }
  std::string hint = meshConnectHint(text);
  if (!hint.empty()) log::Error(hint, {{"error", text}});
}

// The warning is logged even for a superseded connection; the event and teardown happen only for
// the current one, all under mu.
void Daemon::handleSessionTerminate(const ConnRef& conn, const std::string& reason) {
  log::Warn("mesh session terminated by control plane", {{"reason", reason}});
  std::lock_guard<std::mutex> lk(mu);
  // A late word about a connection already replaced must not end its successor.
  if (!isCurrentConnLocked(conn)) return;
  Event ev;
  ev.type = std::string(kEventSessionTerminated);
  ev.data = SessionTerminatedData{reason};
  ev.time = clock.WallNow();
  emitEvent(std::move(ev));
  errMsg = "session terminated: " + reason;
  downLocked();
  markDownLocked();
}

// remoteAddr may carry a port. An unparsable address leaves currentCorvdIP unchanged.
void Daemon::onMeshConnected(const ConnRef& conn, const std::string& remoteAddr) {
  auto ip = ipFromAddr(remoteAddr);
  if (!ip) return;
  storeIfCurrent(conn, [&] { mesh.currentCorvdIP = *ip; });
}

void Daemon::forceReconnect(const std::string& reason, bool failOpen) {
  // Set even when no reconnect follows, so the next credential refresh still runs the fail-open.
  if (failOpen) mesh.failOpenPending = true;
  State st;
  std::shared_ptr<client::SSHConn> ac;
  {
    std::lock_guard<std::mutex> lk(mu);
    st = state;
    ac = mesh.activeConn;
  }
  // Only a running daemon with an active connection is reconnected. switchoverPending is set
  // before Close so the close is seen as a switchover.
  if (st != State::kRunning || !ac) return;
  log::Info("forcing mesh reconnect", {{"reason", reason}});
  mesh.switchoverPending = true;
  ac->Close();
}

// A suspend stops CLOCK_MONOTONIC but not CLOCK_BOOTTIME, so their growth apart across one wait
// is the time asleep. The wall clock is not used: an NTP step (a router without a real-time
// clock sets its time late) is no sleep and must not drop the session and the exit.
namespace {

// The wake-from-sleep watch: CLOCK_BOOTTIME against CLOCK_MONOTONIC across each wait, read on
// the timer thread; only a wake starts a task.
struct WakeWatch : std::enable_shared_from_this<WakeWatch> {
  base::Clock* clock;
  base::TaskGroup* tasks;
  base::Context ctx;
  std::function<void()> onWake;
  base::Duration mono0{}, boot0{};

  // Takes both baselines, then schedules check one period later. The callback's shared_ptr is the
  // only owner keeping the watch alive between waits.
  void arm() {
    mono0 = clock->Monotonic();
    boot0 = clock->Boottime();
    clock->AfterFunc(ctx, base::SaturatingAdd(clock->Now(), kWakeCheckPeriod),
                     [self = shared_from_this()] { self->check(); });
  }

  // Example: a wait with dMono 10 s and dBoot 50 s gives asleep 40 s. That is a wake only when it
  // exceeds the threshold minus the period.
  void check() {
    base::Duration dMono = clock->Monotonic() - mono0;
    base::Duration dBoot = clock->Boottime() - boot0;
    base::Duration asleep = dBoot - dMono;
    // The wait itself takes the period: more than the threshold in all means asleep for more
    // than the threshold less the period.
    if (asleep <= kWakeJumpThreshold - kWakeCheckPeriod) {
      // With no sleep the watch re-arms on the timer thread; AfterFunc gets ctx, so cancellation
      // ends the chain there.
      arm();
      return;
    }
    // The reported gap is the whole boot-clock time across the wait, period included, rounded to
    // seconds.
    auto gap = std::chrono::round<std::chrono::seconds>(dBoot);
    // onWake runs in a task rather than on the timer thread. Re-arming happens only if ctx is not
    // done, so a cancelled watch stops after its last wake.
    tasks->Go("mesh-wake", [self = shared_from_this(), gap] {
      log::Info("wake from sleep detected (wall-clock jump)", {{"gap", base::Duration(gap)}});
      if (self->onWake) self->onWake();
      if (!self->ctx.Done()) self->arm();
    });
  }
};

}  // namespace

// Nothing but the pending timer callback holds the watch; it lives as long as the chain of
// re-arms.
void Daemon::watchWakeFromSleep(const base::Context& ctx, std::function<void()> onWake) {
  auto w = std::make_shared<WakeWatch>();
  w->clock = &clock;
  w->tasks = &tasks;
  w->ctx = ctx;
  w->onWake = std::move(onWake);
  w->arm();
}

// The pure helpers.

namespace {

// A rule matches when any one of its fragments occurs in the error text.
struct hintRule {
  std::vector<std::string_view> fragments;
  std::string_view hint;
};

// Rules are tried in this order and the first match wins, so an earlier rule's hint takes
// precedence when a text contains fragments of several.
const std::array<hintRule, 4>& hintRules() {
  static const std::array<hintRule, 4> rules = {{
      {{"cert was issued for a different host"},
       "mesh connect: hardware fingerprint mismatch \xe2\x80\x94 cert was bound to a different "
       "host. Try `zelk mesh down && zelk mesh up` to re-enroll."},
      {{"certificate expired", "cert expired"},
       "mesh connect: certificate expired \xe2\x80\x94 re-enroll required (`zelk mesh down && "
       "zelk mesh up`)."},
      {{"hardware_id required"},
       "mesh connect: server requires hardware_id from client \xe2\x80\x94 upgrade zelkd "
       "binary."},
      {{"mesh device credentials", "mesh device deleted", "AuthorizationRequired", "Unknown token"},
       "mesh connect: cert or device revoked by admin \xe2\x80\x94 re-enroll required (`zelk "
       "mesh down && zelk mesh up`)."},
  }};
  return rules;
}

// Plain case-sensitive substring search; nullptr when no fragment of any rule occurs.
const hintRule* matchHint(std::string_view text) {
  for (const auto& r : hintRules()) {
    for (auto f : r.fragments) {
      if (text.find(f) != std::string_view::npos) return &r;
    }
  }
  return nullptr;
}

}  // namespace

// Cuts the text to kMaxNodeText first, then escapes control characters so node-supplied text stays
// on one log line.
std::string boundNodeText(std::string_view text) {
  return base::EscapeControl(base::Truncate(text, kMaxNodeText));
}

// count includes the described entries. Example: count 5 with 2 described logs two entries and one
// summary with more 3.
void warnDroppedPeers(std::string_view source, const core::DroppedPeers& dropped) {
  for (const auto& d : dropped.described) {
    log::Warn("mesh peer entry dropped", {{"source", source}, {"peer", boundNodeText(d)}});
  }
  if (dropped.count > dropped.described.size()) {
    log::Warn("mesh peer entries dropped",
              {{"source", source},
               {"more", static_cast<uint64_t>(dropped.count - dropped.described.size())}});
  }
}

// Drops our own IP and keeps one Peer per IP at its first position. A later duplicate always
// overwrites Hostname, replaces IPv6 and subnets only when non-empty, and can only set IsExitNode.
// NodeID and NodeHostname stay as first seen.
std::vector<Peer> convertPeers(const std::vector<core::MeshPeerInfo>& list,
                               const std::string& ownIP) {
  std::vector<Peer> out;
  std::map<std::string, size_t> index;
  for (const auto& p : list) {
    if (p.IP == ownIP) continue;
    auto it = index.find(p.IP);
    if (it == index.end()) {
      index.emplace(p.IP, out.size());
      out.push_back(Peer{p.IP, p.IPv6, p.Hostname, p.NodeID, p.NodeHostname, p.IsExitNode,
                         p.AdvertisedSubnets});
      continue;
    }
    Peer& seen = out[it->second];
    seen.Hostname = p.Hostname;
    if (!p.IPv6.empty()) seen.IPv6 = p.IPv6;
    if (!p.AdvertisedSubnets.empty()) seen.AdvertisedSubnets = p.AdvertisedSubnets;
    if (p.IsExitNode) seen.IsExitNode = true;
  }
  return out;
}

// Compares as a map from IP to hostname, so order and all other fields are ignored. With duplicate
// IPs in old, emplace keeps the first hostname.
bool samePeers(const std::vector<Peer>& fresh, const std::vector<Peer>& old) {
  if (fresh.size() != old.size()) return false;
  std::map<std::string, const std::string*> names;
  for (const auto& p : old) names.emplace(p.IP, &p.Hostname);
  for (const auto& p : fresh) {
    auto it = names.find(p.IP);
    if (it == names.end() || *it->second != p.Hostname) return false;
  }
  return true;
}

// Accepts a bare host or host:port, but no name lookup is done, so a DNS endpoint gives nullopt.
std::optional<base::Addr> parseCorvdNodeIP(std::string_view endpoint) {
  if (endpoint.empty()) return std::nullopt;
  std::string host(endpoint);
  if (auto split = base::SplitHostPort(endpoint)) host = split->first;
  auto ip = base::Addr::Parse(host);
  if (!ip) return std::nullopt;
  return *ip;
}

std::optional<base::Addr> ipFromAddr(std::string_view address) {
  return parseCorvdNodeIP(address);
}

bool isMeshConnectPermanent(std::string_view text) {
  return matchHint(text) != nullptr;
}

std::string meshConnectHint(std::string_view text) {
  const hintRule* r = matchHint(text);
  return r == nullptr ? std::string() : std::string(r->hint);
}

std::string localHostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // Passing one byte less than the zeroed buffer keeps a terminating NUL even if the name is
  // truncated; failure gives "".
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

// A non-empty hostname from the certificate's extensions wins. Otherwise, including for a null
// enrollment, the sanitized local hostname is used.
std::string meshHostnameFromCert(const MeshEnrollment* enrollment) {
  if (enrollment != nullptr && !enrollment->UserCertSSH.empty()) {
    auto ext = parseCertExtensions(enrollment->UserCertSSH);
    if (ext && !ext->Hostname.empty()) return ext->Hostname;
  }
  return core::SanitizeHostname(localHostname());
}

// Only addresses and names are copied; IsExitNode and AdvertisedSubnets keep their defaults.
core::MeshPeerInfo peerInfoFromEvent(const core::MeshPeerEvent& ev) {
  core::MeshPeerInfo p;
  p.IP = ev.IP;
  p.IPv6 = ev.IPv6;
  p.Hostname = ev.Hostname;
  p.NodeID = ev.NodeID;
  p.NodeHostname = ev.NodeHostname;
  return p;
}

}  // namespace vover::daemon
