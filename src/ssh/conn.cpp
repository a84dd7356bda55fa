#include "ssh/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/build_info.hpp"
#include "base/byteorder.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "ssh/hostcert.hpp"
#include "ssh/kex.hpp"
#include "ssh/packet.hpp"
#include "ssh/wire.hpp"

namespace vover::ssh::detail {
namespace {

using base::Error;
using base::ErrorKind;

// Bulk senders wait while more than this is sealed but not yet taken by the socket; the
// socket's own buffer holds the rest. Control messages never wait, but a peer that lets
// this much pile up is not reading and the connection ends.
constexpr size_t kHighWater = 512u << 10;
constexpr size_t kLowWater = 128u << 10;
constexpr size_t kMaxBacklog = 32u << 20;
constexpr size_t kReadChunk = 64u << 10;
// Packets before a new exchange, well below the 2^32 sequence wrap.
constexpr uint64_t kRekeyPackets = uint64_t{1} << 28;
constexpr int kMaxBanners = 32;
constexpr size_t kChannelDataHeader = 1 + 4 + 4;

// Waits on cv until pred holds, the context ends or the owner is gone. The caller holds lk.
// The context's wake-up locks the mutex before notifying, so it cannot slip in between the
// predicate check and the wait.
template <class Pred>
bool waitCtx(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
             const base::Context& ctx, std::weak_ptr<const void> owner, Pred pred) {
  if (pred()) return true;
  if (ctx.Done()) return false;
  std::mutex* m = lk.mutex();
  lk.unlock();
  uint64_t id = ctx.AfterDone([owner = std::move(owner), m, &cv] {
    if (auto keep = owner.lock()) {
      { std::lock_guard<std::mutex> g(*m); }
      cv.notify_all();
    }
  });
  lk.lock();
  while (!pred() && !ctx.Done()) cv.wait(lk);
  bool ok = pred();
  lk.unlock();
  ctx.RemoveAfterDone(id);
  lk.lock();
  return ok || pred();
}

std::string sanitize(std::string_view text) {
  return base::Truncate(base::EscapeControl(text), 1024);
}

bool allowedDuringKex(uint8_t t) {
  return (t >= 1 && t <= 4) || (t >= 21 && t <= 49);
}

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return base::JoinHostPort(host, std::to_string(port));
}
}  // namespace

RequestToken::~RequestToken() {
  if (!wantReply || answered.load()) return;
  if (auto c = conn.lock()) c->Answer(*this, false, {});
}

Conn::Conn(int fd, std::string address, ClientConfig cfg)
    : fd_(fd),
      address_(std::move(address)),
      cfg_(std::move(cfg)),
      requests_(std::max<size_t>(1, cfg_.requestQueue)) {
  inCipher_ = NewNoneCipher();
  outCipher_ = NewNoneCipher();
  inSeq_ = outSeq_ = cfg_.initialSequence;
}

Conn::~Conn() {
  {
    std::lock_guard<std::mutex> lk(taskMu_);
    if (reader_.Valid() && !reader_.Done()) reader_.Detach();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (fd_ >= 0) ::close(fd_);
  crypto::Wipe(&ephemeral_.privateKey);
}

// ---------------------------------------------------------------------------------------
// Start, handshake and end

Error Conn::Start() {
  clientVersion_ = cfg_.clientVersion.empty() ? std::string("SSH-2.0-vover_") + base::BuildVersion
                                              : cfg_.clientVersion;
  if (clientVersion_.rfind("SSH-2.0-", 0) != 0 || clientVersion_.size() > 253) {
    return Error::New("ssh: invalid client version " + base::Quote(clientVersion_),
                      ErrorKind::kInvalid);
  }
  info_.clientVersion = clientVersion_;
  remoteAddress_ = peerName(fd_);
  // Small control packets (key exchange, window adjusts, replies) must not wait for Nagle;
  // not a TCP socket (tests use socket pairs) is fine.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0)
    return Error::FromErrno(errno, "ssh: set non-blocking");
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return Error::FromErrno(errno, "ssh: eventfd");
  {
    std::lock_guard<std::mutex> lk(outMu_);
    std::string line = clientVersion_ + "\r\n";
    out_.Append(line.data(), line.size());
  }
  // Our KEXINIT goes right behind the identification line.
  if (auto err = startKex()) return err;
  std::lock_guard<std::mutex> lk(taskMu_);
  reader_ = base::Task::Start("ssh-reader", [self = shared_from_this()] { self->readerMain(); });
  return {};
}

Error Conn::AwaitHandshake(const base::Context& ctx) {
  auto deadline = base::SaturatingAdd(base::SteadyClock::now(), cfg_.timeout);
  for (;;) {
    auto ev = hsEvents_.RecvUntil(ctx, deadline);
    if (!ev) {
      Error err;
      if (ctx.Done()) {
        err = Error::WithCause("ssh: handshake: " + ctx.Err().Message(), ctx.Err());
      } else {
        err = Error::New(
            "ssh: handshake did not complete within " + base::FormatDuration(cfg_.timeout),
            ErrorKind::kTimeout);
      }
      fail(err);
      return endError();
    }
    if (ev->done) return ev->err;
    if (cfg_.bannerCallback) cfg_.bannerCallback(ev->banner);
  }
}

void Conn::postHandshake(HandshakeEvent ev) {
  if (ev.done) {
    if (hsPosted_.exchange(true)) return;
  } else {
    if (hsPosted_.load() || bannersPosted_ >= kMaxBanners) return;
    bannersPosted_++;
  }
  hsEvents_.TrySend(std::move(ev));
}

Error Conn::endError() const {
  if (closed_.load(std::memory_order_acquire)) return err_;
  return ClosedConnectionError();
}

bool Conn::setError(Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_.load()) return false;
  err_ = err ? err : ClosedConnectionError();
  closed_.store(true, std::memory_order_release);
  return true;
}

void Conn::fail(Error err) {
  setError(std::move(err));
  wakeAll();
}

