/*
 * Adapts the SSH library's client, channels and global requests to the loop's abstract MeshLink,
 * MeshChannel and IncomingRequest types, so the reconnect loop never sees SSH types. SSHConnector
 * is the production MeshConnector: it dials TCP through the network helpers, then hands the socket
 * to the SSH handshake and wraps the resulting client in an SSHLink. NewMeshClient and
 * NewMeshClientWithTiming build the client over a fresh connector of this kind.
 */
#include "client/ssh_link.hpp"

#include <string>
#include <utility>

#include "netutil/dial.hpp"
#include "ssh/client.hpp"

namespace vover::client {

namespace {

class SSHIncomingRequest : public IncomingRequest {
 public:
  explicit SSHIncomingRequest(ssh::IncomingRequest r) : r_(std::move(r)) {}
  const std::string& Type() const override { return r_.Name(); }
  bool WantReply() const override { return r_.WantReply(); }
  const std::string& Payload() const override { return r_.Payload(); }
  base::Error Reply(bool accepted, std::string_view payload) override {
    return r_.Reply(accepted, payload);
  }

 private:
  ssh::IncomingRequest r_;
};

class SSHChannel : public MeshChannel {
 public:
  explicit SSHChannel(std::shared_ptr<ssh::Channel> ch) : ch_(std::move(ch)) {}
  base::Result<size_t> Read(const base::Context& ctx, void* buf, size_t len) override {
    return ch_->Read(ctx, buf, len);
  }
  base::Error Write(const base::Context& ctx, const void* data, size_t len) override {
    return ch_->Write(ctx, data, len);
  }
  base::Error CloseWrite() override { return ch_->CloseWrite(); }
  base::Error Close() override { return ch_->Close(); }

 private:
  std::shared_ptr<ssh::Channel> ch_;
};

class SSHLink : public MeshLink {
 public:
  // c_ is declared before requests_, so it is initialized first and can be used here to take the
  // request stream; swapping the two fields would read c_ before it is set.
  explicit SSHLink(std::shared_ptr<ssh::Client> c) : c_(std::move(c)), requests_(c_->Requests()) {}

  base::Result<RequestReply> SendRequest(std::string_view name, bool wantReply,
                                         std::string_view payload) override {
    auto r = c_->SendRequest(name, wantReply, payload);
    if (!r) return r.Err();
    // Only the accepted flag and the payload cross into the loop's RequestReply; the payload is
    // moved, not copied.
    return RequestReply{r->ok, std::move(r->payload)};
  }

  base::Result<std::shared_ptr<MeshChannel>> OpenChannel(const base::Context& ctx,
                                                         std::string_view type,
                                                         std::string_view extra) override {
    auto ch = c_->OpenChannel(ctx, type, extra);
    if (!ch) return ch.Err();
    // The explicit shared_ptr<MeshChannel> converts the derived pointer to the base type the
    // Result holds.
    return std::shared_ptr<MeshChannel>(std::make_shared<SSHChannel>(std::move(*ch)));
  }

  void Close() override { c_->Close(); }

  std::shared_ptr<IncomingRequest> NextRequest() override {
    // The stream closes when the connection ends.
    auto r = requests_.Recv(base::Context::Background());
    if (!r) return nullptr;
    return std::make_shared<SSHIncomingRequest>(std::move(*r));
  }

 private:
  std::shared_ptr<ssh::Client> c_;
  base::Chan<ssh::IncomingRequest> requests_;
};

class SSHConnector : public MeshConnector {
 public:
  base::Result<netutil::TcpConn> Dial(const base::Context& ctx,
                                      const std::string& address) override {
    return netutil::DialContext(ctx, "tcp", address);
  }

  base::Result<std::shared_ptr<MeshLink>> Handshake(const base::Context& ctx, netutil::TcpConn conn,
                                                    const MeshCredentials& creds) override {
    // A missing client configuration fails with kind kInvalid before the handshake starts.
    if (!creds.ClientConfig) {
      return base::Error::New("no SSH client configuration", base::ErrorKind::kInvalid);
    }
    // Release hands the socket over to the handshake, which from here on owns it, including on
    // failure.
    auto c = ssh::Handshake(ctx, conn.Release(), creds.Address, *creds.ClientConfig);
    if (!c) return c.Err();
    return std::shared_ptr<MeshLink>(std::make_shared<SSHLink>(std::move(*c)));
  }
};

}  // namespace

std::shared_ptr<MeshConnector> NewSSHConnector() {
  return std::make_shared<SSHConnector>();
}

base::Result<std::shared_ptr<MeshClient>> NewMeshClient(const MeshOptions& options) {
  // An empty MeshTiming gives the default waits, with a null clock.
  return NewMeshClientWith(&options, NewSSHConnector());
}

base::Result<std::shared_ptr<MeshClient>> NewMeshClientWithTiming(const MeshOptions& options,
                                                                  const MeshTiming& timing) {
  return NewMeshClientWith(&options, NewSSHConnector(), timing);
}

}  // namespace vover::client
