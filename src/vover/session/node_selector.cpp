// Mesh-node selection: the selector (candidates and their connect probes, the current node,
// failure marks, the override and the rebalance counters), then the daemon's use of it: the
// node list of every dial, and the slow rebalance towards a clearly faster node.
#include "vover/session/node_selector.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "base/channel.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "base/task.hpp"
#include "core/server_error.hpp"
#include "log/log.hpp"
#include "netutil/dialer.hpp"
#include "vover/daemon.hpp"
#include "vover/session/session.hpp"

namespace vover::daemon {

using base::Error;

namespace {

// The default SSHEndpoint prefers the DNS name, then IPv6, then IPv4. This is the same order
// probeCandidate tries.
meshCandidate newCandidate(std::string id, std::string hostname, std::string region,
                           std::string dns, std::string v4, std::string v6) {
  meshCandidate c;
  c.ID = std::move(id);
  c.Hostname = std::move(hostname);
  c.Region = std::move(region);
  c.SSHEndpointDNS = std::move(dns);
  c.SSHEndpointV4 = std::move(v4);
  c.SSHEndpointV6 = std::move(v6);
  if (!c.SSHEndpointDNS.empty()) {
    c.SSHEndpoint = c.SSHEndpointDNS;
  } else if (!c.SSHEndpointV6.empty()) {
    c.SSHEndpoint = c.SSHEndpointV6;
  } else {
    c.SSHEndpoint = c.SSHEndpointV4;
  }
  return c;
}

// A node with no endpoint of any kind can never be dialled, so both setters skip it.
bool hasEndpoint(const std::string& dns, const std::string& v4, const std::string& v6) {
  return !dns.empty() || !v4.empty() || !v6.empty();
}

// The candidates still to be probed by a pass, shared by its workers.
struct probeJobs {
  std::mutex mu;
  std::vector<meshCandidate> list;
  // Index of the next candidate to hand out. Workers read and advance it under mu, so each
  // candidate is probed once per pass.
  size_t next = 0;
};

}  // namespace

// Measures the time to complete a TCP connect, bounded by kProbeEndpointTimeout on both the
// context and the dialer. The connection is closed right away.
base::Result<base::Duration> probeRTT(const base::Context& ctx, const std::string& endpoint) {
  auto [pctx, cancel] = base::WithTimeout(ctx, kProbeEndpointTimeout);
  base::ScopedCancel guard(cancel);
  netutil::Dialer dialer;
  dialer.timeout = kProbeEndpointTimeout;
  dialer.keepAlive = base::Duration(-1);
  auto start = base::SteadyClock::now();
  auto conn = dialer.DialContext(pctx, "tcp", endpoint);
  if (!conn) return conn.Err();
  base::Duration rtt = base::SteadyClock::now() - start;
  conn->Close();
  // Zero stands for "unknown": a measured connection is never that.
  return std::max(rtt, base::Duration(1));
}

// Tries the DNS, IPv6 and IPv4 endpoints in that order. The first success sets the endpoint and
// RTT. Example: DNS fails, IPv6 is empty and IPv4 connects in 20 ms, giving sshEndpoint = IPv4 and
// rtt 20 ms. The result is failed only when every non-empty endpoint failed, or none exists.
probeResult probeCandidate(const base::Context& ctx, const meshCandidate& c,
                           const ProbeRTTFunc& probe) {
  probeResult r;
  r.id = c.ID;
  for (const std::string* ep : {&c.SSHEndpointDNS, &c.SSHEndpointV6, &c.SSHEndpointV4}) {
    if (ep->empty()) continue;
    auto rtt = probe(ctx, *ep);
    if (!rtt) continue;
    r.sshEndpoint = *ep;
    // A supplied probe might return zero or less; that is raised to 1, because zero means
    // unmeasured.
    r.rtt = *rtt > base::Duration::zero() ? *rtt : base::Duration(1);
    return r;
  }
  r.failed = true;
  return r;
}

// A null probe function falls back to probeRTT.
NodeSelector::NodeSelector(base::Clock& clock, ProbeRTTFunc probe)
    : clock_(clock), probe_(probe ? std::move(probe) : ProbeRTTFunc(probeRTT)) {}

NodeSelector::~NodeSelector() {
  // A pass reaches into this record: never free it under one.
  probeTasks.Wait(base::Duration::max());
}

void NodeSelector::SetDebugHostname(const std::string& hostname) {
  std::lock_guard<std::mutex> lk(mu);
  debugHostname = hostname;
}

// Inactive nodes and nodes without endpoints are skipped. An empty list clears every candidate,
// unlike SetCandidatesFromTopology.
void NodeSelector::SetCandidatesFromAPI(const std::vector<api::MeshNode>& nodes) {
  std::vector<meshCandidate> fresh;
  for (const auto& n : nodes) {
    if (!n.Active || !hasEndpoint(n.SSHEndpointDNS, n.SSHEndpointV4, n.SSHEndpointV6)) continue;
    fresh.push_back(newCandidate(n.ID, n.Hostname, n.Region, n.SSHEndpointDNS, n.SSHEndpointV4,
                                 n.SSHEndpointV6));
  }
  merge(std::move(fresh));
}

void NodeSelector::SetCandidatesFromTopology(const std::vector<core::MeshTopologyNode>& nodes) {
  if (nodes.empty()) return;
  std::vector<meshCandidate> fresh;
  for (const auto& n : nodes) {
    if (!hasEndpoint(n.SSHEndpointDNS, n.SSHEndpointV4, n.SSHEndpointV6)) continue;
    fresh.push_back(newCandidate(n.NodeID, n.Hostname, n.Region, n.SSHEndpointDNS, n.SSHEndpointV4,
                                 n.SSHEndpointV6));
  }
  merge(std::move(fresh));
}

// The fresh list replaces the candidates wholesale, so nodes missing from it are dropped. For a
// node with the same ID and identical endpoints, RTT, probe time, failure mark and probed endpoint
// carry over. The pointers in old stay valid because candidates is only replaced at the end.
void NodeSelector::merge(std::vector<meshCandidate> fresh) {
  std::lock_guard<std::mutex> lk(mu);
  std::map<std::string, const meshCandidate*> old;
  for (const auto& c : candidates) old.emplace(c.ID, &c);
  for (auto& c : fresh) {
    auto it = old.find(c.ID);
    if (it == old.end()) continue;
    const meshCandidate& o = *it->second;
    // A node whose endpoints changed is a different target: its measurements do not carry over.
    if (o.SSHEndpointDNS != c.SSHEndpointDNS || o.SSHEndpointV4 != c.SSHEndpointV4 ||
        o.SSHEndpointV6 != c.SSHEndpointV6) {
      continue;
    }
    c.RTT = o.RTT;
    c.LastProbed = o.LastProbed;
    c.Failed = o.Failed;
    c.FailedUntil = o.FailedUntil;
    if (!o.SSHEndpoint.empty()) c.SSHEndpoint = o.SSHEndpoint;
  }
  candidates = std::move(fresh);
}

// The attempt counter restarts only when the current node actually changes.
void NodeSelector::MarkCurrent(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu);
  if (id != currentNodeID) currentAttempts = 0;
  currentNodeID = id;
}

