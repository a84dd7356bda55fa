#include "client/mesh_loop.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/channel.hpp"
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
// A keepalive sender always ends once the connection is closed; this only bounds a transport
// that would not let it go.
constexpr base::Duration kSenderJoinLimit = std::chrono::seconds(10);

// How a session ends: failures of the link (two kept at most, later ones dropped, so posting
// never waits) and the handler's result.
class SessionOutcome {
 public:
  void PostLink(Error err) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (link_.size() >= 2) return;
      link_.push_back(std::move(err));
    }
    cv_.notify_all();
  }
  void PostHandler(Error err) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      handler_ = std::move(err);
    }
    cv_.notify_all();
  }
  // The first to arrive, a link error when both are there: (true, link error) or
  // (false, handler result).
  std::pair<bool, Error> WaitFirst() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !link_.empty() || handler_.has_value(); });
    if (!link_.empty()) return {true, takeLinkLocked()};
    return {false, *handler_};
  }
  Error WaitHandler() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return handler_.has_value(); });
    return *handler_;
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
  std::condition_variable cv_;
  std::deque<Error> link_;
  std::optional<Error> handler_;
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

void joinTask(base::Task& t) {
  if (t.Valid() && !t.Join(kSenderJoinLimit)) t.Detach();
}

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
  void keepAlive(const std::shared_ptr<Session>& s);
  bool ping(const std::shared_ptr<Session>& s);
  void linkFailure(const std::shared_ptr<Session>& s);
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
  base::Task keepalive = base::Task::Start("mesh-keepalive", [this, s] { keepAlive(s); });
  // Ends the session as soon as the connection context ends; the session's own end wakes it
  // too, and then the hook has already run.
  base::Task watcher = base::Task::Start("mesh-watch", [this, s, hook] {
    s->ctx.Wait();
    runCleanup(hook);
  });

  if (o_.OnConnected) o_.OnConnected(remote);
  {
    std::lock_guard<std::mutex> lk(lock_);
    addr_ = creds->Address;
  }
  log::Info("mesh SSH session established", {{"node", creds->Address}});

  base::Task handler = base::Task::Start(
      "mesh-handler",
      [this, s] {
        Error err;
        try {
          err = o_.OnMeshChannel(s->ctx, s->link);
        } catch (const std::exception& e) {
          err = base::Errorf("mesh session handler failed: {}", e.what());
        }
        s->outcome.PostHandler(std::move(err));
      },
      base::kLargeStackSize);

  Error result;
  auto [isLink, first] = s->outcome.WaitFirst();
  if (isLink) {
    // The handler must stop now: cancelling the session as well as closing the connection
    // ends it even when it only watches the session context.
    runCleanup(hook);
    s->outcome.WaitHandler();
    result = first;
  } else if (auto waiting = s->outcome.TakeLink()) {
    result = *waiting;
  } else {
    result = first;
  }

  runCleanup(hook);
  handler.Join();
  watcher.Join();
  keepalive.Join();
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
  if (limit) {
    s->outcome.PostLink(meshSessionLimitErr(p.Reason));
    s->link->Close();
  }
}

void MeshClientImpl::keepAlive(const std::shared_ptr<Session>& s) {
  if (!ping(s)) return;
  base::Ticker ticker(timing_.keepaliveInterval);
  while (ticker.Wait(s->ctx)) {
    if (!ping(s)) return;
  }
}

bool MeshClientImpl::ping(const std::shared_ptr<Session>& s) {
  base::Chan<Error> result(1);
  std::shared_ptr<MeshLink> link = s->link;
  base::Task sender = base::Task::Start("mesh-ka-send", [link, result] {
    auto r = link->SendRequest(core::kMeshRequestKeepalive, true, "");
    result.TrySend(r ? Error() : r.Err());
  });
  bool ok = false;
  std::optional<Error> got = result.RecvFor(s->ctx, timing_.keepaliveTimeout);
  if (s->ctx.Done()) {
    // The session ended (its close may be what failed the send): the ping ends silently.
  } else if (!got) {
    log::Warn(fmt::format("Mesh SSH keepalive timed out after {}",
                          base::FormatDuration(timing_.keepaliveTimeout)));
    linkFailure(s);
  } else if (!*got) {
    // Accepted or refused: either way the node answered.
    ok = true;
  } else {
    if (!IsClosedNetwork(*got)) {
      log::Error(fmt::format("Mesh SSH keepalive failed: {}", base::EscapeControl(got->Message())));
    }
    linkFailure(s);
  }
  // When the session ended first the watcher closes the connection, which ends the sender.
  joinTask(sender);
  return ok;
}

void MeshClientImpl::linkFailure(const std::shared_ptr<Session>& s) {
  s->outcome.PostLink(meshKeepAliveTimeoutErr());
  s->cancel();
  s->link->Close();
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
