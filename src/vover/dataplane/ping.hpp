#pragma once

// ICMP and ICMPv6 echo: the round-trip time to one address.
#include <atomic>
#include <cstdint>
#include <functional>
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
// ICMPv4, others over ICMPv6; only a reply from the target counts. Needs the right to open raw
// sockets. Errors: "vover: nil ping target", "listen icmp: %w", "write icmp: %w", "icmp echo
// timeout", "read icmp: %w". The real one behind Components::pingOnce.
base::Result<base::Duration> pingOnce(const base::Context& ctx, const base::Addr& ip,
                                      base::Duration limit);

// One echo as pingOnce makes it: the daemon's pings go through the component of this shape.
using PingOnceFunc = std::function<base::Result<base::Duration>(
    const base::Context& ctx, const base::Addr& ip, base::Duration limit)>;

// Up to `count` echoes (5 when 0 or less) through `ping`, 200 ms apart; the times of those
// answered, in the order sent. Stops early, with what it has, when the context ends. None
// without a function.
std::vector<base::Duration> pingProbe(const PingOnceFunc& ping, const base::Context& ctx,
                                      const base::Addr& ip, int count, base::Duration limit);

}  // namespace vover::daemon
