/*
 * Answers each DNS query the servers hand in. Names in the mesh zone are answered from the peer
 * map. Other names depend on the mode: in forward mode they go to the upstream list through the
 * cache, and otherwise they get REFUSED, or NXDOMAIN for IPv4 reverse names. Resolver owns Core
 * through a shared_ptr that it also gives to the UDP and TCP servers, and it starts and stops
 * those servers. It also swaps the mode and upstream list under Core::mu, and handlers read them
 * under the same lock. Handle is the entry for a full query. FlightKey and Adapt let one forwarded
 * reply be refitted to another query with the same cache key.
 */
#include "tundns/resolver/resolver.hpp"

#include <errno.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/byteorder.hpp"
#include "log/log.hpp"
#include "tundns/resolver/core.hpp"
#include "tundns/resolver/exchange.hpp"

namespace vover::tundns::resolver {

namespace detail {

namespace {

// The leading dot makes the match end at a label boundary, so a name like "xzelk." does not fall
// into the zone.
constexpr std::string_view kZoneSuffix = ".zelk.";
constexpr std::string_view kReverseV4Suffix = ".in-addr.arpa.";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

wire::Name nameOf(std::string_view text) {
  wire::Name n;
  wire::NameFromText(text, &n);
  return n;
}

// A reply too large for the client's UDP size becomes its truncated form.
void fitUDP(Transport t, const wire::MessageInfo& query, std::vector<uint8_t>& out) {
  // Only UDP replies are truncated, and only when they exceed the size the query allows
  // (ClientUDPSize of the query).
  if (t != Transport::kUDP || out.size() <= wire::ClientUDPSize(query)) return;
  wire::Header h;
  wire::ReadHeader(out.data(), out.size(), &h);
  // TruncateReply rebuilds `out` from the reply's header and the question, so the header must be
  // read from the finished reply first.
  wire::TruncateReply(h, query.question, out);
}

}  // namespace

const wire::Name& meshZoneName() {
  // Function-local statics are built once on first use, and the language makes that first use safe
  // across threads.
  static const wire::Name n = nameOf(MeshZone);
  return n;
}

const wire::SOA& meshSOA() {
  static const wire::SOA soa = [] {
    wire::SOA s;
    s.mname = nameOf("ns.zelk.");
    s.rname = nameOf("hostmaster.zelk.");
    s.serial = 1;
    s.refresh = 3600;
    s.retry = 600;
    s.expire = 86400;
    s.minimum = 5;
    return s;
  }();
  return soa;
}

bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

wire::Header replyHeader(const wire::Header& query, uint8_t rcode, bool aa) {
  wire::Header h;
  h.id = query.id;
  uint8_t op = query.Opcode();
  // The reply sets QR, copies the query's opcode into its four-bit field at bit 11, and keeps only
  // the low four bits of rcode.
  uint16_t f = wire::kFlagQR | static_cast<uint16_t>(op << 11) | (rcode & 0xF);
  // RD and CD are echoed only for a standard query; other opcodes get neither.
  if (op == wire::kOpcodeQuery) f |= query.flags & (wire::kFlagRD | wire::kFlagCD);
  if (aa) f |= wire::kFlagAA;
  h.flags = f;
  return h;
}

void respondErr(const wire::Header& h, const wire::Question* q, uint8_t rcode,
                std::vector<uint8_t>& out) {
  out.clear();
  wire::Builder b(out, replyHeader(h, rcode, false));
  if (q != nullptr) b.AddQuestion(q->name, q->type, q->qclass);
  b.Finish();
}

void respondEmpty(const wire::Header& h, const wire::Question& q, uint8_t rcode,
                  std::vector<uint8_t>& out) {
  out.clear();
  wire::Builder b(out, replyHeader(h, rcode, true));
  b.AddQuestion(q.name, q.type, q.qclass);
  b.Finish();
}

void respondNegative(const wire::Header& h, const wire::Question& q, uint8_t rcode,
                     std::vector<uint8_t>& out) {
  out.clear();
  wire::Builder b(out, replyHeader(h, rcode, true));
  b.AddQuestion(q.name, q.type, q.qclass);
  b.AddSOA(meshZoneName(), kMeshSOATTL, meshSOA(), true);
  b.Finish();
}

Core::Core(const Options& o)
    : opts(o),
      clock(o.clock != nullptr ? *o.clock : base::RealClock()),
      cache(clock, o.cacheMaxEntries, o.cacheMaxBytes),
      upstream(std::make_shared<const std::vector<std::string>>()) {}

std::string Core::Addr() const {
  std::shared_lock lk(mu);
  return addr;
}

Outcome Core::Handle(const base::Context& ctx, const uint8_t* msg, size_t len, Transport t,
                     Phase phase, std::vector<uint8_t>& out) {
  wire::Header h;
  // Not a query at all: answering would only feed a reflection or a reply loop.
  if (wire::ReadHeader(msg, len, &h) != wire::Status::kOk || h.QR()) return Outcome::kDrop;
  Query q{msg, len, {}, {}};
  // The header read but the body did not, or there is no question: FORMERR with the question
  // section left out.
  if (wire::ReadMessage(msg, len, &q.info) != wire::Status::kOk || !q.info.hasQuestion) {
    respondErr(h, nullptr, wire::kRcodeFormErr, out);
    return Outcome::kReply;
  }
  // The lower-cased text serves both zone matching and the cache key.
  q.lowerName = wire::NameText(q.info.question.name, true);
  Outcome o = handle(ctx, q, phase, out);
  // Only replies are fitted; kSlow and kDrop leave out untouched.
  if (o == Outcome::kReply) fitUDP(t, q.info, out);
  return o;
}

bool Core::readQuery(const uint8_t* msg, size_t len, Query* q) {
  *q = Query{msg, len, {}, {}};
  // readQuery also rejects QR itself, because FlightKey and Adapt do not pass through Handle's
  // header check.
  if (wire::ReadMessage(msg, len, &q->info) != wire::Status::kOk || !q->info.hasQuestion ||
      q->info.header.QR()) {
    return false;
  }
  q->lowerName = wire::NameText(q->info.question.name, true);
  return true;
}

void Core::fitToQuery(const Query& q, std::vector<uint8_t>& out) {
  const wire::Question& qu = q.info.question;
  // A reply shorter than a header has no ID to set and is left as it is.
  if (out.size() < wire::kHeaderLen) return;
  base::StoreBE16(out.data(), q.info.header.id);
  // The reply carries the first asker's spelling of the name; this client gets its own (same
  // length, as the key ignores only case).
  if (!qu.compressed && out.size() >= wire::kHeaderLen + qu.name.len) {
    // The name bytes are copied from this query's own message, right after its header, into the
    // same place in the reply; a compressed question name is skipped, and the reply keeps the
    // first asker's spelling.
    std::memcpy(out.data() + wire::kHeaderLen, q.msg + wire::kHeaderLen, qu.name.len);
  }
}

std::string Core::FlightKey(const uint8_t* msg, size_t len) {
  Query q;
  if (!readQuery(msg, len, &q)) return {};
  // Only what forward() would cache under one key shares an exchange.
  if (q.info.header.Opcode() != wire::kOpcodeQuery || q.info.header.qdcount != 1) return {};
  return keyOfQuery(q.lowerName, q.info);
}

void Core::Adapt(const uint8_t* msg, size_t len, Transport t, std::vector<uint8_t>& reply) {
  Query q;
  if (!readQuery(msg, len, &q)) return;
  fitToQuery(q, reply);
  // fitToQuery runs first, so a truncated form built by fitUDP already carries this client's ID.
  fitUDP(t, q.info, reply);
}

Outcome Core::handle(const base::Context& ctx, Query& q, Phase phase, std::vector<uint8_t>& out) {
  const std::string& lower = q.lowerName;
  // The zone apex and every name under it are answered here in every mode, before the mode is
  // read.
  if (lower == MeshZone || endsWith(lower, kZoneSuffix)) {
    handleMeshZone(q, out);
    return Outcome::kReply;
  }
  Mode m;
  std::shared_ptr<const std::vector<std::string>> ups;
  {
    // Mode and list are copied under the lock and the lock is released; the shared_ptr keeps this
    // list alive through a long forward even if SetMode swaps it.
    std::shared_lock lk(mu);
    m = mode;
    ups = upstream;
  }
  if (m == ModeForward) return forward(ctx, q, *ups, phase, out);
  const wire::Header& h = q.info.header;
  // Not forwarding: IPv4 reverse names get an authoritative NXDOMAIN, and everything else gets
  // REFUSED.
  if (endsWith(lower, kReverseV4Suffix)) {
    respondEmpty(h, q.info.question, wire::kRcodeNXDomain, out);
  } else {
    respondErr(h, &q.info.question, wire::kRcodeRefused, out);
  }
  return Outcome::kReply;
}

void Core::handleMeshZone(const Query& q, std::vector<uint8_t>& out) {
  const wire::Header& h = q.info.header;
  const wire::Question& qu = q.info.question;
  std::string_view lower = q.lowerName;
  if (lower == MeshZone) {
    respondNegative(h, qu, wire::kRcodeNoError, out);
    return;
  }
  // Strips ".zelk.", so "alice.zelk." becomes "alice"; a dot left at the end of the label is then
  // removed.
  std::string_view label = lower.substr(0, lower.size() - kZoneSuffix.size());
  if (!label.empty() && label.back() == '.') label.remove_suffix(1);
  // Nothing before the zone suffix: NOERROR with the SOA, as for the apex.
  if (label.empty()) {
    respondNegative(h, qu, wire::kRcodeNoError, out);
    return;
  }
  // Peers are single labels, so "a.b.zelk." (label "a.b") does not exist.
  if (label.find('.') != std::string_view::npos) {
    respondNegative(h, qu, wire::kRcodeNXDomain, out);
    return;
  }
  auto ip = peers.LookupByName(label);
  if (!ip) {
    respondNegative(h, qu, wire::kRcodeNXDomain, out);
    return;
  }
  auto v6 = peers.LookupV6ByName(label);
  // Unmap lets an IPv4-mapped peer address still be answered as an A record.
  base::Addr v4 = ip->Unmap();
  bool haveA = v4.Is4();
  bool haveAAAA = v6 && v6->Is6();

  out.clear();
  wire::Builder b(out, replyHeader(h, wire::kRcodeNoError, true));
  b.AddQuestion(qu.name, qu.type, qu.qclass);
  // Owners point at the question's name, so they read exactly as the client sent it.
  constexpr uint16_t kQuestionName = 0xC000 | wire::kHeaderLen;
  bool answered = false;
  if ((qu.type == wire::kTypeA || qu.type == wire::kTypeANY) && haveA) {
    b.AddA(kQuestionName, kMeshAnswerTTL, v4.Data());
    answered = true;
  }
  if ((qu.type == wire::kTypeAAAA || qu.type == wire::kTypeANY) && haveAAAA) {
    b.AddAAAA(kQuestionName, kMeshAnswerTTL, v6->Data());
    answered = true;
  }
  // A known peer with no record of the asked type gets NOERROR with the SOA, not NXDOMAIN.
  if (!answered) b.AddSOA(meshZoneName(), kMeshSOATTL, meshSOA(), true);
  b.Finish();
}

Outcome Core::forward(const base::Context& ctx, Query& q, const std::vector<std::string>& upstreams,
                      Phase phase, std::vector<uint8_t>& out) {
  const wire::Header& h = q.info.header;
  const wire::Question& qu = q.info.question;
  // Only standard queries are forwarded: NOTIFY, UPDATE and the rest have no business going
  // from a local client to the host's upstreams through this stub.
  if (h.Opcode() != wire::kOpcodeQuery) {
    respondErr(h, &qu, wire::kRcodeNotImp, out);
    return Outcome::kReply;
  }
  if (upstreams.empty()) {
    respondErr(h, &qu, wire::kRcodeServFail, out);
    return Outcome::kReply;
  }
  // Replies are cached under their one question; a query with several is only forwarded.
  bool cacheable = h.qdcount == 1;
  std::string key;
  if (cacheable) {
    key = keyOfQuery(q.lowerName, q.info);
    // On a hit the cached copy gets this query's ID and spelling; Handle then truncates it for
    // small UDP clients.
    if (cache.Get(key, out)) {
      fitToQuery(q, out);
      return Outcome::kReply;
    }
  }
  // In the fast phase a cache miss returns kSlow without touching the network.
  if (phase == Phase::kFast) return Outcome::kSlow;
  // When overloaded, a miss gets SERVFAIL instead of a new upstream exchange.
  if (phase == Phase::kOverloaded) {
    respondErr(h, &qu, wire::kRcodeServFail, out);
    return Outcome::kReply;
  }

  // Read once before the loop; the loop guard compares each upstream against this address.
  std::string own = Addr();
  for (const auto& up : upstreams) {
    // A cancelled context gives no reply at all, checked before each upstream is tried.
    if (ctx.Done()) return Outcome::kDrop;
    if (isSelfUpstream(up, own)) {
      log::Warn("dns forward: skipping self upstream (loop guard)", {{"upstream", up}});
      continue;
    }
    // Each entry is parsed on use; an unparsable one is logged and skipped like a failed server.
    auto sa = ParseSockAddr(up);
    if (!sa) {
      log::Debug("dns forward (udp) failed, trying next", {{"error", sa.Err()}, {"upstream", up}});
      continue;
    }
    ExchangeResult r = ExchangeUDP(ctx, *sa, q.msg, q.len, qu, opts.upstreamTimeout);
    if (r.err) {
      if (ctx.Done()) return Outcome::kDrop;
      log::Debug("dns forward (udp) failed, trying next", {{"error", r.err}, {"upstream", up}});
      continue;
    }
    // A TC reply or a cut datagram is retried over TCP against the same upstream, not the next
    // one.
    if (r.oversize || r.info.header.TC()) {
      ExchangeResult tr = ExchangeTCP(ctx, *sa, q.msg, q.len, qu, opts.upstreamTimeout);
      if (tr.err) {
        if (ctx.Done()) return Outcome::kDrop;
        log::Debug("dns forward (tcp fallback) failed", {{"error", tr.err}, {"upstream", up}});
        if (r.oversize) {
          // Nothing of the datagram survived but its header: send that with TC, so the client
          // knows to retry over TCP.
          wire::TruncateReply(r.info.header, qu, out);
        } else {
          // A TC reply from UDP is passed on as it came, so the client still sees TC and can retry
          // over TCP.
          out = std::move(r.reply);
        }
        return Outcome::kReply;
      }
      r = std::move(tr);
    }
    // Put may decline the reply, for example when computeTTL forbids caching; the reply is sent
    // either way.
    if (cacheable) cache.Put(key, r.reply.data(), r.reply.size());
    out = std::move(r.reply);
    return Outcome::kReply;
  }
  // Every upstream was skipped or failed.
  respondErr(h, &qu, wire::kRcodeServFail, out);
  return Outcome::kReply;
}

}  // namespace detail

using detail::Core;

bool isSelfUpstream(std::string_view upstream, std::string_view own) {
  // Not serving means there is no own address to loop back to.
  if (own.empty()) return false;
  if (upstream == own) return true;
  auto u = base::SplitHostPort(upstream);
  auto o = base::SplitHostPort(own);
  if (!u || !o) return false;
  // Ports are compared as text and must match before the addresses are parsed.
  if (u->second != o->second) return false;
  auto uip = base::Addr::Parse(u->first);
  auto oip = base::Addr::Parse(o->first);
  if (!uip || !oip) return false;
  base::Addr ua = uip->Unmap();
  base::Addr oa = oip->Unmap();
  if (ua == oa) return true;
  // A stub on the unspecified address also answers on loopback; a stub on one loopback address
  // does not answer on another, so a resolver there is a real upstream.
  return oa.IsUnspecified() && ua.Is4() == oa.Is4() && (ua.IsLoopback() || ua.IsUnspecified());
}

Resolver::Resolver(Options opts) : core_(std::make_shared<Core>(opts)) {
  // The purge runs for the life of the Resolver; the destructor stops it.
  core_->cache.StartPurge();
}

Resolver::~Resolver() {
  // The servers are shut down before the purge stops, so no handler reaches the cache afterwards.
  Stop();
  core_->cache.StopPurge();
}

std::unique_ptr<Resolver> New(Options opts) {
  return std::make_unique<Resolver>(opts);
}

namespace {

base::Error listenError(std::string_view proto, const std::string& addr, const base::Error& e) {
  return base::Error::WithCause(fmt::format("dns {} listen on {}: {}", proto, addr, e.Message()),
                                e);
}

}  // namespace

base::Error Resolver::Start(const std::string& addr) {
  {
    std::shared_lock lk(core_->mu);
    // Only a quick early refusal; the authoritative check repeats under the exclusive lock before
    // the servers are published.
    if (core_->udpSrv) {
      return base::Errorf("dns stub resolver already serving on {}", core_->addr);
    }
  }
  auto sa = ParseSockAddr(addr);
  if (!sa) return listenError("udp", addr, sa.Err());
  SockAddr want = *sa;
  // The requested port decides whether a port clash may be retried: only a request for port 0 is.
  uint16_t wantPort =
      ntohs(want.ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&want.ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&want.ss)->sin6_port);