// A duration of zero or less sets Failed with no expiry, so the next successful probe clears it.
// An unknown id marks nothing, but still resets the attempts if it is the current node.
void NodeSelector::MarkFailedFor(const std::string& id, base::Duration d) {
  std::lock_guard<std::mutex> lk(mu);
  for (auto& c : candidates) {
    if (c.ID != id) continue;
    c.Failed = true;
    if (d > base::Duration::zero()) c.FailedUntil = base::SaturatingAdd(clock_.Now(), d);
    break;
  }
  if (!id.empty() && id == currentNodeID) currentAttempts = 0;
}

void NodeSelector::clearRebalanceLocked() {
  rebalanceStreak = 0;
  rebalanceWins.clear();
}

// Candidates and their marks and measurements are kept; only the current node, the override and
// the rebalance counters go.
void NodeSelector::Reset() {
  std::lock_guard<std::mutex> lk(mu);
  currentNodeID.clear();
  currentAttempts = 0;
  debugHostname.clear();
  clearRebalanceLocked();
}

// Clears the current node's failure, including any expiry from MarkFailedFor.
void NodeSelector::RecordSuccess() {
  std::lock_guard<std::mutex> lk(mu);
  currentAttempts = 0;
  if (meshCandidate* c = findLocked(currentNodeID)) {
    c->Failed = false;
    c->FailedUntil.reset();
  }
}

