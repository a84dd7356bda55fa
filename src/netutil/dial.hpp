#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "netutil/tcp_conn.hpp"

namespace vover::netutil {

// Public resolvers asked besides the system resolver, in this order (UDP over IPv4).
inline constexpr std::array<const char*, 5> FallbackDNSServers = {
    "8.8.8.8:53", "77.88.8.8:53", "1.1.1.1:53", "9.9.9.9:53", "208.67.222.222:53"};

inline constexpr base::Duration kDialTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kKeepAlivePeriod = std::chrono::seconds(30);
// Each address of several gets this long in the IPv4-only retry.
inline constexpr base::Duration kFallbackAttemptTimeout = std::chrono::seconds(7);
// Each resolver of the IPv4-only retry gets this long.
inline constexpr base::Duration kFallbackLookupTimeout = std::chrono::seconds(3);

// "ZELK_FORCE_IPV4" read once per process, on the first call (default false).
bool IsForceIPv4();

// The error classes that send a "tcp" dial to the IPv4-only retry, by the error's text.
bool isNetworkUnreachable(const base::Error& err);
bool isDNSError(const base::Error& err);

// Asks the system resolver and every server of FallbackDNSServers at once for the host's
// IPv4 addresses (3 s each) and waits for all of them. The answers are merged in the order
// they arrive; "all DNS servers failed for <host>" when none has an address.
base::Result<std::vector<base::Addr>> resolveIPv4WithFallback(const base::Context& ctx,
                                                              const std::string& host);
// The merge: IPv4 addresses only (an IPv4-mapped IPv6 address counts as IPv4), each once,
// in the position of its first arrival.
std::vector<base::Addr> mergeIPv4Answers(const std::vector<std::vector<base::Addr>>& answers);

// One connection attempt of the dial policy below (a seam: DialContext makes each with
// NewDialer, tests script them).
struct DialAttempt {
  std::string network;  // the caller's network for the ordinary attempt, "tcp4" for the retry
  std::string address;  // the caller's "host:port", or "a.b.c.d:port" in the retry
  base::Addr ipv4;      // the retry's address; invalid for the ordinary attempt
  base::Duration timeout = kDialTimeout;  // the connect limit, besides the context's deadline
};

// Connects for one attempt: returns the attempt's connect failure, or no error once the
// connection stands (what happens on it afterwards is the callback's business).
using DialAttemptFunc = std::function<base::Error(const base::Context&, const DialAttempt&)>;

// The dial policy of every control-plane and mesh connection:
//  - "tcp" with IsForceIPv4(): straight to the IPv4-only retry;
//  - otherwise the ordinary attempt; a "tcp" attempt that fails as network-unreachable or as
//    a DNS error is retried once over IPv4 through the fallback resolvers;
//  - the retry tries each address in order, 7 s each when there are several, and returns the
//    first success or the last failure.
base::Error DialWithFallback(const base::Context& ctx, std::string_view network,
                             std::string_view address, const DialAttemptFunc& attempt);

// The policy above over NewDialer().
base::Result<TcpConn> DialContext(const base::Context& ctx, std::string_view network,
                                  std::string_view address);

}  // namespace vover::netutil
