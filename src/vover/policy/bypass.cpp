// The infrastructure bypass set: the addresses that must stay outside the tunnel, their
// resolution and their cache in the state file.
#include "vover/policy/bypass.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/strings.hpp"
#include "base/task.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

namespace {

// Upper bound on the addresses kept in the state file's bypass cache.
constexpr size_t kBypassCacheMax = 128;
// The name logged as "via" when the failed lookup was the system resolver's.
constexpr std::string_view kSystemJob = "system";
// How long the collector waits past the budget for results already on their way.
constexpr base::Duration kCollectSlack = std::chrono::milliseconds(250);

// Also true for an empty string, so a lone ":" counts as a valid optional port.
bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view p) {
  // Examples: "" and ":443" pass, while "443" and ":x" fail.
  return p.empty() || (p[0] == ':' && isDigits(p.substr(1)));
}

// Letters, digits and the URL unreserved and sub-delimiter characters, plus ':', brackets and '%'.
bool validHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

std::string addrTexts(const std::vector<base::Addr>& addrs) {
  std::vector<std::string> texts;
  texts.reserve(addrs.size());
  for (const auto& a : addrs) texts.push_back(a.String());
  return base::Join(texts, ",");
}

// An address list in the set's form: each address once, first occurrence first.
class AddrSet {
 public:
  // Only a reference to the filter is kept, so the filter must outlive the set.
  explicit AddrSet(const BypassFilter& filter) : filter_(filter) {}
  void Add(const base::Addr& a) {
    auto admitted = filter_.Admit(a);
    if (!admitted) return;
    if (seen_.insert(admitted->String()).second) list_.push_back(*admitted);
  }
  void AddText(std::string_view text) {
    // Text that does not parse as an address is dropped without notice.
    if (auto a = base::Addr::Parse(base::TrimSpace(text))) Add(*a);
  }
  std::vector<base::Addr>& List() { return list_; }

 private:
  const BypassFilter& filter_;
  std::set<std::string> seen_;
  std::vector<base::Addr> list_;
};

}  // namespace

std::string extractCPHost(std::string_view address) {
  if (address.empty()) return "";
  std::string text(address);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  for (char c : text) {
    // Any control character makes the whole address yield no host.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  size_t colon = text.find(':');
  if (colon == 0) return "";
  for (size_t i = 0; i < colon; i++) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Not a scheme: the whole text is a path, which names no host.
    if (!letter && (i == 0 || !other)) return "";
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information is cut at the last '@', so "u:p@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  // Bracketed form: "[fe80::1%25eth0]:443" passes the port check and yields "fe80::1".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return "";
    if (!validOptionalPort(authority.substr(close + 1))) return "";
    host = authority.substr(1, close - 1);
    // A zone ("%25eth0") is not part of the address.
    host = host.substr(0, host.find('%'));
  } else {
    host = authority;
    // The last colon is taken as the port separator; "host:abc" is refused, while "host:" keeps
    // "host".
    if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      if (!validOptionalPort(authority.substr(c))) return "";
      host = authority.substr(0, c);
    }
    if (!std::all_of(host.begin(), host.end(), validHostChar)) return "";
    // A '%' is accepted only as a zone inside brackets; elsewhere the host is refused.
    if (host.find('%') != std::string_view::npos) return "";
  }
  return std::string(host);
}

std::optional<base::Addr> bootstrapResolverAddr(std::string_view entry) {
  auto split = base::SplitHostPort(entry);
  auto a = base::Addr::Parse(split ? std::string_view(split->first) : entry);
  if (!a) return std::nullopt;
  return a->Unmap();
}

// Refuses invalid, unspecified, loopback, multicast and link-local unicast addresses, and any
// inside a mesh subnet; admitted addresses come back unmapped.
std::optional<base::Addr> BypassFilter::Admit(const base::Addr& in) const {
  if (!in.Valid()) return std::nullopt;
  base::Addr a = in.Unmap();
  if (a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsLinkLocalUnicast()) {
    return std::nullopt;
  }
  for (const auto& net : meshNets_) {
    if (net.Contains(a)) return std::nullopt;
  }
  return a;
}

