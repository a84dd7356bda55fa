/*
 * Builds and wires the daemon record and carries its events. New applies the options, points the
 * hook lambdas back at the record, chooses the country-preset directory and loads the persistent
 * state; the destructor shuts down and waits for the tasks that use the record. Each event gets a
 * sequence number under subMu and is offered to every subscriber channel without blocking.
 * Connection references are matched by generation, and saveStateLocked writes the record only
 * while a state path is set.
 */
#include "vover/daemon.hpp"

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include "base/json_record.hpp"
#include "log/log.hpp"
#include "vover/dataplane/ping.hpp"

namespace vover::daemon {

std::string_view StateName(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kConnecting:
      return "connecting";
    case State::kConfiguring:
      return "configuring";
    case State::kRunning:
      return "running";
    case State::kReconnecting:
      return "reconnecting";
    case State::kSwitchingNode:
      return "switching_node";
    case State::kError:
      return "error";
  }
  // Reached only for a value outside the enumerators, which then reads as "error".
  return "error";
}

base::Result<std::string> EncodeEvent(const Event& ev) {
  base::Json j = base::Json::object();
  j["type"] = ev.type;
  if (const auto* sc = std::get_if<StateChangedData>(&ev.data)) {
    j["data"] = {{"from", StateName(sc->from)}, {"to", StateName(sc->to)}};
  } else if (const auto* st = std::get_if<SessionTerminatedData>(&ev.data)) {
    j["data"] = {{"reason", st->reason}};
  } else {
    // Data that is neither a state change nor a termination is raw JSON text; it is parsed so that
    // it nests as a value, and text that does not parse fails the whole encoding.
    const auto& raw = std::get<RawEventData>(ev.data);
    auto parsed = base::ParseJson(raw.json);
    if (!parsed) return parsed.Err().Wrap("event data");
    j["data"] = std::move(*parsed);
  }
  j["time"] = ev.time.Format();
  return base::DumpJson(j);
}

namespace {

using base::json::Field;

constexpr auto peerFields() {
  using R = Peer;
  return std::tuple{
      Field("ip", &R::IP),
      Field("ipv6", &R::IPv6).OmitEmpty(),
      Field("hostname", &R::Hostname).OmitEmpty(),
      Field("node_id", &R::NodeID).OmitEmpty(),
      Field("node_hostname", &R::NodeHostname).OmitEmpty(),
      Field("is_exit_node", &R::IsExitNode).OmitEmpty(),
      Field("advertised_subnets", &R::AdvertisedSubnets).OmitEmpty(),
  };
}

constexpr auto exitPeerInfoFields() {
  using R = ExitPeerInfo;
  return std::tuple{
      Field("device_id", &R::DeviceID),
      Field("client_ip", &R::ClientIP),
      Field("hostname", &R::Hostname).OmitEmpty(),
  };
}

}  // namespace

base::Json ToJson(const Peer& p) {
  return base::json::EncodeFields(p, peerFields());
}

base::Json ToJson(const ExitPeerInfo& e) {
  return base::json::EncodeFields(e, exitPeerInfoFields());
}

Daemon::Daemon(Options opts)
    : components(std::move(opts.components)),
      clock(opts.clock != nullptr ? *opts.clock : base::RealClock()),
      upWait(opts.upWait),
      shutdownJoinLimit(opts.shutdownJoinLimit),
      hostRoot(std::move(opts.hostRoot)),
      wgHandshakeTimeout(opts.wgHandshakeTimeout),
      wgLossProbeOpts(opts.wgLossProbeOpts),
      wgMonitorOpts(std::move(opts.wgMonitorOpts)),
      wgRecoveryOpts(opts.wgRecoveryOpts) {}