void Conn::wakeAll() {
  if (woken_.exchange(true)) return;
  cv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  wakeReader();
  {
    std::lock_guard<std::mutex> lk(outMu_);
    outClosed_ = true;
  }
  outCv_.notify_all();
  std::vector<std::shared_ptr<ChanState>> chans;
  {
    std::lock_guard<std::mutex> lk(chMu_);
    for (auto& [id, st] : channels_) chans.push_back(st);
  }
  for (auto& st : chans) {
    { std::lock_guard<std::mutex> lk(st->mu); }
    st->cv.notify_all();
    st->wcv.notify_all();
  }
  requests_.Close();
  postHandshake(HandshakeEvent{true, {}, err_});
  closedSig_.Fire();
  log::Debug("ssh connection ended", {{"addr", address_}, {"error", err_}});
}

void Conn::CloseLocal() {
  if (closed_.load()) return;
  disconnectWith(ClosedConnectionError(), kDisconnectByApplication, "disconnected by application");
  wakeAll();
}

void Conn::JoinReader() {
  base::Task t;
  {
    std::lock_guard<std::mutex> lk(taskMu_);
    t = std::move(reader_);
  }
  if (t.Valid() && !t.Join(std::chrono::seconds(5))) t.Detach();
}

Error Conn::Wait(const base::Context& ctx) const {
  if (closedSig_.Wait(ctx)) return err_;
  return ctx.Err();
}

std::string Conn::RemoteAddress() const {
  return remoteAddress_;
}

// ---------------------------------------------------------------------------------------
// Reader

void Conn::wakeReader() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Conn::readerMain() {
  Error err = readerRun();
  fail(err ? err : ClosedConnectionError());
}

Error Conn::readerRun() {
  // A read that filled less than the room it had took all the socket held: the next step is
  // the wait, not a read that would only say so (a system call per wake-up saved).
  bool drained = false;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return {};
    if (!drained) {
      in_.Reserve(kReadChunk);
      size_t room = in_.Tailroom();
      ssize_t n = ::read(fd_, in_.Tail(), room);
      if (n > 0) {
        in_.Commit(static_cast<size_t>(n));
        if (auto err = process()) return err;
        flushFromReader(false);
        if (auto err = maybeRekey()) return err;
        drained = static_cast<size_t>(n) < room;
        continue;
      }
      if (n == 0) return Error::New("ssh: connection lost: EOF", ErrorKind::kClosed);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_.load()) return {};
        return Error::WithCause("ssh: connection lost", Error::FromErrno(errno, "read"),
                                ErrorKind::kClosed);
      }
    }
    drained = false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    readerPollingOut_.store(false);
    if (outPending_.load() > 0) {
      fds[0].events |= POLLOUT;
      readerPollingOut_.store(true);
    }
    int rc = ::poll(fds, 2, pollTimeoutMs());
    if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "ssh: poll");
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
    }
    if (closed_.load()) return {};
    if (fds[0].revents & POLLOUT) flushFromReader(true);
    if (auto err = maybeRekey()) return err;
  }
}

int Conn::pollTimeoutMs() const {
  if (!haveKeys_ || kexInProgress_) return -1;
  auto due = base::SaturatingAdd(lastKex_, cfg_.rekeyInterval);
  auto now = base::SteadyClock::now();
  if (due <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void Conn::flushFromReader(bool wait) {
  if (outPending_.load() == 0) return;
  // Without `wait`, a sender holding the lock flushes for us.
  std::unique_lock<std::mutex> lk(outMu_, std::defer_lock);
  if (wait) {
    lk.lock();
  } else if (!lk.try_lock()) {
    return;
  }
  flushLocked();
  Error err = writeErr_;
  bool notify = bulkWaiters_ > 0 && out_.Size() <= kLowWater;
  lk.unlock();
  if (notify) outCv_.notify_all();
  if (err) fail(err);
}

Error Conn::maybeRekey() {
  if (!haveKeys_ || kexInProgress_) return {};
  bool due = inBytes_ >= cfg_.rekeyBytes || outBytes_.load() >= cfg_.rekeyBytes ||
             inPackets_ >= kRekeyPackets ||
             base::SteadyClock::now() >= base::SaturatingAdd(lastKex_, cfg_.rekeyInterval);
  due = due || outPackets_.load(std::memory_order_relaxed) >= kRekeyPackets;
  if (!due) return {};
  log::Debug("ssh starting key re-exchange", {{"addr", address_}});
  return startKex();
}

Error Conn::protocolError(std::string text, uint32_t reason) {
  return disconnectWith(Error::New(std::move(text), ErrorKind::kInvalid), reason);
}

// The cause is fixed before the DISCONNECT leaves, so that the peer's reaction to it (a reset
// seen by a writer) cannot become the reason.
Error Conn::disconnectWith(Error err, uint32_t reason, std::string_view description) {
  setError(err);
  {
    std::lock_guard<std::mutex> lk(outMu_);
    if (!outClosed_) {
      sealLocked(EncodeDisconnect(reason, description.empty() ? err.Message() : description));
      flushLocked();
    }
  }
  return err;
}

Error Conn::readVersion() {
  for (;;) {
    auto* d = reinterpret_cast<const char*>(in_.Data());
    std::string_view avail(d, in_.Size());
    size_t nl = avail.find('\n');
    if (nl == std::string_view::npos) {
      if (avail.size() > 1024)
        return Error::New("ssh: server identification line too long", ErrorKind::kInvalid);
      return {};
    }
    std::string line(avail.substr(0, nl));
    in_.Consume(nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("SSH-", 0) == 0) {
      if (line.rfind("SSH-2.0-", 0) != 0 && line.rfind("SSH-1.99-", 0) != 0) {
        return Error::New("ssh: incompatible server version " + base::Quote(line),
                          ErrorKind::kInvalid);
      }
      if (line.size() > 253)
        return Error::New("ssh: server identification line too long", ErrorKind::kInvalid);
      for (char c : line) {
        if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) > 0x7e)
          return Error::New("ssh: invalid server identification " + base::Quote(line),
                            ErrorKind::kInvalid);
      }
      info_.serverVersion = line;
      versionDone_ = true;
      return {};
    }
    if (line.size() > 1024 || ++preVersionLines_ > 64) {
      return Error::New("ssh: server sent no identification line", ErrorKind::kInvalid);
    }
  }
}

