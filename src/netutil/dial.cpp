/*
 * Implements the dial policy: one ordinary attempt through a caller-supplied DialAttemptFunc, then
 * an IPv4-only retry for plain "tcp" failures whose text looks like an unreachable network or a
 * DNS fault. The retry asks the system resolver and every fallback server at once, merges their
 * IPv4 answers and tries each address in turn. DialContext runs the policy with NewDialer and
 * keeps the successful connection.
 */
#include "netutil/dial.hpp"

#include <mutex>

#include "base/channel.hpp"
#include "base/env.hpp"
#include "base/task.hpp"
#include "log/log.hpp"
#include "netutil/dialer.hpp"
#include "netutil/resolver.hpp"
#include "netutil/server_resolver.hpp"

namespace vover::netutil {

namespace {

// Case-sensitive substring test.
bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

base::Error dialIPv4Only(const base::Context& ctx, std::string_view address,
                         const DialAttemptFunc& attempt) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return hp.Err();
  auto addrs = resolveIPv4WithFallback(ctx, hp->first);
  if (!addrs) return addrs.Err();
  base::Error last;
  for (const auto& a : *addrs) {
    DialAttempt at;
    at.network = "tcp4";
    at.address = a.String() + ":" + hp->second;
    at.ipv4 = a;
    at.timeout = kDialTimeout;
    if (addrs->size() > 1) {
      auto [actx, cancel] = base::WithTimeout(ctx, kFallbackAttemptTimeout);
      // Ends the per-attempt timer once the attempt returns.
      base::ScopedCancel guard(cancel);
      last = attempt(actx, at);
    } else {
      last = attempt(ctx, at);
    }
    if (!last) return base::Error();
  }
  return last;
}

}  // namespace

bool IsForceIPv4() {
  static std::once_flag once;
  static bool force = false;
  // Read once, thread-safely; later changes to the variable are ignored.
  std::call_once(once, [] { force = base::BoolOrDef("ZELK_FORCE_IPV4", false); });
  return force;
}

bool isNetworkUnreachable(const base::Error& err) {
  if (!err) return false;
  return containsAny(err.Message(), {"network is unreachable", "no route to host",
                                     "cannot assign requested address"});
}

bool isDNSError(const base::Error& err) {
  if (!err) return false;
  // Any message containing "lookup" counts.
  return containsAny(err.Message(), {"no such host", "lookup", "server misbehaving"});
}

std::vector<base::Addr> mergeIPv4Answers(const std::vector<std::vector<base::Addr>>& answers) {
  std::vector<base::Addr> out;
  for (const auto& list : answers) {
    for (const auto& a : list) {
      base::Addr v4 = a.Unmap();
      if (v4.Is4()) appendUnique(out, v4);
    }
  }
  return out;
}

base::Result<std::vector<base::Addr>> resolveIPv4WithFallback(const base::Context& ctx,
                                                              const std::string& host) {
  // The system resolver comes first, then each fallback server in list order.
  std::vector<std::shared_ptr<Resolver>> resolvers{SystemResolver()};
  for (const char* s : FallbackDNSServers) {
    resolvers.push_back(ServerResolver(*base::AddrPort::Parse(s)));
  }
  // One slot per task: a send never blocks, even when nobody waits any more.
  base::Chan<std::vector<base::Addr>> answers(resolvers.size());
  for (const auto& r : resolvers) {
    base::Go("dns-fallback", [r, ctx, host, answers] {
      auto [lctx, cancel] = base::WithTimeout(ctx, kFallbackLookupTimeout);
      base::ScopedCancel guard(cancel);
      auto res = r->LookupIP(lctx, host, IPFamily::kV4);
      // A failed lookup still sends an empty list, so each task sends one answer and the loop
      // below can count them.
      answers.TrySend(res ? std::move(*res) : std::vector<base::Addr>{});
    });
  }
  // Every lookup ends within its 3 s; the extra second only guards against a stuck task.
  auto until = base::SteadyClock::now() + kFallbackLookupTimeout + std::chrono::seconds(1);
  std::vector<std::vector<base::Addr>> got;
  for (size_t i = 0; i < resolvers.size(); i++) {
    // Waits on a background context, so cancelling ctx does not end the wait itself. The lookups
    // derive from ctx and end early, and the deadline caps the wait near 4 s.
    auto a = answers.RecvUntil(base::Context::Background(), until);
    if (!a) break;
    got.push_back(std::move(*a));
  }
  auto merged = mergeIPv4Answers(got);
  if (merged.empty()) return base::Errorf("all DNS servers failed for {}", host);
  return merged;
}

base::Error DialWithFallback(const base::Context& ctx, std::string_view network,
                             std::string_view address, const DialAttemptFunc& attempt) {
  if (network == "tcp" && IsForceIPv4()) {
    log::Debug("Using IPv4-only mode (ZELK_FORCE_IPV4)");
    return dialIPv4Only(ctx, address, attempt);
  }
  DialAttempt first;
  first.network = std::string(network);
  first.address = std::string(address);
  base::Error err = attempt(ctx, first);
  if (!err) return err;
  // Only plain "tcp" is retried; "tcp4" and "tcp6" keep their first error.
  if (network != "tcp") return err;
  // A caller that gave up cannot be helped by a retry, and its own error says more.
  if (ctx.Done()) return err;
  // Any other failure returns unchanged.
  if (!isNetworkUnreachable(err) && !isDNSError(err)) return err;
  log::Debug("Connection failed, falling back to IPv4 with fallback DNS",
             {{"original_error", err.Message()}});
  return dialIPv4Only(ctx, address, attempt);
}

base::Result<TcpConn> DialContext(const base::Context& ctx, std::string_view network,
                                  std::string_view address) {
  TcpConn conn;
  base::Error err = DialWithFallback(ctx, network, address,
                                     [&conn](const base::Context& actx, const DialAttempt& at) {
                                       // Each attempt gets a new dialer with the attempt's
                                       // timeout; only a success writes conn, so it holds the
                                       // connection of the attempt that succeeded.
                                       Dialer d = NewDialer();
                                       d.timeout = at.timeout;
                                       auto r = d.DialContext(actx, at.network, at.address);
                                       if (!r) return r.Err();
                                       conn = std::move(*r);
                                       return base::Error();
                                     });
  if (err) return err;
  return conn;
}

}  // namespace vover::netutil
