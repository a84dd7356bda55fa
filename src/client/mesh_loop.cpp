#include "client/mesh_loop.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/strings.hpp"
#include "base/task.hpp"
#include "core/mesh_proto.hpp"
#include "core/server_error.hpp"
#include "log/log.hpp"
#include "netutil/sockopt.hpp"

namespace vover::client {

using base::Error;

namespace {

constexpr std::string_view kSessionLimitText = "Session limit reached";
constexpr int kNotsentLowat = 131072;
constexpr std::string_view kCongestion = "bbr";

// How a session ends: failures of the link (two kept at most, later ones dropped, so posting
// never waits).
class SessionOutcome {
 public:
  void PostLink(Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    if (link_.size() >= 2) return;
    link_.push_back(std::move(err));
  }
  std::optional<Error> TakeLink() {
    std::lock_guard<std::mutex> lk(mu_);
    if (link_.empty()) return std::nullopt;
    return takeLinkLocked();
  }

 private:
  Error takeLinkLocked() {
    Error e = std::move(link_.front());
    link_.pop_front();
    return e;
  }
  std::mutex mu_;
  std::deque<Error> link_;
};

struct Session {
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<MeshLink> link;
  SessionOutcome outcome;
};

// The clean-up of one session: forget the hook, cancel the session, close the connection.
struct CleanupHook {
  std::shared_ptr<Session> s;
  std::atomic<bool> ran{false};
};

// A request as the daemon's handler sees it: it remembers whether it was answered, so the
// filter can answer one the handler left alone.
class TrackedRequest : public IncomingRequest {
 public:
  explicit TrackedRequest(std::shared_ptr<IncomingRequest> in) : in_(std::move(in)) {}
  const std::string& Type() const override { return in_->Type(); }
  bool WantReply() const override { return in_->WantReply(); }
  const std::string& Payload() const override { return in_->Payload(); }
  Error Reply(bool accepted, std::string_view payload) override {
    if (replied_.exchange(true)) return Error();
    return in_->Reply(accepted, payload);
  }
  bool Replied() const { return replied_.load(); }

 private:
  std::shared_ptr<IncomingRequest> in_;
  std::atomic<bool> replied_{false};
};

// A failure of the link ends the session at once: the handler stops whether it watches the
// session context or the connection.
void postLinkFailure(const std::shared_ptr<Session>& s, Error err) {
  s->outcome.PostLink(std::move(err));
  s->cancel();
  s->link->Close();
}

// The keepalive of one session holds no thread between pings: the ticks and the time limit of
// each reply are timers, and each ping's send is a short task of its own.
class Keepalive : public std::enable_shared_from_this<Keepalive> {
 public:
  Keepalive(std::shared_ptr<Session> s, const MeshTiming& t)
      : s_(std::move(s)), interval_(t.keepaliveInterval), timeout_(t.keepaliveTimeout) {}

  // Pings at once; after the first answer a ticker of the interval starts.
  void Start() { ping(); }

 private:
  struct Ping {
    std::mutex mu;
    bool settled = false;
    base::CancelFunc stopTimer;
  };

  void ping() {
    if (s_->ctx.Done()) return;
    auto self = shared_from_this();
    auto p = std::make_shared<Ping>();
    auto [tctx, tcancel] = base::WithCancel(s_->ctx);
    p->stopTimer = tcancel;
    base::RealClock().AfterFunc(tctx, base::SaturatingAdd(base::RealClock().Now(), timeout_),
                                [self, p] { self->settle(*p, false, Error()); });
    std::shared_ptr<MeshLink> link = s_->link;
    base::Go("mesh-ka-send", [self, p, link] {
      auto r = link->SendRequest(core::kMeshRequestKeepalive, true, "");
      self->settle(*p, true, r ? Error() : r.Err());
    });
  }

