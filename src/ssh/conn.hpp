#pragma once

// The connection behind Client and Channel: the reader task, the send path, the key
// exchange and authentication state machines, global requests and the channel table.
// One file each: conn.cpp (start, end and the reader), conn_kex_auth.cpp, conn_global.cpp,
// conn_channels.cpp and conn_send.cpp; conn_internal.hpp holds what they share.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/task.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/buffer.hpp"
#include "ssh/cipher.hpp"
#include "ssh/client.hpp"
#include "ssh/crypto.hpp"
#include "ssh/messages.hpp"

namespace vover::ssh::detail {

struct RequestToken {
  std::weak_ptr<Conn> conn;
  std::string name;
  std::string payload;
  bool wantReply = false;
  uint64_t seq = 0;  // arrival order among the requests that want a reply
  std::atomic<bool> answered{false};
  ~RequestToken();
};

struct ChanState {
  enum class Phase { kOpening, kOpen, kFailed };

  std::mutex mu;
  // Readers and the opener wait on cv; writers (for the window and for their turn) on wcv,
  // so a write ending or a window adjust does not wake a reader that waits for data.
  std::condition_variable cv;
  std::condition_variable wcv;
  uint32_t localId = 0;
  uint32_t remoteId = 0;
  std::string type;
  Phase phase = Phase::kOpening;
  bool abandoned = false;  // the opener gave up before the answer came
  base::Error openErr;
  std::string confirmData;
  // Receiving.
  ByteBuffer in;
  uint32_t windowSize = 0;   // the window we grant in all
  uint32_t localWindow = 0;  // what the peer may still send
  uint32_t unacked = 0;      // read by the user, not yet granted back
  bool eofReceived = false;
  bool closeReceived = false;
  // Sending.
  uint32_t remoteWindow = 0;
  uint32_t peerMaxPacket = 0;
  bool eofSent = false;
  bool closeSent = false;
  bool localClosed = false;
  bool writing = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(int fd, std::string address, ClientConfig cfg);
  ~Conn();

  base::Error Start();
  base::Error AwaitHandshake(const base::Context& ctx);

  base::Result<RequestReply> SendRequest(std::string_view name, bool wantReply,
                                         std::string_view payload, const base::Context& ctx);
  base::Chan<IncomingRequest> Requests() const { return requests_; }
  base::Result<std::shared_ptr<ChanState>> OpenChannel(const base::Context& ctx,
                                                       std::string_view type,
                                                       std::string_view extra);
  base::Result<size_t> ChannelRead(const std::shared_ptr<ChanState>& st, const base::Context& ctx,
                                   void* buf, size_t len);
  base::Error ChannelWrite(const std::shared_ptr<ChanState>& st, const base::Context& ctx,
                           const uint8_t* data, size_t len);
  base::Error ChannelCloseWrite(ChanState& st);
  base::Error ChannelClose(ChanState& st);
  void Answer(RequestToken& t, bool ok, std::string_view payload);

  // Sends a DISCONNECT when it can, then ends the connection.
  void CloseLocal();
  void JoinReader();
  base::Error Wait(const base::Context& ctx) const;
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  const ConnectionInfo& Info() const { return info_; }
  uint64_t KexCount() const { return kexCount_.load(); }
  std::string RemoteAddress() const;

 private:
  enum class KexPhase { kIdle, kAwaitReply, kAwaitNewKeys };
  enum class AuthPhase { kNone, kServiceRequested, kAuthSent, kDone };
  struct ReplySlot {
    bool done = false;
    RequestReply reply;
  };
  struct HandshakeEvent {
    bool done = false;
    std::string banner;
    base::Error err;
  };

  // Ends the connection with `err` (first cause wins) and wakes every waiter.
  void fail(base::Error err);
  bool setError(base::Error err);
  void wakeAll();
  base::Error endError() const;

  // Reader task.
  void readerMain();
  base::Error readerRun();
  base::Error process();
  base::Error readVersion();
  base::Error dispatch(std::string_view p, uint32_t seq);
  base::Error dispatchConnection(uint8_t t, std::string_view p, uint32_t seq);
  base::Error protocolError(std::string text, uint32_t reason = kDisconnectProtocolError);
  base::Error disconnectWith(base::Error err, uint32_t reason, std::string_view description = {});
  base::Error maybeRekey();
  int pollTimeoutMs() const;
  void flushFromReader(bool wait);
  void wakeReader();

  // Key exchange and authentication (reader task only, except Start).
  base::Error startKex();
  base::Error onKexInit(std::string_view p, uint32_t seq);
  base::Error onEcdhReply(std::string_view p);
  base::Error onNewKeys();
  base::Error onServiceAccept(std::string_view p);
  base::Error onAuthMessage(uint8_t t, std::string_view p);
  void postHandshake(HandshakeEvent ev);