// ---- resolution

struct InfraResolvers::Flight {
  // Guards result, which the lookup task writes once before firing done.
  std::mutex mu;
  std::optional<base::Result<std::vector<base::Addr>>> result;
  base::Signal done;
};

InfraResolvers::InfraResolvers(std::shared_ptr<netutil::Resolver> system, ServerList servers)
    : system_(std::move(system)), servers_(std::move(servers)) {}

// Gives at most one system lookup per host name at a time: a second caller for the same name joins
// the flight that is already running.
base::Result<std::vector<base::Addr>> InfraResolvers::systemLookup(const base::Context& ctx,
                                                                   const std::string& host) {
  std::shared_ptr<Flight> f;
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = inFlight_.find(host);
    if (it != inFlight_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<Flight>();
      inFlight_.emplace(host, f);
      start = true;
    }
  }
  if (start) {
    // The lookup runs to its own end, whoever still waits for it; only then may the name be
    // asked again.
    base::Go("bypass-sysdns", [self = shared_from_this(), f, host] {
      // The Background context lets the lookup finish even after the caller that started it has
      // given up, so later joiners still get a result.
      auto r = self->system_->LookupIP(base::Context::Background(), host, netutil::IPFamily::kAny);
      {
        std::lock_guard<std::mutex> lk(f->mu);
        f->result = std::move(r);
      }
      f->done.Fire();
      std::lock_guard<std::mutex> lk(self->mu_);
      auto it = self->inFlight_.find(host);
      // Erases the entry only if it is still this flight's. Until then, new callers for the name
      // join this result instead of starting another lookup.
      if (it != self->inFlight_.end() && it->second == f) self->inFlight_.erase(it);
    });
  }
  // A waiter whose ctx ends leaves with a context error, while the lookup keeps running for any
  // others.
  if (!f->done.Wait(ctx)) return netutil::lookupContextError(ctx, host, "");
  std::lock_guard<std::mutex> lk(f->mu);
  // The result was stored before done fired, so it is present here; each waiter gets its own copy.
  return *f->result;
}

// Runs one lookup per host per resolver job, all at once, then merges each host's answers in job
// order without duplicates.
std::vector<std::vector<base::Addr>> InfraResolvers::ResolveAll(
    const base::Context& ctx, const std::vector<std::string>& hosts, const BypassFilter& filter) {
  struct Answer {
    size_t host = 0;
    size_t job = 0;
    std::vector<base::Addr> addrs;
  };
  const size_t jobs = Jobs();
  std::vector<std::vector<std::vector<base::Addr>>> answers(
      hosts.size(), std::vector<std::vector<base::Addr>>(jobs));
  // With no resolvers or no hosts, each host simply gets an empty list.
  if (jobs == 0 || hosts.empty()) return std::vector<std::vector<base::Addr>>(hosts.size());

  // Room for every answer: a lookup never waits to deliver, even after the collector left.
  base::Chan<Answer> results(hosts.size() * jobs);
  for (size_t h = 0; h < hosts.size(); h++) {
    for (size_t j = 0; j < jobs; j++) {
      base::Go("bypass-dns",
               [self = shared_from_this(), ctx, results, h, j, host = hosts[h], filter] {
                 auto [jctx, cancel] = base::WithTimeout(ctx, kBypassLookupLimit);
                 const bool sys = self->system_ && j == 0;
                 // Job 0 is the system resolver when one exists; every other job indexes servers_,
                 // shifted by one when the system resolver takes slot 0.
                 const auto* server = sys ? nullptr : &self->servers_[j - (self->system_ ? 1 : 0)];
                 auto r = sys ? self->systemLookup(jctx, host)
                              : server->second->LookupIP(jctx, host, netutil::IPFamily::kAny);
                 cancel();
                 Answer a{h, j, {}};
                 if (!r) {
                   log::Debug("infra bypass: DNS lookup failed",
                              {{"error", r.Err()},
                               {"host", host},
                               {"via", sys ? std::string(kSystemJob) : server->first}});
                 } else {
                   for (const auto& addr : *r) {
                     // The cap counts admitted addresses only; refused ones do not use up the
                     // limit.
                     if (a.addrs.size() >= kBypassMaxPerAnswer) break;
                     if (auto ok = filter.Admit(addr)) a.addrs.push_back(*ok);
                   }
                 }
                 // The channel holds one slot per lookup, so TrySend never blocks, even after the
                 // collector has stopped reading.
                 results.TrySend(std::move(a));
               });
    }
  }

  // Every lookup ends by its own deadline; the wait ends there too, so one resolver that
  // never answers costs the budget once, not once per name.
  base::SteadyTime until = base::SaturatingAdd(base::SteadyClock::now(), kBypassLookupLimit);
  // The wait ends at the earlier of now plus kBypassLookupLimit and ctx's deadline, plus 250 ms of
  // slack.
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  until = base::SaturatingAdd(until, kCollectSlack);
  for (size_t got = 0; got < hosts.size() * jobs; got++) {
    // Once the deadline passes, collection stops; any answer still missing stays as an empty list.
    auto a = results.RecvUntil(base::Context::Background(), until);
    if (!a) break;
    answers[a->host][a->job] = std::move(a->addrs);
  }

  std::vector<std::vector<base::Addr>> out(hosts.size());
  for (size_t h = 0; h < hosts.size(); h++) {
    // Merging in job order puts the system resolver's addresses first when it exists.
    std::set<std::string> seen;
    for (const auto& answer : answers[h]) {
      for (const auto& addr : answer) {
        if (seen.insert(addr.String()).second) out[h].push_back(addr);
      }
    }
    log::Debug("infra bypass: DNS resolution complete",
               {{"host", hosts[h]},
                {"resolved", static_cast<uint64_t>(out[h].size())},
                {"resolvers", static_cast<uint64_t>(jobs)}});
  }
  return out;
}