  ServerLimits limits;
  limits.udpWorkers = core_->opts.udpWorkers > 0
                          ? core_->opts.udpWorkers
                          : UDPWorkersFor(std::thread::hardware_concurrency());
  limits.maxForwards = core_->opts.maxForwards;
  limits.maxTCPConns = core_->opts.maxTCPConns;
  limits.tcpIdle = core_->opts.tcpIdleTimeout;

  std::shared_ptr<udpServer> udp;
  std::shared_ptr<tcpServer> tcp;
  SockAddr bound = want;
  // With port 0 both servers must share the port the UDP socket got; another process may take
  // it for TCP in between, so a few tries.
  for (int attempt = 0;; attempt++) {
    udp = std::make_shared<udpServer>(core_, limits);
    if (auto err = udp->Listen(want)) return listenError("udp", addr, err);
    // bound is reset from want on every attempt and then takes the port the UDP socket actually
    // got.
    bound = want;
    uint16_t port = udp->Port();
    if (bound.ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&bound.ss)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&bound.ss)->sin6_port = htons(port);
    }
    tcp = std::make_shared<tcpServer>(core_, limits);
    base::Error err = tcp->Listen(bound);
    if (!err) break;
    udp->Shutdown();
    udp.reset();
    tcp.reset();
    // Retries happen only for port 0 and EADDRINUSE; attempts 0 through 8 give at most nine binds.
    if (wantPort != 0 || err.Errno() != EADDRINUSE || attempt >= 8) {
      return listenError("tcp", addr, err);
    }
  }
  // The servers start before they are published under the lock; a lost race shuts them down again
  // below.
  udp->Serve();
  tcp->Serve();
  std::string boundText = FormatSockAddr(bound);
  {
    std::unique_lock lk(core_->mu);
    if (core_->udpSrv) {
      // Another Start won the race while this one was binding.
      lk.unlock();
      udp->Shutdown();
      tcp->Shutdown();
      // Addr takes the shared lock itself, which is why the unique lock is released first.
      return base::Errorf("dns stub resolver already serving on {}", Addr());
    }
    core_->udpSrv = udp;
    core_->tcpSrv = tcp;
    core_->addr = boundText;
  }
  log::Info("mesh DNS stub resolver started", {{"addr", boundText}});
  return {};
}

