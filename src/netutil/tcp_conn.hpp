#pragma once

#include <cstddef>
#include <string_view>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::netutil {

inline constexpr base::SteadyTime kNoDeadline = base::SteadyTime::max();

// Waits until fd is ready for `events` (POLLIN, POLLOUT), the context ends or the deadline
// passes. Errors: the context's own error when it ended, "i/o timeout" (kTimeout) at the
// deadline, "use of closed network connection" (kClosed) for a closed descriptor.
base::Error WaitFd(const base::Context& ctx, int fd, short events,
                   base::SteadyTime deadline = kNoDeadline);

// A connected TCP socket, non-blocking, closed with its owner. The SSH transport and the mesh
// client take the descriptor over with Release().
class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(int fd) noexcept : fd_(fd) {}
  TcpConn(TcpConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpConn& operator=(TcpConn&& o) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn() { Close(); }

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller; this object no longer owns it.
  int Release();
  void Close();
  // shutdown(SHUT_WR): the peer reads an end of stream, reading goes on.
  base::Error CloseWrite();

  base::Result<base::AddrPort> LocalAddr() const;
  base::Result<base::AddrPort> RemoteAddr() const;

  // Reads at most len bytes as soon as some are there. The end of the stream is the error
  // "EOF" (kClosed).
  base::Result<size_t> Read(const base::Context& ctx, void* buf, size_t len,
                            base::SteadyTime deadline = kNoDeadline);
  // Writes all of data; a failure may leave part of it written.
  base::Error WriteAll(const base::Context& ctx, std::string_view data,
                       base::SteadyTime deadline = kNoDeadline);

 private:
  int fd_ = -1;
};

// The address of a socket, or of its peer.
base::Result<base::AddrPort> SockName(int fd);
base::Result<base::AddrPort> PeerName(int fd);

}  // namespace vover::netutil