  // Connection protocol (reader task).
  base::Error onGlobalRequest(std::string_view p);
  base::Error onRequestReply(std::string_view p);
  base::Error onChannelOpen(std::string_view p);
  base::Error onOpenConfirm(std::string_view p);
  base::Error onOpenFailure(std::string_view p);
  base::Error onChannelMessage(uint8_t t, std::string_view p);
  std::shared_ptr<ChanState> findChannel(uint32_t id);
  void eraseChannel(uint32_t id);

  // Sending. Control messages never wait: during a key exchange they are held back and go
  // right after our NEWKEYS. Bulk sends wait for the exchange to end and for the backlog to
  // drain below the high-water mark.
  base::Error sendCtrl(std::string_view payload);
  base::Error sendBulk(const base::Context& ctx, std::string_view payload);
  // n bytes of channel data in packets of at most maxPacket bytes each.
  base::Error sendData(const base::Context& ctx, uint32_t remoteId, const uint8_t* data, size_t n,
                       size_t maxPacket);
  base::Error waitSendable(std::unique_lock<std::mutex>& lk, const base::Context& ctx);
  void sealLocked(const uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen);
  void sealLocked(std::string_view payload) {
    sealLocked(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), nullptr, 0);
  }
  void flushLocked();
  base::Error afterSendLocked(std::unique_lock<std::mutex>& lk);
  void sendReplyInOrder(uint64_t seq, std::string msg);

  const int fd_;
  int wakeFd_ = -1;
  const std::string address_;
  std::string remoteAddress_;
  const ClientConfig cfg_;
  std::string clientVersion_;
  ConnectionInfo info_;

  // End of the connection: err_ is written once, before closed_ becomes true.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> woken_{false};
  base::Error err_;
  base::Signal closedSig_;
  bool replyWaiting_ = false;  // a want-reply global request is in flight
  std::shared_ptr<ReplySlot> replySlot_;

  base::Chan<HandshakeEvent> hsEvents_{40};
  std::atomic<bool> hsPosted_{false};
  int bannersPosted_ = 0;

  std::mutex taskMu_;
  base::Task reader_;

  // Reader-owned state.
  ByteBuffer in_;
  bool versionDone_ = false;
  int preVersionLines_ = 0;
  std::unique_ptr<PacketCipher> inCipher_;
  std::unique_ptr<PacketCipher> pendingIn_;
  uint32_t inSeq_ = 0;
  uint32_t pendingLen_ = 0;
  uint64_t inBytes_ = 0;
  uint64_t inPackets_ = 0;
  KexPhase kexPhase_ = KexPhase::kIdle;
  bool kexInProgress_ = false;  // our KEXINIT is out, the exchange has not finished
  bool peerInitReceived_ = false;
  bool haveKeys_ = false;  // the first exchange has finished
  bool strict_ = false;
  bool nonKexBeforeInit_ = false;
  bool ignoreNextKex_ = false;
  KexInitMsg myKexInitMsg_;
  std::string myKexInit_, peerKexInit_;
  Algorithms algs_;
  crypto::X25519Pair ephemeral_;
  std::string sessionId_;
  base::SteadyTime lastKex_{};
  AuthPhase authPhase_ = AuthPhase::kNone;
  std::atomic<uint64_t> kexCount_{0};

  // Send path, guarded by outMu_.
  std::mutex outMu_;
  std::condition_variable outCv_;
  ByteBuffer out_;
  std::unique_ptr<PacketCipher> outCipher_;
  uint32_t outSeq_ = 0;
  uint8_t padPool_[512];
  size_t padUsed_ = sizeof padPool_;
  bool kexSending_ = false;
  bool initialKexOut_ = true;  // until the first exchange ends
  bool outClosed_ = false;
  base::Error writeErr_;
  std::vector<std::string> deferred_;
  size_t deferredBytes_ = 0;
  int bulkWaiters_ = 0;
  std::atomic<size_t> outPending_{0};
  std::atomic<uint64_t> outBytes_{0};
  std::atomic<uint64_t> outPackets_{0};
  std::atomic<bool> readerPollingOut_{false};
  std::atomic<bool> rekeyAsked_{false};

  // Channels.
  std::mutex chMu_;
  std::map<uint32_t, std::shared_ptr<ChanState>> channels_;
  uint32_t nextChannelId_ = 0;

  // Incoming global requests and their ordered replies.
  base::Chan<IncomingRequest> requests_;
  uint64_t nextRequestSeq_ = 0;  // reader only
  std::mutex replyMu_;
  uint64_t nextReplySeq_ = 0;
  std::map<uint64_t, std::string> readyReplies_;
};

}  // namespace vover::ssh::detail
