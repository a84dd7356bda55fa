#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::netutil {

enum class IPFamily { kAny, kV4, kV6 };

// Name resolution of A and AAAA records. Every lookup is bounded by its context.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The host's addresses of the family, in the resolver's order, without duplicates; an IP
  // literal is its own answer. Errors read "lookup <host>: ..." ("no such host", kNotFound;
  // "i/o timeout", kTimeout; "operation was canceled", kCancelled).
  virtual base::Result<std::vector<base::Addr>> LookupIP(const base::Context& ctx,
                                                         std::string_view host,
                                                         IPFamily family) = 0;
};

// The C library's resolver (getaddrinfo, so /etc/hosts and nsswitch apply), run on a worker
// thread so that the caller's deadline holds even when the library's own time-outs are longer.
std::shared_ptr<Resolver> SystemResolver();

// Shared by the resolvers: the answer for an IP literal or a name that can never resolve,
// nullopt for a name that has to be looked up.
std::optional<base::Result<std::vector<base::Addr>>> lookupWithoutQuery(std::string_view host,
                                                                        IPFamily family);
// The lookup error of a context that ended: "lookup <host>[ on <server>]: i/o timeout" or
// "...: operation was canceled".
base::Error lookupContextError(const base::Context& ctx, std::string_view host,
                               std::string_view server);
// Drops duplicates, keeping the first of each.
void appendUnique(std::vector<base::Addr>& out, const base::Addr& a);

}  // namespace vover::netutil
