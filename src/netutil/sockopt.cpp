/*
 * Sets TCP-level socket options on a raw descriptor or on a TcpConn, but only after checking that
 * the descriptor is an open IPv4 or IPv6 TCP stream socket. Each setter first runs checkTCP, which
 * reads the socket's domain, type and protocol and turns a closed, non-socket or non-TCP
 * descriptor into an error. Only then is setsockopt called, and a kernel refusal comes back as a
 * SysError naming the option. The TcpConn overloads just pass the connection's descriptor through.
 */
#include "netutil/sockopt.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "netutil/sys_error.hpp"

namespace vover::netutil {

namespace {

// Builds the error text's socket name, falling back to numbers for unknown values: a UDP socket
// over IPv6 reads "AF_INET6 SOCK_DGRAM socket (protocol 17)".
std::string describeSocket(int domain, int type, int protocol) {
  std::string d = domain == AF_INET    ? "AF_INET"
                  : domain == AF_INET6 ? "AF_INET6"
                  : domain == AF_UNIX  ? "AF_UNIX"
                                       : fmt::format("family {}", domain);
  std::string t = type == SOCK_STREAM  ? "SOCK_STREAM"
                  : type == SOCK_DGRAM ? "SOCK_DGRAM"
                  : type == SOCK_RAW   ? "SOCK_RAW"
                                       : fmt::format("type {}", type);
  return fmt::format("{} {} socket (protocol {})", d, t, protocol);
}

// The checks every option setter makes before touching the socket.
base::Error checkTCP(int fd) {
  // A closed TcpConn holds a negative descriptor, so that case is reported as closed without
  // making a system call.
  if (fd < 0) {
    return base::Error::New("get raw conn: use of closed network connection",
                            base::ErrorKind::kClosed);
  }
  int vals[3] = {0, 0, 0};
  const int opts[3] = {SO_DOMAIN, SO_TYPE, SO_PROTOCOL};
  for (int i = 0; i < 3; i++) {
    socklen_t len = sizeof vals[i];
    if (::getsockopt(fd, SOL_SOCKET, opts[i], &vals[i], &len) != 0) {
      int err = errno;
      // EBADF keeps the "get raw conn" prefix, so it reads like the negative-descriptor case
      // above.
      if (err == EBADF) return SysError(err, "get raw conn");
      if (err == ENOTSOCK) {
        return base::Error::New("expected TCP connection, got a descriptor that is not a socket",
                                base::ErrorKind::kInvalid);
      }
      return SysError(err, "control");
    }
  }
  bool inet = vals[0] == AF_INET || vals[0] == AF_INET6;
  if (!inet || vals[1] != SOCK_STREAM || vals[2] != IPPROTO_TCP) {
    return base::Error::New(
        fmt::format("expected TCP connection, got {}", describeSocket(vals[0], vals[1], vals[2])),
        base::ErrorKind::kInvalid);
  }
  return base::Error();
}

}  // namespace

base::Error SetTCPCongestion(int fd, std::string_view name) {
  if (base::Error err = checkTCP(fd)) return err;
  // The name is passed by its length, with no terminating NUL.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return SysError(errno, fmt::format("setsockopt TCP_CONGESTION={}", name));
  }
  return base::Error();
}

base::Error SetTCPCongestion(const TcpConn& conn, std::string_view name) {
  return SetTCPCongestion(conn.Fd(), name);
}

base::Error setTCPSockoptInt(int fd, int option, int value, std::string_view optionName) {
  if (base::Error err = checkTCP(fd)) return err;
  if (::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0) {
    return SysError(errno, fmt::format("setsockopt {}", optionName));
  }
  return base::Error();
}

base::Error SetTCPNotsentLowat(int fd, int bytes) {
  return setTCPSockoptInt(fd, kTCPNotsentLowat, bytes, "TCP_NOTSENT_LOWAT");
}

base::Error SetTCPNotsentLowat(const TcpConn& conn, int bytes) {
  return SetTCPNotsentLowat(conn.Fd(), bytes);
}

}  // namespace vover::netutil
