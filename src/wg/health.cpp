// The health judgement and the daemon's watch over it; no kernel access of its own (the
// kernel's snapshot is in health_kernel.cpp), so the cross build takes it.
#include "wg/health.hpp"

#include <limits>
#include <unordered_map>
#include <utility>

#include "base/task.hpp"
#include "log/log.hpp"
#include "wg/wgdata.hpp"

namespace vover::wg {

namespace health {

namespace {

constexpr base::Duration kDefaultPollInterval = std::chrono::seconds(10);
constexpr base::Duration kDefaultDeadHandshakeAfter = std::chrono::seconds(180);
constexpr base::Duration kDefaultBytesIdleWindow = std::chrono::seconds(60);
constexpr base::Duration kDefaultFreshHandshakeWindow = std::chrono::seconds(30);

// Zero or negative durations fall back to the default. For example, PollInterval -1 s becomes 10
// s.
base::Duration orDefault(base::Duration d, base::Duration def) {
  return d > base::Duration::zero() ? d : def;
}

struct KeyHash {
  size_t operator()(const Key& k) const {
    // Keys are uniformly random: their first bytes are hash enough.
    size_t h = 0;
    // Packs the first sizeof(size_t) key bytes, most significant first. On a 64-bit build this
    // reads bytes 0 to 7.
    for (size_t i = 0; i < sizeof(size_t); i++) h = (h << 8) | k[i];
    return h;
  }
};

}  // namespace

Monitor::Monitor(Config cfg) : cfg_(std::move(cfg)) {}

// When Device is absent, the snapshot is opened by DeviceName and marked as owned, so Run releases
// it when polling ends.
base::Result<std::unique_ptr<Monitor>> Monitor::New(Config cfg) {
  bool owns = false;
  if (!cfg.Device) {
    if (cfg.DeviceName.empty())
      return base::Error::New("wghealth: Device or DeviceName must be set");
    auto snap = newKernelDeviceSnapshot(cfg.DeviceName);
    if (!snap)
      return base::Wrapf(snap.Err(), "wghealth: open WireGuard client for {}", cfg.DeviceName);
    cfg.Device = std::move(*snap);
    owns = true;
  }
  cfg.PollInterval = orDefault(cfg.PollInterval, kDefaultPollInterval);
  cfg.DeadHandshakeAfter = orDefault(cfg.DeadHandshakeAfter, kDefaultDeadHandshakeAfter);
  cfg.BytesIdleWindow = orDefault(cfg.BytesIdleWindow, kDefaultBytesIdleWindow);
  cfg.FreshHandshakeWindow = orDefault(cfg.FreshHandshakeWindow, kDefaultFreshHandshakeWindow);
  if (!cfg.Now) cfg.Now = [] { return base::Time::Now(); };
  std::unique_ptr<Monitor> m(new Monitor(std::move(cfg)));
  m->ownsDevice_ = owns;
  return m;
}

// A key that stays on the list keeps its history, and a new key starts uninitialized and healthy.
// Keys missing from the list lose their state, and for a repeated key the last entry's NodeID
// wins.
void Monitor::SetPeers(const std::vector<WatchedPeer>& peers) {
  std::lock_guard<std::mutex> lk(mu_);
  std::map<Key, peerState> next;
  for (const WatchedPeer& w : peers) {
    auto it = peers_.find(w.PublicKey);
    peerState st;
    if (it != peers_.end()) {
      st = it->second;
    } else {
      st.pubkey = w.PublicKey;
    }
    st.nodeID = w.NodeID;
    next[w.PublicKey] = std::move(st);
  }
  peers_ = std::move(next);
}

void Monitor::Run(const base::Context& ctx) {
  // Polls once right away, then once per tick until the context ends.
  base::Clock& clock = cfg_.Clock ? *cfg_.Clock : base::RealClock();
  base::Ticker ticker(clock, cfg_.PollInterval);
  pollOnce();
  while (ticker.Wait(ctx)) pollOnce();
  std::shared_ptr<DeviceSnapshot> release;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // closed_ makes sure the channel is closed only once and stops any pollOnce still running from
    // sending.
    if (!closed_) {
      closed_ = true;
      obsCh_.Close();
    }
    if (ownsDevice_) release = std::move(cfg_.Device);
  }
  // The client's socket closes here, outside the lock.
}

// Health changes only on clear evidence. A fresh handshake or any byte growth marks the peer
// healthy. A healthy peer turns unhealthy only when its handshake is dead and it has been idle for
// BytesIdleWindow. With the defaults, a peer whose last handshake was 200 s ago and whose counter
// stays flat turns unhealthy 60 s after the first flat poll. On the very first poll, health is set
// from dead alone, so a 200 s old handshake is unhealthy right away.
Observation Monitor::apply(peerState& st, const PeerStat& ps, base::Time now) {
  const bool hasHandshake = !ps.LastHandshake.IsZero();
  base::Duration age{0};
  // A handshake in the future (the wall clock stepped back) counts as just now.
  if (hasHandshake && ps.LastHandshake.Before(now)) age = now.Sub(ps.LastHandshake);
  int64_t growth = 0;
  // On the first poll there is no earlier counter, and a counter that went down gives 0 here, so
  // both count as idle.
  if (st.initialized && ps.BytesRx > st.lastRx) {
    // A counter that went down (the interface was re-created) is no growth.
    growth =
        static_cast<int64_t>(static_cast<uint64_t>(ps.BytesRx) - static_cast<uint64_t>(st.lastRx));
    if (growth < 0) growth = std::numeric_limits<int64_t>::max();
  }

  const bool idle = !hasHandshake || growth == 0;
  if (idle) {
    // idleSince marks the first idle poll and is kept until traffic is seen again.
    if (st.idleSince.IsZero()) st.idleSince = now;
  } else {
    st.idleSince = base::Time();
  }
  base::Duration idleFor{0};
  if (!st.idleSince.IsZero() && st.idleSince.Before(now)) idleFor = now.Sub(st.idleSince);

  const bool fresh = hasHandshake && age <= cfg_.FreshHandshakeWindow;
  const bool dead = !hasHandshake || age > cfg_.DeadHandshakeAfter;
  if (fresh || !idle) {
    st.healthy = true;
  } else if (st.healthy && dead && idleFor >= cfg_.BytesIdleWindow) {
    st.healthy = false;
  } else if (!st.initialized) {
    st.healthy = !dead;
  }
  st.initialized = true;
  st.lastRx = ps.BytesRx;

  Observation o;
  o.NodeID = st.nodeID;
  o.PublicKey = st.pubkey;
  o.HasHandshake = hasHandshake;
  o.HandshakeAge = age;
  o.BytesDelta = growth;
  o.Healthy = st.healthy;
  return o;
}

// The device is read outside the lock. Only the state update runs under it, and observations are
// sent after it is released.
void Monitor::pollOnce() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
  }
  auto snap = cfg_.Device->SnapshotPeers();
  if (!snap) {
    log::Debug("wghealth: snapshot failed", {{"error", snap.Err()}});
    return;
  }
  const base::Time now = cfg_.Now();
  std::unordered_map<Key, const PeerStat*, KeyHash> byKey;
  // Peers the kernel lists but nobody watches are simply not looked up.
  for (const PeerStat& ps : *snap) byKey.emplace(ps.PublicKey, &ps);

  std::vector<Observation> out;
  size_t watched = 0;
  size_t missed = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    watched = peers_.size();
    for (auto& [key, st] : peers_) {
      auto it = byKey.find(key);
      // A watched key the kernel does not list is skipped, with no observation and no change to
      // its state.
      if (it == byKey.end()) {
        missed++;
        continue;
      }
      out.push_back(apply(st, *it->second, now));
    }
  }
  if (missed > 0) {
    log::Debug("wghealth: pollOnce missed peers (watchlist pubkey not in kernel)",
               {{"watchlist", watched}, {"kernel", snap->size()}, {"miss", missed}});
  }
  for (Observation& o : out) {
    if (obsCh_.TrySend(o)) continue;
    // Full: the oldest waiting observation makes room for the newest.
    (void)obsCh_.TryRecv();
    if (obsCh_.TrySend(o)) continue;
    log::Warn("wghealth: dropped observation (channel full after retry)",
              {{"peer", o.NodeID}, {"healthy", o.Healthy}});
  }
}

}  // namespace health

