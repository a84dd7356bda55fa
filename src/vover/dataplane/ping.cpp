/*
 * Measures the round trip of one ICMP echo, and repeats such echoes for a probe. pingOnce opens an
 * echo socket for the target's family, takes the next sequence number from the shared pingSeq
 * counter, sends the fixed payload and waits for the matching reply. The wait ends at the earlier
 * of its own limit and the context's deadline. pingProbe calls any function of the same shape
 * several times, with pauses between calls, and keeps only the answered times.
 */
#include "vover/dataplane/ping.hpp"

#include "netutil/icmp_echo.hpp"

namespace vover::daemon {

std::atomic<uint32_t> pingSeq{0};

namespace {

using base::Error;
using namespace std::chrono_literals;

}  // namespace

base::Result<base::Duration> pingOnce(const base::Context& ctx, const base::Addr& ipIn,
                                      base::Duration limit) {
  if (!ipIn.Valid()) return Error::New("vover: nil ping target", base::ErrorKind::kInvalid);
  base::Addr ip = ipIn.Unmap();

  netutil::IcmpEcho echo;
  if (Error err = echo.Open(ip.Is4())) return base::Wrapf(err, "listen icmp");
  // fetch_add returns the old value, so the first call sends 1; a counter of 65535 gives 65536 &
  // 0xffff, so that echo carries 0.
  uint16_t seq = static_cast<uint16_t>((pingSeq.fetch_add(1) + 1) & 0xffff);

  base::SteadyTime deadline = base::SteadyClock::now() + limit;
  // Only an earlier context deadline shortens the wait; a later one leaves `limit` in force.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  // Timing starts after the socket is open, so opening it does not count toward the round trip.
  base::SteadyTime start = base::SteadyClock::now();
  // Subtracting 1 from sizeof drops the array's terminating NUL from the payload.
  if (Error err = echo.Send(ip, seq, {kPingPayload, sizeof kPingPayload - 1})) {
    return base::Wrapf(err, "write icmp");
  }
  auto replied = echo.AwaitReply(ip, seq, deadline);
  if (!replied) return base::Wrapf(replied.Err(), "read icmp");
  // A wait that succeeds but sees no matching reply before the deadline is a timeout, not a read
  // error.
  if (!*replied) return Error::New("icmp echo timeout", base::ErrorKind::kTimeout);
  return std::chrono::duration_cast<base::Duration>(base::SteadyClock::now() - start);
}

std::vector<base::Duration> pingProbe(const PingOnceFunc& ping, const base::Context& ctx,
                                      const base::Addr& ip, int count, base::Duration limit) {
  if (count <= 0) count = 5;
  std::vector<base::Duration> rtts;
  if (!ping) return rtts;
  for (int i = 0; i < count; i++) {
    if (ctx.Done()) return rtts;
    // Failed pings are dropped without a trace, so the result may hold fewer than count entries,
    // or none.
    if (auto rtt = ping(ctx, ip, limit)) rtts.push_back(*rtt);
    // There is no pause after the last echo; WaitFor returning true means the context ended during
    // the pause.
    if (i + 1 < count && ctx.WaitFor(200ms)) return rtts;
  }
  return rtts;
}

}  // namespace vover::daemon
