/*
 * Thin public wrappers that forward each Client, Channel and IncomingRequest call to the shared
 * detail::Conn and its per-channel state, plus Handshake, which checks the config, builds the
 * Conn, starts its reader and waits for the key exchange and authentication before handing out a
 * Client. Shutdown keeps one order everywhere: CloseLocal wakes the reader, then JoinReader waits
 * for it. A request holds only a weak reference to the connection, so answering after the
 * connection is gone reports the closed error and does not keep the connection alive.
 */
#include "ssh/client.hpp"

#include <unistd.h>

#include "base/task.hpp"
#include "ssh/conn.hpp"

namespace vover::ssh {

base::Error ClosedConnectionError() {
  return base::Error::New("ssh: use of closed network connection", base::ErrorKind::kClosed);
}

namespace {
// A function-local static outlives every call, so Name and Payload can return a const reference
// even for a default-constructed request that has no token.
const std::string& emptyString() {
  static const std::string s;
  return s;
}
}  // namespace

const std::string& IncomingRequest::Name() const {
  return t_ ? t_->name : emptyString();
}
bool IncomingRequest::WantReply() const {
  return t_ && t_->wantReply;
}
const std::string& IncomingRequest::Payload() const {
  return t_ ? t_->payload : emptyString();
}

base::Error IncomingRequest::Reply(bool ok, std::string_view payload) const {
  // A default request, or one that wants no reply, has nothing to send and returns no error.
  if (!t_ || !t_->wantReply) return {};
  auto c = t_->conn.lock();
  if (!c) return ClosedConnectionError();
  c->Answer(*t_, ok, payload);
  // Answer reports nothing back, so a connection that closed before or while the answer went out
  // is found by asking Closed afterwards.
  if (c->Closed()) return ClosedConnectionError();
  return {};
}

void RefuseRequests(base::Chan<IncomingRequest> stream) {
  // Each request is answered false; the loop, and the task with it, ends once Recv gives nothing
  // because the stream was closed.
  base::Go("ssh-refuse", [stream] {
    while (auto r = stream.Recv(base::Context::Background())) r->Reply(false);
  });
}

Channel::Channel(std::shared_ptr<detail::Conn> conn, std::shared_ptr<detail::ChanState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

Channel::~Channel() {
  // Dropping the last reference closes the channel on the connection; the error Close returns is
  // discarded here.
  Close();
}

base::Result<size_t> Channel::Read(const base::Context& ctx, void* buf, size_t len) {
  return conn_->ChannelRead(st_, ctx, buf, len);
}

base::Error Channel::Write(const base::Context& ctx, const void* data, size_t len) {
  return conn_->ChannelWrite(st_, ctx, static_cast<const uint8_t*>(data), len);
}

base::Error Channel::CloseWrite() {
  return conn_->ChannelCloseWrite(*st_);
}
base::Error Channel::Close() {
  return conn_->ChannelClose(*st_);
}
const std::string& Channel::Type() const {
  return st_->type;
}
const std::string& Channel::ConfirmData() const {
  return st_->confirmData;
}
uint32_t Channel::PeerMaxPacket() const {
  return st_->peerMaxPacket;
}

Client::Client(std::shared_ptr<detail::Conn> c) : conn_(std::move(c)) {}

Client::~Client() {
  // CloseLocal shuts the socket and signals the eventfd first, so the reader's poll returns and
  // the join that follows can finish; JoinReader gives up and detaches after 5 s.
  conn_->CloseLocal();
  conn_->JoinReader();
}

base::Result<RequestReply> Client::SendRequest(std::string_view name, bool wantReply,
                                               std::string_view payload, const base::Context& ctx) {
  return conn_->SendRequest(name, wantReply, payload, ctx);
}

base::Chan<IncomingRequest> Client::Requests() const {
  return conn_->Requests();
}

base::Result<std::shared_ptr<Channel>> Client::OpenChannel(const base::Context& ctx,
                                                           std::string_view type,
                                                           std::string_view extra) {
  auto st = conn_->OpenChannel(ctx, type, extra);
  if (!st) return st.Err();
  // The constructor is private, so make_shared cannot reach it; the Channel shares the Conn, which
  // therefore lives as long as any channel does.
  return std::shared_ptr<Channel>(new Channel(conn_, std::move(*st)));
}

void Client::Close() {
  conn_->CloseLocal();
}
base::Error Client::Wait(const base::Context& ctx) const {
  return conn_->Wait(ctx);
}
bool Client::Closed() const {
  return conn_->Closed();
}
const ConnectionInfo& Client::Info() const {
  return conn_->Info();
}
uint64_t Client::KexCount() const {
  return conn_->KexCount();
}
std::string Client::RemoteAddress() const {
  return conn_->RemoteAddress();
}

base::Result<std::shared_ptr<Client>> Handshake(const base::Context& ctx, int fd,
                                                const std::string& address,
                                                const ClientConfig& config) {
  // The checks run in order and only the first failure is kept: with an empty user and an unknown
  // cipher, the error names the user.
  base::Error bad;
  if (fd < 0) {
    bad = base::Error::New("ssh: no connection", base::ErrorKind::kInvalid);
  } else if (config.user.empty()) {
    bad = base::Error::New("ssh: no user name", base::ErrorKind::kInvalid);
  } else if (!config.signer) {
    bad =
        base::Error::New("ssh: no signer for publickey authentication", base::ErrorKind::kInvalid);
  } else if (!config.hostKeyCallback) {
    bad = base::Error::New("ssh: a host key callback is required", base::ErrorKind::kInvalid);
  }
  // Every listed cipher is visited, but once an error is set the rest are skipped.
  for (const auto& c : config.ciphers) {
    if (!bad && !CipherSupported(c)) {
      bad = base::Error::New("ssh: unsupported cipher " + c, base::ErrorKind::kInvalid);
    }
  }
  if (bad) {
    // The socket belongs to Handshake from the call on, so each early failure closes it; a
    // negative fd is left alone.
    if (fd >= 0) ::close(fd);
    return bad;
  }
  auto conn = std::make_shared<detail::Conn>(fd, address, config);
  // From here the Conn owns fd and closes it in its destructor; on failure the reader is stopped
  // and joined, so no task still holds the Conn when the error returns.
  if (auto err = conn->Start()) {
    conn->CloseLocal();
    conn->JoinReader();
    return err;
  }
  // Bounded by both ctx and config.timeout; a failure is cleaned up the same way as a failed
  // Start.
  if (auto err = conn->AwaitHandshake(ctx)) {
    conn->CloseLocal();
    conn->JoinReader();
    return err;
  }
  return std::shared_ptr<Client>(new Client(std::move(conn)));
}

}  // namespace vover::ssh
