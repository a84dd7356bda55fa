/*
 * Turns single pings into a reachable flag with hysteresis. Start runs loop on the LoopTask. Each
 * tick, loop copies the current target under mu_, pings it with a fresh sequence number and hands
 * the outcome to RecordResult. RecordResult updates the two streaks and flips reachable_ only when
 * a threshold is met. SetTarget resets both streaks and marks the new target reachable, so a new
 * target never inherits the old one's history. mu_ guards the target and the streaks, while
 * reachable_ is atomic so Reachable can read it without the lock.
 */
#include "exitprobe/probe.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "log/log.hpp"

namespace vover::exitprobe {

namespace {

constexpr base::Duration kDefaultInterval = std::chrono::seconds(3);
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(1);
constexpr int kDefaultSuccessThreshold = 2;
constexpr int kDefaultFailThreshold = 3;

// Fills each unset field and keeps each given one. For example, Interval 0 and FailThreshold -1
// become 3 s and 3, while an Interval of 500 ms stays 500 ms.
Config withDefaults(Config c) {
  if (c.Interval <= base::Duration::zero()) c.Interval = kDefaultInterval;
  if (c.Timeout <= base::Duration::zero()) c.Timeout = kDefaultTimeout;
  if (c.SuccessThreshold <= 0) c.SuccessThreshold = kDefaultSuccessThreshold;
  if (c.FailThreshold <= 0) c.FailThreshold = kDefaultFailThreshold;
  if (!c.Ping) c.Ping = defaultPing;
  if (c.Now == nullptr) c.Now = &base::RealClock();
  return c;
}

// Time-outs and a missing raw-socket privilege are expected on some hosts and count as
// failed pings without a log line.
bool quietError(const base::Error& err) {
  return err.Is(base::ErrorKind::kTimeout) || err.Errno() == EPERM || err.Errno() == EACCES;
}

}  // namespace

Probe::Probe(Config cfg) : cfg_(withDefaults(std::move(cfg))) {}

Probe::~Probe() {
  Stop();
}

void Probe::Start() {
  // The lambda holds this; the destructor calls Stop, which stops the task before the members it
  // reads are destroyed.
  task_.Start("exit-probe", [this](const base::Context& ctx) { loop(ctx); });
}

void Probe::Stop() {
  task_.Stop();
}

void Probe::SetTarget(std::optional<base::Addr> target) {
  std::lock_guard<std::mutex> lk(mu_);
  // Setting the same target again, or nullopt again, keeps the streaks and the flag. Only a real
  // change restarts the count, with the new target assumed reachable.
  if (target == target_) return;
  target_ = target;
  successStreak_ = 0;
  failStreak_ = 0;
  reachable_.store(true);
}

void Probe::loop(const base::Context& ctx) {
  base::Ticker ticker(*cfg_.Now, cfg_.Interval);
  uint16_t seq = 0;
  while (ticker.Wait(ctx)) {
    std::optional<base::Addr> target;
    {
      std::lock_guard<std::mutex> lk(mu_);
      target = target_;
    }
    if (!target) continue;
    // The number wraps from 65535 to 0, so each ping's sequence differs from the one before it.
    seq = static_cast<uint16_t>(seq + 1);
    auto r = cfg_.Ping(*target, cfg_.Timeout, seq);
    if (!r && !quietError(r.Err())) {
      log::Debug("exit probe: ICMP send/recv failed",
                 {{"error", r.Err()}, {"target", target->String()}});
    }
    // A failed send or receive counts as a missed reply, the same as a time-out. The target copied
    // before the ping is passed in, so RecordResult drops the result if SetTarget changed the
    // target while the ping was in flight.
    RecordResult(*target, r && *r);
  }
}

void Probe::RecordResult(const base::Addr& target, bool received) {
  bool up = false, down = false;
  int streak = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!target_ || *target_ != target) return;
    if (received) {
      successStreak_++;
      failStreak_ = 0;
      // With the default threshold of 2, the first success after going down leaves the flag false
      // and the second sets it. Successes while already reachable only grow the streak.
      if (successStreak_ >= cfg_.SuccessThreshold && !reachable_.load()) {
        reachable_.store(true);
        up = true;
      }
    } else {
      failStreak_++;
      successStreak_ = 0;
      if (failStreak_ >= cfg_.FailThreshold && reachable_.load()) {
        reachable_.store(false);
        down = true;
        streak = failStreak_;
      }
    }
  }
  // Logs only on a transition, and only after the lock is released.
  if (up) log::Info("exit probe: peer reachable", {{"target", target.String()}});
  if (down) {
    log::Warn("exit probe: peer unreachable", {{"target", target.String()}, {"streak", streak}});
  }
}

std::shared_ptr<Probe> New(Config cfg) {
  return std::make_shared<Probe>(std::move(cfg));
}

}  // namespace vover::exitprobe