Error Conn::process() {
  if (!versionDone_) {
    if (auto err = readVersion()) return err;
    if (!versionDone_) return {};
  }
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return {};
    size_t avail = in_.Size();
    PacketCipher& c = *inCipher_;
    if (pendingLen_ == 0) {
      if (avail < 4) return {};
      uint32_t len = c.DecryptLength(inSeq_, in_.Data());
      if (!PacketLengthValid(len, c.BlockSize(), c.LengthInBlocks())) {
        return protocolError("ssh: invalid packet length " + std::to_string(len));
      }
      pendingLen_ = len;
    }
    size_t total = 4 + size_t{pendingLen_} + c.TagSize();
    if (avail < total) {
      in_.Reserve(total - avail);
      return {};
    }
    uint8_t* p = in_.Data();
    if (!c.Open(inSeq_, p, pendingLen_)) {
      return protocolError("ssh: message authentication failed", kDisconnectMacError);
    }
    std::string_view payload;
    if (!SplitPacketBody(std::string_view(reinterpret_cast<char*>(p + 4), pendingLen_), &payload)) {
      return protocolError("ssh: malformed packet padding");
    }
    uint32_t seq = inSeq_++;
    if (inSeq_ == 0 && !haveKeys_) {
      // Without strict mode, a peer in the path could slip packets into the unprotected first
      // exchange and shift every later number; a wrap there is refused, as OpenSSH does.
      return protocolError("ssh: incoming sequence number wrapped during initial key exchange");
    }
    pendingLen_ = 0;
    inBytes_ += total;
    inPackets_++;
    Error err = dispatch(payload, seq);
    in_.Consume(total);
    if (err) return err;
  }
}

Error Conn::dispatch(std::string_view p, uint32_t seq) {
  uint8_t t = static_cast<uint8_t>(p[0]);
  if (ignoreNextKex_ && t >= 30 && t <= 49) {
    ignoreNextKex_ = false;
    return {};
  }
  if (!haveKeys_) {
    // The first exchange admits only its own messages (and, without strict mode, the
    // transport's no-ops).
    switch (t) {
      case msg::kDisconnect:
        break;
      case msg::kKexInit:
        return onKexInit(p, seq);
      case msg::kKexEcdhReply:
        return onEcdhReply(p);
      case msg::kNewKeys:
        return onNewKeys();
      case msg::kIgnore:
      case msg::kDebug:
      case msg::kUnimplemented:
        if (strict_) {
          return protocolError("ssh: strict key exchange violation: unexpected " + MessageName(t));
        }
        if (!peerInitReceived_) nonKexBeforeInit_ = true;
        return {};
      default:
        return protocolError("ssh: unexpected " + MessageName(t) + " during the key exchange");
    }
  }
  switch (t) {
    case msg::kDisconnect: {
      DisconnectMsg m;
      if (!DecodeDisconnect(p, &m))
        return Error::New("ssh: disconnect (malformed message)", ErrorKind::kClosed);
      return Error::New(
          "ssh: disconnect, reason " + std::to_string(m.reason) + ": " + sanitize(m.description),
          ErrorKind::kClosed);
    }
    case msg::kIgnore:
    case msg::kDebug:
    case msg::kUnimplemented:
    case msg::kExtInfo:
      return {};
    case msg::kKexInit:
      return onKexInit(p, seq);
    case msg::kKexEcdhReply:
      return onEcdhReply(p);
    case msg::kNewKeys:
      return onNewKeys();
    case msg::kServiceAccept:
      return onServiceAccept(p);
    case msg::kUserauthFailure:
    case msg::kUserauthSuccess:
    case msg::kUserauthBanner:
    case msg::kUserauthPkOk:
      return onAuthMessage(t, p);
    default:
      break;
  }
  if (t >= 30 && t <= 79) return protocolError("ssh: unexpected " + MessageName(t));
  if (t >= msg::kGlobalRequest && t <= 127) {
    if (authPhase_ != AuthPhase::kDone) {
      return protocolError("ssh: unexpected " + MessageName(t) + " before authentication");
    }
    return dispatchConnection(t, p, seq);
  }
  return sendCtrl(EncodeUnimplemented(seq));
}

Error Conn::dispatchConnection(uint8_t t, std::string_view p, uint32_t seq) {
  switch (t) {
    case msg::kGlobalRequest:
      return onGlobalRequest(p);
    case msg::kRequestSuccess:
    case msg::kRequestFailure:
      return onRequestReply(p);
    case msg::kChannelOpen:
      return onChannelOpen(p);
    case msg::kChannelOpenConfirmation:
      return onOpenConfirm(p);
    case msg::kChannelOpenFailure:
      return onOpenFailure(p);
    case msg::kChannelWindowAdjust:
    case msg::kChannelData:
    case msg::kChannelExtendedData:
    case msg::kChannelEof:
    case msg::kChannelClose:
    case msg::kChannelRequest:
    case msg::kChannelSuccess:
    case msg::kChannelFailure:
      return onChannelMessage(t, p);
    default:
      return sendCtrl(EncodeUnimplemented(seq));
  }
}

// ---------------------------------------------------------------------------------------
// Key exchange

Error Conn::startKex() {
  KexInitMsg m;
  crypto::Random(m.cookie.data(), m.cookie.size());
  m.kex = {kKexCurve25519, kKexCurve25519LibSSH};
  if (!haveKeys_) m.kex.push_back(kKexStrictClient);
  m.hostKey = {kKeyEd25519Cert};
  m.cipherCtoS = cfg_.ciphers.empty() ? HostCipherPreference() : cfg_.ciphers;
  m.cipherStoC = m.cipherCtoS;
  // Every cipher offered is an AEAD, so no MAC is ever used; the lists must not be empty.
  m.macCtoS = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
  m.macStoC = m.macCtoS;
  m.compCtoS = {"none"};
  m.compStoC = {"none"};
  std::string payload = EncodeKexInit(m);
  {
    std::lock_guard<std::mutex> lk(outMu_);
    if (outClosed_) return endError();
    sealLocked(payload);
    kexSending_ = true;
    flushLocked();
    if (writeErr_) return writeErr_;
  }
  myKexInitMsg_ = std::move(m);
  myKexInit_ = std::move(payload);
  kexInProgress_ = true;
  return {};
}

