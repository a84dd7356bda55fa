/*
 * Runs the SSH transport for one socket. Start queues the identification line and the first
 * KEXINIT, then launches a reader task that reads into in_, parses the server's version line,
 * frames, decrypts and dispatches packets, flushes pending output and starts a re-exchange when
 * byte, packet or time limits are reached. Handshake progress reaches AwaitHandshake as banner and
 * done events on hsEvents_. Ending goes through setError, which fixes the first cause under mu_,
 * and wakeAll, which runs once and releases every waiter: condition variables, the socket, the
 * eventfd, channel waiters, the request stream and the handshake waiter.
 */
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

#include "base/build_info.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "ssh/conn_internal.hpp"
#include "ssh/packet.hpp"

namespace vover::ssh::detail {
namespace {

// Room reserved in in_ before each socket read.
constexpr size_t kReadChunk = 64u << 10;
// Packets before a new exchange, well below the 2^32 sequence wrap.
constexpr uint64_t kRekeyPackets = uint64_t{1} << 28;
// Caps the banner events posted to the handshake waiter; later banners are dropped and never fail
// the handshake.
constexpr int kMaxBanners = 32;

// Returns "host:port" from getpeername, or "" when the call fails or the family is neither IPv4
// nor IPv6; a buffer of INET6_ADDRSTRLEN holds either text form.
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
  // A request that wanted a reply and was never answered gets false when its last copy goes; if
  // the connection is already gone nothing is sent.
  if (!wantReply || answered.load()) return;
  if (auto c = conn.lock()) c->Answer(*this, false, {});
}

Conn::Conn(int fd, std::string address, ClientConfig cfg)
    : fd_(fd),
      address_(std::move(address)),
      cfg_(std::move(cfg)),
      requests_(std::max<size_t>(1, cfg_.requestQueue)) {
  // Both directions use the unencrypted framing until the first NEWKEYS, and both sequence numbers
  // start at the configured value.
  inCipher_ = NewNoneCipher();
  outCipher_ = NewNoneCipher();
  inSeq_ = outSeq_ = cfg_.initialSequence;
}

Conn::~Conn() {
  {
    std::lock_guard<std::mutex> lk(taskMu_);
    // A running reader is detached, not joined: its lambda holds a shared reference, so this
    // destructor can run on the reader thread itself, which cannot join itself.
    if (reader_.Valid() && !reader_.Done()) reader_.Detach();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (fd_ >= 0) ::close(fd_);
  // The ephemeral private key of the exchange is wiped before its memory is released.
  crypto::Wipe(&ephemeral_.privateKey);
}

// ---------------------------------------------------------------------------------------
// Start, handshake and end

Error Conn::Start() {
  clientVersion_ = cfg_.clientVersion.empty() ? std::string("SSH-2.0-vover_") + base::BuildVersion
                                              : cfg_.clientVersion;
  // 253 characters plus CR LF is the 255-character limit RFC 4253 sets for the identification
  // line.
  if (clientVersion_.rfind("SSH-2.0-", 0) != 0 || clientVersion_.size() > 253) {
    return Error::New("ssh: invalid client version " + base::Quote(clientVersion_),
                      ErrorKind::kInvalid);
  }
  info_.clientVersion = clientVersion_;
  // Read once here; RemoteAddress returns this copy without asking the socket again.
  remoteAddress_ = peerName(fd_);
  // Small control packets (key exchange, window adjusts, replies) must not wait for Nagle;
  // not a TCP socket (tests use socket pairs) is fine.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int flags = fcntl(fd_, F_GETFL);
  // Non-blocking, so the reader can read until EAGAIN and then poll both the socket and the
  // eventfd; a blocking read could not be interrupted by wakeReader.
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0)
    return Error::FromErrno(errno, "ssh: set non-blocking");
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return Error::FromErrno(errno, "ssh: eventfd");
  {
    // The version line enters out_ first, so the KEXINIT that startKex queues goes out after it.
    std::lock_guard<std::mutex> lk(outMu_);
    std::string line = clientVersion_ + "\r\n";
    out_.Append(line.data(), line.size());
  }
  // Our KEXINIT goes right behind the identification line.
  if (auto err = startKex()) return err;
  std::lock_guard<std::mutex> lk(taskMu_);
  // The reader starts last; taskMu_ guards reader_ against JoinReader and the destructor running
  // on other threads.
  reader_ = base::Task::Start("ssh-reader", [self = shared_from_this()] { self->readerMain(); });
  return {};
}

Error Conn::AwaitHandshake(const base::Context& ctx) {
  // SaturatingAdd keeps a very long timeout from overflowing the time point.
  auto deadline = base::SaturatingAdd(base::SteadyClock::now(), cfg_.timeout);
  for (;;) {
    auto ev = hsEvents_.RecvUntil(ctx, deadline);
    if (!ev) {
      Error err;
      if (ctx.Done()) {
        // Cancellation keeps ctx's error as the cause; otherwise the deadline passed and the error
        // is a kTimeout naming the configured duration.
        err = Error::WithCause("ssh: handshake: " + ctx.Err().Message(), ctx.Err());
      } else {
        err = Error::New(
            "ssh: handshake did not complete within " + base::FormatDuration(cfg_.timeout),
            ErrorKind::kTimeout);
      }
      // fail records this error only if nothing ended the connection first; endError returns
      // whichever error was actually recorded.
      fail(err);
      return endError();
    }
    if (ev->done) return ev->err;
    if (cfg_.bannerCallback) cfg_.bannerCallback(ev->banner);
  }
}

void Conn::postHandshake(HandshakeEvent ev) {
  if (ev.done) {
    // The exchange makes the done event post once, though both the handshake and wakeAll report
    // one.
    if (hsPosted_.exchange(true)) return;
  } else {
    // Banners stop once done was posted or kMaxBanners were sent.
    if (hsPosted_.load() || bannersPosted_ >= kMaxBanners) return;
    bannersPosted_++;
  }
  hsEvents_.TrySend(std::move(ev));
}

Error Conn::endError() const {
  // The acquire load pairs with the release store in setError, so err_ written before closed_ is
  // visible here.
  if (closed_.load(std::memory_order_acquire)) return err_;
  return ClosedConnectionError();
}

bool Conn::setError(Error err) {
  std::lock_guard<std::mutex> lk(mu_);
  // The first error wins; later calls return false and leave err_ alone, and an empty error is
  // recorded as the closed-connection error.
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
  // Runs once however many threads fail or close the connection.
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
  // Gives a handshake still waiting the final error; does nothing if done was already posted.
  postHandshake(HandshakeEvent{true, {}, err_});
  closedSig_.Fire();
  log::Debug("ssh connection ended", {{"addr", address_}, {"error", err_}});
}

void Conn::CloseLocal() {
  // On an open connection the DISCONNECT is queued and flushed before the waking, with the closed
  // error as the recorded cause.
  if (closed_.load()) return;
  disconnectWith(ClosedConnectionError(), kDisconnectByApplication, "disconnected by application");
  wakeAll();
}

void Conn::JoinReader() {
  base::Task t;
  {
    std::lock_guard<std::mutex> lk(taskMu_);
    // The task is moved out under the lock, so a second call or the destructor finds an empty
    // task; the join waits at most 5 s, then detaches.
    t = std::move(reader_);
  }
  if (t.Valid() && !t.Join(std::chrono::seconds(5))) t.Detach();
}

Error Conn::Wait(const base::Context& ctx) const {
  // err_ once the closed signal fires; ctx's error when the wait is cancelled first.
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
  // The result is ignored: a nonzero counter is all the reader's poll needs.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Conn::readerMain() {
  Error err = readerRun();
  // The reader's exit always ends the connection; if another error was recorded first, setError
  // keeps it.
  fail(err ? err : ClosedConnectionError());
}

Error Conn::readerRun() {
  // A read that filled less than the room it had took all the socket held: the next step is
  // the wait, not a read that would only say so (a system call per wake-up saved).
  bool drained = false;
  for (;;) {
    // Another thread closed the connection: leave without an error of our own.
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
        // With room 65536 and n 1200 the socket is empty, so the next round polls; a full read
        // tries reading again.
        drained = static_cast<size_t>(n) < room;
        continue;
      }
      if (n == 0) return Error::New("ssh: connection lost: EOF", ErrorKind::kClosed);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // A read failing after a local close, whose shutdown caused it, is not reported.
        if (closed_.load()) return {};
        return Error::WithCause("ssh: connection lost", Error::FromErrno(errno, "read"),
                                ErrorKind::kClosed);
      }
    }
    drained = false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    readerPollingOut_.store(false);
    // Writability is asked for only while output is pending; the flag records whether this poll
    // waits for it.
    if (outPending_.load() > 0) {
      fds[0].events |= POLLOUT;
      readerPollingOut_.store(true);
    }
    // The timeout runs to the next interval re-exchange, so an idle connection still wakes to
    // start one.
    int rc = ::poll(fds, 2, pollTimeoutMs());
    if (rc < 0 && errno != EINTR) return Error::FromErrno(errno, "ssh: poll");
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // Draining the eventfd counter makes the next poll block again.
      [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
    }
    if (closed_.load()) return {};
    if (fds[0].revents & POLLOUT) flushFromReader(true);
    if (auto err = maybeRekey()) return err;
  }
}