meshCandidate* NodeSelector::findLocked(const std::string& id) {
  if (id.empty()) return nullptr;
  for (auto& c : candidates) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

void NodeSelector::markFailedLocked(const std::string& id) {
  if (meshCandidate* c = findLocked(id)) c->Failed = true;
}

std::vector<meshCandidate> NodeSelector::aliveCandidatesLocked() const {
  std::vector<meshCandidate> out;
  for (const auto& c : candidates) {
    if (!c.Failed) out.push_back(c);
  }
  return out;
}

// An unknown or unmeasured node counts as the slowest possible, so it loses RTT tie-breaks.
base::Duration NodeSelector::candidateRTTLocked(const std::string& id) const {
  for (const auto& c : candidates) {
    if (c.ID == id) return c.RTT > base::Duration::zero() ? c.RTT : base::Duration::max();
  }
  return base::Duration::max();
}

// The order of choice: the debug hostname override, which ignores failure marks; then the sticky
// current node; then the fastest unfailed node. Pick does not change currentNodeID; MarkCurrent
// does.
base::Result<meshCandidate> NodeSelector::Pick() {
  std::lock_guard<std::mutex> lk(mu);
  if (candidates.empty()) return Error::New("no mesh nodes available");

  if (!debugHostname.empty()) {
    for (const auto& c : candidates) {
      if (c.Hostname == debugHostname) return c;
    }
    return base::Errorf("mesh node {} not found in active pool", base::Quote(debugHostname));
  }

  if (!currentNodeID.empty()) {
    // Every Pick counts against the current node, and RecordSuccess resets the count. With
    // kMaxCurrentPicks of N, picks 1..N return it, and pick N+1 marks it failed and fails over.
    currentAttempts++;
    meshCandidate* cur = findLocked(currentNodeID);
    if (currentAttempts <= kMaxCurrentPicks && cur != nullptr && !cur->Failed) return *cur;
    // Sticky long enough, gone or failed: fail over to the best other node.
    markFailedLocked(currentNodeID);
    currentAttempts = 0;
  }

  std::vector<meshCandidate> alive = aliveCandidatesLocked();
  if (alive.empty()) {
    // Every node is marked: try them all again rather than none.
    for (auto& c : candidates) c.Failed = false;
    alive = candidates;
  }
  // Measured nodes come before unmeasured ones, ordered by ascending RTT. The stable sort keeps
  // unmeasured nodes in list order. Example: RTTs 0, 40 and 25 sort to 25, 40, 0.
  std::stable_sort(alive.begin(), alive.end(), [](const meshCandidate& a, const meshCandidate& b) {
    bool ak = a.RTT > base::Duration::zero();
    bool bk = b.RTT > base::Duration::zero();
    if (ak != bk) return ak;
    return ak && a.RTT < b.RTT;
  });
  return alive.front();
}

// Probes a snapshot of the candidates outside the lock, using up to kMaxParallelProbes workers
// that share one job queue. It waits for all n results, then writes them back under the lock by
// ID. A candidate replaced by merge in the meantime still gets its result; one added in the
// meantime is untouched.
void NodeSelector::ProbeAll(const base::Context& ctx) {
  auto jobs = std::make_shared<probeJobs>();
  {
    std::lock_guard<std::mutex> lk(mu);
    jobs->list = candidates;
  }
  const size_t n = jobs->list.size();
  if (n == 0) return;

  // Room for every result, so no worker ever waits to deliver, also after the pass gave up.
  base::Chan<probeResult> results(n);
  ProbeRTTFunc probe = probe_;
  size_t workers = std::min(n, kMaxParallelProbes);
  for (size_t w = 0; w < workers; w++) {
    base::Go("mesh-probe", [jobs, results, ctx, probe] {
      for (;;) {
        meshCandidate c;
        {
          std::lock_guard<std::mutex> lk(jobs->mu);
          if (jobs->next >= jobs->list.size()) return;
          c = jobs->list[jobs->next++];
        }
        // After cancellation, the remaining jobs are reported as failures without dialling, so the
        // workers finish quickly.
        if (ctx.Done()) {
          results.TrySend(probeResult{c.ID, "", base::Duration(0), true});
          continue;
        }
        results.TrySend(probeCandidate(ctx, c, probe));
      }
    });
  }

  std::map<std::string, probeResult> byID;
  for (size_t i = 0; i < n; i++) {
    auto r = results.Recv(ctx);
    // When the wait is cut short, the pass returns and stores none of its results.
    if (!r) return;
    byID[r->id] = std::move(*r);
  }
  // Results that came in after the pass's end may be failures the end itself caused.
  if (ctx.Done()) return;

  std::lock_guard<std::mutex> lk(mu);
  base::SteadyTime now = clock_.Now();
  for (auto& c : candidates) {
    auto it = byID.find(c.ID);
    if (it == byID.end()) continue;
    const probeResult& r = it->second;
    c.LastProbed = now;
    // A failed probe sets RTT to 0, which Pick sorts last as unmeasured.
    if (r.failed) {
      c.Failed = true;
      c.RTT = base::Duration(0);
      continue;
    }
    c.RTT = r.rtt;
    c.SSHEndpoint = r.sshEndpoint;
    // A success clears the failure only when there is no expiry or it has passed.
    if (!c.FailedUntil || now >= *c.FailedUntil) {
      c.Failed = false;
      c.FailedUntil.reset();
    }
  }
}

// The first pass runs in the caller. Later passes run every period on probeTasks, which the
// destructor waits for.
void NodeSelector::RunPeriodicProbe(const base::Context& ctx, base::Duration period) {
  ProbeAll(ctx);
  base::Every(clock_, ctx, period, probeTasks.Runner("mesh-probe"), [this, ctx] {
    ProbeAll(ctx);
    return true;
  });
}

// Returns the node to switch to, and whether to switch. The override or an unset current node
// disables rebalancing and resets the counters.
std::pair<std::string, bool> NodeSelector::CheckRebalance() {
  std::lock_guard<std::mutex> lk(mu);
  if (!debugHostname.empty() || currentNodeID.empty()) {
    clearRebalanceLocked();
    return {"", false};
  }
  base::Duration currentRTT{0};
  bool currentSeen = false;
  const meshCandidate* best = nullptr;
  for (const auto& c : candidates) {
    // Only the current node's first entry gives its RTT. It counts even when that node is failed,
    // whereas best skips failed and unmeasured nodes.
    if (!currentSeen && c.ID == currentNodeID) {
      currentRTT = c.RTT;
      currentSeen = true;
    }
    if (c.Failed || c.RTT <= base::Duration::zero()) continue;
    if (best == nullptr || c.RTT < best->RTT) best = &c;
  }
  // A check counts only when the current node is measured, best is another node, and current ≥
  // best + kRebalanceMargin. For example, 80 ms against 30 ms with a 20 ms margin counts. Any
  // other check resets the streak, so the checks must count in a row.
  if (best == nullptr || currentRTT <= base::Duration::zero() || best->ID == currentNodeID ||
      currentRTT < base::SaturatingAdd(best->RTT, kRebalanceMargin)) {
    clearRebalanceLocked();
    return {"", false};
  }
  rebalanceWins[best->ID]++;
  rebalanceStreak++;
  if (rebalanceStreak < kRebalanceStreak) return {"", false};

  std::string target;
  int targetWins = -1;
  // The switch goes to the node with the most wins. Ties go to the lower RTT, and the first ID in
  // map order wins an exact tie. targetWins of -1 lets the first entry always win.
  for (const auto& [id, wins] : rebalanceWins) {
    if (wins > targetWins ||
        (wins == targetWins && candidateRTTLocked(id) < candidateRTTLocked(target))) {
      target = id;
      targetWins = wins;
    }
  }
  clearRebalanceLocked();
  return {target, true};
}

// Gives the hosts of the IPv4 and IPv6 endpoints only, with ports stripped and duplicates removed,
// in order of first appearance. DNS names are not included.
std::vector<std::string> NodeSelector::AllSSHEndpoints() const {
  std::lock_guard<std::mutex> lk(mu);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    for (const std::string* ep : {&c.SSHEndpointV4, &c.SSHEndpointV6}) {
      if (ep->empty()) continue;
      auto split = base::SplitHostPort(*ep);
      std::string host = split ? split->first : *ep;
      if (seen.insert(host).second) out.push_back(std::move(host));
    }
  }
  return out;
}