Error Conn::onKexInit(std::string_view p, uint32_t seq) {
  if (peerInitReceived_)
    return protocolError("ssh: unexpected SSH_MSG_KEXINIT during a key exchange");
  KexInitMsg m;
  if (!DecodeKexInit(p, &m)) return protocolError("ssh: malformed SSH_MSG_KEXINIT");
  peerInitReceived_ = true;
  peerKexInit_.assign(p);
  if (!kexInProgress_) {
    if (auto err = startKex()) return err;
  }
  auto algs = Negotiate(myKexInitMsg_, m, !haveKeys_);
  if (!algs) return protocolError(algs.Err().Message(), kDisconnectKeyExchangeFailed);
  if (!haveKeys_) {
    strict_ = algs->strict;
    if (strict_ && (seq != 0 || nonKexBeforeInit_)) {
      return protocolError("ssh: strict key exchange violation: KEXINIT was not the first packet");
    }
  }
  algs_ = *algs;
  ignoreNextKex_ = algs_.ignoreGuess;
  auto pair = crypto::X25519Generate();
  if (!pair) return pair.Err();
  crypto::Wipe(&ephemeral_.privateKey);
  ephemeral_ = std::move(*pair);
  if (auto err = sendCtrl(EncodeKexEcdhInit(ephemeral_.publicKey))) return err;
  kexPhase_ = KexPhase::kAwaitReply;
  return {};
}

Error Conn::onEcdhReply(std::string_view p) {
  if (kexPhase_ != KexPhase::kAwaitReply)
    return protocolError("ssh: unexpected SSH_MSG_KEX_ECDH_REPLY");
  KexEcdhReplyMsg m;
  if (!DecodeKexEcdhReply(p, &m)) return protocolError("ssh: malformed SSH_MSG_KEX_ECDH_REPLY");
  auto hostKey = ParsePublicKey(m.hostKey);
  if (!hostKey) {
    return protocolError("ssh: malformed host key: " + hostKey.Err().Message(),
                         kDisconnectKeyExchangeFailed);
  }
  if (hostKey->type != algs_.hostKey || !hostKey->cert || hostKey->cert->key.type != kKeyEd25519) {
    return protocolError("ssh: host key of type " + base::Quote(hostKey->type) +
                             " does not match the negotiated " + base::Quote(algs_.hostKey),
                         kDisconnectKeyExchangeFailed);
  }
  auto shared = crypto::X25519Shared(ephemeral_.privateKey, m.serverPublic);
  crypto::Wipe(&ephemeral_.privateKey);
  if (!shared) return protocolError(shared.Err().Message(), kDisconnectKeyExchangeFailed);
  // K, and the keys made from it, are wiped on every way out of here.
  std::string k, ivOut, ivIn, keyOut, keyIn;
  struct WipeOnExit {
    std::vector<std::string*> secrets;
    ~WipeOnExit() {
      for (auto* s : secrets) crypto::Wipe(s);
    }
  } wipe{{&*shared, &k, &ivOut, &ivIn, &keyOut, &keyIn}};
  ExchangeInputs in;
  in.clientVersion = clientVersion_;
  in.serverVersion = info_.serverVersion;
  in.clientKexInit = myKexInit_;
  in.serverKexInit = peerKexInit_;
  in.hostKey = m.hostKey;
  in.clientPublic = ephemeral_.publicKey;
  in.serverPublic = m.serverPublic;
  in.sharedSecret = *shared;
  std::string h = ExchangeHash(in);
  if (!cfg_.hostKeyCallback) {
    return protocolError("ssh: no host key check configured", kDisconnectHostKeyNotVerifiable);
  }
  if (auto err = cfg_.hostKeyCallback(address_, *hostKey)) {
    return disconnectWith(err, kDisconnectHostKeyNotVerifiable);
  }
  Signature sig;
  if (!ParseSignature(m.signature, &sig)) {
    return protocolError("ssh: malformed exchange signature", kDisconnectKeyExchangeFailed);
  }
  if (auto err = VerifySignature(hostKey->cert->key, h, sig)) {
    return protocolError("ssh: host key signature does not verify: " + err.Message(),
                         kDisconnectKeyExchangeFailed);
  }
  if (sessionId_.empty()) sessionId_ = h;
  k = SharedSecretMpint(*shared);
  crypto::Wipe(&*shared);
  const std::string& cOut = algs_.cipherCtoS;
  const std::string& cIn = algs_.cipherStoC;
  ivOut = DeriveKey(k, h, 'A', sessionId_, CipherIVLength(cOut));
  ivIn = DeriveKey(k, h, 'B', sessionId_, CipherIVLength(cIn));
  keyOut = DeriveKey(k, h, 'C', sessionId_, CipherKeyLength(cOut));
  keyIn = DeriveKey(k, h, 'D', sessionId_, CipherKeyLength(cIn));
  crypto::Wipe(&k);
  auto sealer = NewPacketCipher(cOut, keyOut, ivOut, true);
  auto opener = NewPacketCipher(cIn, keyIn, ivIn, false);
  for (auto* s : {&ivOut, &ivIn, &keyOut, &keyIn}) crypto::Wipe(s);
  if (!sealer) return sealer.Err();
  if (!opener) return opener.Err();
  pendingIn_ = std::move(*opener);
  if (!haveKeys_) {
    info_.kex = algs_.kex;
    info_.hostKeyAlgorithm = algs_.hostKey;
    info_.cipherCtoS = cOut;
    info_.cipherStoC = cIn;
    info_.strictKex = strict_;
    info_.sessionId = sessionId_;
    info_.hostKey = *hostKey;
  }
  Error err;
  {
    std::lock_guard<std::mutex> lk(outMu_);
    if (outClosed_) return endError();
    sealLocked(EncodeNewKeys());
    outCipher_ = std::move(*sealer);
    if (strict_) outSeq_ = 0;
    kexSending_ = false;
    outBytes_.store(0);
    outPackets_.store(0);
    for (const auto& d : deferred_) sealLocked(d);
    deferred_.clear();
    deferredBytes_ = 0;
    flushLocked();
    err = writeErr_;
  }
  outCv_.notify_all();
  if (err) return err;
  kexPhase_ = KexPhase::kAwaitNewKeys;
  return {};
}

