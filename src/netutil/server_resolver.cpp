/*
 * Resolves names by asking one given DNS server directly through c-ares. LookupIP answers literals
 * and impossible names without a query, then creates a fresh channel bound to that single server.
 * It sends an A query, an AAAA query or both, depending on the family. It drives the channel with
 * poll until every query is done or the context ends. The callbacks record each query's status and
 * addresses in a Query on the caller's stack. The results are merged A first, and a lookup with no
 * address reports the first failure.
 */
#include "netutil/server_resolver.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "netutil/sys_error.hpp"

namespace vover::netutil {

namespace {

// c-ares tries the server again after 1 s and gives up 2 s later: the whole exchange fits
// the 3 s that the callers allow a lookup.
constexpr int kAttemptTimeoutMs = 1000;
constexpr int kTries = 2;
// At most this many records are parsed from one answer; any further ones are dropped.
constexpr int kMaxAnswers = 64;

// std::call_once makes sure concurrent first lookups initialize the library only once.
void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Filled in by the callback; done tells Run that the query needs no more processing.
struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<base::Addr> addrs;
};

// Runs from within c-ares, and on ARES_ECANCELLED as well, so done is set even for a query that
// never got an answer. On success the reply is parsed, and a parse failure replaces the status.
void onAnswerA(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (status != ARES_SUCCESS) return;
  ares_addrttl ttls[kMaxAnswers];
  int n = kMaxAnswers;
  // n goes in as the array size and comes back as the number of records parsed.
  q->status = ares_parse_a_reply(abuf, alen, nullptr, ttls, &n);
  if (q->status != ARES_SUCCESS) return;
  for (int i = 0; i < n; i++) {
    appendUnique(q->addrs,
                 base::Addr::FromV4Bytes(reinterpret_cast<const uint8_t*>(&ttls[i].ipaddr)));
  }
}

void onAnswerAAAA(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (status != ARES_SUCCESS) return;
  ares_addr6ttl ttls[kMaxAnswers];
  int n = kMaxAnswers;
  q->status = ares_parse_aaaa_reply(abuf, alen, nullptr, ttls, &n);
  if (q->status != ARES_SUCCESS) return;
  for (int i = 0; i < n; i++) {
    appendUnique(q->addrs,
                 base::Addr::FromV6Bytes(reinterpret_cast<const uint8_t*>(&ttls[i].ip6addr)));
  }
}

// The texts match what the callers test for: "no such host" and "server misbehaving".
std::string statusText(int status) {
  switch (status) {
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
      return "no such host";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_ENOTIMP:
      return "server misbehaving";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return ErrnoText(ECONNREFUSED);
    default:
      // Other codes use the library's own message.
      return ares_strerror(status);
  }
}

// Only the not-found and time-out codes get their own kinds; server failures and everything else
// are kGeneric.
base::ErrorKind statusKind(int status) {
  switch (status) {
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
      return base::ErrorKind::kNotFound;
    case ARES_ETIMEOUT:
      return base::ErrorKind::kTimeout;
    default:
      return base::ErrorKind::kGeneric;
  }
}

class Channel {
 public:
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }

  // Builds a channel with search domains and aliases off, truncated answers accepted as they are,
  // and the given time-out and tries. It then replaces the configured servers with the single
  // given one for both UDP and TCP. Returns the c-ares status; if init fails, ch_ stays null.
  int Init(const base::AddrPort& server) {
    ares_options opts{};
    // NOCHECKRESP: with a single server, a refusal or failure is the answer to report
    // (otherwise c-ares reports every such answer as "connection refused").
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_IGNTC | ARES_FLAG_NOCHECKRESP;
    opts.timeout = kAttemptTimeoutMs;
    opts.tries = kTries;
    opts.ndomains = 0;
    opts.domains = nullptr;
    char lookups[] = "b";
    opts.lookups = lookups;
    int mask =
        ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
    int rc = ares_init_options(&ch_, &opts, mask);
    if (rc != ARES_SUCCESS) {
      ch_ = nullptr;
      return rc;
    }
    ares_addr_port_node node{};
    node.next = nullptr;
    if (server.Address().Is4()) {
      node.family = AF_INET;
      std::memcpy(&node.addr.addr4, server.Address().Data(), 4);
    } else {
      node.family = AF_INET6;
      std::memcpy(&node.addr.addr6, server.Address().Data(), 16);
    }
    node.udp_port = server.Port();
    node.tcp_port = server.Port();
    // A failure here is returned while ch_ stays set, and the destructor still destroys it.
    return ares_set_servers_ports(ch_, &node);
  }

  ares_channel Get() const { return ch_; }

