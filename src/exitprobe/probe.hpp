#pragma once

// The exit probe: one ICMP echo to the exit peer's mesh IPv4 address every interval, turned
// into a reachable flag with hysteresis (a few successes in a row to come back, a few
// failures in a row to go).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/loop_task.hpp"
#include "base/netip.hpp"
#include "vover/policy/exit_probe.hpp"

namespace vover::exitprobe {

// One echo to the target with a sequence number: whether a reply came within the time-out.
// A time-out is no error; an error is a failed send or receive.
using PingFunc = std::function<base::Result<bool>(const base::Addr& target, base::Duration timeout,
                                                  uint16_t seq)>;

inline constexpr char kProbePayload[] = "zelk-exit-probe";

// A zero or negative value, or a missing function, takes the default.
struct Config {
  base::Duration Interval{};   // 3 s between pings
  base::Duration Timeout{};    // 1 s for one reply
  int SuccessThreshold = 0;    // 2 successes in a row mark the target reachable
  int FailThreshold = 0;       // 3 failures in a row mark it unreachable
  PingFunc Ping;               // defaultPing
  base::Clock* Now = nullptr;  // the clock the pings are timed on; the real one when null
};

// One ICMPv4 echo request (identifier: the process id's low 16 bits, the given sequence
// number, payload kProbePayload) on a raw socket, and the wait for its reply from the target.
// Packets from other hosts and replies of other echoes are skipped. Needs the right to open
// raw sockets.
base::Result<bool> defaultPing(const base::Addr& target, base::Duration timeout, uint16_t seq);

class Probe final : public daemon::ExitProbe {
 public:
  explicit Probe(Config cfg);
  ~Probe() override;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void Start() override;
  // Safe to call more than once and without Start.
  void Stop() override;
  void SetTarget(std::optional<base::Addr> target) override;
  bool Reachable() const override { return reachable_.load(); }

  // The result of one ping to `target`; a result for a target that is no longer the probe's
  // is dropped. Exposed for the loop and its tests.
  void RecordResult(const base::Addr& target, bool received);

  const Config& Settings() const { return cfg_; }

 private:
  void loop(const base::Context& ctx);

  Config cfg_;
  std::mutex mu_;
  std::optional<base::Addr> target_;
  int successStreak_ = 0;
  int failStreak_ = 0;
  std::atomic<bool> reachable_{true};
  // Last: stopped (and waited for) before the rest goes.
  base::LoopTask task_;
};

std::shared_ptr<Probe> New(Config cfg = {});

}  // namespace vover::exitprobe