Error Conn::onNewKeys() {
  if (kexPhase_ != KexPhase::kAwaitNewKeys) return protocolError("ssh: unexpected SSH_MSG_NEWKEYS");
  inCipher_ = std::move(pendingIn_);
  if (strict_) inSeq_ = 0;
  if (!haveKeys_) {
    std::lock_guard<std::mutex> lk(outMu_);
    initialKexOut_ = false;
  }
  kexPhase_ = KexPhase::kIdle;
  kexInProgress_ = false;
  peerInitReceived_ = false;
  inBytes_ = 0;
  inPackets_ = 0;
  rekeyAsked_.store(false);
  lastKex_ = base::SteadyClock::now();
  kexCount_++;
  log::Debug("ssh key exchange done",
             {{"addr", address_}, {"cipher", algs_.cipherCtoS}, {"strict", strict_}});
  if (!haveKeys_) {
    haveKeys_ = true;
    authPhase_ = AuthPhase::kServiceRequested;
    return sendCtrl(EncodeServiceRequest("ssh-userauth"));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Authentication

Error Conn::onServiceAccept(std::string_view p) {
  std::string_view service;
  if (authPhase_ != AuthPhase::kServiceRequested || !DecodeServiceAccept(p, &service) ||
      service != "ssh-userauth") {
    return protocolError("ssh: unexpected SSH_MSG_SERVICE_ACCEPT");
  }
  const Signer& signer = *cfg_.signer;
  const std::string& alg = signer.Algorithm();
  const std::string& blob = signer.Key().wire;
  auto sig = signer.Sign(UserauthSignedData(sessionId_, cfg_.user, "ssh-connection", alg, blob));
  if (!sig) return base::Wrapf(sig.Err(), "ssh: sign the authentication request");
  authPhase_ = AuthPhase::kAuthSent;
  return sendCtrl(EncodeUserauthPublickey(cfg_.user, "ssh-connection", alg, blob, *sig));
}

Error Conn::onAuthMessage(uint8_t t, std::string_view p) {
  if (t == msg::kUserauthBanner) {
    UserauthBannerMsg m;
    if (!DecodeUserauthBanner(p, &m))
      return protocolError("ssh: malformed SSH_MSG_USERAUTH_BANNER");
    if (authPhase_ != AuthPhase::kDone)
      postHandshake(HandshakeEvent{false, std::string(m.message), {}});
    return {};
  }
  if (authPhase_ != AuthPhase::kAuthSent) return protocolError("ssh: unexpected " + MessageName(t));
  if (t == msg::kUserauthSuccess) {
    authPhase_ = AuthPhase::kDone;
    postHandshake(HandshakeEvent{true, {}, {}});
    return {};
  }
  if (t == msg::kUserauthFailure) {
    UserauthFailureMsg m;
    if (!DecodeUserauthFailure(p, &m))
      return protocolError("ssh: malformed SSH_MSG_USERAUTH_FAILURE");
    std::string methods = JoinNameList(m.methods);
    return Error::New("ssh: unable to authenticate as " + base::Quote(cfg_.user) +
                      ": the server refused the " + cfg_.signer->Algorithm() +
                      " key (methods that can continue: " + (methods.empty() ? "none" : methods) +
                      ")");
  }
  return protocolError("ssh: unexpected " + MessageName(t));
}

// ---------------------------------------------------------------------------------------
// Global requests

Error Conn::onGlobalRequest(std::string_view p) {
  GlobalRequestMsg m;
  if (!DecodeGlobalRequest(p, &m)) return protocolError("ssh: malformed SSH_MSG_GLOBAL_REQUEST");
  auto t = std::make_shared<RequestToken>();
  t->conn = weak_from_this();
  t->name.assign(m.name);
  t->payload.assign(m.payload);
  t->wantReply = m.wantReply;
  if (m.wantReply) t->seq = nextRequestSeq_++;
  // A full queue refuses the request: dropping the only copy answers false, in order.
  requests_.TrySend(IncomingRequest(std::move(t)));
  return {};
}

void Conn::Answer(RequestToken& t, bool ok, std::string_view payload) {
  if (!t.wantReply || t.answered.exchange(true)) return;
  sendReplyInOrder(t.seq, EncodeRequestReply(ok, payload));
}

void Conn::sendReplyInOrder(uint64_t seq, std::string msg) {
  std::lock_guard<std::mutex> lk(replyMu_);
  readyReplies_.emplace(seq, std::move(msg));
  for (auto it = readyReplies_.find(nextReplySeq_); it != readyReplies_.end();
       it = readyReplies_.find(nextReplySeq_)) {
    sendCtrl(it->second);
    readyReplies_.erase(it);
    nextReplySeq_++;
  }
}

Error Conn::onRequestReply(std::string_view p) {
  bool ok;
  std::string_view data;
  if (!DecodeRequestReply(p, &ok, &data)) return protocolError("ssh: malformed request reply");
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A reply nobody asked for is dropped.
    if (!replyWaiting_ || !replySlot_) return {};
    replySlot_->done = true;
    replySlot_->reply = RequestReply{ok, std::string(data)};
    replySlot_.reset();
    replyWaiting_ = false;
  }
  cv_.notify_all();
  return {};
}

base::Result<RequestReply> Conn::SendRequest(std::string_view name, bool wantReply,
                                             std::string_view payload, const base::Context& ctx) {
  if (closed_.load()) return endError();
  if (name.size() + payload.size() > kMaxPayload - 64) {
    return Error::New("ssh: global request too large", ErrorKind::kInvalid);
  }
  std::string m = EncodeGlobalRequest(name, wantReply, payload);
  if (!wantReply) {
    if (auto err = sendBulk(ctx, m)) return err;
    return RequestReply{};
  }
  auto slot = std::make_shared<ReplySlot>();
  auto self = weak_from_this();
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (!waitCtx(lk, cv_, ctx, self, [&] { return closed_.load() || !replyWaiting_; }))
      return ctx.Err();
    if (closed_.load()) return endError();
    replyWaiting_ = true;
    replySlot_ = slot;
  }
  if (auto err = sendBulk(ctx, m)) {
    // Not sent, so no reply will come for it.
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (replySlot_ == slot) {
        replySlot_.reset();
        replyWaiting_ = false;
      }
    }
    cv_.notify_all();
    return err;
  }
  std::unique_lock<std::mutex> lk(mu_);
  waitCtx(lk, cv_, ctx, self, [&] { return slot->done || closed_.load(); });
  if (slot->done) return slot->reply;
  if (closed_.load()) return endError();
  // The reply still comes and clears the slot, keeping the next request in order.
  return ctx.Err();
}

