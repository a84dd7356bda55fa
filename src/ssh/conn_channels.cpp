/*
 * Keeps the table of channels by local id and moves each channel from opening to open to closed.
 * The reader task decodes channel messages, finds the ChanState under chMu_, updates it under the
 * channel's own mutex and wakes readers on cv or writers on wcv. The user-facing calls take the
 * same mutex and block through waitCtx. Flow control runs both ways: incoming data spends
 * localWindow and is granted back in batches once half the window is consumed, while outgoing data
 * spends remoteWindow, which window adjusts refill. Messages to the peer are sent after the
 * channel mutex is released.
 */
#include "ssh/conn.hpp"

#include <algorithm>
#include <cstdint>

#include "log/log.hpp"
#include "ssh/conn_internal.hpp"
#include "ssh/packet.hpp"

namespace vover::ssh::detail {

// ---------------------------------------------------------------------------------------
// Channels

std::shared_ptr<ChanState> Conn::findChannel(uint32_t id) {
  // Returns a shared copy, so the caller keeps the state alive even if the entry is erased
  // meanwhile.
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
  // Every channel the server opens is refused; the failure is addressed to the peer's sender id.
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
  // A zero limit would leave no room for any data packet.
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
    // Caps the size so a data packet's 9-byte header plus its data never exceeds kMaxPayload,
    // whatever the peer offers.
    st->peerMaxPacket = std::min<uint32_t>(m.maxPacket, kMaxPayload - kChannelDataHeader);
    st->confirmData.assign(m.extra);
    st->phase = ChanState::Phase::kOpen;
    // The opener gave up or closed while waiting, but the peer now holds the channel open, so it
    // is closed at once. closeSent is set under the lock so no other path sends a second CLOSE.
    if (st->abandoned || st->localClosed) {
      st->closeSent = true;
      closeNow = true;
    }
  }
  // Wakes the opener blocked in OpenChannel.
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
  // Only the confirmation or failure removes an opening channel, so the id stays reserved until
  // the peer answers.
  eraseChannel(m.recipient);
  st->cv.notify_all();
  return {};
}

