#pragma once

// ICMP and ICMPv6 echo on a raw socket: the one implementation under the daemon's pings and the
// exit probe. Each caller names the failing step in its own words; the errors here name the call.
#include <cstdint>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::netutil {

// One socket for the echoes of one family, bound to no address. The requests carry the process
// id's low 16 bits as identifier. Needs the right to open raw sockets.
class IcmpEcho {
 public:
  IcmpEcho() = default;
  ~IcmpEcho();
  IcmpEcho(const IcmpEcho&) = delete;
  IcmpEcho& operator=(const IcmpEcho&) = delete;

  // ICMPv4 when v4, else ICMPv6 (which lets only echo replies through). Errors: "socket: %w",
  // "bind: %w".
  base::Error Open(bool v4);
  // One echo request to target, an unmapped address of the socket's family, with up to 64 bytes
  // of payload. Errors: "sendto: %w".
  base::Error Send(const base::Addr& target, uint16_t seq, std::string_view payload);
  // Whether the reply to the request with this sequence number came from target before the
  // deadline; a late reply is no error. Packets from other hosts and replies to other echoes are
  // skipped. Errors: "recv: %w", "poll: %w".
  base::Result<bool> AwaitReply(const base::Addr& target, uint16_t seq, base::SteadyTime deadline);

 private:
  int fd_ = -1;
  bool v4_ = true;
  uint16_t id_ = 0;
};

}  // namespace vover::netutil