  // The first of the reply and the time limit decides the ping.
  void settle(Ping& p, bool answered, Error err) {
    {
      std::lock_guard<std::mutex> lk(p.mu);
      if (p.settled) return;
      p.settled = true;
    }
    if (answered) p.stopTimer();
    // The session ended (its close may be what failed the send): the ping ends silently.
    if (s_->ctx.Done()) return;
    if (!answered) {
      log::Warn(
          fmt::format("Mesh SSH keepalive timed out after {}", base::FormatDuration(timeout_)));
      postLinkFailure(s_, meshKeepAliveTimeoutErr());
      return;
    }
    if (err) {
      if (!IsClosedNetwork(err)) {
        log::Error(
            fmt::format("Mesh SSH keepalive failed: {}", base::EscapeControl(err.Message())));
      }
      postLinkFailure(s_, meshKeepAliveTimeoutErr());
      return;
    }
    // Accepted or refused: either way the node answered. As a ticker: the rhythm holds, and
    // ticks missed while a ping waited are dropped.
    auto now = base::RealClock().Now();
    next_ = started_ ? base::SaturatingAdd(next_, interval_) : base::SaturatingAdd(now, interval_);
    if (next_ <= now) next_ = base::SaturatingAdd(now, interval_);
    started_ = true;
    base::RealClock().AfterFunc(s_->ctx, next_, [self = shared_from_this()] { self->ping(); });
  }

  const std::shared_ptr<Session> s_;
  const base::Duration interval_, timeout_;
  // Only the one ping in flight touches these.
  bool started_ = false;
  base::SteadyTime next_{};
};

class MeshClientImpl : public MeshClient {
 public:
  MeshClientImpl(MeshOptions o, std::shared_ptr<MeshConnector> connector, MeshTiming timing)
      : o_(std::move(o)),
        connector_(std::move(connector)),
        timing_(timing),
        clock_(timing.clock ? *timing.clock : base::RealClock()) {}

  Error Start(const base::Context& ctx) override;
  void Stop() override;

 private:
  Error connectAndServe(const base::Context& ctx);
  void handleIncomingRequests(const std::shared_ptr<Session>& s);
  void handleSessionExpiring(IncomingRequest& req);
  void handleTunnelTerminate(IncomingRequest& req, const std::shared_ptr<Session>& s);
  void tuneSocket(const netutil::TcpConn& conn);

  std::string identifier() const;
  void setCleanupFn(std::shared_ptr<CleanupHook> h);
  void clearCleanupFn(const std::shared_ptr<CleanupHook>& h);
  void runCleanup(const std::shared_ptr<CleanupHook>& h);

  const MeshOptions o_;
  const std::shared_ptr<MeshConnector> connector_;
  const MeshTiming timing_;
  base::Clock& clock_;

  mutable std::mutex lock_;
  std::string addr_;

