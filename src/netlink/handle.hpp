#pragma once

// One netlink socket with request/reply matching by sequence number. The socket belongs to
// the network namespace of the thread that opened it. Only the kernel's datagrams are read:
// any local process may send to a netlink port, so others' are dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "netlink/message.hpp"

namespace vover::netlink {

class Handle {
 public:
  // protocol: NETLINK_ROUTE (opened with strict checking, so dumps are filtered by the
  // kernel) or NETLINK_GENERIC. Extended acks are asked for on both.
  static base::Result<std::unique_ptr<Handle>> Open(int protocol);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Called for each reply message of a request; an error stops the delivery (the rest of
  // the reply is still read off the socket) and becomes the request's result.
  using ReplyFn = std::function<base::Error(const MessageView&)>;

  // Sends one request and reads its replies until the acknowledgement, the kernel's error or
  // the end of a dump. The request gets the next sequence number; a request that is not a
  // dump is sent with NLM_F_ACK. A kernel refusal is KernelError (errno kind, extended ack).
  base::Error Do(Message& req, const ReplyFn& onReply = {});

  // Many acknowledged requests, sent several to a datagram; the kernel answers each in
  // order. Returns one result per request (empty on success). Much faster than Do for long
  // lists, as the kernel work is the same but the system calls are few.
  std::vector<base::Error> DoBatch(std::vector<Message>& reqs);

  // How long a reply may take before the request fails with kTimeout.
  void SetReplyTimeout(base::Duration d);

  // An nf_tables batch (NETLINK_NETFILTER; see nft_set_codec.hpp), numbered here and sent
  // in one datagram, so that the kernel takes it as one transaction; waits for the answer
  // that ends the batch. The first refusal is the result (KernelError); the kernel has then
  // applied none of it.
  base::Error DoNetfilterBatch(std::vector<uint8_t>& batch);

 private:
  Handle(int fd, uint32_t portid);
  base::Error sendAll(const uint8_t* data, size_t len);
  // One datagram into buf_; its length, or an error.
  base::Result<size_t> recvOne();
  base::Error applyTimeout();
  // The socket itself, for the nf_tables batch section.
  int fd() const;

  std::mutex mu_;
  int fd_;
  uint32_t portid_;
  uint32_t seq_;
  base::Duration timeout_ = std::chrono::seconds(10);
  std::vector<uint8_t> buf_;
};

}  // namespace vover::netlink
