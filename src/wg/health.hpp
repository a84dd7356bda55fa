#pragma once

// Peer health of a WireGuard device, judged from the kernel's last-handshake times and
// received-byte counters; and the daemon's watch over the server peer of "zelk".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "wg/keys.hpp"

namespace vover::wg {

namespace health {

struct PeerStat {
  Key PublicKey{};
  base::Time LastHandshake;  // zero: none
  int64_t BytesRx = 0;
};

class DeviceSnapshot {
 public:
  virtual ~DeviceSnapshot() = default;
  virtual base::Result<std::vector<PeerStat>> SnapshotPeers() = 0;
};

// The kernel's view of a WireGuard device by name.
base::Result<std::shared_ptr<DeviceSnapshot>> newKernelDeviceSnapshot(const std::string& name);

struct Config {
  base::Duration PollInterval{0};          // <= 0: 10 s
  base::Duration DeadHandshakeAfter{0};    // <= 0: 180 s
  base::Duration BytesIdleWindow{0};       // <= 0: 60 s
  base::Duration FreshHandshakeWindow{0};  // <= 0: 30 s
  std::string DeviceName;                  // read when Device is absent
  std::shared_ptr<DeviceSnapshot> Device;
  std::function<base::Time()> Now;  // absent: the wall clock
  base::Clock* Clock = nullptr;     // paces the polls; absent: the real clock
};

struct WatchedPeer {
  std::string NodeID;
  Key PublicKey{};
};

struct Observation {
  std::string NodeID;
  Key PublicKey{};
  bool HasHandshake = false;
  base::Duration HandshakeAge{0};
  int64_t BytesDelta = 0;
  bool Healthy = false;
};

inline constexpr size_t kObservationBuffer = 256;

class Monitor {
 public:
  // "wghealth: Device or DeviceName must be set" without either.
  static base::Result<std::unique_ptr<Monitor>> New(Config cfg);
  void SetPeers(const std::vector<WatchedPeer>& peers);
  // Polls at once, then every PollInterval, until ctx ends; then closes Observations().
  void Run(const base::Context& ctx);
  base::Chan<Observation> Observations() const { return obsCh_; }
  // One poll; exposed for tests.
  void pollOnce();
  const Config& config() const { return cfg_; }

 private:
  explicit Monitor(Config cfg);
  struct peerState {
    std::string nodeID;
    Key pubkey{};
    bool initialized = false;
    int64_t lastRx = 0;
    base::Time idleSince;
    bool healthy = true;
  };
  Observation apply(peerState& st, const PeerStat& ps, base::Time now);

  Config cfg_;
  // The snapshot New opened for DeviceName, released when Run ends.
  bool ownsDevice_ = false;
  std::mutex mu_;
  std::map<Key, peerState> peers_;
  bool closed_ = false;
  base::Chan<Observation> obsCh_{kObservationBuffer};
};

}  // namespace health

// The daemon's health watch of the server peer.
enum class HealthStatus : int { kUnhealthy = 2, kGone = 3 };
inline constexpr HealthStatus HealthUnhealthy = HealthStatus::kUnhealthy;
inline constexpr HealthStatus HealthGone = HealthStatus::kGone;

struct MonitorOptions {
  Key PeerPubKey{};
  base::Duration Interval{0};              // <= 0: 30 s
  base::Duration DeadHandshakeAfter{0};    // <= 0: 180 s
  base::Duration BytesIdleWindow{0};       // as given (0: the monitor's default)
  base::Duration FreshHandshakeWindow{0};  // as given
  // Where the peers are read; absent: the kernel's "zelk". Tests give a fake.
  std::shared_ptr<health::DeviceSnapshot> Device;
  std::function<base::Time()> Now;
};

struct MonitorHandle {
  // Room for one value; closed when the monitor's task ends.
  base::Chan<HealthStatus> status{1};
  std::function<void()> stop;
};

MonitorHandle StartMonitor(const base::Context& ctx, const MonitorOptions& opts);

// The monitor's configuration StartMonitor builds from the options; exposed for tests.
health::Config monitorConfig(const MonitorOptions& opts);

}  // namespace vover::wg
