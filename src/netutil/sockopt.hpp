#pragma once

#include <string_view>

#include "base/error.hpp"
#include "netutil/tcp_conn.hpp"

namespace vover::netutil {

// TCP_NOTSENT_LOWAT: the option number is fixed by the kernel ABI.
inline constexpr int kTCPNotsentLowat = 25;

// Sets the congestion-control algorithm of one TCP connection ("bbr"). Errors:
// "get raw conn: %w" for a closed connection, an "expected TCP connection" text for any other
// kind of socket, "setsockopt TCP_CONGESTION=<name>: %w" when the kernel refuses.
base::Error SetTCPCongestion(const TcpConn& conn, std::string_view name);
base::Error SetTCPCongestion(int fd, std::string_view name);

// TCP_NOTSENT_LOWAT in bytes; errors as above with "setsockopt TCP_NOTSENT_LOWAT: %w".
base::Error SetTCPNotsentLowat(const TcpConn& conn, int bytes);
base::Error SetTCPNotsentLowat(int fd, int bytes);

// An integer option at level IPPROTO_TCP; optionName goes into the error text.
base::Error setTCPSockoptInt(int fd, int option, int value, std::string_view optionName);

}  // namespace vover::netutil
