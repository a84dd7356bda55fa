#pragma once

#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "netutil/resolver.hpp"
#include "netutil/tcp_conn.hpp"

namespace vover::netutil {

// A TCP dialer: resolution through the system resolver, then the addresses in order with
// the remaining time shared among them; with both families, the other family's addresses
// start racing after fallbackDelay (RFC 8305). Connections get TCP_NODELAY and keep-alives.
struct Dialer {
  // Bounds resolution and connection together; zero means no limit beyond the context.
  base::Duration timeout = std::chrono::seconds(30);
  // Idle time and probe interval of TCP keep-alive; negative turns keep-alive off.
  base::Duration keepAlive = std::chrono::seconds(30);
  base::Duration fallbackDelay = std::chrono::milliseconds(300);
  // nullptr: SystemResolver().
  std::shared_ptr<Resolver> resolver;

  // network is "tcp", "tcp4" or "tcp6"; address is "host:port". Errors read
  // "dial tcp 192.0.2.1:443: connect: connection refused", "dial tcp: lookup h: no such host",
  // "dial tcp 192.0.2.1:443: i/o timeout" (kTimeout), "...: operation was canceled".
  base::Result<TcpConn> DialContext(const base::Context& ctx, std::string_view network,
                                    std::string_view address) const;
};

// Connect time-out 30 s, keep-alive period 30 s.
Dialer NewDialer();

}  // namespace vover::netutil
