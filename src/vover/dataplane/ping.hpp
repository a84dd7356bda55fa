#pragma once

// ICMP and ICMPv6 echo: the round-trip time to one address.
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::daemon {

// The sequence counter of the process's echoes; each pingOnce takes the next value and
// sends its low 16 bits, so the first echo carries 1.
extern std::atomic<uint32_t> pingSeq;

// The payload of every echo request.
inline constexpr char kPingPayload[] = "zelk-trace";

// One echo request and its reply within `limit` (or the context's earlier deadline; a
// cancel without a deadline does not cut it short). IPv4 and IPv4-mapped addresses go over
// ICMPv4, others over ICMPv6. Needs the right to open raw sockets. Errors: "vover: nil ping
// target", "listen icmp: %w", "write icmp: %w", "icmp echo timeout", "read icmp: %w".
base::Result<base::Duration> pingOnce(const base::Context& ctx, const base::Addr& ip,
                                      base::Duration limit);

// Up to `count` echoes (5 when 0 or less), 200 ms apart; the times of those answered, in
// the order sent. Stops early, with what it has, when the context ends.
std::vector<base::Duration> pingProbe(const base::Context& ctx, const base::Addr& ip, int count,
                                      base::Duration limit);

}  // namespace vover::daemon
