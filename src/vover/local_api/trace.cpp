// The path trace and the access-rule trace. Both copy what they need under mu and work on the
// copies, so neither holds the daemon while it waits on the node, the network or the control
// plane.
#include "vover/local_api/trace.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "base/channel.hpp"
#include "base/json_record.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "vover/daemon.hpp"
#include "vover/session/session.hpp"

namespace vover::daemon {

using base::Error;

namespace {

// The suffix is stripped by normalizeMeshName, so "box.zelk" and "box" name the same peer.
constexpr std::string_view kMeshZoneSuffix = ".zelk";

std::string notFound(const std::string& text) {
  // The caller's own spelling is quoted, not the normalised name.
  return base::Quote(text) + " not found in peer-list (use mesh IP or known hostname)";
}

// The first peer of that host name. A name that normalises to nothing names no peer, even
// one whose host name is empty.
const Peer* peerByName(const std::vector<Peer>& peers, const std::string& name) {
  if (name.empty()) return nullptr;
  for (const auto& p : peers) {
    if (p.Hostname == name) return &p;
  }
  return nullptr;
}

// The first peer whose address (IPv4 or IPv6, by `field`) is a; compared as addresses, so the
// peer list's spelling does not matter.
const Peer* peerByAddr(const std::vector<Peer>& peers, const base::Addr& a,
                       std::string Peer::*field) {
  for (const auto& p : peers) {
    auto pa = base::Addr::Parse(p.*field);
    // Unmap makes an IPv4-mapped IPv6 spelling equal its plain IPv4 address. A peer whose field
    // does not parse is skipped.
    if (pa && pa->Unmap() == a) return &p;
  }
  return nullptr;
}

int64_t rttOf(const std::map<std::string, RTTSnapshot>& snap, const std::string& id) {
  if (id.empty()) return 0;
  auto it = snap.find(id);
  // A missing entry or a non-positive RTT gives 0, and the hop's OmitEmpty rtt_ms field then
  // leaves the key out.
  if (it == snap.end() || it->second.RTT <= base::Duration::zero()) return 0;
  return base::Milliseconds(it->second.RTT);
}

}  // namespace

// For example, "  Box.ZELK " becomes "box", and ".zelk" alone becomes "", which peerByName treats
// as naming no peer.
std::string normalizeMeshName(std::string_view name) {
  std::string t = base::ToLower(base::TrimSpace(name));
  if (t.size() >= kMeshZoneSuffix.size() &&
      std::string_view(t).substr(t.size() - kMeshZoneSuffix.size()) == kMeshZoneSuffix) {
    t.resize(t.size() - kMeshZoneSuffix.size());
  }
  return t;
}

namespace {

using base::json::Field;

// Each Field pairs a JSON key with a member. OmitEmpty fields leave their key out when the value
// is empty, and fields without it are always written.
constexpr auto traceRequestFields() {
  using R = TraceRequest;
  return std::tuple{
      Field("target", &R::Target),
      Field("probes", &R::Probes),
  };
}

constexpr auto debugACLTraceRequestFields() {
  using R = DebugACLTraceRequest;
  return std::tuple{
      Field("src", &R::Src),
      Field("dst", &R::Dst),
      Field("proto", &R::Proto),
      Field("port", &R::Port),
  };
}

constexpr auto traceHopFields() {
  using R = TraceHop;
  return std::tuple{
      Field("kind", &R::Kind),
      Field("label", &R::Label).OmitEmpty(),
      Field("ip", &R::IP).OmitEmpty(),
      Field("region", &R::Region).OmitEmpty(),
      Field("notes", &R::Notes).OmitEmpty(),
      Field("rtt_ms", &R::RTTMs).OmitEmpty(),
  };
}

// target_ip and hops are always written. Trace always places a "you" hop first and a "target_peer"
// hop last.
constexpr auto traceResponseFields() {
  using R = TraceResponse;
  return std::tuple{
      Field("target_ip", &R::TargetIP),
      Field("target_hostname", &R::TargetHostname).OmitEmpty(),
      Field("hops", &R::Hops),
      Field("rtt_samples_ms", &R::RTTSamplesMs).OmitEmpty(),
      Field("rtt_avg_ms", &R::RTTAvgMs).OmitEmpty(),
      Field("rtt_attempts", &R::RTTAttempts).OmitEmpty(),
      Field("rtt_success", &R::RTTSuccess).OmitEmpty(),
      Field("warnings", &R::Warnings).OmitEmpty(),
  };
}

constexpr auto debugACLTraceResponseFields() {
  using R = DebugACLTraceResponse;
  // matched_priority and explanation are written even when they are zero or empty.
  return std::tuple{
      Field("result", &R::Result),
      Field("matched_rule_id", &R::MatchedRuleID).OmitEmpty(),
      Field("matched_priority", &R::MatchedPriority),
      Field("explanation", &R::Explanation),
      Field("src_label", &R::SrcLabel).OmitEmpty(),
      Field("dst_label", &R::DstLabel).OmitEmpty(),
      Field("resolved_src_ip", &R::ResolvedSrcIP).OmitEmpty(),
      Field("resolved_dst_ip", &R::ResolvedDstIP).OmitEmpty(),
  };
}

}  // namespace

base::Error FromJson(const base::Json& j, TraceRequest& out) {
  return base::json::DecodeFields(j, out, traceRequestFields());
}

base::Error FromJson(const base::Json& j, DebugACLTraceRequest& out) {
  return base::json::DecodeFields(j, out, debugACLTraceRequestFields());
}

base::Json ToJson(const TraceHop& v) {
  return base::json::EncodeFields(v, traceHopFields());
}

base::Json ToJson(const TraceResponse& v) {
  return base::json::EncodeFields(v, traceResponseFields());
}

base::Json ToJson(const DebugACLTraceResponse& v) {
  return base::json::EncodeFields(v, debugACLTraceResponseFields());
}

base::Result<TraceResponse> Daemon::Trace(const base::Context& ctx, const std::string& target,
                                          int64_t probes) {
  if (target.empty()) return Error::New("trace: target is required");
  // For example, 0 or -3 becomes kTraceDefaultProbes.
  if (probes <= 0) probes = kTraceDefaultProbes;
  // Each echo may take its full budget: an unbounded count would hold the caller for ever.
  if (probes > kTraceMaxProbes) {
    return base::Errorf("trace: probes must be at most {}", kTraceMaxProbes);
  }

  // These copies are taken under mu. Everything after the block, including the state check, works
  // on the copies without holding the lock.
  State st;
  std::string ownIP, ownIPv6, node, nodeID;
  std::vector<Peer> peerList;
  std::optional<MeshEnrollment> enrollment;
  std::shared_ptr<client::SSHConn> sc;
  std::shared_ptr<NodeSelector> selector;
  {
    std::lock_guard<std::mutex> lk(mu);
    st = state;
    ownIP = mesh.clientIP;
    ownIPv6 = mesh.clientIPv6;
    peerList = mesh.peers;
    node = mesh.nodeHostname;
    nodeID = mesh.currentNodeID;
    enrollment = persistent.MeshEnrollment;
    sc = mesh.activeConn;
    selector = mesh.nodeSelector;
  }
  if (st != State::kRunning) {
    return base::Errorf("mesh session is not up (current state: {})", StateName(st));
  }

  TraceResponse out;
  std::string name = normalizeMeshName(target);
  std::optional<base::Addr> targetAddr;
  // A literal address is traced even when no peer has it; the host name is filled in only when a
  // peer matches.
  if (auto a = base::Addr::Parse(name)) {
    targetAddr = a->Unmap();
    out.TargetIP = targetAddr->String();
    bool v4 = targetAddr->Is4();
    if (const Peer* p = peerByAddr(peerList, *targetAddr, v4 ? &Peer::IP : &Peer::IPv6)) {
      out.TargetHostname = p->Hostname;
    }
  } else {
    const Peer* p = peerByName(peerList, name);
    // A name whose peer has only an IPv6 address is reported as not found.
    if (p == nullptr || p->IP.empty()) return Error::New("trace: target " + notFound(target));
    out.TargetIP = p->IP;
    out.TargetHostname = p->Hostname;
    // If the peer's address does not parse, targetAddr stays empty and no echo is sent, so the
    // success count is 0.
    if (auto pa = base::Addr::Parse(p->IP)) targetAddr = pa->Unmap();
  }

  std::string source = ownIP;
  // The own IPv6 address becomes the source only when the target is IPv6 and an own IPv6 address
  // exists.
  if (targetAddr && !targetAddr->Is4() && !ownIPv6.empty()) source = ownIPv6;
  out.Hops.push_back(TraceHop{.Kind = "you",
                              .Label = meshHostnameFromCert(enrollment ? &*enrollment : nullptr),
                              .IP = source});

  meshPathResult path = requestMeshPath(ctx, sc, out.TargetIP);
  std::map<std::string, RTTSnapshot> snap;
  if (selector) snap = selector->SnapshotByID();
  // When the node gives no hops (no connection, refusal, time-out), the current node alone is
  // shown if its name or ID is known.
  if (!path.hops.empty()) {
    for (const auto& h : path.hops) {
      // The label falls back to the node ID when the hostname is empty, and the underlay IPv6
      // address goes in the notes.
      out.Hops.push_back(TraceHop{.Kind = "mesh_node",
                                  .Label = h.NodeHostname.empty() ? h.NodeID : h.NodeHostname,
                                  .Notes = h.UnderlayIPv6,
                                  .RTTMs = rttOf(snap, h.NodeID)});
    }
  } else if (!node.empty() || !nodeID.empty()) {
    out.Hops.push_back(TraceHop{.Kind = "mesh_node", .Label = node, .RTTMs = rttOf(snap, nodeID)});
  }
  // Warnings begin with the path's notes; the echo-failure warning is appended after them.
  out.Warnings = std::move(path.notes);
  out.Hops.push_back(
      TraceHop{.Kind = "target_peer", .Label = out.TargetHostname, .IP = out.TargetIP});

  int count = static_cast<int>(probes);
  std::vector<base::Duration> rtts;
  if (targetAddr) {
    // The budget scales with the count; for example, 3 probes get three times kTraceProbeBudget.
    // cancel releases the timer as soon as pingProbeFn returns.
    auto [pctx, cancel] = base::WithTimeout(ctx, kTraceProbeBudget * count);
    rtts = hooks.pingProbeFn(pctx, *targetAddr, count, kTraceProbeWait);
    cancel();
  }
  // Attempts are counted even when no echo could be sent, which then yields the all-failed
  // warning.
  out.RTTAttempts = count;
  out.RTTSuccess = static_cast<int>(rtts.size());
  if (!rtts.empty()) {
    base::Duration sum{0};
    for (auto d : rtts) {
      out.RTTSamplesMs.push_back(base::Milliseconds(d));
      sum += d;
    }
    // For example, samples of 10, 11 and 13 ms sum to 34 ms, and the average is 34/3 ms before it
    // is converted to milliseconds.
    out.RTTAvgMs = base::Milliseconds(sum / static_cast<int64_t>(rtts.size()));
  } else {
    out.Warnings.push_back(
        fmt::format("ICMP echo failed for all {} probes — target may be unreachable, behind "
                    "firewall, or kernel-side ICMP filter is active",
                    count));
  }
  return out;
}

Daemon::meshPathResult Daemon::requestMeshPath(const base::Context& ctx,
                                               std::shared_ptr<client::SSHConn> sc,
                                               const std::string& targetIP) {
  // With no connection or no target, the result is empty hops and no warning.
  if (!sc || targetIP.empty()) return {};
  std::string payload = core::EncodePayload(core::MeshPathRequest{targetIP});

  // Room for one, so the task never blocks once the trace has stopped waiting; the task ends
  // with the request (an answer or the connection's close).
  base::Chan<base::Result<client::RequestReply>> outcome(1);
  // The task holds its own copies of sc and the channel, so the connection stays alive while the
  // request is out, even after the trace returns.
  tasks.Go("mesh-path", [sc, payload = std::move(payload), outcome] {
    outcome.TrySend(sc->SendRequest(core::kMeshRequestPath, true, payload));
  });

  // A node that takes the request and never answers must not hold the trace: after the
  // limit it goes on without the node's hops.
  auto got = outcome.RecvFor(ctx, meshPathWait);
  // A time-out or the end of ctx gives no hops and one note, which Trace turns into a warning.
  if (!got) return {{}, {std::string(kMeshPathTimedOut)}};
  // A failed, refused or empty answer gives no hops and no note.
  if (!*got || !(*got)->accepted || (*got)->payload.empty()) return {};
  core::MeshPathResponse resp;
  // A payload that does not decode is ignored in the same way.
  if (core::DecodePayload((*got)->payload, resp)) return {};
  meshPathResult out;
  out.hops = std::move(resp.Hops);
  if (!resp.Notes.empty()) out.notes.push_back(std::move(resp.Notes));
  return out;
}

base::Result<std::string> Daemon::resolveACLEndpoint(const std::string& text,
                                                     const std::string& ownIP,
                                                     const std::vector<Peer>& peers) {
  std::string name = normalizeMeshName(text);
  // Matching happens after normalisation, so "SELF" and "me.zelk" also name this device.
  if (name == "self" || name == "me") {
    if (ownIP.empty()) return Error::New("own IP not assigned yet");
    return ownIP;
  }
  // An IPv4 literal is accepted even when no peer has it. An IPv6 literal falls through to the
  // name lookup, where it matches no peer and is reported as not found.
  if (auto a = base::Addr::Parse(name); a && a->Unmap().Is4()) return a->Unmap().String();
  // A peer known only by its IPv6 address has nothing to simulate: the rules take IPv4
  // addresses, and an empty one would ask about "/32".
  const Peer* p = peerByName(peers, name);
  if (p == nullptr || p->IP.empty()) return Error::New(notFound(text));
  return p->IP;
}

base::Result<DebugACLTraceResponse> Daemon::DebugACLTrace(const base::Context&,
                                                          const std::string& src,
                                                          const std::string& dst,
                                                          const std::string& proto, int32_t port) {
  // This check is made before mu is taken.
  if (src.empty() || dst.empty()) return Error::New("debug trace: src and dst are required");
  std::optional<MeshEnrollment> enrollment;
  std::string address, ownIP;
  std::vector<Peer> peerList;
  {
    std::lock_guard<std::mutex> lk(mu);
    enrollment = persistent.MeshEnrollment;
    address = persistent.ZelkAddress;
    peerList = mesh.peers;
    ownIP = mesh.clientIP;
  }
  // An enrolment without a user certificate counts as not enrolled.
  if (!enrollment || enrollment->UserCertSSH.empty()) {
    return Error::New("mesh not enrolled (run `zelk mesh enroll`)");
  }
  if (address.empty()) return Error::New("zelk_address is not set (run `zelk mesh enroll` first)");

  auto srcIP = resolveACLEndpoint(src, ownIP, peerList);
  if (!srcIP) return srcIP.Err().Wrap("src");
  auto dstIP = resolveACLEndpoint(dst, ownIP, peerList);
  if (!dstIP) return dstIP.Err().Wrap("dst");

  // For example, " UDP " becomes "udp", and an empty proto becomes "tcp".
  std::string protocol = base::ToLower(base::TrimSpace(proto));
  if (protocol.empty()) protocol = "tcp";

  // The control-plane calls take no cancellation: the time-out is what bounds this one.
  auto api = newDeviceTokenAPI(address, enrollment->DeviceToken, kACLTraceTimeout);
  if (!api) return api.Err();
  api::MeshTeamACLSimulateOptions o;
  o.SrcType = "cidr";
  o.SrcValue = *srcIP + "/32";
  o.DstType = "cidr";
  o.DstValue = *dstIP + "/32";
  o.Proto = protocol;
  o.Port = port;
  auto sim = (*api)->ACLSimulate(o);
  if (!sim) return sim.Err().Wrap("acl simulate");

  DebugACLTraceResponse out;
  out.Result = sim->Result;
  out.MatchedRuleID = sim->MatchedRuleID;
  out.MatchedPriority = sim->MatchedPriority;
  out.Explanation = sim->Explanation;
  out.SrcLabel = sim->SrcLabel;
  out.DstLabel = sim->DstLabel;
  // The resolved addresses are the ones resolved here, not values returned by the simulation.
  out.ResolvedSrcIP = *srcIP;
  out.ResolvedDstIP = *dstIP;
  return out;
}

}  // namespace vover::daemon
