/*
 * Frames, encrypts and writes outgoing SSH packets while holding outMu_. Each send seals packets
 * into out_ with sealLocked, tries a nonblocking flush with flushLocked, and ends in
 * afterSendLocked, which releases the lock before failing the connection or waking the reader.
 * Control messages go out at once, but while a key exchange is being sent those of disallowed
 * types wait in deferred_. Bulk and channel data first block in waitSendable until no exchange is
 * being sent and the backlog is at most kHighWater.
 */
#include "ssh/conn.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/byteorder.hpp"
#include "ssh/conn_internal.hpp"
#include "ssh/packet.hpp"

namespace vover::ssh::detail {
namespace {

// Types 1 to 4 and 21 to 49 may go out while kexSending_ is set; sendCtrl defers every other type,
// 20 included.
bool allowedDuringKex(uint8_t t) {
  return (t >= 1 && t <= 4) || (t >= 21 && t <= 49);
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Send path

void Conn::sealLocked(const uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen) {
  PacketCipher& c = *outCipher_;
  size_t payloadLen = headLen + bodyLen;
  uint8_t pad = PaddingFor(payloadLen, c.BlockSize(), c.LengthInBlocks());
  size_t packetLen = 1 + payloadLen + pad;
  // Wire layout is a 4-byte length, the pad-length byte, the payload, the padding, then the
  // cipher's tag. The length field counts neither itself nor the tag.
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
  // outSeq_ returning to zero means the counter wrapped. During the initial exchange this becomes
  // the write error, unless one is already set, and afterSendLocked then fails the connection.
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
    // Partial writes are consumed and the loop goes on, and EINTR retries. EAGAIN leaves the rest
    // in out_ for a later flush. A zero return or any other error sets writeErr_ and drops the
    // backlog.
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
  // Deferred control messages count toward the limit too, so neither queue grows without bound
  // toward a peer that stopped reading.
  if (!err && out_.Size() + deferredBytes_ > kMaxBacklog) {
    err = Error::New("ssh: the peer stopped reading", ErrorKind::kClosed);
  }
  bool pending = !out_.Empty();
  lk.unlock();
  if (err) {
    fail(err);
    return endError();
  }
  // Because of the exchange, only the first send past cfg_.rekeyBytes wakes the reader for a
  // rekey; later sends find rekeyAsked_ already true.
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
  // A closed connection is reported before a cancelled or expired context.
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
  // One wait covers all chunks. For example, n 70000 with maxPacket 32768 seals 32768, 32768 and
  // 4464 bytes, each with its own header, and then flushes once.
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