// ---------------------------------------------------------------------------------------
// Channels

std::shared_ptr<ChanState> Conn::findChannel(uint32_t id) {
  std::lock_guard<std::mutex> lk(chMu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

void Conn::eraseChannel(uint32_t id) {
  std::lock_guard<std::mutex> lk(chMu_);
  channels_.erase(id);
}

Error Conn::onChannelOpen(std::string_view p) {
  ChannelOpenMsg m;
  if (!DecodeChannelOpen(p, &m)) return protocolError("ssh: malformed SSH_MSG_CHANNEL_OPEN");
  log::Debug("ssh refused a channel the server opened",
             {{"addr", address_}, {"type", sanitize(m.type)}});
  return sendCtrl(
      EncodeChannelOpenFailure(m.sender, kOpenUnknownChannelType, "unknown channel type"));
}

Error Conn::onOpenConfirm(std::string_view p) {
  ChannelOpenConfirmMsg m;
  if (!DecodeChannelOpenConfirm(p, &m))
    return protocolError("ssh: malformed SSH_MSG_CHANNEL_OPEN_CONFIRMATION");
  auto st = findChannel(m.recipient);
  if (!st)
    return protocolError("ssh: open confirmation for unknown channel " +
                         std::to_string(m.recipient));
  if (m.maxPacket == 0) return protocolError("ssh: peer offered a maximum packet size of 0");
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->phase != ChanState::Phase::kOpening) {
      return protocolError("ssh: duplicate open confirmation for channel " +
                           std::to_string(m.recipient));
    }
    st->remoteId = m.sender;
    st->remoteWindow = m.window;
    st->peerMaxPacket = std::min<uint32_t>(m.maxPacket, kMaxPayload - kChannelDataHeader);
    st->confirmData.assign(m.extra);
    st->phase = ChanState::Phase::kOpen;
    if (st->abandoned || st->localClosed) {
      st->closeSent = true;
      closeNow = true;
    }
  }
  st->cv.notify_all();
  if (closeNow) return sendCtrl(EncodeChannelOnly(msg::kChannelClose, m.sender));
  return {};
}

Error Conn::onOpenFailure(std::string_view p) {
  ChannelOpenFailureMsg m;
  if (!DecodeChannelOpenFailure(p, &m))
    return protocolError("ssh: malformed SSH_MSG_CHANNEL_OPEN_FAILURE");
  auto st = findChannel(m.recipient);
  if (!st)
    return protocolError("ssh: open failure for unknown channel " + std::to_string(m.recipient));
  {
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->phase != ChanState::Phase::kOpening) {
      return protocolError("ssh: open failure for open channel " + std::to_string(m.recipient));
    }
    st->phase = ChanState::Phase::kFailed;
    st->openErr = Error::New("ssh: rejected: " + OpenFailureReasonText(m.reason) + " (" +
                             sanitize(m.description) + ")");
  }
  eraseChannel(m.recipient);
  st->cv.notify_all();
  return {};
}

Error Conn::onChannelMessage(uint8_t t, std::string_view p) {
  uint32_t id = 0;
  ChannelDataMsg data;
  ChannelRequestMsg req;
  uint32_t adjust = 0;
  bool ok = true;
  switch (t) {
    case msg::kChannelData:
      ok = DecodeChannelData(p, &data);
      id = data.recipient;
      break;
    case msg::kChannelExtendedData:
      ok = DecodeChannelExtendedData(p, &data);
      id = data.recipient;
      break;
    case msg::kChannelWindowAdjust:
      ok = DecodeWindowAdjust(p, &id, &adjust);
      break;
    case msg::kChannelRequest:
      ok = DecodeChannelRequest(p, &req);
      id = req.recipient;
      break;
    default:
      ok = DecodeChannelOnly(p, t, &id);
  }
  if (!ok) return protocolError("ssh: malformed " + MessageName(t));
  auto st = findChannel(id);
  if (!st)
    return protocolError("ssh: " + MessageName(t) + " for unknown channel " + std::to_string(id));
  std::unique_lock<std::mutex> lk(st->mu);
  if (st->phase != ChanState::Phase::kOpen) {
    return protocolError("ssh: " + MessageName(t) + " for unopened channel " + std::to_string(id));
  }
  uint32_t rid = st->remoteId;
  switch (t) {
    case msg::kChannelData:
    case msg::kChannelExtendedData: {
      size_t n = data.data.size();
      if (n > st->localWindow) {
        return protocolError("ssh: channel " + std::to_string(id) +
                             ": peer sent beyond the window");
      }
      st->localWindow -= static_cast<uint32_t>(n);
      if (t == msg::kChannelData && !st->localClosed && !st->eofReceived && !st->closeReceived) {
        bool wake = st->in.Empty();
        st->in.Append(data.data.data(), n);
        lk.unlock();
        if (wake) st->cv.notify_all();
        return {};
      }
      // Data nobody will read (standard error, or after our close): give the window back.
      if (st->localClosed || st->closeSent) return {};
      st->unacked += static_cast<uint32_t>(n);
      uint32_t grant = 0;
      if (st->unacked >= st->windowSize / 2) {
        grant = st->unacked;
        st->unacked = 0;
        st->localWindow += grant;
      }
      lk.unlock();
      if (grant) return sendCtrl(EncodeWindowAdjust(rid, grant));
      return {};
    }
    case msg::kChannelWindowAdjust: {
      if (uint64_t{st->remoteWindow} + adjust > UINT32_MAX) {
        return protocolError("ssh: channel " + std::to_string(id) + ": window adjust overflow");
      }
      st->remoteWindow += adjust;
      lk.unlock();
      st->wcv.notify_all();
      return {};
    }
    case msg::kChannelEof:
      st->eofReceived = true;
      lk.unlock();
      st->cv.notify_all();
      return {};
    case msg::kChannelClose: {
      st->closeReceived = true;
      bool send = !st->closeSent;
      st->closeSent = true;
      lk.unlock();
      st->cv.notify_all();
      st->wcv.notify_all();
      eraseChannel(id);
      if (send) return sendCtrl(EncodeChannelOnly(msg::kChannelClose, rid));
      return {};
    }
    case msg::kChannelRequest:
      lk.unlock();
      // Requests on our channels are not served.
      if (req.wantReply && !st->closeSent)
        return sendCtrl(EncodeChannelOnly(msg::kChannelFailure, rid));
      return {};
    default:  // SUCCESS or FAILURE: we send no channel requests
      return {};
  }
}

