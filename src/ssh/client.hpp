#pragma once

// SSH-2 client transport (RFC 4253, 4252, 4254) over a TCP connection the caller dialled:
// curve25519-sha256 with strict key exchange when offered, an OpenSSH host certificate as the
// only host key, "publickey" authentication with a certificate, global requests both ways and
// channels of a named type.
//
// Threads: one reader per connection decrypts and dispatches, and never waits for a writer;
// the callers' threads seal and send their own packets. Every operation may be called from any
// thread; every blocking one takes a context.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "ssh/hostcert.hpp"
#include "ssh/keys.hpp"
#include "ssh/signer.hpp"

namespace vover::ssh {

namespace detail {
class Conn;
struct ChanState;
struct RequestToken;
}  // namespace detail

// Each banner the server sends before authentication ends; it never fails the handshake.
using BannerCallback = std::function<void(const std::string& message)>;

struct ClientConfig {
  std::string user;
  // "publickey" authentication: a certificate signer over an Ed25519 key (NewCertSigner).
  std::shared_ptr<const Signer> signer;
  // Required: there is no way to accept an unchecked host.
  HostKeyCallback hostKeyCallback;
  BannerCallback bannerCallback;
  // One absolute deadline for the version exchange, key exchange and authentication.
  base::Duration timeout = std::chrono::seconds(30);
  // The identification line without CR LF; empty for "SSH-2.0-vover_<version>".
  std::string clientVersion;
  // Ciphers in the order of preference; empty for HostCipherPreference(), the fastest first
  // on this CPU.
  std::vector<std::string> ciphers;
  // We start a new key exchange after this many bytes in either direction or this long.
  uint64_t rekeyBytes = uint64_t{1} << 30;
  base::Duration rekeyInterval = std::chrono::hours(1);
  // What our channels offer the server: receive window and largest data packet.
  uint32_t channelWindow = 2u << 20;
  uint32_t channelMaxPacket = 64u << 10;
  // Incoming global requests waiting to be read; further ones are refused at once.
  size_t requestQueue = 64;
  // Test seam: the first packet sequence number both ways (0 in the protocol), so a test can
  // reach a wrap without sending 2^32 packets.
  uint32_t initialSequence = 0;
};

// What the key exchange settled.
struct ConnectionInfo {
  std::string clientVersion, serverVersion;
  std::string kex, hostKeyAlgorithm, cipherCtoS, cipherStoC;
  bool strictKex = false;
  std::string sessionId;
  PublicKey hostKey;
};

struct RequestReply {
  bool ok = false;
  std::string payload;  // also the data a failure reply carries
};

// A global request the server sent. Replies leave in the order the requests arrived; a
// request that wants a reply and is dropped unanswered (every copy destroyed) is answered
// false. Copies share one answer.
class IncomingRequest {
 public:
  IncomingRequest() = default;
  const std::string& Name() const;
  bool WantReply() const;
  const std::string& Payload() const;
  // Sends the answer when one is wanted; later calls do nothing.
  base::Error Reply(bool ok, std::string_view payload = {}) const;

 private:
  friend class detail::Conn;
  explicit IncomingRequest(std::shared_ptr<detail::RequestToken> t) : t_(std::move(t)) {}
  std::shared_ptr<detail::RequestToken> t_;
};

// Refuses every request of the stream (false where a reply is wanted) until it is closed, in a
// task of its own.
void RefuseRequests(base::Chan<IncomingRequest> stream);

// A channel we opened. Reads and writes may run on different threads at once.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for data; returns how much was copied, 0 at the end of the peer's data.
  base::Result<size_t> Read(const base::Context& ctx, void* buf, size_t len);
  // Sends all of data, in packets as large as the peer's window and packet size allow.
  // Concurrent writes on one channel do not interleave.
  base::Error Write(const base::Context& ctx, const void* data, size_t len);
  base::Error Write(const base::Context& ctx, std::string_view data) {
    return Write(ctx, data.data(), data.size());
  }
  // Sends EOF: no more data from us.
  base::Error CloseWrite();
  // Closes the channel; wakes its readers and writers. Idempotent.
  base::Error Close();

  const std::string& Type() const;
  // The extra data of the server's open confirmation.
  const std::string& ConfirmData() const;
  uint32_t PeerMaxPacket() const;

 private:
  friend class Client;
  Channel(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::ChanState> st);
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::ChanState> st_;
};

class Client {
 public:
  ~Client();  // closes the connection
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A global request. With wantReply the call waits for the answer: one such request is in
  // flight at a time, since replies carry no identifier. Without, the reply is {false, ""}.
  base::Result<RequestReply> SendRequest(std::string_view name, bool wantReply,
                                         std::string_view payload,
                                         const base::Context& ctx = base::Context());
  // The server's global requests. The stream is closed when the connection ends.
  base::Chan<IncomingRequest> Requests() const;
  // Opens a channel of the named type with type-specific data after the standard fields.
  base::Result<std::shared_ptr<Channel>> OpenChannel(const base::Context& ctx,
                                                     std::string_view type,
                                                     std::string_view extra = {});
  // Ends the connection from any thread; idempotent. Every waiter gets an error of kind
  // kClosed whose text contains "use of closed network connection".
  void Close();
  // Blocks until the connection ends and returns why.
  base::Error Wait(const base::Context& ctx = base::Context()) const;
  bool Closed() const;

  const ConnectionInfo& Info() const;
  // Key exchanges completed, the first one included.
  uint64_t KexCount() const;
  // The peer's address of the socket, "" when unknown.
  std::string RemoteAddress() const;

 private:
  friend base::Result<std::shared_ptr<Client>> Handshake(const base::Context&, int,
                                                         const std::string&, const ClientConfig&);
  explicit Client(std::shared_ptr<detail::Conn> c);
  std::shared_ptr<detail::Conn> conn_;
};

// Runs the handshake over `fd`, a connected stream socket the caller dialled, and takes it
// over: it is closed when the handshake fails or the client ends. `address` is what was
// dialled ("host:port"); the host-key check sees it. Bounded by config.timeout and ctx.
base::Result<std::shared_ptr<Client>> Handshake(const base::Context& ctx, int fd,
                                                const std::string& address,
                                                const ClientConfig& config);

// The error every operation on a closed connection or channel returns.
base::Error ClosedConnectionError();

}  // namespace vover::ssh
