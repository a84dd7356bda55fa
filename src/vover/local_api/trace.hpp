#pragma once

// The two diagnostics of the local API: the path trace (this device, the mesh node or nodes
// the node reports, the target, and ICMP round trips to it) and the access-rule trace (the
// control plane's simulation of the team's rules for one flow). Their request and answer
// records, and the name rule both apply to a peer's host name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace vover::daemon {

// A trace asks for at most this many echoes: each may take 2 s.
inline constexpr int64_t kTraceMaxProbes = 20;
inline constexpr int64_t kTraceDefaultProbes = 5;
// The time budget of one echo within the trace's limit, and its own wait for a reply.
inline constexpr base::Duration kTraceProbeBudget = std::chrono::seconds(2);
inline constexpr base::Duration kTraceProbeWait = std::chrono::milliseconds(1500);
// How long the trace waits for the node's "mesh-path" answer before it goes on without it.
inline constexpr base::Duration kMeshPathWaitLimit = std::chrono::seconds(3);
// The control plane's simulation call has no other bound.
inline constexpr base::Duration kACLTraceTimeout = std::chrono::seconds(10);

inline constexpr std::string_view kMeshPathTimedOut = "mesh-path lookup timed out";

struct TraceRequest {
  std::string Target;  // "target": a mesh address or a peer host name
  int64_t Probes = 0;  // "probes": 0 or less means 5

  bool operator==(const TraceRequest&) const = default;
};

struct DebugACLTraceRequest {
  std::string Src;    // "src"
  std::string Dst;    // "dst"
  std::string Proto;  // "proto", "tcp" when empty
  int32_t Port = 0;   // "port", not sent when 0

  bool operator==(const DebugACLTraceRequest&) const = default;
};

struct TraceHop {
  std::string Kind;    // "kind", always: "you", "mesh_node" or "target_peer"
  std::string Label;   // "label"
  std::string IP;      // "ip"
  std::string Region;  // "region"
  std::string Notes;   // "notes": a reported node's underlay address
  int64_t RTTMs = 0;   // "rtt_ms", left out when 0

  bool operator==(const TraceHop&) const = default;
};

struct TraceResponse {
  std::string TargetIP;               // "target_ip", always
  std::string TargetHostname;         // "target_hostname"
  std::vector<TraceHop> Hops;         // "hops", always
  std::vector<int64_t> RTTSamplesMs;  // "rtt_samples_ms"
  int64_t RTTAvgMs = 0;               // "rtt_avg_ms"
  int RTTAttempts = 0;                // "rtt_attempts"
  int RTTSuccess = 0;                 // "rtt_success"
  std::vector<std::string> Warnings;  // "warnings"

  bool operator==(const TraceResponse&) const = default;
};

struct DebugACLTraceResponse {
  std::string Result;           // "result", always
  std::string MatchedRuleID;    // "matched_rule_id"
  int32_t MatchedPriority = 0;  // "matched_priority", always
  std::string Explanation;      // "explanation", always
  std::string SrcLabel;         // "src_label"
  std::string DstLabel;         // "dst_label"
  std::string ResolvedSrcIP;    // "resolved_src_ip"
  std::string ResolvedDstIP;    // "resolved_dst_ip"

  bool operator==(const DebugACLTraceResponse&) const = default;
};

// Every key optional, unknown keys ignored.
base::Error FromJson(const base::Json& j, TraceRequest& out);
base::Error FromJson(const base::Json& j, DebugACLTraceRequest& out);
// The keys marked "always" are written every time; the others only when not empty or zero.
base::Json ToJson(const TraceHop& v);
base::Json ToJson(const TraceResponse& v);
base::Json ToJson(const DebugACLTraceResponse& v);

// A name as the traces compare it with peers' host names: trimmed, lower-cased, and without
// the mesh zone suffix ".zelk".
std::string normalizeMeshName(std::string_view name);

}  // namespace vover::daemon