std::unique_ptr<Daemon> Daemon::New(const std::string& stateDir, Options opts) {
  std::unique_ptr<Daemon> d(new Daemon(std::move(opts)));
  d->state = State::kStopped;
  d->persistent = PersistentState::Defaults();
  d->mesh.nodeSelector = d->components.newNodeSelector ? d->components.newNodeSelector()
                                                       : std::make_shared<NodeSelector>(d->clock);
  // The hooks hold a raw pointer, not ownership: they stay valid only while the returned
  // unique_ptr keeps the record alive, and the destructor waits for the tasks before the record is
  // freed.
  Daemon* self = d.get();
  d->hooks.withdrawAdvertisedFn = [self] { self->withdrawAdvertisedRoutes(); };
  d->hooks.resolveCountrySplitFn = [](const UpRequest& req) { return resolveCountrySplit(req); };
  d->hooks.collectInfraBypassFn = [self](const base::Context& ctx, const std::string& addr,
                                         const std::vector<std::string>& cached) {
    return self->collectInfraBypassIPs(ctx, addr, cached);
  };
  d->hooks.serveDataPlaneFn = [self](const ConnRef& conn, const DataPlaneSession& s) {
    return self->serveDataPlane(conn, s);
  };
  d->hooks.pingProbeFn = [self](const base::Context& ctx, const base::Addr& ip, int count,
                                base::Duration limit) {
    return pingProbe(self->components.pingOnce, ctx, ip, count, limit);
  };

  std::string presetDir = stateDir;
  // Without a state directory the presets go to TMPDIR when it is set and not empty, else to /tmp.
  if (presetDir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    presetDir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  if (d->components.newCountryPresetFetcher) {
    d->country.countryPresetFetcher = d->components.newCountryPresetFetcher(
        presetDir, [self](const std::string& address, const std::string& token) {
          return self->newDeviceTokenAPI(address, token);
        });
  }

  if (stateDir.empty()) {
    log::Warn("empty state dir, persistent state disabled");
    return d;
  }
  // Trailing slashes are trimmed but a lone "/" is kept, so "/var/lib/v//" gives "/var/lib/v/"
  // plus the file name and "/" gives "/" plus the file name, never a doubled slash.
  std::string dir = stateDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  d->statePath = (dir == "/" ? dir : dir + "/") + std::string(kStateFileName);

  // Loading happens before anything else can reach the record, so mu is not needed yet.
  LoadedState loaded = loadPersistentState(d->statePath, d->clock.WallNow());
  if (loaded.err) {
    log::Warn("failed to load persistent state, starting with defaults", {{"error", loaded.err}});
  }
  if (loaded.keepOff) {
    // The unreadable file is the only copy of the enrolment: never save over it.
    log::Error("state file could not be moved aside, persistent state disabled",
               {{"path", d->statePath}});
    // An empty statePath turns every later saveStateLocked into a no-op, so the unreadable file is
    // never written over.
    d->statePath.clear();
  }
  d->persistent = std::move(loaded.state);
  return d;
}

Daemon::~Daemon() {
  Shutdown();
  // The tasks reach into this record: never free it under them.
  tasks.Wait(base::Duration::max());
}

base::Chan<Event> Daemon::Subscribe() {
  // Each subscriber gets its own channel buffering up to kSubscriberBuffer events.
  base::Chan<Event> ch(kSubscriberBuffer);
  std::lock_guard<std::mutex> lk(subMu);
  subscribers.push_back(ch);
  return ch;
}

void Daemon::Unsubscribe(const base::Chan<Event>& ch) {
  {
    std::lock_guard<std::mutex> lk(subMu);
    std::erase(subscribers, ch);
  }
  // The channel is closed only after it has left the list, and emitEvent sends under the same
  // mutex, so no send reaches it once closed.
  ch.Close();
}

uint64_t Daemon::emitEvent(Event ev) {
  std::lock_guard<std::mutex> lk(subMu);
  // The sequence advances under subMu, so every subscriber sees events in the same increasing
  // order; a subscriber whose buffer is full misses that event instead of blocking the sender.
  ev.seq = ++eventSeq;
  for (const auto& ch : subscribers) {
    if (!ch.TrySend(ev)) {
      log::Warn("subscriber buffer full, event dropped", {{"type", ev.type}});
    }
  }
  return ev.seq;
}

uint64_t Daemon::setStateLocked(State s) {
  // An event is emitted even when the new state equals the old one.
  State from = state;
  state = s;
  Event ev;
  ev.type = std::string(kEventStateChanged);
  ev.data = StateChangedData{from, s};
  ev.time = clock.WallNow();
  return emitEvent(std::move(ev));
}

bool Daemon::consumeSwitchoverPending() {
  // exchange reads and clears the flag in one step, so among concurrent callers only one gets true
  // for each time it was set.
  return mesh.switchoverPending.exchange(false);
}

ConnRef Daemon::currentConnLocked() const {
  ConnRef c;
  c.gen = mesh.connGen;
  // Without a mesh context the reference keeps a default context and carries only its generation.
  if (mesh.meshCtx) c.ctx = *mesh.meshCtx;
  return c;
}

bool Daemon::isCurrentConnLocked(const ConnRef& conn) const {
  // The generation alone decides: a connection may cancel its own context (a permanent
  // control-plane error) and still record its outcome until it is torn down.
  return conn.gen != 0 && conn.gen == mesh.connGen;
}

base::Error Daemon::connectionEnded() {
  return base::Error::New("mesh connection ended", base::ErrorKind::kCancelled);
}

std::optional<base::Duration> Daemon::uptimeLocked() const {
  if (!mesh.startedAtSteady) return std::nullopt;
  base::Duration d = clock.Now() - *mesh.startedAtSteady;
  // Uptime is measured on the steady clock, and a negative difference is clamped to zero.
  return d < base::Duration::zero() ? base::Duration::zero() : d;
}

base::Error Daemon::saveStateLocked() {
  // With persistence disabled, saving writes nothing and returns an empty error.
  if (statePath.empty()) return base::Error();
  return savePersistentState(statePath, persistent);
}

}  // namespace vover::daemon
