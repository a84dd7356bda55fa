#pragma once

// Fakes of every component the daemon holds. Each records its calls in one shared CallLog as
// "<component>.<Operation>" and returns the failure injected there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/time.hpp"
#include "client/mesh_client.hpp"
#include "fakes/call_log.hpp"
#include "tun/device.hpp"
#include "tundns/manager.hpp"
#include "vover/policy/country_preset.hpp"
#include "vover/policy/exit_probe.hpp"
#include "vover/policy/fallback_monitor.hpp"
#include "vover/session/node_selector.hpp"
#include "wg/device.hpp"
#include "wg/health.hpp"
#include "wg/probe.hpp"

namespace vover::fakes {

class FakeDnsManager : public tundns::Manager {
 public:
  explicit FakeDnsManager(CallLog& log) : log_(log) {}
  void AddPeer(const core::MeshPeerInfo& peer) override { log_.Record("dns.AddPeer " + peer.IP); }
  base::Error Cleanup() override { return log_.Record("dns.Cleanup"); }
  base::Error Configure(const tundns::ManagerConfig& config) override {
    return log_.Record("dns.Configure " + config.TunInterface);
  }
  void RemovePeer(std::string_view ip) override {
    log_.Record("dns.RemovePeer " + std::string(ip));
  }
  void UpdatePeers(const std::vector<core::MeshPeerInfo>& peers) override {
    log_.Record("dns.UpdatePeers " + std::to_string(peers.size()));
  }

 private:
  CallLog& log_;
};

// A TUN device without a kernel: Read hands out the packets of Inject and otherwise waits
// until the read deadline passes or the device is closed; Write keeps what it got.
class FakeTunDevice : public tun::Device, public tun::ReadDeadliner {
 public:
  explicit FakeTunDevice(CallLog& log, std::string name = "zelk", int mtu = 1400)
      : log_(log), name_(std::move(name)), mtu_(mtu) {}
  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return log_.Record("tun.Close");
  }
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  base::Result<size_t> Read(uint8_t* buf, size_t len) override {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (closed_)
        return base::Error::New("read from TUN: file already closed", base::ErrorKind::kClosed);
      if (!in_.empty()) {
        std::string p = std::move(in_.front());
        in_.erase(in_.begin());
        size_t n = std::min(len, p.size());
        std::copy(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n), buf);
        return p.size();
      }
      if (deadline_ && !deadline_->After(base::Time::Now())) {
        return base::Error::New("read from TUN: i/o timeout", base::ErrorKind::kTimeout);
      }
      if (deadline_) {
        cv_.wait_for(lk, deadline_->Sub(base::Time::Now()));
      } else {
        cv_.wait(lk);
      }
    }
  }
  base::Result<size_t> Write(const uint8_t* packet, size_t len) override {
    std::lock_guard<std::mutex> lk(mu_);
    written_.emplace_back(reinterpret_cast<const char*>(packet), len);
    return len;
  }
  base::Error SetReadDeadline(base::Time t) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      deadline_.reset();
      if (!t.IsZero()) deadline_ = t;
    }
    cv_.notify_all();
    return {};
  }
  // A packet for the next Read.
  void Inject(std::string packet) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      in_.push_back(std::move(packet));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Written() const {
    std::lock_guard<std::mutex> lk(mu_);
    return written_;
  }

 private:
  CallLog& log_;
  std::string name_;
  int mtu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<base::Time> deadline_;
  std::vector<std::string> in_;
  std::vector<std::string> written_;
};

// The WireGuard interface. WaitHandshake follows a script, one step per call: a handshake, a
// time-out, or a wait until its context ends (returning the context's error). Past the script,
// or without one, it returns at once with the failure injected for "wg.WaitHandshake" (none: a
// handshake).
class FakeWgDevice : public wg::Device {
 public:
  enum class Wait { kHandshake, kTimeout, kUntilContextEnds };

  explicit FakeWgDevice(CallLog& log) : log_(log) {}
  base::Error Destroy() override { return log_.Record("wg.Destroy"); }
  base::Error UpdatePeer(const wg::Key&, const base::AddrPort& endpoint) override {
    return log_.Record("wg.UpdatePeer " + endpoint.String());
  }
  base::Error SetExitAllowedIPs(bool enabled) override {
    return log_.Record(std::string("wg.SetExitAllowedIPs ") + (enabled ? "true" : "false"));
  }
  base::Error SetConsumedAllowedIPs(const std::vector<base::Prefix>& subnets) override {
    std::string text;
    for (const auto& p : subnets) text += (text.empty() ? "" : ",") + p.String();
    return log_.Record("wg.SetConsumedAllowedIPs " + text);
  }
  base::Error WaitHandshake(const base::Context& ctx, base::Duration timeout) override {
    std::optional<Wait> step;
    {
      std::lock_guard<std::mutex> lk(mu_);
      lastTimeout_ = timeout;
      if (!script_.empty()) {
        step = script_.front();
        script_.erase(script_.begin());
      }
    }
    base::Error injected = log_.Record("wg.WaitHandshake");
    if (!step) return injected;
    switch (*step) {
      case Wait::kHandshake:
        return base::Error();
      case Wait::kTimeout:
        return base::Error::New("no handshake within " + base::FormatDuration(timeout),
                                base::ErrorKind::kTimeout);
      case Wait::kUntilContextEnds:
        ctx.Wait();
        return ctx.Err();
    }
    return base::Error();
  }