std::map<std::string, RTTSnapshot> NodeSelector::SnapshotByID() const {
  std::lock_guard<std::mutex> lk(mu);
  std::map<std::string, RTTSnapshot> out;
  for (const auto& c : candidates) out.emplace(c.ID, RTTSnapshot{c.RTT, c.Failed});
  return out;
}

std::vector<candidateDebug> NodeSelector::debugSnapshot() const {
  std::lock_guard<std::mutex> lk(mu);
  base::SteadyTime now = clock_.Now();
  std::vector<candidateDebug> out;
  for (size_t i = 0; i < candidates.size(); i++) {
    const meshCandidate& c = candidates[i];
    candidateDebug d;
    d.i = i;
    d.id = c.ID;
    d.hostname = c.Hostname;
    d.region = c.Region;
    d.sshEndpoint = c.SSHEndpoint;
    d.sshEndpointDNS = c.SSHEndpointDNS;
    d.sshEndpointV4 = c.SSHEndpointV4;
    d.sshEndpointV6 = c.SSHEndpointV6;
    d.rttMs = base::Milliseconds(c.RTT);
    d.failed = c.Failed;
    // A node never probed is not reported stale.
    d.stale = c.LastProbed && now - *c.LastProbed > kProbeStaleAfter;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<meshCandidate> NodeSelector::Candidates() const {
  std::lock_guard<std::mutex> lk(mu);
  return candidates;
}

std::string NodeSelector::CurrentNodeID() const {
  std::lock_guard<std::mutex> lk(mu);
  return currentNodeID;
}

int NodeSelector::CurrentAttempts() const {
  std::lock_guard<std::mutex> lk(mu);
  return currentAttempts;
}

int NodeSelector::RebalanceStreak() const {
  std::lock_guard<std::mutex> lk(mu);
  return rebalanceStreak;
}

// The daemon's side: the node of every dial and the rebalance.

base::Result<Daemon::pickedNode> Daemon::pickMeshNode(const ConnRef& conn, const base::Context& ctx,
                                                      const std::string& address,
                                                      const std::string& token) {
  auto api = newDeviceTokenAPI(address, token);
  if (!api) return api.Err();
  auto list = (*api)->MeshNodes({"ready"});
  if (!list) {
    Error err = list.Err();
    // Only a permanent error ends the connection, and only while it is still current.
    if (core::IsPermanentError(err)) {
      std::lock_guard<std::mutex> lk(mu);
      // Only this connection ends: an older connection's late answer must not cancel the
      // one that replaced it.
      if (isCurrentConnLocked(conn)) {
        setErrorLocked("{}", err.Message());
        if (mesh.meshCancel) mesh.meshCancel();
      }
    }
    return err.Wrap("fetch mesh nodes");
  }

  // The candidates are replaced before the currency check, so even an ended connection's node list
  // is stored.
  mesh.nodeSelector->SetCandidatesFromAPI(list->MeshNodes);
  bool current = storeIfCurrent(conn, [&] {
    mesh.teamName = list->TeamName;
    mesh.userEmail = list->UserEmail;
    mesh.nodeSelector->SetDebugHostname(mesh.lastReq.MeshNodeHostname);
  });
  if (!current) return Error::New("mesh connection ended", base::ErrorKind::kCancelled);

  {
    // When the time limit cuts the pass short, ProbeAll stores nothing, and Pick uses the earlier
    // measurements.
    auto [pctx, cancel] = base::WithTimeout(ctx, kPickProbeLimit);
    mesh.nodeSelector->ProbeAll(pctx);
    cancel();
  }

  if (log::Enabled(log::Level::kDebug)) {
    for (const auto& c : mesh.nodeSelector->debugSnapshot()) {
      log::Debug("mesh probe candidate", {{"i", static_cast<uint64_t>(c.i)},
                                          {"id", c.id},
                                          {"hostname", c.hostname},
                                          {"region", c.region},
                                          {"ssh_endpoint", c.sshEndpoint},
                                          {"ssh_endpoint_dns", c.sshEndpointDNS},
                                          {"ssh_endpoint_v4", c.sshEndpointV4},
                                          {"ssh_endpoint_v6", c.sshEndpointV6},
                                          {"rtt_ms", c.rttMs},
                                          {"failed", c.failed},
                                          {"stale", c.stale}});
    }
  }

  auto picked = mesh.nodeSelector->Pick();
  if (!picked) {
    // AllSaturated is consulted only when Pick finds no node.
    if (list->AllSaturated) {
      log::Warn("all mesh nodes at capacity, retry later");
      return Error::New("all mesh nodes at capacity, retry later");
    }
    return picked.Err().Wrap("pick mesh node");
  }
  log::Info("mesh node picked", {{"node_id", picked->ID},
                                 {"hostname", picked->Hostname},
                                 {"region", picked->Region},
                                 {"ssh_endpoint", picked->SSHEndpoint},
                                 {"rtt_ms", base::Milliseconds(picked->RTT)}});
  return pickedNode{picked->SSHEndpoint, picked->Hostname, picked->ID};
}

void Daemon::runRebalanceLoop(const ConnRef& conn) {
  // Each check is a task of its own; between checks no thread waits.
  auto check = [this, conn] {
    auto [target, doSwitch] = mesh.nodeSelector->CheckRebalance();
    if (doSwitch) triggerRebalanceSwitchover(conn, target);
    return true;
  };
  // The first check runs kRebalanceFirstCheck after start, then every kRebalancePeriod, all bound
  // to the connection's context.
  clock.AfterFunc(conn.ctx, base::SaturatingAdd(clock.Now(), kRebalanceFirstCheck), [=, this] {
    tasks.Go("mesh-rebalance", [=, this] {
      check();
      base::Every(clock, conn.ctx, kRebalancePeriod, tasks.Runner("mesh-rebalance"), check);
    });
  });
}

void Daemon::triggerRebalanceSwitchover(const ConnRef& conn, const std::string& target) {
  std::string current;
  std::shared_ptr<client::SSHConn> ac;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A decision that outlived its connection must not steer the next one.
    if (!isCurrentConnLocked(conn)) return;
    current = mesh.currentNodeID;
    ac = mesh.activeConn;
  }
  if (target.empty() || target == current) return;
  log::Info("mesh rebalance: switching to lower-RTT node",
            {{"from_node_id", current}, {"to_node_id", target}});
  // MarkCurrent resets the attempt count when the node changes, so the next Pick returns the
  // target first if it is not failed. The close then starts the dial.
  mesh.nodeSelector->MarkCurrent(target);
  mesh.switchoverPending = true;
  if (ac) ac->Close();
}

}  // namespace vover::daemon
