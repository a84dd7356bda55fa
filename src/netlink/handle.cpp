/*
 * Owns one netlink socket and runs requests on it under a mutex, so Do, DoBatch and
 * DoNetfilterBatch never interleave on the socket, the shared receive buffer or the sequence
 * counter. Do sends one message and reads datagrams through recvOne until its reply ends; DoBatch
 * packs many acknowledged requests into few datagrams and matches the acks by sequence number;
 * DoNetfilterBatch numbers an nf_tables batch and hands each datagram to ReadNftBatchReplies. All
 * of them take their numbers from seq_ and drop datagrams whose sender port is not 0, the kernel.
 */
#include "netlink/handle.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/byteorder.hpp"
#include "netlink/nft_set_codec.hpp"

namespace vover::netlink {

namespace {

#ifndef NETLINK_GET_STRICT_CHK
#define NETLINK_GET_STRICT_CHK 12
#endif

constexpr size_t kRecvBufLen = 64 * 1024;  // above the kernel's largest dump datagram
constexpr size_t kBatchChunk = 64;         // acks of one chunk stay far below rmem_default
constexpr size_t kBatchBytes = 32 * 1024;  // one datagram stays far below wmem_default
constexpr size_t kBatchSlots = 16;
constexpr size_t kBatchSlotLen = 4096;  // a capped ack with its extended ack fits

base::Error ackError(const Ack& ack) {
  // Kernel refusals are negative errno values, so a positive code cannot be one. INT_MIN is mapped
  // to EIO because its negation does not fit an int.
  if (ack.error > 0) return Malformed("positive error code");
  int e = ack.error == INT_MIN ? EIO : -ack.error;
  return KernelError(e, ack.message);
}

}  // namespace

// Any failure after the socket exists closes it: directly before the Handle is made, through the
// destructor once it is.
base::Result<std::unique_ptr<Handle>> Handle::Open(int protocol) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return base::Error::FromErrno(errno, "netlink: open socket");
  // Port id 0 asks the kernel to pick one; getsockname tells which.
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  socklen_t alen = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::FromErrno(e, "netlink: bind socket");
  }
  // Older kernels lack these; the requests still work, with less detail in errors.
  int one = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  if (protocol == NETLINK_ROUTE)
    ::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  std::unique_ptr<Handle> h(new Handle(fd, addr.nl_pid));
  if (auto err = h->applyTimeout()) return err;
  return h;
}

Handle::Handle(int fd, uint32_t portid) : fd_(fd), portid_(portid), seq_(1) {}

Handle::~Handle() {
  ::close(fd_);
}

void Handle::SetReplyTimeout(base::Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  timeout_ = d;
  (void)applyTimeout();
}

base::Error Handle::applyTimeout() {
  // For 2.5 seconds, us is 2500000, giving tv_sec 2 and tv_usec 500000.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count();
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return base::Error::FromErrno(errno, "netlink: set receive time-out");
  }
  return {};
}

base::Error Handle::sendAll(const uint8_t* data, size_t len) {
  for (;;) {
    // The destination is the zeroed address with port 0, the kernel. A datagram is sent whole or
    // fails, so no partial send is retried.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n =
        ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "netlink: send");
  }
}

base::Result<size_t> Handle::recvOne() {
  if (buf_.size() < kRecvBufLen) buf_.resize(kRecvBufLen);
  for (;;) {
    sockaddr_nl from{};
    socklen_t flen = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's full length even when it exceeds the buffer,
    // which is how a cut reply is told from a complete one below.
    ssize_t n = ::recvfrom(fd_, buf_.data(), buf_.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &flen);
    if (n >= 0) {
      if (flen != sizeof from || from.nl_pid != 0) continue;  // not from the kernel
      if (static_cast<size_t>(n) > buf_.size()) return KernelError(ENOSPC, "reply truncated");
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return base::KindErrorf(base::ErrorKind::kTimeout, "netlink: no reply within {}",
                              base::FormatDuration(timeout_));
    }
    return base::Error::FromErrno(errno, "netlink: receive");
  }
}