int Conn::pollTimeoutMs() const {
  // Blocks indefinitely before the first keys or during an exchange, when no interval re-exchange
  // can start.
  if (!haveKeys_ || kexInProgress_) return -1;
  auto due = base::SaturatingAdd(lastKex_, cfg_.rekeyInterval);
  auto now = base::SteadyClock::now();
  if (due <= now) return 0;
  // The added millisecond rounds up, so poll does not wake just early and spin on a zero timeout:
  // 2.4 ms left casts to 2, becomes 3.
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
  // Flushing and reading writeErr_ happen under the lock; notifying and failing happen after it is
  // released.
  flushLocked();
  Error err = writeErr_;
  // Bulk writers waiting for out_ to shrink are woken once it is at or below kLowWater.
  bool notify = bulkWaiters_ > 0 && out_.Size() <= kLowWater;
  lk.unlock();
  if (notify) outCv_.notify_all();
  if (err) fail(err);
}

Error Conn::maybeRekey() {
  // Re-exchanges start only after the first exchange and never overlap.
  if (!haveKeys_ || kexInProgress_) return {};
  // Due when either direction passed rekeyBytes or 2^28 packets, or rekeyInterval elapsed since
  // the last exchange.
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
  // The error is recorded before the DISCONNECT is sealed; with output already closed the message
  // is not sent.
  setError(err);
  {
    std::lock_guard<std::mutex> lk(outMu_);
    if (!outClosed_) {
      // The description defaults to the error's text.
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
    // No full line yet: wait for more data, unless over 1024 bytes are buffered with no newline.
    if (nl == std::string_view::npos) {
      if (avail.size() > 1024)
        return Error::New("ssh: server identification line too long", ErrorKind::kInvalid);
      return {};
    }
    std::string line(avail.substr(0, nl));
    in_.Consume(nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("SSH-", 0) == 0) {
      // "SSH-1.99-" is accepted alongside "SSH-2.0-"; any other "SSH-" line is refused.
      if (line.rfind("SSH-2.0-", 0) != 0 && line.rfind("SSH-1.99-", 0) != 0) {
        return Error::New("ssh: incompatible server version " + base::Quote(line),
                          ErrorKind::kInvalid);
      }
      if (line.size() > 253)
        return Error::New("ssh: server identification line too long", ErrorKind::kInvalid);
      for (char c : line) {
        // Only printable ASCII is allowed in the server's version line.
        if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) > 0x7e)
          return Error::New("ssh: invalid server identification " + base::Quote(line),
                            ErrorKind::kInvalid);
      }
      info_.serverVersion = line;
      versionDone_ = true;
      return {};
    }
    // Lines before the identification line are skipped, up to 64 of them, each at most 1024 bytes.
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
    // pendingLen_ keeps the length across calls, so a packet split over reads has its length
    // decrypted once; DecryptLength leaves the bytes in place.
    if (pendingLen_ == 0) {
      if (avail < 4) return {};
      uint32_t len = c.DecryptLength(inSeq_, in_.Data());
      if (!PacketLengthValid(len, c.BlockSize(), c.LengthInBlocks())) {
        return protocolError("ssh: invalid packet length " + std::to_string(len));
      }
      pendingLen_ = len;
    }
    // A packet_length of 28 with a 16-byte tag needs 48 bytes buffered.
    size_t total = 4 + size_t{pendingLen_} + c.TagSize();
    if (avail < total) {
      // Reserving the missing bytes lets the next reads finish the packet in the same buffer.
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
    // A wrap before the first keys is refused.
    if (inSeq_ == 0 && !haveKeys_) {
      // Without strict mode, a peer in the path could slip packets into the unprotected first
      // exchange and shift every later number; a wrap there is refused, as OpenSSH does.
      return protocolError("ssh: incoming sequence number wrapped during initial key exchange");
    }
    pendingLen_ = 0;
    inBytes_ += total;
    inPackets_++;
    Error err = dispatch(payload, seq);
    // payload points into in_, so the packet is consumed only after dispatch returns.
    in_.Consume(total);
    if (err) return err;
  }
}

