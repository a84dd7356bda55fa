/*
 * Handles global requests in both directions. Each incoming request becomes a RequestToken queued
 * on requests_. Those that want a reply get a sequence number in arrival order, and
 * sendReplyInOrder releases replies strictly in that order, however Answer calls interleave.
 * SendRequest lets one want-reply request be in flight at a time, through replyWaiting_ and
 * replySlot_ under mu_, and onRequestReply fills that slot and wakes the waiting sender.
 */
#include "ssh/conn.hpp"

#include "ssh/conn_internal.hpp"
#include "ssh/packet.hpp"

namespace vover::ssh::detail {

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
  // Only requests that want a reply are numbered, matching the counting of nextReplySeq_.
  if (m.wantReply) t->seq = nextRequestSeq_++;
  // A full queue refuses the request: dropping the only copy answers false, in order.
  requests_.TrySend(IncomingRequest(std::move(t)));
  return {};
}

void Conn::Answer(RequestToken& t, bool ok, std::string_view payload) {
  // The exchange makes a second Answer, or one for a request that wants no reply, a no-op.
  if (!t.wantReply || t.answered.exchange(true)) return;
  sendReplyInOrder(t.seq, EncodeRequestReply(ok, payload));
}

void Conn::sendReplyInOrder(uint64_t seq, std::string msg) {
  std::lock_guard<std::mutex> lk(replyMu_);
  readyReplies_.emplace(seq, std::move(msg));
  // Sends each reply whose turn has come. Example: with reply 2 ready, reply 0 arriving sends 0
  // and stops, waiting for 1. Sending under replyMu_ keeps this order across threads.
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
  // Without a reply to wait for, the request is sent and an empty reply returned at once.
  if (!wantReply) {
    if (auto err = sendBulk(ctx, m)) return err;
    return RequestReply{};
  }
  auto slot = std::make_shared<ReplySlot>();
  auto self = weak_from_this();
  {
    std::unique_lock<std::mutex> lk(mu_);
    // Waits for the previous want-reply request to get its answer, since replies carry no id to
    // match them.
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

}  // namespace vover::ssh::detail