// Resolves a single host through the same fan-out.
std::vector<base::Addr> InfraResolvers::Resolve(const base::Context& ctx, const std::string& host,
                                                const BypassFilter& filter) {
  return ResolveAll(ctx, {host}, filter)[0];
}

// ---- the daemon's side

std::shared_ptr<InfraResolvers> Daemon::bypassResolvers() {
  std::lock_guard<std::mutex> lk(mu);
  // Built once and then shared. Bootstrap entries that fail to parse as address and port, or get
  // no resolver from serverResolver, are skipped.
  if (!infra.infraResolvers) {
    std::shared_ptr<netutil::Resolver> sys =
        components.systemResolver ? components.systemResolver() : nullptr;
    InfraResolvers::ServerList servers;
    if (components.serverResolver) {
      for (std::string_view entry : BootstrapResolvers) {
        auto ap = base::AddrPort::Parse(entry);
        if (!ap) continue;
        if (auto r = components.serverResolver(*ap)) servers.emplace_back(std::string(entry), r);
      }
    }
    infra.infraResolvers = std::make_shared<InfraResolvers>(std::move(sys), std::move(servers));
  }
  return infra.infraResolvers;
}

// Built from the IPv4 and IPv6 mesh subnets, masked; any subnet text that does not parse is
// skipped.
BypassFilter Daemon::bypassFilterLocked() const {
  std::vector<base::Prefix> nets;
  for (const std::string* text : {&mesh.subnet, &mesh.ipv6Subnet}) {
    if (auto p = base::Prefix::Parse(*text)) nets.push_back(p->Masked());
  }
  return BypassFilter(std::move(nets));
}

// Appends the connected node's address when the filter admits it and the list does not already
// hold it, comparing unmapped forms.
std::vector<base::Addr> Daemon::withConnectedNodeLocked(std::vector<base::Addr> list) const {
  if (!mesh.currentCorvdIP) return list;
  auto node = bypassFilterLocked().Admit(*mesh.currentCorvdIP);
  if (!node) return list;
  for (const auto& a : list) {
    if (a.Unmap() == *node) return list;
  }
  list.push_back(*node);
  return list;
}

