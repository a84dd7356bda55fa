#include "cmd/vover/run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "base/build_info.hpp"
#include "base/channel.hpp"
#include "base/task.hpp"
#include "client/ssh_link.hpp"
#include "cmd/vover/process.hpp"
#include "cmd/vover/wg_plane.hpp"
#include "exithost/host.hpp"
#include "exitprobe/probe.hpp"
#include "fallbackmonitor/monitor.hpp"
#include "ipc/http_server.hpp"
#include "ipc/socket.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "netutil/resolver.hpp"
#include "netutil/server_resolver.hpp"
#include "tun/linux_device.hpp"
#include "tundns/linux_dns.hpp"
#include "tunlink/iface.hpp"
#include "tunroute/linux_router.hpp"
#include "vover/api.hpp"
#include "vover/control_plane_client.hpp"
#include "vover/country_preset.hpp"
#include "vover/daemon.hpp"
#include "vover/device_credentials.hpp"
#include "wg/keys.hpp"

namespace vover::entry {

using base::Error;

namespace {

// The real components built so far; the others stay absent until their modules exist.
daemon::Components realComponents(const std::string& stateDir) {
  daemon::Components c;
  c.newRouter = [] { return tunroute::New(); };
  c.newMeshClient = client::NewMeshClient;
  c.buildMeshSSHConfig = daemon::buildMeshSSHConfig;
  c.newControlPlane = daemon::NewControlPlane;
  c.loadDeviceKey = daemon::loadOrGenerateDeviceKey;
  c.generateWGKeypair = wg::generateWGKeypair;
  c.openTun = [](const std::string& name, int mtu) { return tun::Open(name, mtu); };
  c.removeStaleLink = tunlink::removeNonTunLink;
  c.configureTunIP = tunlink::configureTunIP;
  c.configureTunIPv6 = tunlink::configureTunIPv6;
  c.newDNSManager = []() -> std::shared_ptr<tundns::Manager> { return tundns::New(); };
  c.systemResolver = netutil::SystemResolver;
  c.serverResolver = netutil::ServerResolver;
  c.newExitProbe = []() -> std::shared_ptr<daemon::ExitProbe> { return exitprobe::New(); };
  c.newFallbackMonitor =
      [](daemon::FallbackMonitorConfig cfg) -> std::shared_ptr<daemon::FallbackMonitor> {
    return fallbackmonitor::New(std::move(cfg));
  };
  // Exit hosting: one host record for the process, kept beside the state file.
  auto host = std::make_shared<exithost::ExitHost>(exithost::HostOptions{.stateDir = stateDir});
  c.ensureAdvertiseExit = [host](const std::string& iface, const base::Prefix& subnet) {
    return host->EnsureAdvertiseExit(iface, subnet);
  };
  c.ensureExitForwarding = [host](const std::string& iface) {
    return host->EnsureExitForwarding(iface);
  };
  c.reconcileAdvertiseExit = [host](const std::string& iface) { return host->Reconcile(iface); };
  c.teardownAdvertiseExit = [host] { host->TeardownAdvertiseExit(); };
  c.teardownExitForwarding = [host](const std::string& iface) {
    host->TeardownExitForwarding(iface);
  };
  c.hasIPv6Uplink = exithost::HasIPv6Uplink;
  c.consumedPrefixCutOff = tunroute::ConsumedPrefixCutOff;
  c.newCountryPresetFetcher = daemon::NewCountryPresetFetcher;
  // The kernel WireGuard plane; a kernel without it is found out per session (wgAvailable).
  AddKernelWireGuard(c);
  return c;
}

// Cancels a context on SIGTERM or SIGINT, read from a signalfd by a task of its own, until it
// is destroyed.
class SignalContext {
 public:
  SignalContext() {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    stopfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sigfd_ < 0 || stopfd_ < 0) {
      log::Warn("signal handling unavailable", {{"error", Error::FromErrno(errno, "signalfd")}});
      return;
    }
    task_ = base::Task::Start("signals", [this] { loop(); });
  }
  ~SignalContext() {
    if (task_.Valid()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopfd_, &one, sizeof one);
      task_.Join();
    }
    if (sigfd_ >= 0) ::close(sigfd_);
    if (stopfd_ >= 0) ::close(stopfd_);
  }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& Context() const { return ctx_; }

 private:
  void loop() {
    for (;;) {
      struct pollfd p[2] = {{sigfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      struct signalfd_siginfo si {};
      if (::read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) cancel_();
    }
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  int sigfd_ = -1;
  int stopfd_ = -1;
  base::Task task_;
};

}  // namespace

Error runDaemon(const base::Context& ctx, const RunOptions& opts) {
  if (log::IsFileOutput(opts.logOutput)) {
    if (Error err = redirectStdio(opts.logOutput)) {
      log::Warn("failed to redirect stdout/stderr to log file", {{"error", err}});
    } else if (opts.logFile != nullptr) {
      opts.logFile->SetStdioRedirected(true);
    }
  }
  raiseFileLimit();

  daemon::DaemonOptions dopts;
  dopts.components = realComponents(opts.stateDir);
  std::unique_ptr<daemon::Daemon> d = daemon::Daemon::New(opts.stateDir, std::move(dopts));

  auto listened = ipc::ListenIPC(opts.socketPath);
  if (!listened) return listened.Err();
  int listenFd = *listened;

  // Declared after the daemon, so it goes first: its handlers use the daemon.
  ipc::ServerOptions sopts;
  // The owner, like root, still gets in while other users hold every other connection.
  sopts.mayUseReserved = [&d](uint32_t uid) { return d->isIPCOwner(uid); };
  auto server = std::make_unique<ipc::HttpServer>(daemon::Handler(*d), sopts);
  // Carries at most one serving error, then is closed.
  base::Chan<Error> serveDone(1);
  base::Task serving = base::Task::Start("http-serve", [&server, listenFd, serveDone] {
    // Closed however serving ends: the shutdown below waits on it.
    struct Closer {
      base::Chan<Error> ch;
      ~Closer() { ch.Close(); }
    } closer{serveDone};
    Error err;
    try {
      err = server->Serve(listenFd);
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    }
    if (err) {
      log::Error("http server failed", {{"error", err}});
      serveDone.TrySend(err);
    }
  });

  (void)notifyServiceManager("READY=1");
  log::Info("daemon started", {{"version", base::BuildVersion},
                               {"commit", base::BuildCommit},
                               {"socket", opts.socketPath},
                               {"state_dir", opts.stateDir}});
  d->StartBackground(ctx);
  d->Resume(ctx);

  ctx.Wait();

  log::Info("shutting down");
  d->Shutdown();
  if (Error err = server->Shutdown(opts.serverShutdownLimit)) {
    log::Warn("shutdown error", {{"error", err}});
  }
  std::optional<Error> serveErr = serveDone.Recv(base::Context::Background());
  serving.Join();
  ::close(listenFd);
  server.reset();
  if (serveErr && *serveErr) return serveErr->Wrap("daemon error");

  ipc::RemoveIPCEndpoint(opts.socketPath);
  log::Info("daemon stopped");
  return Error();
}

Error runMain(const RunOptions& opts) {
  SignalContext signals;
  return runDaemon(signals.Context(), opts);
}

}  // namespace vover::entry