  std::mutex cleanupMu_;
  std::shared_ptr<CleanupHook> cleanupFn_;
};

std::string MeshClientImpl::identifier() const {
  std::lock_guard<std::mutex> lk(lock_);
  // The address came from the control plane's node list.
  return addr_.empty() ? std::string("pending") : base::EscapeControl(addr_);
}

void MeshClientImpl::setCleanupFn(std::shared_ptr<CleanupHook> h) {
  std::lock_guard<std::mutex> lk(cleanupMu_);
  cleanupFn_ = std::move(h);
}

void MeshClientImpl::clearCleanupFn(const std::shared_ptr<CleanupHook>& h) {
  std::lock_guard<std::mutex> lk(cleanupMu_);
  if (cleanupFn_ == h) cleanupFn_.reset();
}

void MeshClientImpl::runCleanup(const std::shared_ptr<CleanupHook>& h) {
  if (h->ran.exchange(true)) return;
  clearCleanupFn(h);
  h->s->cancel();
  h->s->link->Close();
}

void MeshClientImpl::Stop() {
  std::shared_ptr<CleanupHook> h;
  {
    std::lock_guard<std::mutex> lk(cleanupMu_);
    h = cleanupFn_;
  }
  if (h) runCleanup(h);
}

Error MeshClientImpl::Start(const base::Context& ctx) {
  log::Debug("MeshClient is started");
  Backoff backoff(timing_);
  for (;;) {
    if (ctx.Done()) {
      log::Info(fmt::format("Mesh stopped: {}", identifier()));
      return Error();
    }
    base::SteadyTime start = clock_.Now();
    Error err = connectAndServe(ctx);
    if (!err) {
      log::Debug("Mesh session ended cleanly (context cancelled), stopping reconnect loop");
      return Error();
    }
    backoff.SessionLasted(clock_.Now() - start);
    if (auto reason = sessionLimitReason(err)) {
      if (o_.OnSessionTerminate) {
        o_.OnSessionTerminate(reason->empty() ? std::string(core::kTunnelTerminateSessionLimit)
                                              : *reason);
      }
      return err;
    }
    if (IsPermanentError(err)) return err;
    if (o_.ShouldSkipBackoff && o_.ShouldSkipBackoff()) {
      log::Info(fmt::format("Switchover requested, reconnecting immediately: {}", identifier()),
                {{"error", err}});
      backoff.Reset();
      continue;
    }
    log::Warn(fmt::format("Connection lost, reconnecting: {}", identifier()),
              {{"retry_in", backoff.Current()}, {"error", err}});
    if (o_.OnConnectError) o_.OnConnectError(err);
    if (!clock_.Sleep(ctx, backoff.Current())) {
      log::Info(fmt::format("Reconnect cancelled: {}", identifier()));
      return Error();
    }
    log::Info(fmt::format("Attempting reconnect: {}", identifier()));
    backoff.Grow();
  }
}

void MeshClientImpl::tuneSocket(const netutil::TcpConn& conn) {
  if (Error err = netutil::SetTCPNotsentLowat(conn, kNotsentLowat)) {
    log::Debug("Failed to set TCP_NOTSENT_LOWAT on mesh socket", {{"error", err}});
  }
  if (Error err = netutil::SetTCPCongestion(conn, kCongestion)) {
    log::Info("TCP_CONGESTION setsockopt failed, using kernel default",
              {{"error", err}, {"algo", kCongestion}});
  }
}

Error MeshClientImpl::connectAndServe(const base::Context& ctx) {
  if (ctx.Done()) return Error();
  // Whatever fails once the connection context has ended is the end, not a failure.
  auto failed = [&](Error err) { return ctx.Done() ? Error() : err; };

  base::Result<MeshCredentials> creds = o_.RefreshMeshCredentials(ctx);
  if (!creds) return failed(creds.Err());

  base::Result<netutil::TcpConn> tcp = connector_->Dial(ctx, creds->Address);
  if (!tcp) return failed(tcp.Err().Wrap("Failed to connect to mesh node"));
  tuneSocket(*tcp);
  std::string remote;
  if (auto ra = tcp->RemoteAddr()) remote = ra->String();

  base::Result<std::shared_ptr<MeshLink>> linked =
      connector_->Handshake(ctx, std::move(*tcp), *creds);
  if (!linked) return failed(linked.Err().Wrap("Failed to establish mesh SSH connection"));
  std::shared_ptr<MeshLink> link = std::move(*linked);
  if (ctx.Done()) {
    link->Close();
    return Error();
  }

  auto s = std::make_shared<Session>();
  std::tie(s->ctx, s->cancel) = base::WithCancel(ctx);
  s->link = link;
  auto hook = std::make_shared<CleanupHook>();
  hook->s = s;
  setCleanupFn(hook);

  base::Task filter = base::Task::Start(
      "mesh-filter", [this, s] { handleIncomingRequests(s); }, base::kLargeStackSize);
  // The session's end, the connection context's included, closes the connection at once; no
  // thread waits for it.
  s->ctx.AfterDone([s] { s->link->Close(); });
  std::make_shared<Keepalive>(s, timing_)->Start();

  if (o_.OnConnected) o_.OnConnected(remote);
  {
    std::lock_guard<std::mutex> lk(lock_);
    addr_ = creds->Address;
  }
  log::Info("mesh SSH session established", {{"node", creds->Address}});

  // The handler runs on this thread. A link failure cancels the session and closes the
  // connection, which ends the handler; the failure then wins over the handler's result.
  Error result;
  try {
    result = o_.OnMeshChannel(s->ctx, s->link);
  } catch (const std::exception& e) {
    result = base::Errorf("mesh session handler failed: {}", e.what());
  }
  if (auto waiting = s->outcome.TakeLink()) result = *waiting;

  runCleanup(hook);
  filter.Join();
  return failed(result);
}

void MeshClientImpl::handleIncomingRequests(const std::shared_ptr<Session>& s) {
  while (std::shared_ptr<IncomingRequest> req = s->link->NextRequest()) {
    switch (ClassifyRequest(req->Type())) {
      case LinkRequest::kSessionExpiring:
        handleSessionExpiring(*req);
        continue;
      case LinkRequest::kTunnelTerminate:
        handleTunnelTerminate(*req, s);
        continue;
      case LinkRequest::kOther:
        break;
    }
    auto tracked = std::make_shared<TrackedRequest>(req);
    bool handled = false;
    if (o_.OnMeshGlobalRequest) {
      try {
        handled = o_.OnMeshGlobalRequest(tracked);
      } catch (const std::exception& e) {
        log::Error("mesh request handler failed",
                   {{"request", base::EscapeControl(req->Type())}, {"error", e.what()}});
      }
    }
    if (!handled) {
      log::Debug("Refusing unknown mesh request", {{"request", base::EscapeControl(req->Type())}});
    }
    // Refused, or handled without an answer: replies are matched by order, so one withheld
    // reply would shift every later one and leave the node waiting.
    if (!tracked->Replied()) tracked->Reply(false, "");
  }
}

void MeshClientImpl::handleSessionExpiring(IncomingRequest& req) {
  core::SessionExpiringPayload p;
  if (!req.Payload().empty()) {
    if (Error err = core::DecodePayload(req.Payload(), p)) {
      log::Warn("Failed to parse mesh session-expiring payload", {{"error", err}});
      p.ExpiresIn = 0;
    }
  }
  base::Duration in = base::SaturatingMul(std::chrono::seconds(1), p.ExpiresIn);
  log::Warn(fmt::format("Mesh session will expire in {}", base::FormatDuration(in)));
  req.Reply(true, "");
}

void MeshClientImpl::handleTunnelTerminate(IncomingRequest& req,
                                           const std::shared_ptr<Session>& s) {
  core::TunnelTerminatePayload p;
  if (!req.Payload().empty()) {
    if (Error err = core::DecodePayload(req.Payload(), p)) {
      log::Warn("Failed to parse mesh tunnel-terminate payload", {{"error", err}});
      p.Reason.clear();
    }
  }
  bool limit = p.Reason == core::kTunnelTerminateSessionLimit;
  log::Log(limit ? log::Level::kWarn : log::Level::kError,
           "Received mesh tunnel terminate from server", {{"reason", p.Reason}});
  req.Reply(true, "");
  std::string message = TerminationMessage(p.Reason);
  if (o_.TerminationNotify) o_.TerminationNotify(p.Reason, message);
  if (limit) postLinkFailure(s, meshSessionLimitErr(p.Reason));
}

}  // namespace

LinkRequest ClassifyRequest(std::string_view name) {
  if (name == core::kMeshRequestSessionExpiring) return LinkRequest::kSessionExpiring;
  if (name == core::kMeshRequestTunnelTerminate) return LinkRequest::kTunnelTerminate;
  return LinkRequest::kOther;
}

std::string TerminationMessage(std::string_view reason) {
  if (reason == core::kTunnelTerminateDeleted) return "Mesh device was deleted";
  if (reason == core::kTunnelTerminateSuspended) return "Mesh device was suspended";
  if (reason == core::kTunnelTerminateSessionLimit) return "Mesh session time limit reached";
  return "Mesh session terminated by server";
}

Error meshSessionLimitErr(std::string_view reason) {
  std::string text(kSessionLimitText);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return Error::New(std::move(text), base::ErrorKind::kSessionLimit);
}

std::optional<std::string> sessionLimitReason(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    // Wrappers pass the kind of their cause on: look for the error that carries it itself.
    if (Error c = e.Cause(); c && c.Is(base::ErrorKind::kSessionLimit)) continue;
    if (!e.Is(base::ErrorKind::kSessionLimit)) return std::nullopt;
    std::string_view m = e.Message();
    std::string prefix = std::string(kSessionLimitText) + ": ";
    if (m.substr(0, prefix.size()) == prefix) return std::string(m.substr(prefix.size()));
    return std::string();
  }
  return std::nullopt;
}

Error meshKeepAliveTimeoutErr() {
  return Error::New("Keepalive timeout");
}

bool IsPermanentError(const Error& err) {
  return core::IsPermanentError(err);
}

bool IsClosedNetwork(const Error& err) {
  return err && err.Message().find("use of closed network connection") != std::string::npos;
}

base::Result<std::shared_ptr<MeshClient>> NewMeshClientWith(
    const MeshOptions* options, std::shared_ptr<MeshConnector> connector, MeshTiming timing) {
  if (options == nullptr) return Error::New("mesh options is nil");
  if (!options->RefreshMeshCredentials) return Error::New("RefreshMeshCredentials is required");
  if (!options->OnMeshChannel) return Error::New("OnMeshChannel is required");
  if (!connector) return Error::New("mesh connector is nil");
  MeshOptions o = *options;
  if (!o.TerminationNotify) {
    o.TerminationNotify = [](const std::string& reason, const std::string& message) {
      log::Warn("mesh tunnel terminated by control plane",
                {{"reason", reason}, {"message", message}});
    };
  }
  return std::shared_ptr<MeshClient>(
      std::make_shared<MeshClientImpl>(std::move(o), std::move(connector), timing));
}

}  // namespace vover::client