// Order of the set: bootstrap resolvers, then cached addresses, then node SSH endpoints,
// InfraBypassHosts and the control plane host. Addresses that appear earlier survive a cut.
std::vector<base::Addr> Daemon::collectInfraBypassIPs(const base::Context& ctx,
                                                      const std::string& zelkAddress,
                                                      const std::vector<std::string>& cached) {
  BypassFilter filter;
  {
    std::lock_guard<std::mutex> lk(mu);
    filter = bypassFilterLocked();
  }
  std::vector<std::string> hosts =
      mesh.nodeSelector ? mesh.nodeSelector->AllSSHEndpoints() : std::vector<std::string>{};
  for (std::string_view h : InfraBypassHosts) hosts.emplace_back(h);
  if (std::string cp = extractCPHost(zelkAddress); !cp.empty()) hosts.push_back(std::move(cp));

  AddrSet set(filter);
  for (std::string_view entry : BootstrapResolvers) {
    if (auto a = bootstrapResolverAddr(entry)) set.Add(*a);
  }
  for (const auto& text : cached) set.AddText(text);

  // Every name at once under the one budget: a slow resolver or name delays the others by
  // nothing.
  std::vector<std::string> names;
  for (const auto& h : hosts) {
    // Literal addresses skip DNS, and a name that repeats is asked only once.
    if (!base::Addr::Parse(h) && std::find(names.begin(), names.end(), h) == names.end()) {
      names.push_back(h);
    }
  }
  auto resolved = bypassResolvers()->ResolveAll(ctx, names, filter);
  for (const auto& h : hosts) {
    if (auto a = base::Addr::Parse(h)) {
      set.Add(*a);
      continue;
    }
    // Every non-literal host was put into names, so this index always lies within resolved.
    auto at = std::find(names.begin(), names.end(), h) - names.begin();
    for (const auto& a : resolved[static_cast<size_t>(at)]) set.Add(a);
  }

  std::vector<base::Addr>& out = set.List();
  // Truncation keeps the earliest entries, which are the bootstrap resolvers and cached addresses.
  if (out.size() > kBypassMaxSet) {
    log::Warn("infra bypass: too many addresses, set cut",
              {{"count", static_cast<uint64_t>(out.size())},
               {"kept", static_cast<uint64_t>(kBypassMaxSet)}});
    out.resize(kBypassMaxSet);
  }
  // out refers into the set, so it has to be moved out explicitly.
  return std::move(out);
}

void Daemon::recordInfraBypass(const std::shared_ptr<tunroute::Router>& r,
                               std::vector<base::Addr> list) {
  std::lock_guard<std::mutex> lk(mu);
  // Only recorded when r is still the live router, so a result for a replaced router cannot
  // overwrite the newer one's.
  if (mesh.router == r) infra.lastInfraBypass = std::move(list);
}

// Installs a bypass from cached and literal addresses only, with no DNS, so infrastructure stays
// reachable before the control plane fetch.
void Daemon::reassertCachedInfraBypass(const ConnRef& conn) {
  std::shared_ptr<tunroute::Router> r;
  std::vector<std::string> cache;
  BypassFilter filter;
  RouteToken token;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    r = mesh.router;
    // The route token is taken in the same locked section as the connection check; if the
    // connection is torn down later, Apply refuses the install.
    token = mesh.routeFence.TokenLocked();
    cache = persistent.MeshCPBypassCache;
    filter = bypassFilterLocked();
  }
  if (!r) return;
  AddrSet set(filter);
  for (std::string_view entry : BootstrapResolvers) {
    if (auto a = bootstrapResolverAddr(entry)) set.Add(*a);
  }
  for (const auto& text : cache) set.AddText(text);
  if (mesh.nodeSelector) {
    for (const auto& ep : mesh.nodeSelector->AllSSHEndpoints()) {
      if (auto a = base::Addr::Parse(ep)) set.Add(*a);
    }
  }
  std::vector<base::Addr> list;
  {
    std::lock_guard<std::mutex> lk(mu);
    list = withConnectedNodeLocked(std::move(set.List()));
  }
  // An empty list installs nothing and leaves the router as it was.
  if (list.empty()) return;
  base::Error err;
  // Refused once the connection is torn down: its teardown removed the bypass for good.
  if (!mesh.routeFence.Apply(token, RouteScope::kConnection,
                             [&] { err = r->SetInfraBypass(list); })) {
    return;
  }
  if (err) {
    log::Warn("infra bypass: cache re-seed before CP fetch", {{"error", err}});
    return;
  }
  log::Info("infra bypass: re-seeded from cache before CP fetch",
            {{"count", static_cast<uint64_t>(list.size())}});
  recordInfraBypass(r, std::move(list));
}