  // Appends steps to the script of WaitHandshake.
  void ScriptWaits(std::vector<Wait> steps) {
    std::lock_guard<std::mutex> lk(mu_);
    script_.insert(script_.end(), steps.begin(), steps.end());
  }
  base::Duration LastTimeout() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lastTimeout_;
  }

 private:
  CallLog& log_;
  mutable std::mutex mu_;
  std::vector<Wait> script_;
  base::Duration lastTimeout_{0};
};

// The health watch of the server peer (the startWGMonitor component): Start hands out a status
// channel that the test feeds (Report) or closes (Close); it closes by itself when the
// session's context ends, as the real watch's task does. Records "wgmonitor.Start" and
// "wgmonitor.Stop".
class FakeWgMonitor {
 public:
  explicit FakeWgMonitor(CallLog& log) : log_(log) {}

  std::function<wg::MonitorHandle(const base::Context&, const wg::MonitorOptions&)> Starter() {
    return [this](const base::Context& ctx, const wg::MonitorOptions& opts) {
      wg::MonitorHandle h;
      {
        std::lock_guard<std::mutex> lk(mu_);
        options_ = opts;
        status_ = h.status;
      }
      ctx.AfterDone([status = h.status] { status.Close(); });
      h.stop = [this] { log_.Record("wgmonitor.Stop"); };
      log_.Record("wgmonitor.Start");
      return h;
    };
  }
  // A status on the channel of the last Start.
  bool Report(wg::HealthStatus st) {
    std::lock_guard<std::mutex> lk(mu_);
    return status_ && status_->TrySend(st);
  }
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (status_) status_->Close();
  }
  // The options of the last Start.
  std::optional<wg::MonitorOptions> Options() const {
    std::lock_guard<std::mutex> lk(mu_);
    return options_;
  }

 private:
  CallLog& log_;
  mutable std::mutex mu_;
  std::optional<base::Chan<wg::HealthStatus>> status_;
  std::optional<wg::MonitorOptions> options_;
};

// The echo of the gateway-loss probe (the pingOnce component): `answer` tells, by the ping's
// number (from 1), whether it is answered; every ping counts, and its target and limit are kept.
class FakePinger {
 public:
  explicit FakePinger(std::function<bool(int)> answer = nullptr) : answer_(std::move(answer)) {}

  std::function<base::Result<base::Duration>(const base::Context&, const base::Addr&,
                                             base::Duration)>
  Func() {
    return [this](const base::Context&, const base::Addr& ip,
                  base::Duration limit) -> base::Result<base::Duration> {
      std::function<bool(int)> answer;
      int n;
      {
        std::lock_guard<std::mutex> lk(mu_);
        n = ++count_;
        target_ = ip;
        limit_ = limit;
        answer = answer_;
      }
      cv_.notify_all();
      if (answer && answer(n)) return base::Duration(std::chrono::milliseconds(1));
      return base::Error::New("icmp echo timeout", base::ErrorKind::kTimeout);
    };
  }
  void SetAnswer(std::function<bool(int)> answer) {
    std::lock_guard<std::mutex> lk(mu_);
    answer_ = std::move(answer);
  }
  int Count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return count_;
  }
  // Numbers the pings from 1 again.
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    count_ = 0;
  }
  base::Addr Target() const {
    std::lock_guard<std::mutex> lk(mu_);
    return target_;
  }
  base::Duration Limit() const {
    std::lock_guard<std::mutex> lk(mu_);
    return limit_;
  }
  // Waits until n pings were sent; false at the limit.
  bool WaitCount(int n, base::Duration limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<bool(int)> answer_;
  int count_ = 0;
  base::Addr target_;
  base::Duration limit_{0};
};

// The userspace handshake probe (the probeWG component): each call takes the next scripted
// result (past the script: a failure), records "wgprobe.Probe" and keeps its options.
class FakeWgProbe {
 public:
  explicit FakeWgProbe(CallLog& log) : log_(log) {}