base::Error Resolver::Stop() {
  std::shared_ptr<udpServer> udp;
  std::shared_ptr<tcpServer> tcp;
  {
    std::unique_lock lk(core_->mu);
    // The servers are taken out under the lock and shut down after it is released, so handlers
    // that take mu are not held up behind Stop.
    udp = std::move(core_->udpSrv);
    tcp = std::move(core_->tcpSrv);
    core_->udpSrv.reset();
    core_->tcpSrv.reset();
    core_->addr.clear();
  }
  base::Error udpErr;
  base::Error tcpErr;
  if (udp) udpErr = udp->Shutdown();
  if (tcp) tcpErr = tcp->Shutdown();
  // When both servers fail to shut down, the UDP error is the one reported.
  return udpErr ? udpErr : tcpErr;
}

std::string Resolver::Addr() const {
  return core_->Addr();
}

void Resolver::SetMode(Mode mode, const std::vector<std::string>& upstream) {
  auto fresh = std::make_shared<const std::vector<std::string>>(upstream);
  bool changed;
  {
    std::unique_lock lk(core_->mu);
    // The cache is flushed only when the upstream list differs; a mode change alone keeps it.
    changed = !detail::sameStrings(*core_->upstream, upstream);
    core_->mode = mode;
    core_->upstream = std::move(fresh);
  }
  // Flush runs outside Core::mu, since the cache has its own lock.
  if (changed) core_->cache.Flush();
}

Mode Resolver::CurrentMode() const {
  std::shared_lock lk(core_->mu);
  return core_->mode;
}

void Resolver::UpdatePeers(const std::vector<Peer>& peers) {
  core_->peers.Replace(peers);
}

void Resolver::AddPeer(const Peer& peer) {
  core_->peers.Set(peer);
}

void Resolver::RemovePeer(const base::Addr& ip) {
  core_->peers.DeleteByIP(ip);
}

std::optional<base::Addr> Resolver::LookupByName(std::string_view name) const {
  return core_->peers.LookupByName(name);
}

std::optional<base::Addr> Resolver::LookupV6ByName(std::string_view name) const {
  return core_->peers.LookupV6ByName(name);
}

int UDPWorkersFor(unsigned cpus) {
  // A quarter of the CPUs: the workers answer from the cache and hand every forward to a task
  // of its own, so one keeps up with a host's own queries, and a stub never needs more than four.
  return static_cast<int>(std::clamp(cpus / 4, 1u, 4u));
}

}  // namespace vover::tundns::resolver