Error Conn::dispatch(std::string_view p, uint32_t seq) {
  uint8_t t = static_cast<uint8_t>(p[0]);
  // When ignoreNextKex_ is set, exactly one message in the key-exchange range 30 to 49 is dropped,
  // then the flag clears.
  if (ignoreNextKex_ && t >= 30 && t <= 49) {
    ignoreNextKex_ = false;
    return {};
  }
  if (!haveKeys_) {
    // The first exchange admits only its own messages (and, without strict mode, the
    // transport's no-ops).
    switch (t) {
      case msg::kDisconnect:
        // DISCONNECT falls through to the switch below, which turns it into the closing error.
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
        // Records that such messages came before the peer's KEXINIT.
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
  // Types 30 to 79 not handled above are protocol errors.
  if (t >= 30 && t <= 79) return protocolError("ssh: unexpected " + MessageName(t));
  // Connection-protocol messages are accepted only after authentication finished.
  if (t >= msg::kGlobalRequest && t <= 127) {
    if (authPhase_ != AuthPhase::kDone) {
      return protocolError("ssh: unexpected " + MessageName(t) + " before authentication");
    }
    return dispatchConnection(t, p, seq);
  }
  // Any other type is answered UNIMPLEMENTED with its sequence number.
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
      // Unknown connection-protocol types get UNIMPLEMENTED as well.
      return sendCtrl(EncodeUnimplemented(seq));
  }
}

}  // namespace vover::ssh::detail