namespace {

// The daemon polls less often than the monitor's own default.
constexpr base::Duration kDaemonPollInterval = std::chrono::seconds(30);
constexpr base::Duration kDaemonDeadHandshakeAfter = std::chrono::seconds(180);

}  // namespace

health::Config monitorConfig(const MonitorOptions& opts) {
  health::Config cfg;
  // Interval and DeadHandshakeAfter get the daemon's defaults here. The two windows pass through
  // unchanged, so a 0 there picks up the monitor's defaults in New.
  cfg.PollInterval = opts.Interval > base::Duration::zero() ? opts.Interval : kDaemonPollInterval;
  cfg.DeadHandshakeAfter = opts.DeadHandshakeAfter > base::Duration::zero()
                               ? opts.DeadHandshakeAfter
                               : kDaemonDeadHandshakeAfter;
  cfg.BytesIdleWindow = opts.BytesIdleWindow;
  cfg.FreshHandshakeWindow = opts.FreshHandshakeWindow;
  cfg.DeviceName = kInterfaceName;
  cfg.Device = opts.Device;
  cfg.Now = opts.Now;
  return cfg;
}

// Returns at once; all work happens in a task. The task sends at most one status: Gone if the
// monitor cannot be built, or Unhealthy on the first unhealthy observation. After that it cancels
// polling and closes the channel.
MonitorHandle StartMonitor(const base::Context& ctx, const MonitorOptions& opts) {
  MonitorHandle h;
  auto [mctx, cancel] = base::WithCancel(ctx);
  h.stop = [cancel = cancel] { cancel(); };
  base::Chan<HealthStatus> status = h.status;
  health::Config cfg = monitorConfig(opts);
  Key peerKey = opts.PeerPubKey;
  base::Go("wg-health", [mctx = mctx, cancel = cancel, status, cfg = std::move(cfg), peerKey] {
    auto made = health::Monitor::New(cfg);
    if (!made) {
      log::Warn("wgdata: health monitor init failed, treating as Gone", {{"error", made.Err()}});
      status.TrySend(HealthGone);
      status.Close();
      return;
    }
    std::shared_ptr<health::Monitor> mon = std::move(*made);
    // Only the one server peer is watched, under the node ID "home".
    mon->SetPeers({{"home", peerKey}});
    // Polling gets a child context, so the watch loop can end polling without cancelling the
    // caller's context.
    auto [rctx, rcancel] = base::WithCancel(mctx);
    base::Go("wg-health-poll", [mon, rctx = rctx] { mon->Run(rctx); });
    base::Chan<health::Observation> obs = mon->Observations();
    for (;;) {
      std::optional<health::Observation> o = obs.Recv(mctx);
      // An observation still buffered when the context ended is not acted on.
      if (!o || mctx.Done()) break;
      // Healthy observations are skipped; the loop waits for the next one.
      if (o->Healthy) continue;
      log::Warn("wgdata: peer unhealthy, signalling fallback", {{"has_handshake", o->HasHandshake},
                                                                {"handshake_age", o->HandshakeAge},
                                                                {"bytes_delta", o->BytesDelta}});
      status.TrySend(HealthUnhealthy);
      break;
    }
    // Ends the polling (and so closes the monitor) and releases the context.
    rcancel();
    cancel();
    status.Close();
  });
  return h;
}

}  // namespace vover::wg