  std::function<base::Error(const base::Context&, wg::probe::ProbeOptions)> Func() {
    return [this](const base::Context&, wg::probe::ProbeOptions opts) {
      base::Error result =
          base::Error::New("wgprobe: handshake timeout", base::ErrorKind::kTimeout);
      {
        std::lock_guard<std::mutex> lk(mu_);
        options_.push_back(opts);
        if (!script_.empty()) {
          if (script_.front()) result = base::Error();
          script_.erase(script_.begin());
        }
      }
      log_.Record("wgprobe.Probe");
      return result;
    };
  }
  // Appends results: true a handshake, false a failure.
  void Script(std::vector<bool> results) {
    std::lock_guard<std::mutex> lk(mu_);
    script_.insert(script_.end(), results.begin(), results.end());
  }
  std::vector<wg::probe::ProbeOptions> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return options_;
  }

 private:
  CallLog& log_;
  mutable std::mutex mu_;
  std::vector<bool> script_;
  std::vector<wg::probe::ProbeOptions> options_;
};

// An SSH session: requests are answered from `replies` by name (refused when absent), after
// the name's delay when `delays` has one; a name in `unanswered` waits until Close, as a request
// to a node that takes it and never answers. Close ends every wait with a closed error. Take mu
// to change the tables.
class FakeSSHConn : public client::SSHConn {
 public:
  explicit FakeSSHConn(CallLog& log) : log_(log) {}
  base::Result<client::RequestReply> SendRequest(std::string_view name, bool,
                                                 std::string_view payload) override {
    std::string n(name);
    if (base::Error err = log_.Record("ssh.SendRequest " + n)) return err;
    std::unique_lock<std::mutex> lk(mu);
    sent[n] = std::string(payload);
    auto closed = [this] { return closed_; };
    if (unanswered.count(n) != 0) {
      cv_.wait(lk, closed);
    } else if (auto d = delays.find(n); d != delays.end()) {
      cv_.wait_for(lk, d->second, closed);
    }
    if (closed_) return base::Error::New("ssh: connection closed", base::ErrorKind::kClosed);
    auto it = replies.find(n);
    return it == replies.end() ? client::RequestReply{} : it->second;
  }
  base::Result<std::shared_ptr<client::MeshChannel>> OpenChannel(const base::Context&,
                                                                 std::string_view type,
                                                                 std::string_view) override {
    if (base::Error err = log_.Record("ssh.OpenChannel " + std::string(type))) return err;
    return base::Error::New("fake SSH connection opens no channels");
  }
  void Close() override {
    {
      std::lock_guard<std::mutex> lk(mu);
      closed_ = true;
    }
    cv_.notify_all();
    log_.Record("ssh.Close");
  }

  std::mutex mu;
  std::map<std::string, client::RequestReply> replies;
  std::map<std::string, base::Duration> delays;
  std::set<std::string> unanswered;
  // The last payload sent under each name.
  std::map<std::string, std::string> sent;

 private:
  CallLog& log_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class FakeIncomingRequest : public client::IncomingRequest {
 public:
  FakeIncomingRequest(std::string type, bool wantReply, std::string payload)
      : type_(std::move(type)), wantReply_(wantReply), payload_(std::move(payload)) {}
  const std::string& Type() const override { return type_; }
  bool WantReply() const override { return wantReply_; }
  const std::string& Payload() const override { return payload_; }
  base::Error Reply(bool accepted, std::string_view payload) override {
    std::lock_guard<std::mutex> lk(mu_);
    replied = true;
    replyAccepted = accepted;
    replyPayload = std::string(payload);
    return base::Error();
  }
  bool replied = false;
  bool replyAccepted = false;
  std::string replyPayload;

 private:
  std::mutex mu_;
  std::string type_;
  bool wantReply_;
  std::string payload_;
};

// The reconnect loop: Start blocks until its context ends (returning no error), or until the
// test ends it with Finish. Stop records whether the connection context had already ended.
class FakeMeshClient : public client::MeshClient {
 public:
  FakeMeshClient(CallLog& log, client::MeshOptions options)
      : options(std::move(options)), log_(log) {}