base::Result<std::shared_ptr<ChanState>> Conn::OpenChannel(const base::Context& ctx,
                                                           std::string_view type,
                                                           std::string_view extra) {
  if (closed_.load()) return endError();
  if (type.size() + extra.size() > kMaxPayload - 64) {
    return Error::New("ssh: channel open request too large", ErrorKind::kInvalid);
  }
  auto st = std::make_shared<ChanState>();
  st->type.assign(type);
  uint32_t maxPacket = std::clamp<uint32_t>(cfg_.channelMaxPacket, 1024, kMaxPayload - 64);
  st->windowSize = std::max(cfg_.channelWindow, maxPacket);
  st->localWindow = st->windowSize;
  {
    std::lock_guard<std::mutex> lk(chMu_);
    while (channels_.count(nextChannelId_)) nextChannelId_++;
    st->localId = nextChannelId_++;
    channels_[st->localId] = st;
  }
  ChannelOpenMsg m;
  m.type = type;
  m.sender = st->localId;
  m.window = st->windowSize;
  m.maxPacket = maxPacket;
  m.extra = extra;
  if (auto err = sendBulk(ctx, EncodeChannelOpen(m))) {
    eraseChannel(st->localId);
    return err;
  }
  std::unique_lock<std::mutex> lk(st->mu);
  waitCtx(lk, st->cv, ctx, st,
          [&] { return st->phase != ChanState::Phase::kOpening || closed_.load(); });
  if (st->phase == ChanState::Phase::kOpen) return st;
  if (st->phase == ChanState::Phase::kFailed) return st->openErr;
  if (closed_.load()) return endError();
  st->abandoned = true;
  return ctx.Err();
}

base::Result<size_t> Conn::ChannelRead(const std::shared_ptr<ChanState>& sp,
                                       const base::Context& ctx, void* buf, size_t len) {
  ChanState& st = *sp;
  std::unique_lock<std::mutex> lk(st.mu);
  waitCtx(lk, st.cv, ctx, sp, [&] {
    return !st.in.Empty() || st.eofReceived || st.closeReceived || st.localClosed || closed_.load();
  });
  if (st.localClosed) return ClosedConnectionError();
  if (!st.in.Empty()) {
    if (len == 0) return size_t{0};
    size_t n = st.in.Read(buf, len);
    st.unacked += static_cast<uint32_t>(n);
    uint32_t grant = 0;
    if (st.unacked >= st.windowSize / 2 && !st.closeSent) {
      grant = st.unacked;
      st.unacked = 0;
      st.localWindow += grant;
    }
    uint32_t rid = st.remoteId;
    lk.unlock();
    if (grant) sendCtrl(EncodeWindowAdjust(rid, grant));
    return n;
  }
  if (st.eofReceived || st.closeReceived) return size_t{0};
  if (closed_.load()) return endError();
  return ctx.Err();
}

Error Conn::ChannelWrite(const std::shared_ptr<ChanState>& sp, const base::Context& ctx,
                         const uint8_t* data, size_t len) {
  ChanState& st = *sp;
  std::unique_lock<std::mutex> lk(st.mu);
  if (!waitCtx(lk, st.wcv, ctx, sp,
               [&] { return !st.writing || st.localClosed || closed_.load(); }))
    return ctx.Err();
  if (st.localClosed) return ClosedConnectionError();
  if (closed_.load()) return endError();
  st.writing = true;
  struct Done {
    ChanState& st;
    std::unique_lock<std::mutex>& lk;
    ~Done() {
      if (!lk.owns_lock()) lk.lock();
      st.writing = false;
      lk.unlock();
      st.wcv.notify_all();
    }
  } done{st, lk};
  while (len > 0) {
    bool ready = waitCtx(lk, st.wcv, ctx, sp, [&] {
      return st.remoteWindow > 0 || st.localClosed || st.closeReceived || st.eofSent ||
             closed_.load();
    });
    if (st.localClosed) return ClosedConnectionError();
    if (closed_.load()) return endError();
    if (st.eofSent) return Error::New("ssh: write after EOF on the channel", ErrorKind::kClosed);
    if (st.closeReceived) return Error::New("ssh: channel closed by the peer", ErrorKind::kClosed);
    if (!ready) return ctx.Err();
    // All the window allows goes out together: as many packets of the peer's largest size
    // as it takes, sealed under one lock and sent with one call.
    size_t n = std::min<size_t>(len, st.remoteWindow);
    st.remoteWindow -= static_cast<uint32_t>(n);
    uint32_t rid = st.remoteId;
    uint32_t maxPacket = st.peerMaxPacket;
    lk.unlock();
    Error err = sendData(ctx, rid, data, n, maxPacket);
    lk.lock();
    if (err) {
      st.remoteWindow += static_cast<uint32_t>(n);
      return err;
    }
    data += n;
    len -= n;
  }
  return {};
}

