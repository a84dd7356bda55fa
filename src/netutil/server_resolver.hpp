#pragma once

#include <memory>

#include "base/netip.hpp"
#include "netutil/resolver.hpp"

namespace vover::netutil {

// A resolver that asks one DNS server, over UDP only (a truncated answer is taken as it is,
// never retried over TCP), with no search list and no hosts file. Each lookup has a c-ares
// channel of its own, so lookups may run from any task at the same time. Errors read
// "lookup <host> on <server>: ...".
std::shared_ptr<Resolver> ServerResolver(const base::AddrPort& server);

}  // namespace vover::netutil