  base::Error Start(const base::Context& ctx) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ctx_ = ctx;
    }
    log_.Record("mesh.Start");
    auto result = finish_.Recv(ctx);
    if (result) return *result;
    // The context ended first: a loop may still report an error it met on the way out.
    std::lock_guard<std::mutex> lk(mu_);
    return errorAfterCancel_;
  }

  void Stop() override {
    bool done;
    {
      std::lock_guard<std::mutex> lk(mu_);
      done = ctx_ && ctx_->Done();
    }
    log_.Record(done ? "mesh.Stop (context ended)" : "mesh.Stop (context live)");
  }

  // Ends Start with err (no error: a clean end).
  void Finish(base::Error err) { finish_.TrySend(std::move(err)); }
  // Start returns err when its context ends.
  void ErrorAfterCancel(base::Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    errorAfterCancel_ = std::move(err);
  }
  std::optional<base::Context> Context() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ctx_;
  }

  const client::MeshOptions options;

 private:
  CallLog& log_;
  mutable std::mutex mu_;
  std::optional<base::Context> ctx_;
  base::Error errorAfterCancel_;
  base::Chan<base::Error> finish_{1};
};

// The real selector (candidates, picks, marks) whose teardown reset and periodic probe are
// recorded; the periodic probe only waits for its context.
class FakeNodeSelector : public daemon::NodeSelector {
 public:
  explicit FakeNodeSelector(CallLog& log, base::Clock& clock = base::RealClock(),
                            daemon::ProbeRTTFunc probe = daemon::probeRTT)
      : daemon::NodeSelector(clock, std::move(probe)), log_(log) {}
  void Reset() override {
    log_.Record("selector.Reset");
    daemon::NodeSelector::Reset();
  }
  void RunPeriodicProbe(const base::Context& ctx, base::Duration period) override {
    log_.Record("selector.RunPeriodicProbe " + base::FormatDuration(period));
    ctx.Wait();
    log_.Record("selector.RunPeriodicProbe ended");
  }

 private:
  CallLog& log_;
};

// A probe whose reachable flag the test sets; its target is recorded.
class FakeExitProbe : public daemon::ExitProbe {
 public:
  explicit FakeExitProbe(CallLog& log) : log_(log) {}
  void Start() override { log_.Record("probe.Start"); }
  void Stop() override { log_.Record("probe.Stop"); }
  void SetTarget(std::optional<base::Addr> target) override {
    log_.Record("probe.SetTarget " + (target ? target->String() : std::string("-")));
  }
  bool Reachable() const override { return reachable.load(); }

  std::atomic<bool> reachable{true};

 private:
  CallLog& log_;
};

class FakeFallbackMonitor : public daemon::FallbackMonitor {
 public:
  FakeFallbackMonitor(CallLog& log, daemon::FallbackMonitorConfig cfg)
      : config(std::move(cfg)), log_(log) {}
  void Start() override { log_.Record("monitor.Start"); }
  void Stop() override { log_.Record("monitor.Stop"); }

  const daemon::FallbackMonitorConfig config;

 private:
  CallLog& log_;
};

// The country-preset fetcher: Fetch answers from `details` by code, FetchMany from
// `prefixes`. Hold makes every FetchMany wait until Release or the end of its context
// ("presets.FetchMany ended by its context" is recorded then, and the context's error
// returned).
class FakeCountryPresetFetcher : public daemon::CountryPresetFetcher {
 public:
  FakeCountryPresetFetcher(CallLog& log, std::string dir,
                           daemon::DeviceTokenClientFactory newClient = nullptr)
      : dir(std::move(dir)), newClient(std::move(newClient)), log_(log) {}

  base::Result<api::MeshCountryPresetDetail> Fetch(const base::Context&, const std::string&,
                                                   const std::string&,
                                                   const std::string& code) override {
    if (base::Error err = log_.Record("presets.Fetch " + code)) return err;
    std::lock_guard<std::mutex> lk(mu);
    auto it = details.find(code);
    if (it == details.end()) return base::Error::New("no preset for " + code);
    return it->second;
  }

  base::Result<std::vector<std::string>> FetchMany(const base::Context& ctx,
                                                   const std::string& address,
                                                   const std::string& token,
                                                   const std::vector<std::string>& codes) override {
    std::string call = "presets.FetchMany";
    for (auto& c : codes) call += " " + c;
    if (base::Error err = log_.Record(call)) return err;
    std::unique_lock<std::mutex> lk(mu);
    lastAddress = address;
    lastToken = token;
    while (held_ && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(5));
    if (ctx.Done()) {
      log_.Record("presets.FetchMany ended by its context");
      return ctx.Err();
    }
    return prefixes;
  }

  void Hold() {
    std::lock_guard<std::mutex> lk(mu);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(mu);
      held_ = false;
    }
    cv_.notify_all();
  }

  const std::string dir;
  const daemon::DeviceTokenClientFactory newClient;
  std::mutex mu;
  std::vector<std::string> prefixes;
  std::map<std::string, api::MeshCountryPresetDetail> details;
  std::string lastAddress, lastToken;

 private:
  CallLog& log_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace vover::fakes