Error Conn::ChannelCloseWrite(ChanState& st) {
  uint32_t rid;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.localClosed || st.closeSent) return ClosedConnectionError();
    if (st.eofSent) return {};
    st.eofSent = true;
    rid = st.remoteId;
  }
  st.wcv.notify_all();
  return sendCtrl(EncodeChannelOnly(msg::kChannelEof, rid));
}

Error Conn::ChannelClose(ChanState& st) {
  uint32_t rid;
  bool send;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.localClosed) return {};
    st.localClosed = true;
    st.in.Release();
    send = st.phase == ChanState::Phase::kOpen && !st.closeSent;
    if (send) st.closeSent = true;
    if (st.phase == ChanState::Phase::kOpening) st.abandoned = true;
    rid = st.remoteId;
  }
  st.cv.notify_all();
  st.wcv.notify_all();
  if (send && !closed_.load()) {
    Error err = sendCtrl(EncodeChannelOnly(msg::kChannelClose, rid));
    if (err && !closed_.load()) return err;
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Send path

void Conn::sealLocked(const uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen) {
  PacketCipher& c = *outCipher_;
  size_t payloadLen = headLen + bodyLen;
  uint8_t pad = PaddingFor(payloadLen, c.BlockSize(), c.LengthInBlocks());
  size_t packetLen = 1 + payloadLen + pad;
  size_t total = 4 + packetLen + c.TagSize();
  uint8_t* p = out_.Reserve(total);
  base::StoreBE32(p, static_cast<uint32_t>(packetLen));
  p[4] = pad;
  if (headLen) std::memcpy(p + 5, head, headLen);
  // Padding comes from a pool drawn in bulk: one draw per packet costs a system call (the
  // library's fork check) for a few bytes.
  if (padUsed_ + pad > sizeof padPool_) {
    crypto::Random(padPool_, sizeof padPool_);
    padUsed_ = 0;
  }
  std::memcpy(p + 5 + payloadLen, padPool_ + padUsed_, pad);
  padUsed_ += pad;
  // The body is read from the caller's buffer by the cipher itself: no copy before it.
  c.SealFrom(outSeq_++, p, packetLen, 1 + headLen, body, bodyLen);
  if (outSeq_ == 0 && initialKexOut_ && !writeErr_) {
    writeErr_ = Error::New("ssh: outgoing sequence number wrapped during initial key exchange",
                           ErrorKind::kInvalid);
  }
  out_.Commit(total);
  outPackets_.fetch_add(1, std::memory_order_relaxed);
  outBytes_.fetch_add(total, std::memory_order_relaxed);
}

void Conn::flushLocked() {
  while (!out_.Empty() && !writeErr_) {
    ssize_t n = ::send(fd_, out_.Data(), out_.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.Consume(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    writeErr_ = Error::WithCause("ssh: connection lost", Error::FromErrno(errno, "write"),
                                 ErrorKind::kClosed);
    out_.Clear();
  }
  outPending_.store(out_.Size());
}

// After a send: a backlog the reader does not yet watch gets its attention; a failed write,
// a peer that stopped reading and a due re-exchange are handed on. Releases lk.
Error Conn::afterSendLocked(std::unique_lock<std::mutex>& lk) {
  Error err = writeErr_;
  if (!err && out_.Size() + deferredBytes_ > kMaxBacklog) {
    err = Error::New("ssh: the peer stopped reading", ErrorKind::kClosed);
  }
  bool pending = !out_.Empty();
  lk.unlock();
  if (err) {
    fail(err);
    return endError();
  }
  if ((pending && !readerPollingOut_.load()) ||
      (outBytes_.load(std::memory_order_relaxed) >= cfg_.rekeyBytes &&
       !rekeyAsked_.exchange(true))) {
    wakeReader();
  }
  return {};
}

Error Conn::sendCtrl(std::string_view payload) {
  std::unique_lock<std::mutex> lk(outMu_);
  if (outClosed_) return endError();
  uint8_t t = static_cast<uint8_t>(payload[0]);
  if (kexSending_ && !allowedDuringKex(t)) {
    deferred_.emplace_back(payload);
    deferredBytes_ += payload.size();
  } else {
    sealLocked(payload);
    flushLocked();
  }
  return afterSendLocked(lk);
}

Error Conn::waitSendable(std::unique_lock<std::mutex>& lk, const base::Context& ctx) {
  bulkWaiters_++;
  bool ok = waitCtx(lk, outCv_, ctx, weak_from_this(),
                    [&] { return outClosed_ || (!kexSending_ && out_.Size() <= kHighWater); });
  bulkWaiters_--;
  if (outClosed_) return endError();
  if (!ok) return ctx.Err();
  return {};
}

Error Conn::sendBulk(const base::Context& ctx, std::string_view payload) {
  std::unique_lock<std::mutex> lk(outMu_);
  if (auto err = waitSendable(lk, ctx)) return err;
  sealLocked(payload);
  flushLocked();
  return afterSendLocked(lk);
}

Error Conn::sendData(const base::Context& ctx, uint32_t remoteId, const uint8_t* data, size_t n,
                     size_t maxPacket) {
  uint8_t head[kChannelDataHeader];
  head[0] = msg::kChannelData;
  base::StoreBE32(head + 1, remoteId);
  std::unique_lock<std::mutex> lk(outMu_);
  if (auto err = waitSendable(lk, ctx)) return err;
  while (n > 0) {
    size_t k = std::min(n, maxPacket);
    base::StoreBE32(head + 5, static_cast<uint32_t>(k));
    sealLocked(head, sizeof head, data, k);
    data += k;
    n -= k;
  }
  flushLocked();
  return afterSendLocked(lk);
}

}  // namespace vover::ssh::detail
