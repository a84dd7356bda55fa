/*
 * Resolves host names with the C library's getaddrinfo on a separate task, so the caller waits
 * only as long as its context allows. LookupIP first lets lookupWithoutQuery answer IP literals
 * and names that cannot resolve. It then starts a worker that stores its result in a shared State
 * and fires a signal. The caller waits on the signal or the context, maps getaddrinfo codes to
 * errors and filters the addresses by family. The helpers at the end serve the other resolvers
 * too.
 */
#include "netutil/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/task.hpp"
#include "netutil/sys_error.hpp"

namespace vover::netutil {

namespace {

// kAny accepts every address; the other values accept only their own family.
bool familyMatches(const base::Addr& a, IPFamily family) {
  switch (family) {
    case IPFamily::kAny:
      return true;
    case IPFamily::kV4:
      return a.Is4();
    case IPFamily::kV6:
      return a.Is6();
  }
  return false;
}

base::Error lookupError(std::string_view host, std::string_view server, std::string_view text,
                        base::ErrorKind kind) {
  if (server.empty()) return base::Error::New(fmt::format("lookup {}: {}", host, text), kind);
  return base::Error::New(fmt::format("lookup {} on {}: {}", host, server, text), kind);
}

// EAI_SYSTEM means the cause is the errno the worker captured. Other codes use the library's text
// with its first letter lowered to match the other messages.
std::string gaiText(int rc, int sysErr) {
  if (rc == EAI_SYSTEM) return ErrnoText(sysErr);
  std::string text = gai_strerror(rc);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

class systemResolver : public Resolver {
 public:
  base::Result<std::vector<base::Addr>> LookupIP(const base::Context& ctx, std::string_view host,
                                                 IPFamily family) override {
    if (auto r = lookupWithoutQuery(host, family)) return std::move(*r);
    // A context that is already done gives its error without starting a worker.
    if (ctx.Done()) return lookupContextError(ctx, host, "");

    // The worker owns its state through the shared pointer: a caller that stops waiting
    // leaves it to finish on its own.
    struct State {
      std::mutex mu;
      int rc = 0;
      int sysErr = 0;
      std::vector<base::Addr> addrs;
      base::Signal done;
    };
    auto st = std::make_shared<State>();
    // kAny asks for both families with AF_UNSPEC.
    int af = family == IPFamily::kV4 ? AF_INET : family == IPFamily::kV6 ? AF_INET6 : AF_UNSPEC;
    base::Go("getaddrinfo", [st, name = std::string(host), af] {
      addrinfo hints{};
      hints.ai_family = af;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
      // errno is read immediately after the call, for the EAI_SYSTEM case, before later calls can
      // change it.
      int sysErr = errno;
      std::vector<base::Addr> addrs;
      if (rc == 0) {
        // Converts each IPv4 and IPv6 entry; appendUnique drops addresses that appear in more than
        // one entry and keeps first-seen order.
        for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
          if (p->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            appendUnique(addrs,
                         base::Addr::FromV4Bytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr)));
          } else if (p->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            appendUnique(
                addrs, base::Addr::FromV6Bytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr)));
          }
        }
        ::freeaddrinfo(res);
      }
      {
        // The lock orders the worker's writes before the caller's reads.
        std::lock_guard<std::mutex> lk(st->mu);
        st->rc = rc;
        st->sysErr = sysErr;
        st->addrs = std::move(addrs);
      }
      st->done.Fire();
    });
    // If the context ends first, the caller returns while the worker still holds st; the worker
    // later writes to a State that nobody reads.
    if (!st->done.Wait(ctx)) return lookupContextError(ctx, host, "");
    std::lock_guard<std::mutex> lk(st->mu);
    switch (st->rc) {
      case 0:
        break;
      case EAI_NONAME:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
      // These codes mean the name has no addresses, and they are reported as kNotFound.
      case EAI_ADDRFAMILY:
        return lookupError(host, "", "no such host", base::ErrorKind::kNotFound);
      default:
        return lookupError(host, "", gaiText(st->rc, st->sysErr), base::ErrorKind::kGeneric);
    }
    std::vector<base::Addr> out;
    for (const auto& a : st->addrs) {
      // Keeps only addresses of the requested family; an empty result is reported as "no such
      // host".
      if (familyMatches(a, family)) out.push_back(a);
    }
    if (out.empty()) return lookupError(host, "", "no such host", base::ErrorKind::kNotFound);
    return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  // One instance is created on first use and shared by all callers; initialization of a
  // function-local static is thread-safe.
  static std::shared_ptr<Resolver> r = std::make_shared<systemResolver>();
  return r;
}

std::optional<base::Result<std::vector<base::Addr>>> lookupWithoutQuery(std::string_view host,
                                                                        IPFamily family) {
  if (auto lit = base::Addr::Parse(host)) {
    base::Addr a = lit->Unmap();
    if (!familyMatches(a, family)) {
      return base::Result<std::vector<base::Addr>>(
          lookupError(host, "", "no suitable address", base::ErrorKind::kNotFound));
    }
    return base::Result<std::vector<base::Addr>>(std::vector<base::Addr>{a});
  }
  // Names that no DNS server could hold: empty, NUL inside, longer than 253 octets.
  std::string_view trimmed = host;
  // A trailing dot marks a fully qualified name and does not count toward the 253-octet limit.
  if (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed.size() > 253 || host.find('\0') != std::string_view::npos) {
    return base::Result<std::vector<base::Addr>>(
        lookupError(host, "", "no such host", base::ErrorKind::kNotFound));
  }
  return std::nullopt;
}

base::Error lookupContextError(const base::Context& ctx, std::string_view host,
                               std::string_view server) {
  base::Error err = ctx.Err();
  // Only cancellation reads as canceled; a context that ended in any other way reads as an i/o
  // timeout.
  if (err && err.Is(base::ErrorKind::kCancelled)) {
    return lookupError(host, server, "operation was canceled", base::ErrorKind::kCancelled);
  }
  return lookupError(host, server, "i/o timeout", base::ErrorKind::kTimeout);
}

// Keeps first-seen order using a linear search.
void appendUnique(std::vector<base::Addr>& out, const base::Addr& a) {
  if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

}  // namespace vover::netutil