  // Drives the channel until every query is answered or the context ends.
  void Run(const base::Context& ctx, const std::vector<Query*>& queries) {
    auto pending = [&] {
      return std::any_of(queries.begin(), queries.end(), [](const Query* q) { return !q->done; });
    };
    int cfd = ctx.Fd();
    while (pending()) {
      // ares_cancel ends every pending query with ARES_ECANCELLED, so LookupIP can tell that the
      // context stopped it.
      if (ctx.Done()) {
        ares_cancel(ch_);
        return;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // ares_getsock reports which of up to ARES_GETSOCK_MAXNUM sockets want reading or writing;
      // only those are polled.
      int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> pfds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev != 0) pfds.push_back({socks[i], ev, 0});
      }
      size_t nsock = pfds.size();
      // The context fd goes after the c-ares sockets, so nsock covers only the sockets c-ares
      // reported.
      if (cfd >= 0) pfds.push_back({cfd, POLLIN, 0});
      timeval maxtv{1, 0};
      timeval tv{};
      // ares_timeout gives the time to the next retry, capped at 1 s by maxtv. For example, 250.4
      // ms rounds up to 251 ms, and the context's remaining time can only shorten that.
      timeval* t = ares_timeout(ch_, &maxtv, &tv);
      int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
      if (auto dl = ctx.Deadline()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*dl - base::SteadyClock::now()).count();
        ms = static_cast<int>(std::clamp<int64_t>(left, 0, ms));
      }
      int n = ::poll(pfds.data(), pfds.size(), ms);
      // A failing poll cancels the queries instead of looping.
      if (n < 0 && errno != EINTR) {
        ares_cancel(ch_);
        return;
      }
      bool any = false;
      for (size_t i = 0; i < nsock; i++) {
        if (pfds[i].revents == 0) continue;
        any = true;
        // Errors and hang-ups are passed to c-ares as readable, so it sees them on its next read.
        bool r = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        bool w = (pfds[i].revents & POLLOUT) != 0;
        ares_process_fd(ch_, r ? pfds[i].fd : ARES_SOCKET_BAD, w ? pfds[i].fd : ARES_SOCKET_BAD);
      }
      // Time-outs and retries.
      if (!any) ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }

 private:
  ares_channel ch_ = nullptr;
};

class serverResolver : public Resolver {
 public:
  // The server's text is fixed once, for every error message.
  explicit serverResolver(base::AddrPort server) : server_(server), name_(server.String()) {}

  base::Result<std::vector<base::Addr>> LookupIP(const base::Context& ctx, std::string_view host,
                                                 IPFamily family) override {
    if (auto r = lookupWithoutQuery(host, family)) return std::move(*r);
    if (ctx.Done()) return lookupContextError(ctx, host, name_);
    libraryInit();
    // The queries outlive the channel: destroying it runs their callbacks.
    Query qa, qaaaa;
    Channel ch;
    if (int rc = ch.Init(server_); rc != ARES_SUCCESS) {
      return base::Errorf("lookup {} on {}: {}", host, name_, ares_strerror(rc));
    }
    std::string name(host);
    std::vector<Query*> queries;
    // kAny sends both queries, kV4 only the A query and kV6 only the AAAA query.
    if (family != IPFamily::kV6) {
      ares_query(ch.Get(), name.c_str(), ns_c_in, ns_t_a, onAnswerA, &qa);
      queries.push_back(&qa);
    }
    if (family != IPFamily::kV4) {
      ares_query(ch.Get(), name.c_str(), ns_c_in, ns_t_aaaa, onAnswerAAAA, &qaaaa);
      queries.push_back(&qaaaa);
    }
    ch.Run(ctx, queries);
    // A context end is reported only if it stopped a query. When every query was answered before
    // it ended, their results are used.
    if (ctx.Done() && std::any_of(queries.begin(), queries.end(), [](const Query* q) {
          return q->status == ARES_ECANCELLED || !q->done;
        })) {
      return lookupContextError(ctx, host, name_);
    }
    std::vector<base::Addr> out;
    int firstStatus = ARES_SUCCESS;
    for (const Query* q : queries) {
      // Addresses from both queries are merged with A first. Any address found is returned even if
      // the other query failed, for example when A answered and AAAA timed out.
      for (const auto& a : q->addrs) appendUnique(out, a);
      if (q->status != ARES_SUCCESS && firstStatus == ARES_SUCCESS) firstStatus = q->status;
    }
    if (!out.empty()) return out;
    // Every query succeeded but none gave an address, which is reported as "no such host".
    if (firstStatus == ARES_SUCCESS) firstStatus = ARES_ENODATA;
    return base::Error::New(
        fmt::format("lookup {} on {}: {}", host, name_, statusText(firstStatus)),
        statusKind(firstStatus));
  }

 private:
  // The single server that every query of this resolver goes to.
  base::AddrPort server_;
  std::string name_;
};

}  // namespace

// Each call builds a separate resolver, and each of its lookups opens and destroys its own
// channel.
std::shared_ptr<Resolver> ServerResolver(const base::AddrPort& server) {
  return std::make_shared<serverResolver>(server);
}

}  // namespace vover::netutil
