#pragma once

// One query to one upstream server, over UDP or TCP, within an overall time limit.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "tundns/wire/message.hpp"

namespace vover::tundns::resolver {

// The receive buffer of the UDP exchange.
inline constexpr size_t kUDPReceiveSize = 4096;

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// "ip:port", "[v6]:port" or "[fe80::1%eth0]:port" (a zone by interface name or number).
base::Result<SockAddr> ParseSockAddr(std::string_view hostport);
std::string FormatSockAddr(const SockAddr& a);

struct ExchangeResult {
  base::Error err;
  std::vector<uint8_t> reply;  // as the server sent it, but with the caller's query ID
  wire::MessageInfo info;      // the reply read
  // The UDP reply did not fit the receive buffer: as good as TC for the caller. Only
  // info.header is set, and `reply` is empty.
  bool oversize = false;
};

// Sends `query` (whose first question is `q`) with a fresh random ID and waits for the reply
// that carries that ID, QR and the same question; anything else that arrives is ignored. The
// reply gets the caller's ID back. `ctx` ending cuts the wait short.
ExchangeResult ExchangeUDP(const base::Context& ctx, const SockAddr& server, const uint8_t* query,
                           size_t len, const wire::Question& q, base::Duration timeout);
ExchangeResult ExchangeTCP(const base::Context& ctx, const SockAddr& server, const uint8_t* query,
                           size_t len, const wire::Question& q, base::Duration timeout);

// True when `reply` answers a query with this ID and question: QR set, and the first question
// equal ignoring case, with the same type and class.
bool replyMatches(const uint8_t* reply, size_t len, uint16_t id, const wire::Question& q,
                  wire::MessageInfo* info);

// A random 16-bit message ID from the kernel's generator.
uint16_t randomID();

}  // namespace vover::tundns::resolver
