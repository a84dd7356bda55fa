#pragma once

// The mesh-node selector: which node each connection attempt dials. It keeps the candidate
// nodes with their TCP connect probes, a current node handed out for a bounded number of picks,
// failure marks with optional deadlines, an optional node override and the counters of a slow
// rebalance towards a clearly faster node. One per daemon, made by New; it keeps a lock of its
// own, always taken after the daemon mutex, and never holds it while probing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/mesh_records.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "core/mesh_proto.hpp"

namespace vover::daemon {

// A current node is handed out on at most this many consecutive picks.
inline constexpr int kMaxCurrentPicks = 3;
// A probe pass applies its results only when every candidate answered within its limit; each
// endpoint gets this long to connect.
inline constexpr base::Duration kProbeEndpointTimeout = std::chrono::seconds(2);
// At most this many connect probes run at once, so a long node list cannot exhaust threads.
inline constexpr size_t kMaxParallelProbes = 32;
// A rebalance check is won by a node at least this much faster than the current one; this many
// won checks in a row decide a switch.
inline constexpr base::Duration kRebalanceMargin = std::chrono::milliseconds(10);
inline constexpr int kRebalanceStreak = 60;
// A probe result older than this is shown as stale.
inline constexpr base::Duration kProbeStaleAfter = std::chrono::seconds(90);

// One candidate node. Times are on the steady clock: a wall-clock step moves no deadline.
struct meshCandidate {
  std::string ID;
  std::string Hostname;
  std::string Region;
  std::string SSHEndpointDNS;
  std::string SSHEndpointV4;
  std::string SSHEndpointV6;
  // The endpoint to dial: first the first non-empty of DNS, IPv6, IPv4; after a successful
  // probe the endpoint that answered.
  std::string SSHEndpoint;
  // Connect time of the last successful probe; 0 means unknown.
  base::Duration RTT{0};
  // When the last probe result was applied; none means never.
  std::optional<base::SteadyTime> LastProbed;
  // Left out of picking.
  bool Failed = false;
  // While it lies ahead, a successful probe does not clear Failed.
  std::optional<base::SteadyTime> FailedUntil;

  bool operator==(const meshCandidate&) const = default;
};

// What the node list and the path trace show of one candidate.
struct RTTSnapshot {
  base::Duration RTT{0};
  bool Failed = false;

  bool operator==(const RTTSnapshot&) const = default;
};

// The outcome of one candidate's probe.
struct probeResult {
  std::string id;
  std::string sshEndpoint;
  base::Duration rtt{0};
  bool failed = false;
};

// What the debug line "mesh probe candidate" shows of one candidate.
struct candidateDebug {
  size_t i = 0;
  std::string id, hostname, region, sshEndpoint, sshEndpointDNS, sshEndpointV4, sshEndpointV6;
  int64_t rttMs = 0;
  bool failed = false;
  bool stale = false;
};

// The TCP connect time to an endpoint ("host:port", dialled as it stands, a name lookup
// included), under ctx; the dial's error unchanged.
using ProbeRTTFunc =
    std::function<base::Result<base::Duration>(const base::Context& ctx, const std::string&)>;

// The real probe: a TCP connection limited to 2 s (also under a 2 s child of ctx), closed at
// once; the time from just before the dial until it stands.
base::Result<base::Duration> probeRTT(const base::Context& ctx, const std::string& endpoint);

// Tries the candidate's non-empty endpoints in the order DNS, IPv6, IPv4; the first that
// connects gives the result, none (or none at all) gives a failed one.
probeResult probeCandidate(const base::Context& ctx, const meshCandidate& c,
                           const ProbeRTTFunc& probe);

class NodeSelector {
 public:
  // The clock gives "now" for probe times and failure deadlines.
  explicit NodeSelector(base::Clock& clock = base::RealClock(), ProbeRTTFunc probe = probeRTT);
  virtual ~NodeSelector();
  NodeSelector(const NodeSelector&) = delete;
  NodeSelector& operator=(const NodeSelector&) = delete;

  // The node override: the host name of the connection's mesh_node_hostname; "" for none.
  void SetDebugHostname(const std::string& hostname);
  // Candidates from every active node that has an endpoint, then merged.
  void SetCandidatesFromAPI(const std::vector<api::MeshNode>& nodes);
  // Candidates from every node that has an endpoint (no activity test), then merged; an
  // empty list changes nothing.
  void SetCandidatesFromTopology(const std::vector<core::MeshTopologyNode>& nodes);
  // A different id restarts the attempt count; the id becomes the current node.
  void MarkCurrent(const std::string& id);
  // Marks the candidate failed, with a deadline now + d for a positive d; the current node's
  // attempt count restarts.
  void MarkFailedFor(const std::string& id, base::Duration d);
  // Forgets the per-connection state (current node, attempts, override, rebalance counters);
  // keeps the candidates and their probe results. Virtual for the lifecycle tests' fake.
  virtual void Reset();
  // The current node's session serves traffic: its attempt count restarts and its mark goes.
  void RecordSuccess();
  // The candidate to dial; "no mesh nodes available" or "mesh node %q not found in active
  // pool". Never changes the current node.
  base::Result<meshCandidate> Pick();
  // Probes every candidate at once; results are applied only when all arrived before ctx
  // ended.
  void ProbeAll(const base::Context& ctx);
  // ProbeAll at once, then once per period until ctx ends, each later pass in a task of its
  // own; returns after the first, and no thread waits between the passes. Virtual for the
  // lifecycle tests' fake.
  virtual void RunPeriodicProbe(const base::Context& ctx, base::Duration period);
  // One rebalance check: the node to switch to and true when a switch is decided.
  std::pair<std::string, bool> CheckRebalance();
  // The hosts of every IPv4 and IPv6 endpoint, each once, in candidate order.
  std::vector<std::string> AllSSHEndpoints() const;
  std::map<std::string, RTTSnapshot> SnapshotByID() const;
  std::vector<candidateDebug> debugSnapshot() const;

  // Copies, for the status and the tests.
  std::vector<meshCandidate> Candidates() const;
  std::string CurrentNodeID() const;
  int CurrentAttempts() const;
  int RebalanceStreak() const;

 private:
  void merge(std::vector<meshCandidate> fresh);
  meshCandidate* findLocked(const std::string& id);
  void markFailedLocked(const std::string& id);
  std::vector<meshCandidate> aliveCandidatesLocked() const;
  base::Duration candidateRTTLocked(const std::string& id) const;
  void clearRebalanceLocked();

  base::Clock& clock_;
  const ProbeRTTFunc probe_;

  mutable std::mutex mu;
  std::vector<meshCandidate> candidates;
  std::string currentNodeID;
  int currentAttempts = 0;
  std::string debugHostname;
  int rebalanceStreak = 0;
  std::map<std::string, int> rebalanceWins;
  // The periodic probe's passes after the first, each a task of its own.
  base::TaskGroup probeTasks;
};

}  // namespace vover::daemon