// The first switch only decodes the message and finds the recipient id; the second acts on it
// under the channel lock.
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
  // A channel that failed to open has already been erased, so this catches messages that arrive
  // before the confirmation.
  if (st->phase != ChanState::Phase::kOpen) {
    return protocolError("ssh: " + MessageName(t) + " for unopened channel " + std::to_string(id));
  }
  uint32_t rid = st->remoteId;
  switch (t) {
    case msg::kChannelData:
    case msg::kChannelExtendedData: {
      size_t n = data.data.size();
      // The peer may never send more than the window it was granted; overrunning it ends the
      // connection.
      if (n > st->localWindow) {
        return protocolError("ssh: channel " + std::to_string(id) +
                             ": peer sent beyond the window");
      }
      st->localWindow -= static_cast<uint32_t>(n);
      // Only ordinary data is buffered, and only while someone may still read it. Readers wait
      // only on an empty buffer, so only the empty-to-non-empty change needs a wake-up.
      if (t == msg::kChannelData && !st->localClosed && !st->eofReceived && !st->closeReceived) {
        bool wake = st->in.Empty();
        st->in.Append(data.data.data(), n);
        lk.unlock();
        if (wake) st->cv.notify_all();
        return {};
      }
      // Data nobody will read (standard error, or after our close): give the window back.
      if (st->localClosed || st->closeSent) return {};
      // Discarded data is still counted as consumed. Example: with windowSize 65536, unacked
      // reaching 32768 triggers one adjust of 32768 and restores localWindow by the same amount.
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
      // Adds in 64 bits so an adjust that would wrap the 32-bit window is caught instead.
      if (uint64_t{st->remoteWindow} + adjust > UINT32_MAX) {
        return protocolError("ssh: channel " + std::to_string(id) + ": window adjust overflow");
      }
      st->remoteWindow += adjust;
      lk.unlock();
      // Only writers wait for window, so readers stay asleep.
      st->wcv.notify_all();
      return {};
    }
    case msg::kChannelEof:
      st->eofReceived = true;
      lk.unlock();
      st->cv.notify_all();
      return {};
    // The peer's CLOSE is answered unless ours already went out. Erasing the entry frees the id
    // for reuse and makes later messages for it protocol errors.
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
  // Keeps 64 bytes of the payload for the message's fixed fields.
  if (type.size() + extra.size() > kMaxPayload - 64) {
    return Error::New("ssh: channel open request too large", ErrorKind::kInvalid);
  }
  auto st = std::make_shared<ChanState>();
  st->type.assign(type);
  // The advertised packet size is kept between 1024 and kMaxPayload - 64.
  uint32_t maxPacket = std::clamp<uint32_t>(cfg_.channelMaxPacket, 1024, kMaxPayload - 64);
  // The window is never smaller than one full packet.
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
  // The open message waits like bulk data. If it cannot be sent, no answer will come, so the id is
  // released here.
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
  // The wait ended on the context. If a confirmation comes later, onOpenConfirm sees abandoned and
  // closes the channel.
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
  // A local close wins even when data is buffered; ChannelClose has already released the buffer.
  if (st.localClosed) return ClosedConnectionError();
  if (!st.in.Empty()) {
    // A zero-length read returns 0 without touching the buffer or the window.
    if (len == 0) return size_t{0};
    size_t n = st.in.Read(buf, len);
    st.unacked += static_cast<uint32_t>(n);
    uint32_t grant = 0;
    // Bytes read are granted back once they reach half the window, so the peer is not held up by
    // one small adjust per read. No grant is sent after our CLOSE.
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
  // End of stream is reported only once the buffered data has been read out.
  if (st.eofReceived || st.closeReceived) return size_t{0};
  if (closed_.load()) return endError();
  return ctx.Err();
}

Error Conn::ChannelWrite(const std::shared_ptr<ChanState>& sp, const base::Context& ctx,
                         const uint8_t* data, size_t len) {
  ChanState& st = *sp;
  std::unique_lock<std::mutex> lk(st.mu);
  // The writing flag lets one write at a time proceed, so the chunks of two concurrent writes
  // never interleave.
  if (!waitCtx(lk, st.wcv, ctx, sp,
               [&] { return !st.writing || st.localClosed || closed_.load(); }))
    return ctx.Err();
  if (st.localClosed) return ClosedConnectionError();
  if (closed_.load()) return endError();
  st.writing = true;
  // Restores the flag and wakes the next writer on every way out, relocking first if it returns
  // while unlocked around sendData.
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
    // Terminal states are checked before the wait's result, so they take precedence over a context
    // that also ended.
    if (st.localClosed) return ClosedConnectionError();
    if (closed_.load()) return endError();
    if (st.eofSent) return Error::New("ssh: write after EOF on the channel", ErrorKind::kClosed);
    if (st.closeReceived) return Error::New("ssh: channel closed by the peer", ErrorKind::kClosed);
    if (!ready) return ctx.Err();
    // All the window allows goes out together: as many packets of the peer's largest size
    // as it takes, sealed under one lock and sent with one call.
    size_t n = std::min<size_t>(len, st.remoteWindow);
    // Example: len 100000 with remoteWindow 32768 sends 32768 now, and the loop then waits for a
    // window adjust for the rest.
    st.remoteWindow -= static_cast<uint32_t>(n);
    uint32_t rid = st.remoteId;
    uint32_t maxPacket = st.peerMaxPacket;
    lk.unlock();
    Error err = sendData(ctx, rid, data, n, maxPacket);
    lk.lock();
    if (err) {
      // A failed send gives back the window it took. Chunks sent earlier in this call stay sent.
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
    // EOF is refused after a local close or once our CLOSE is out. A second EOF is a no-op.
    if (st.localClosed || st.closeSent) return ClosedConnectionError();
    if (st.eofSent) return {};
    st.eofSent = true;
    rid = st.remoteId;
  }
  // Wakes a write in progress so it fails with a write-after-EOF error.
  st.wcv.notify_all();
  return sendCtrl(EncodeChannelOnly(msg::kChannelEof, rid));
}

Error Conn::ChannelClose(ChanState& st) {
  uint32_t rid;
  bool send;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    // Closing twice is a no-op.
    if (st.localClosed) return {};
    st.localClosed = true;
    st.in.Release();
    // CLOSE goes out only for an open channel that has not sent one yet. An opening channel is
    // marked abandoned, and onOpenConfirm closes it when the answer comes.
    send = st.phase == ChanState::Phase::kOpen && !st.closeSent;
    if (send) st.closeSent = true;
    if (st.phase == ChanState::Phase::kOpening) st.abandoned = true;
    rid = st.remoteId;
  }
  st.cv.notify_all();
  st.wcv.notify_all();
  // Once the connection has ended there is nothing to close, and a send error caused by that
  // ending is not reported.
  if (send && !closed_.load()) {
    Error err = sendCtrl(EncodeChannelOnly(msg::kChannelClose, rid));
    if (err && !closed_.load()) return err;
  }
  return {};
}

}  // namespace vover::ssh::detail
