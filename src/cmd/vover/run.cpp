#include "cmd/vover/run.hpp"

#include <malloc.h>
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
#include "base/clock.hpp"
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
#include "tundns/host/detect.hpp"
#include "tundns/linux_dns.hpp"
#include "tunlink/iface.hpp"
#include "tunroute/linux_router.hpp"
#include "vover/daemon.hpp"
#include "vover/enrolment/control_plane_client.hpp"
#include "vover/enrolment/credentials_openssl.hpp"
#include "vover/local_api/routes.hpp"
#include "vover/policy/country_preset.hpp"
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
  c.hostRoutes = tunroute::ReadHostRoutes;
  c.newCountryPresetFetcher = daemon::NewCountryPresetFetcher;
  // The kernel WireGuard plane; a kernel without it is found out per session (wgAvailable).
  AddKernelWireGuard(c);
  return c;
}

constexpr base::Duration kHeapTrimPeriod = std::chrono::seconds(10);

// Waits until ctx ends or a signal arrives on signalFd (-1: none).
void waitForStop(const base::Context& ctx, int signalFd) {
  int cfd = ctx.Fd();
  while (!ctx.Done()) {
    struct pollfd p[2] = {{cfd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    int n = ::poll(p, signalFd >= 0 ? 2 : 1, cfd >= 0 ? -1 : 200);
    if (n < 0 && errno != EINTR) {
      // No way to wait for signals: the context alone ends the run.
      ctx.Wait();
      return;
    }
    if (n > 0 && (p[1].revents & POLLIN) != 0) {
      struct signalfd_siginfo si {};
      if (::read(signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) return;
    }
  }
}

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
  // Ends with the caller's context, or at a stop signal.
  auto [runCtx, stop] = base::WithCancel(ctx);
  base::ScopedCancel stopOnReturn(stop);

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
  if (!tundns::host::BusBackendsBuiltIn()) {
    log::Info(
        "built without D-Bus: the systemd-resolved and NetworkManager DNS backends are absent; "
        "the host's DNS is set through resolvconf or /etc/resolv.conf");
  }
  // Memory freed in the middle of the heap goes back to the kernel now and then: after a burst
  // of connections or API calls glibc would keep it, for good when later blocks sit above it.
  base::Every(base::RealClock(), runCtx, kHeapTrimPeriod, base::RunOnTimerThread, [] {
    malloc_trim(0);
    return true;
  });
  d->StartBackground(runCtx);
  d->Resume(runCtx);

  waitForStop(runCtx, opts.stopSignalFd);
  stop();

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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) {
    log::Warn("signal handling unavailable", {{"error", Error::FromErrno(errno, "signalfd")}});
  }
  RunOptions o = opts;
  o.stopSignalFd = sigfd;
  Error err = runDaemon(base::Context::Background(), o);
  if (sigfd >= 0) ::close(sigfd);
  return err;
}

}  // namespace vover::entry