base::Error Handle::Do(Message& req, const ReplyFn& onReply) {
  std::lock_guard<std::mutex> lk(mu_);
  // NLM_F_DUMP spans two flag bits, so a dump is recognised only with both set. Any other request
  // gets NLM_F_ACK, so its reply always ends with an NLMSG_ERROR that stops the loop below.
  uint16_t flags = req.Flags() | NLM_F_REQUEST;
  const bool isDump = (flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (!isDump) flags |= NLM_F_ACK;
  req.SetFlags(flags);
  const uint32_t seq = ++seq_;
  req.SetSeq(seq);
  if (auto err = sendAll(req.Data(), req.Size())) return err;

  base::Error replyErr;
  bool interrupted = false;
  std::vector<MessageView> msgs;
  for (;;) {
    auto n = recvOne();
    if (!n) return n.Err();
    msgs.clear();
    base::Error splitErr = SplitMessages(buf_.data(), *n, msgs);
    for (const MessageView& m : msgs) {
      // Replies of an earlier request that timed out are left behind.
      if (m.seq != seq) continue;
      // An interruption is only reported at NLMSG_DONE, after any callback error, so the caller
      // learns the dump must be repeated as a whole.
      if (m.flags & NLM_F_DUMP_INTR) interrupted = true;
      if (m.type == NLMSG_NOOP) continue;
      if (m.type == NLMSG_ERROR) {
        auto ack = DecodeAck(m);
        if (!ack) return ack.Err();
        if (ack->error != 0) return ackError(*ack);
        // An ack with error 0 ends a non-dump request; the result is the callback's first error,
        // or success.
        return replyErr;
      }
      if (m.type == NLMSG_DONE) {
        Ack done = DecodeDone(m);
        if (done.error != 0) return ackError(done);
        if (replyErr) return replyErr;
        if (interrupted) return KernelError(EINTR, "dump interrupted by a change; try again");
        return {};
      }
      if (m.type == NLMSG_OVERRUN) return Malformed("overrun");
      // After the callback's first error no more messages reach it, but reading goes on to the end
      // of the reply so nothing of this request is left queued.
      if (onReply && !replyErr) replyErr = onReply(m);
    }
    // The framing is lost for this datagram; the rest of the reply cannot be trusted.
    if (splitErr) return splitErr;
  }
}

std::vector<base::Error> Handle::DoBatch(std::vector<Message>& reqs) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<base::Error> results(reqs.size());
  std::vector<uint8_t> out;
  std::vector<uint8_t> slots(kBatchSlots * kBatchSlotLen);
  struct mmsghdr mm[kBatchSlots];
  struct iovec iov[kBatchSlots];
  sockaddr_nl from[kBatchSlots];
  std::vector<MessageView> msgs;

  // A chunk holds at most kBatchChunk requests and kBatchBytes, though its first request always
  // goes even if larger. With 1000-byte requests, 32 make 32000 bytes and a 33rd would pass 32768,
  // so the chunk holds 32; with 200-byte requests the count stops it at 64.
  for (size_t start = 0, count = 0; start < reqs.size(); start += count) {
    count = 0;
    size_t bytes = 0;
    while (start + count < reqs.size() && count < kBatchChunk &&
           (count == 0 || bytes + reqs[start + count].Size() <= kBatchBytes)) {
      bytes += reqs[start + count].Size();
      count++;
    }
    // seq_ = 10 and count = 3 give sequences 11, 12 and 13 and leave seq_ at 13.
    const uint32_t firstSeq = seq_ + 1;
    seq_ += static_cast<uint32_t>(count);
    out.clear();
    for (size_t i = 0; i < count; i++) {
      Message& m = reqs[start + i];
      m.SetFlags(m.Flags() | NLM_F_REQUEST | NLM_F_ACK);
      m.SetSeq(firstSeq + static_cast<uint32_t>(i));
      out.insert(out.end(), m.Data(), m.Data() + m.Size());
    }
    // A failed send is the result of every request of this chunk and of every later chunk; earlier
    // chunks keep theirs.
    if (auto err = sendAll(out.data(), out.size())) {
      for (size_t i = start; i < reqs.size(); i++) results[i] = err;
      return results;
    }
    // done marks each request whose ack has been counted, so a repeated ack cannot decrement
    // pending twice.
    std::vector<bool> done(count, false);
    size_t pending = count;
    while (pending > 0) {
      for (size_t i = 0; i < kBatchSlots; i++) {
        iov[i] = {slots.data() + i * kBatchSlotLen, kBatchSlotLen};
        std::memset(&mm[i], 0, sizeof mm[i]);
        mm[i].msg_hdr.msg_iov = &iov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
        mm[i].msg_hdr.msg_name = &from[i];
        mm[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      // MSG_WAITFORONE blocks for the first datagram only, then takes what is already queued, up
      // to kBatchSlots.
      int got = ::recvmmsg(fd_, mm, kBatchSlots, MSG_WAITFORONE, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        base::Error err =
            (errno == EAGAIN || errno == EWOULDBLOCK)
                ? base::KindErrorf(base::ErrorKind::kTimeout, "netlink: no reply within {}",
                                   base::FormatDuration(timeout_))
                : base::Error::FromErrno(errno, "netlink: receive");
        // Requests still waiting and all later chunks get the error; answered ones keep their
        // result.
        for (size_t i = 0; i < count; i++) {
          if (!done[i]) results[start + i] = err;
        }
        for (size_t i = start + count; i < reqs.size(); i++) results[i] = err;
        return results;
      }
      for (int d = 0; d < got; d++) {
        msgs.clear();
        if (mm[d].msg_hdr.msg_namelen != sizeof from[d] || from[d].nl_pid != 0) continue;
        const uint8_t* dgram = slots.data() + static_cast<size_t>(d) * kBatchSlotLen;
        const size_t dlen = std::min<size_t>(mm[d].msg_len, kBatchSlotLen);
        if ((mm[d].msg_hdr.msg_flags & MSG_TRUNC) && dlen >= kHeaderLen + 4) {
          // An error that echoes a long request (a kernel without capped acks) does not fit a
          // slot; its header and error code at the front still tell which request failed.
          MessageView m;
          m.type = base::LoadHost16(dgram + 4);
          m.flags = NLM_F_CAPPED;
          m.seq = base::LoadHost32(dgram + 8);
          m.payload = dgram + kHeaderLen;
          m.payloadLen = dlen - kHeaderLen;
          msgs.push_back(m);
        } else {
          // A malformed datagram loses only the answers in it; they end as time-outs.
          (void)SplitMessages(dgram, dlen, msgs);
        }
        for (const MessageView& m : msgs) {
          // The subtraction is unsigned: a sequence below firstSeq wraps to a huge value and fails
          // the bound just like one past the chunk, so only this chunk's acks are counted.
          if (m.type != NLMSG_ERROR || m.seq - firstSeq >= count) continue;
          size_t idx = m.seq - firstSeq;
          if (done[idx]) continue;
          auto ack = DecodeAck(m);
          // An ack that cannot be decoded still answers its request, with the decode error as its
          // result; an ack with error 0 leaves the result empty, which means success.
          if (!ack) {
            results[start + idx] = ack.Err();
          } else if (ack->error != 0) {
            results[start + idx] = ackError(*ack);
          }
          done[idx] = true;
          pending--;
        }
      }
    }
  }
  return results;
}

}  // namespace vover::netlink

// ---- nf_tables batches: plain socket calls on fd() only

namespace vover::netlink {

namespace {

// Buffer sizes are raised for the batch's size; FORCE passes the system limits (root).
void ensureBuffer(int fd, int opt, int forceOpt, size_t want) {
  int have = 0;
  socklen_t len = sizeof have;
  if (::getsockopt(fd, SOL_SOCKET, opt, &have, &len) == 0 && static_cast<size_t>(have) >= want) {
    return;
  }
  // Capped at INT_MAX / 2 because the kernel doubles the size it is given; if the FORCE option is
  // refused, the plain option is tried, which the kernel limits to its configured maximum.
  const int v = static_cast<int>(std::min<size_t>(want, INT_MAX / 2));
  if (::setsockopt(fd, SOL_SOCKET, forceOpt, &v, sizeof v) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
  }
}

constexpr size_t kBatchReplyBuf = 256 * 1024;  // a refusal per command still fits

}  // namespace

int Handle::fd() const {
  return fd_;
}

base::Error Handle::DoNetfilterBatch(std::vector<uint8_t>& batch) {
  std::lock_guard<std::mutex> lk(mu_);
  const int s = fd();
  // NumberBatch numbers the batch's messages from first onward; seq_ then moves past all of them
  // so no later request reuses one.
  const uint32_t first = seq_ + 1;
  auto numbers = NumberBatch(batch, first);
  if (!numbers) return numbers.Err();
  seq_ += numbers->count;
  // The kernel refuses a datagram larger than the send buffer (EMSGSIZE).
  ensureBuffer(s, SO_SNDBUF, SO_SNDBUFFORCE, batch.size() + 4096);
  ensureBuffer(s, SO_RCVBUF, SO_RCVBUFFORCE, kBatchReplyBuf);
  for (;;) {
    ssize_t n = ::send(s, batch.data(), batch.size(), 0);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "netlink: send batch");
  }
  NftBatchReplies r;
  r.firstSeq = first;
  r.lastSeq = numbers->lastSeq;
  if (buf_.size() < kRecvBufLen) buf_.resize(kRecvBufLen);
  // The loop ends when ReadNftBatchReplies sets r.done, or, once r.err is set, when a non-blocking
  // read finds nothing more.
  while (!r.done) {
    // After a refusal the rest is already queued (the kernel answers during the send);
    // what is there is read without waiting.
    const int flags = r.err ? MSG_DONTWAIT : 0;
    sockaddr_nl from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(s, buf_.data(), buf_.size(), flags, reinterpret_cast<sockaddr*>(&from),
                           &flen);
    if (n >= 0 && (flen != sizeof from || from.nl_pid != 0)) continue;  // not from the kernel
    if (n < 0) {
      if (errno == EINTR) continue;
      // Once a refusal is recorded, any receive failure ends the loop and the refusal is returned
      // instead of the receive error.
      if (r.err) break;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return base::KindErrorf(base::ErrorKind::kTimeout, "netlink: no reply within {}",
                                base::FormatDuration(timeout_));
      }
      return base::Error::FromErrno(errno, "netlink: receive");
    }
    if (auto err = ReadNftBatchReplies(buf_.data(), static_cast<size_t>(n), r)) return err;
  }
  return r.err;
}

}  // namespace vover::netlink