// The full refresh: resolves every infrastructure name under kBypassLookupLimit, merges the result
// into the cache, then installs it through the route fence.
void Daemon::applyInfraBypass(const ConnRef& conn, const base::Context& ctx,
                              const std::string& zelkAddress) {
  std::shared_ptr<tunroute::Router> r;
  std::vector<std::string> cache;
  RouteToken token;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return;
    r = mesh.router;
    cache = persistent.MeshCPBypassCache;
    token = mesh.routeFence.TokenLocked();
  }
  if (!r) return;
  std::vector<base::Addr> result;
  {
    auto [bctx, cancel] = base::WithTimeout(ctx, kBypassLookupLimit);
    result = collectInfraBypassIPs(bctx, zelkAddress, cache);
    cancel();
  }
  std::vector<base::Addr> list;
  {
    std::lock_guard<std::mutex> lk(mu);
    list = withConnectedNodeLocked(result);
    // Caching happens in the same locked section that adds the connected node, before the install
    // is attempted.
    cacheCPBypassLocked(list);
  }
  base::Error err;
  if (!mesh.routeFence.Apply(token, RouteScope::kConnection,
                             [&] { err = r->SetInfraBypass(list); })) {
    return;
  }
  if (err) {
    log::Warn("infra bypass: SetInfraBypass", {{"error", err}});
    return;
  }
  log::Debug("infra bypass: refreshed", {{"ips", addrTexts(list)}});
  recordInfraBypass(r, std::move(list));
}

// Appends addresses that are new to the persisted cache and saves the file only if something was
// added.
void Daemon::cacheCPBypassLocked(const std::vector<base::Addr>& addrs) {
  if (addrs.empty()) return;
  std::vector<std::string> merged;
  std::set<std::string> seen, given;
  for (const auto& text : persistent.MeshCPBypassCache) {
    if (seen.insert(text).second) merged.push_back(text);
  }
  bool added = false;
  for (const auto& a : addrs) {
    // Invalid addresses are skipped and are also left out of the in-use set.
    if (!a.Valid()) continue;
    std::string text = a.Unmap().String();
    given.insert(text);
    if (seen.insert(text).second) {
      merged.push_back(std::move(text));
      added = true;
    }
  }
  // Known addresses alone change nothing: the file is not even rewritten.
  if (!added) return;
  // Example: 128 cached plus 3 new gives 131, so excess is 3; the first 3 entries not in this
  // call's list are dropped.
  if (merged.size() > kBypassCacheMax) {
    // The oldest go first, but not those still in use (the control plane, seen first, stays
    // while load-balancer addresses churn).
    size_t excess = merged.size() - kBypassCacheMax;
    std::vector<std::string> kept;
    kept.reserve(merged.size());
    for (auto& text : merged) {
      if (excess > 0 && given.count(text) == 0) {
        excess--;
        continue;
      }
      kept.push_back(std::move(text));
    }
    // If this call's list alone holds more than the cap, only the last kBypassCacheMax entries are
    // kept.
    if (kept.size() > kBypassCacheMax) {
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kBypassCacheMax));
    }
    merged = std::move(kept);
  }
  persistent.MeshCPBypassCache = std::move(merged);
  // A failed save is only logged; the in-memory cache keeps the merged list.
  if (base::Error err = saveStateLocked()) {
    log::Warn("failed to persist CP bypass cache", {{"error", err}});
  }
}

}  // namespace vover::daemon
