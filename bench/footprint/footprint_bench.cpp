// The daemon's footprint (bench/footprint/run.sh) and its throughput as a user sees it
// (bench/tun/run.sh): the built daemon, stripped, in the mesh world of tests/e2e (the fake
// control plane and the fake node across a veth), driven only through its socket.
//   footprint_bench --daemon PATH [--router PATH] [--daemon-env K=V]... [--seconds N]
//                   [--down-up N] [--node-loss N] [--api-clients N] [--api-seconds N]
//                   [--gtest_filter=Footprint.*|Throughput.*]
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh_world.hpp"
#include "proc_sample.hpp"
#include "ssh/algorithms.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;

// Path of the daemon binary, set by --daemon; both tests stop at once when it is empty, and every
// world that worldOptions builds without an argument runs it.
std::string gDaemon;
// Set by --router; when it is left empty, Footprint.Table adds no router rows and prints no router
// line.
std::string gRouter;
// One K=V entry for each --daemon-env, handed to every world as its daemonEnv, the router world
// included.
std::vector<std::string> gDaemonEnv;
// Length of each iperf3 run in seconds (its -t), also printed by the throughput test; main sets
// this and the four counts below with atoi, so a value that is not a number becomes 0.
int gSeconds = 10;
int gDownUp = 100;
int gNodeLoss = 20;
int gAPIClients = 12;
int gAPISeconds = 20;

// Builds the options that every world here shares; the default argument lets routerRows start the
// same world around the router binary instead of the daemon.
MeshWorld::Options worldOptions(const std::string& daemon = gDaemon) {
  MeshWorld::Options o;
  o.nodeTun = "zelkn";
  // As deployed: info lines only.
  o.logLevel = "info";
  // A resolver that refuses at once: lookups through it leave no waiting threads behind.
  o.resolvConf = std::string("nameserver ") + kNodeIP4 + "\n";
  o.daemonBin = daemon;
  o.daemonEnv = gDaemonEnv;
  return o;
}

// Converts a KiB figure to MB for the table, e.g. 7168 KiB prints as 7.0; the targets below
// compare the raw KiB figures against n * 1024.
double mb(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// The larger of each figure.
void keepPeak(ProcSample& peak, const ProcSample& s) {
  // A failed sample leaves the peak untouched, and ok turns true once any sample counts, so the
  // peak is ok only when at least one sample succeeded.
  if (!s.ok) return;
  peak.ok = true;
  peak.vmRSS = std::max(peak.vmRSS, s.vmRSS);
  peak.rssAnon = std::max(peak.rssAnon, s.rssAnon);
  peak.rssFile = std::max(peak.rssFile, s.rssFile);
  peak.pss = std::max(peak.pss, s.pss);
  peak.threads = std::max(peak.threads, s.threads);
  peak.fds = std::max(peak.fds, s.fds);
  peak.sharedLibs = std::max(peak.sharedLibs, s.sharedLibs);
}

// After the cycles: samples until threads and descriptors are back to the running ones (what
// the cycles started, lookups and the like, has ended), at most a minute; the last sample.
ProcSample backTo(pid_t pid, const ProcSample& running) {
  // The loop always takes one sample, and the deadline is checked only after each sample, so the
  // last one may end past the minute; the caller then sees counts that still differ in its
  // targets.
  auto until = std::chrono::steady_clock::now() + 60s;
  ProcSample s;
  do {
    s = SettledSample(pid, 3000ms, 15000ms);
    // Only threads and descriptors have to match exactly; memory is left to the targets of
    // afterTargets.
    if (s.threads == running.threads && s.fds == running.fds) break;
  } while (std::chrono::steady_clock::now() < until);
  return s;
}

// One line of the table: a label, its sample and the targets checked on it as (label, met) pairs;
// a missed target is only printed as NOT met and never fails a test.
struct Row {
  std::string name;
  ProcSample s;
  std::vector<std::pair<std::string, bool>> targets;
};

void printTable(const std::vector<Row>& rows) {
  std::printf("\n%-36s %7s %7s %7s %7s %7s %5s %5s  %s\n", "", "VmRSS", "RssAnon", "RssFile", "Pss",
              "threads", "fds", "libs", "targets");
  std::printf("%-36s %7s %7s %7s %7s\n", "", "MB", "MB", "MB", "MB");
  for (const auto& r : rows) {
    std::string t;
    for (const auto& [what, met] : r.targets) {
      if (!t.empty()) t += ", ";
      t += what + (met ? " met" : " NOT met");
    }
    // The targets column joins its entries with ", ", e.g. "VmRSS <= 7 MB met, Pss <= 9 MB NOT
    // met".
    std::printf("%-36s %7.1f %7.1f %7.1f %7.1f %7d %5d %5d  %s\n", r.name.c_str(), mb(r.s.vmRSS),
                mb(r.s.rssAnon), mb(r.s.rssFile), mb(r.s.pss), r.s.threads, r.s.fds, r.s.sharedLibs,
                t.c_str());
  }
  std::fflush(stdout);
}

// Flushes each progress line so that it shows while the long steps after it are still running.
void note(const std::string& what) {
  std::printf("  .. %s\n", what.c_str());
  std::fflush(stdout);
}

// wireguard-go, idle on a TUN device of its own in a namespace of its own.
ProcSample wireguardGoIdle() {
  // wireguard-go runs in the foreground (-f) on a TUN device with a unique name in a namespace of
  // its own, so it shares nothing with the mesh world; if it fails to start, a default sample
  // comes back and the caller checks its ok.
  NetNs ns("vfw");
  TempDir tmp("vover-fp-wg");
  HelperProcess wg;
  std::string dev = UniqueName("wgfp");
  if (!wg.Start({"wireguard-go", "-f", dev}, tmp.File("wg.log"), ns.Name())) return {};
  std::this_thread::sleep_for(2s);
  ProcSample s = SettledSample(wg.Pid());
  wg.Stop();
  return s;
}

// Samples the daemon every 100 ms until stopped; the peak of each figure.
class PeakSampler {
 public:
  // The thread starts inside the constructor, so stop_, mu_ and peak_ have to be declared before
  // t_: members are built in declaration order, and the thread would otherwise use fields not
  // built yet.
  explicit PeakSampler(pid_t pid)
      : t_([this, pid] {
          while (!stop_) {
            ProcSample s = SampleProcess(pid);
            {
              std::lock_guard<std::mutex> lk(mu_);
              keepPeak(peak_, s);
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  // Joins the thread even when a failing ASSERT leaves the scope early; Stop can be called twice,
  // because after the first join t_ is no longer joinable.
  ~PeakSampler() { Stop(); }
  // Returns the highest value of each figure among the samples taken 100 ms apart, so a spike
  // shorter than that can be missed.
  ProcSample Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    std::lock_guard<std::mutex> lk(mu_);
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  ProcSample peak_;
  std::thread t_;
};

struct IperfRun {
  double gbps = 0, bytes = 0;
  // CPU ticks of the measured process alone, summed over the whole client run including connect;
  // the iperf3 client's own CPU is not counted.
  long ticks = 0;  // of the measured process
};

// Runs the iperf3 client in the client namespace with JSON output (-J) and reads end.sum_received;
// output that does not parse or has no "end" records a nonfatal failure and returns zeros, which
// cpuPerGB turns into 0.
IperfRun iperf(const MeshWorld& w, const std::string& target, bool reverse, pid_t measured) {
  long before = SampleProcess(measured).cpuTicks;
  ShResult r = w.InClient("iperf3 -c " + target + " -p 5201 -t " + std::to_string(gSeconds) +
                          " --connect-timeout 3000 -J" + (reverse ? " -R" : ""));
  IperfRun out;
  out.ticks = SampleProcess(measured).cpuTicks - before;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) {
    ADD_FAILURE() << "iperf3 to " << target << ": " << r.out;
    return out;
  }
  const auto& s = j["end"]["sum_received"];
  out.gbps = s.value("bits_per_second", 0.0) / 1e9;
  out.bytes = s.value("bytes", 0.0);
  return out;
}

double cpuPerGB(const IperfRun& r) {
  // Ticks over the clock rate give seconds, e.g. 250 ticks at 100 per second is 2.5 s, and over
  // 5e9 bytes that is 0.5 s per GB; zero bytes gives 0 instead of a division by zero.
  double secs = static_cast<double>(r.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return r.bytes > 0 ? secs / (r.bytes / 1e9) : 0;
}

// One cycle: kill the fake node, wait for the daemon to report reconnecting, restart the node and
// its TUN, then wait for running; an ASSERT here leaves only this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void nodeLoss(MeshWorld& w, EventStream& events) {
  w.Node().Kill();
  ASSERT_FALSE(events.WaitState("reconnecting", 30s).is_null()) << Json(events.States()).dump();
  ASSERT_TRUE(w.Node().Restart());
  ASSERT_TRUE(w.ConfigureNodeTun());
  ASSERT_FALSE(events.WaitState("running", 60s).is_null()) << Json(events.States()).dump();
}

// The router build (scripts/router-build.sh) in a world of its own: idle, running on the relay
// and its peak under iperf3, with the router's targets (below wireguard-go's idle; 8 MB running).
std::vector<Row> routerRows(const ProcSample& wg) {
  // Uses EXPECT and returns the rows gathered so far; HasFailure counts every failure of the
  // current test, so a nonfatal one from earlier in Footprint.Table also ends this early.
  std::vector<Row> rows;
  const long mib = 1024;
  MeshWorld w(worldOptions(gRouter));
  EXPECT_TRUE(w.Start() && w.RefusePublicResolvers() && w.StartDaemon());
  if (::testing::Test::HasFailure()) return rows;
  pid_t pid = w.DaemonPid();
  note("router build: idle, not enrolled");
  std::this_thread::sleep_for(1s);
  ProcSample idle = SettledSample(pid);
  rows.push_back({"router build: idle, not enrolled",
                  idle,
                  {{"VmRSS < wireguard-go idle", idle.vmRSS < wg.vmRSS}}});
  EXPECT_EQ(w.Enroll().status, 200);
  UpRunning(w);
  if (::testing::Test::HasFailure()) return rows;
  note("router build: running on the relay");
  ProcSample running = SettledSample(pid, 3000ms);
  rows.push_back({"router build: running on the relay",
                  running,
                  {{"VmRSS <= 8 MB", running.vmRSS <= 8 * mib}}});
  HelperProcess server;
  TempDir tmp("vover-fp-iperf-router");
  EXPECT_TRUE(server.Start({"iperf3", "-s", "-B", kMeshGateway, "-p", "5201", "--forceflush"},
                           tmp.File("iperf3.log"), w.NodeNs()));
  EXPECT_TRUE(server.WaitForLog("Server listening")) << server.Log();
  // Sampling spans both iperf3 runs, so the peak row covers both directions together.
  PeakSampler sampler(pid);
  IperfRun up = iperf(w, kMeshGateway, false, pid);
  IperfRun down = iperf(w, kMeshGateway, true, pid);
  ProcSample peak = sampler.Stop();
  std::printf("  router build iperf3: client->node %.3f Gbit/s, node->client %.3f Gbit/s\n",
              up.gbps, down.gbps);
  rows.push_back({"router build: peak under iperf3", peak, {}});
  return rows;
}

// The phases run in a fixed order, each one built on the state the last one left: idle, enrolled,
// running, iperf3, down/up cycles, node losses and API load; every sample becomes a row, and the
// table is printed at the end.
TEST(Footprint, Table) {
  ASSERT_FALSE(gDaemon.empty()) << "--daemon PATH: the stripped daemon";
  std::vector<Row> rows;
  // wireguard-go is measured first, before this test's world is started.
  ProcSample wg = wireguardGoIdle();
  ASSERT_TRUE(wg.ok) << "wireguard-go did not run";

  MeshWorld w(worldOptions());
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.RefusePublicResolvers());
  ASSERT_TRUE(w.StartDaemon());
  pid_t pid = w.DaemonPid();
  const long mib = 1024;

  note("idle, not enrolled");
  std::this_thread::sleep_for(1s);
  ProcSample idle = SettledSample(pid);
  rows.push_back({"idle, not enrolled", idle, {{"VmRSS <= 7 MB", idle.vmRSS <= 7 * mib}}});

  ASSERT_EQ(w.Enroll().status, 200);
  note("enrolled, stopped");
  rows.push_back({"enrolled, stopped", SettledSample(pid), {}});

  ASSERT_NO_FATAL_FAILURE(UpRunning(w));
  note("running on the relay");
  ProcSample running = SettledSample(pid, 3000ms);
  // The running targets are shared by the settled running row and the iperf3 peak row, so both are
  // held to the same limits.
  auto runningTargets = [&](const ProcSample& s) {
    return std::vector<std::pair<std::string, bool>>{{"VmRSS <= 12 MB", s.vmRSS <= 12 * mib},
                                                     {"Pss <= 9 MB", s.pss <= 9 * mib},
                                                     {"threads <= 12", s.threads <= 12},
                                                     {"stretch VmRSS <= 8 MB", s.vmRSS <= 8 * mib}};
  };
  rows.push_back({"running on the relay", running, runningTargets(running)});

  note("iperf3 through the relay, both directions");
  {
    HelperProcess server;
    TempDir tmp("vover-fp-iperf");
    ASSERT_TRUE(server.Start({"iperf3", "-s", "-B", kMeshGateway, "-p", "5201", "--forceflush"},
                             tmp.File("iperf3.log"), w.NodeNs()));
    ASSERT_TRUE(server.WaitForLog("Server listening")) << server.Log();
    PeakSampler sampler(pid);
    IperfRun up = iperf(w, kMeshGateway, false, pid);
    IperfRun down = iperf(w, kMeshGateway, true, pid);
    ProcSample peak = sampler.Stop();
    std::printf("  iperf3: client->node %.3f Gbit/s, node->client %.3f Gbit/s\n", up.gbps,
                down.gbps);
    rows.push_back({"peak while iperf3 runs (sampled)", peak, runningTargets(peak)});
  }

  // Rows after each stress phase are compared with the running sample: the same thread and
  // descriptor counts, and VmRSS within 1024 KiB either way, e.g. 9000 KiB running and 9800 KiB
  // after is a difference of 800, which is met.
  auto afterTargets = [&](const ProcSample& s) {
    return std::vector<std::pair<std::string, bool>>{
        {"threads = " + std::to_string(running.threads), s.threads == running.threads},
        {"fds = " + std::to_string(running.fds), s.fds == running.fds},
        {"VmRSS within 1 MB", std::labs(s.vmRSS - running.vmRSS) <= mib}};
  };

  note(std::to_string(gDownUp) + " down/up cycles");
  // Each cycle posts down and then brings the daemon back to running; a failed cycle ends the
  // test.
  for (int i = 0; i < gDownUp; i++) {
    ApiReply down = w.Api("POST", "/api/v1/down");
    ASSERT_EQ(down.status, 200) << down.raw;
    ASSERT_NO_FATAL_FAILURE(UpRunning(w));
  }
  ProcSample afterDownUp = backTo(pid, running);
  rows.push_back({"after " + std::to_string(gDownUp) + " down/up cycles", afterDownUp,
                  afterTargets(afterDownUp)});

  note(std::to_string(gNodeLoss) + " node-loss cycles (the back-off grows to 16 s)");
  {
    // The event stream is opened before the first kill so that no state change is missed, and the
    // scope closes it before backTo samples.
    auto events = w.Events();
    ASSERT_TRUE(events->Ok());
    for (int i = 0; i < gNodeLoss; i++) ASSERT_NO_FATAL_FAILURE(nodeLoss(w, *events));
  }
  ProcSample afterLoss = backTo(pid, running);
  rows.push_back({"after " + std::to_string(gNodeLoss) + " node-loss cycles", afterLoss,
                  afterTargets(afterLoss)});

  note(std::to_string(gAPIClients) + " API clients calling up, down and status for " +
       std::to_string(gAPISeconds) + " s");
  {
    // Atomic because every client thread counts into them.
    std::atomic<int> calls{0}, failed{0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(gAPISeconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < gAPIClients; c++) {
      clients.emplace_back([&, c] {
        // Starting i at c staggers the clients, so client 0 begins with up, client 1 with down and
        // client 2 with status; the deadline is checked before each call, so an up, which may wait
        // 40 s, can run past it.
        for (int i = c; std::chrono::steady_clock::now() < until; i++) {
          ApiReply r;
          switch (i % 3) {
            case 0:
              r = w.Api("POST", "/api/v1/up", {{"data_plane", "ssh"}}, 40s);
              break;
            case 1:
              r = w.Api("POST", "/api/v1/down");
              break;
            default:
              r = w.Api("GET", "/api/v1/status");
          }
          calls++;
          // Status 0 is counted as a call that got no answer at all.
          if (r.status == 0) failed++;
        }
      });
    }
    for (auto& t : clients) t.join();
    std::printf("  %d calls, %d without an answer\n", calls.load(), failed.load());
  }
  // The last API call may have left the daemon down, so it is brought back to running before
  // backTo compares it with the running sample.
  ASSERT_NO_FATAL_FAILURE(UpRunning(w));
  ProcSample afterAPI = backTo(pid, running);
  rows.push_back({"after " + std::to_string(gAPIClients) + " API clients, " +
                      std::to_string(gAPISeconds) + " s",
                  afterAPI, afterTargets(afterAPI)});

  if (!gRouter.empty()) {
    for (Row& r : routerRows(wg)) rows.push_back(std::move(r));
  }
  rows.push_back({"wireguard-go idle (reference)", wg, {}});
  printTable(rows);
  std::printf("\nthreads running: %s\n", ThreadNames(running).c_str());
  // Thread names are listed only for the phases whose thread count differs from the running one.
  for (const auto* r : {&afterDownUp, &afterLoss, &afterAPI}) {
    if (r->threads != running.threads) std::printf("threads after: %s\n", ThreadNames(*r).c_str());
  }
  std::printf("daemon: %s", gDaemon.c_str());
  for (const auto& e : gDaemonEnv) std::printf(" %s", e.c_str());
  std::printf("\n");
  if (!gRouter.empty()) std::printf("router build: %s\n", gRouter.c_str());
}

// The whole daemon's relay, as a user runs it (`Up` on the relay against the fake node),
// beside OpenSSH's tunnel forwarding over the same veth, with the CPU seconds per GB of each.
TEST(Throughput, DaemonBesideSshW) {
  ASSERT_FALSE(gDaemon.empty()) << "--daemon PATH: the stripped daemon";
  MeshWorld w(worldOptions());
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.RefusePublicResolvers());
  ASSERT_TRUE(w.StartDaemon());
  ASSERT_EQ(w.Enroll().status, 200);
  ASSERT_NO_FATAL_FAILURE(UpRunning(w));
  pid_t daemon = w.DaemonPid();
  // The daemon's first cipher is also handed to ssh -c, so both tunnels encrypt alike.
  const std::string cipher = ssh::HostCipherPreference().front();

  TempDir tmp("vover-tun-daemon");
  HelperProcess relayServer;
  ASSERT_TRUE(relayServer.Start({"iperf3", "-s", "-B", kMeshGateway, "-p", "5201", "--forceflush"},
                                tmp.File("iperf-relay.log"), w.NodeNs()));
  ASSERT_TRUE(relayServer.WaitForLog("Server listening")) << relayServer.Log();

  // OpenSSH's tunnel over the same veth, with the cipher the daemon offers first here.
  MustSh("ssh-keygen -q -t ed25519 -N '' -f " + tmp.File("host") + " >/dev/null");
  MustSh("ssh-keygen -q -t ed25519 -N '' -f " + tmp.File("user") + " >/dev/null");
  MustSh("cp " + tmp.File("user.pub") + " " + tmp.File("authorized_keys"));
  // sshd will not start without this directory.
  MustSh("mkdir -p /run/sshd");
  // PermitTunnel point-to-point lets the client's -w make the TUN pair; sshd listens on the node's
  // address at port 2223.
  WriteText(tmp.File("sshd_config"), "Port 2223\nListenAddress " + std::string(kNodeIP4) +
                                         "\nHostKey " + tmp.File("host") + "\nAuthorizedKeysFile " +
                                         tmp.File("authorized_keys") +
                                         "\nPermitRootLogin prohibit-password\n"
                                         "PermitTunnel point-to-point\nUsePAM no\nStrictModes no\n"
                                         "PidFile " +
                                         tmp.File("sshd.pid") + "\n");
  HelperProcess sshd, sshc, sshServer;
  ASSERT_TRUE(sshd.Start({"/usr/sbin/sshd", "-D", "-e", "-f", tmp.File("sshd_config")},
                         tmp.File("sshd.log"), w.NodeNs()));
  bool listening = false;
  // Polls for the listener with ss for up to 100 tries of 100 ms, about 10 s.
  for (int i = 0; i < 100 && !listening; i++) {
    listening = Sh("ip netns exec " + w.NodeNs() + " ss -Hltn 'sport = :2223'").out.find("2223") !=
                std::string::npos;
    if (!listening) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listening) << sshd.Log();
  // -w 7:7 makes tun7 on both ends, and -N runs no command, so the session carries only the
  // tunnel.
  ASSERT_TRUE(sshc.Start({"ssh",
                          "-N",
                          "-w",
                          "7:7",
                          "-c",
                          cipher,
                          "-o",
                          "Tunnel=point-to-point",
                          "-o",
                          "BatchMode=yes",
                          "-o",
                          "StrictHostKeyChecking=no",
                          "-o",
                          "UserKnownHostsFile=/dev/null",
                          "-o",
                          "LogLevel=ERROR",
                          "-i",
                          tmp.File("user"),
                          "-p",
                          "2223",
                          std::string("root@") + kNodeIP4},
                         tmp.File("ssh.log"), w.ClientNs()));
  bool tunnels = false;
  // Waits up to about 10 s for tun7 to exist in both namespaces before addresses are put on it.
  for (int i = 0; i < 100 && !tunnels; i++) {
    tunnels = w.InClient("ip link show tun7").status == 0 &&
              Sh("ip -n " + w.NodeNs() + " link show tun7").status == 0;
    if (!tunnels) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(tunnels) << sshc.Log() << sshd.Log();
  const int mtu = 1400;  // the fake node's "tun-setup" MTU, so both tunnels carry alike packets
  for (const auto& [ns, local, peer] : {std::tuple{w.ClientNs(), "10.91.0.2", "10.91.0.1"},
                                        std::tuple{w.NodeNs(), "10.91.0.1", "10.91.0.2"}}) {
    std::string ipn = "ip -n " + ns + " ";
    MustSh(ipn + "link set tun7 mtu " + std::to_string(mtu));
    MustSh(ipn + "addr add " + local + " peer " + peer + " dev tun7");
    MustSh(ipn + "link set tun7 up");
  }
  ASSERT_TRUE(sshServer.Start({"iperf3", "-s", "-B", "10.91.0.1", "-p", "5201", "--forceflush"},
                              tmp.File("iperf-ssh.log"), w.NodeNs()));
  ASSERT_TRUE(sshServer.WaitForLog("Server listening")) << sshServer.Log();

  std::printf("the whole daemon (Up on the relay, fake node) beside ssh -w over the same veth\n");
  std::printf("cipher %s (the daemon's first choice on this CPU), MTU %d, %d s per run\n",
              cipher.c_str(), mtu, gSeconds);
  // For each direction the daemon runs first and ssh second; the CPU measured is the daemon's or
  // the ssh client's, so sshd's CPU on the node is not counted.
  for (bool reverse : {false, true}) {
    const char* dir = reverse ? "node->client" : "client->node";
    IperfRun d = iperf(w, kMeshGateway, reverse, daemon);
    std::printf("%-10s %-13s %8.3f Gbit/s %8.2f CPU s/GB\n", "vover", dir, d.gbps, cpuPerGB(d));
    IperfRun s = iperf(w, "10.91.0.1", reverse, sshc.Pid());
    std::printf("%-10s %-13s %8.3f Gbit/s %8.2f CPU s/GB\n", "ssh -w", dir, s.gbps, cpuPerGB(s));
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace vover::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Steps by one, so every argument that has another after it is tried as a key; whatever follows
  // a matched key is taken as its value.
  for (int i = 1; i + 1 < argc; i++) {
    std::string a = argv[i];
    int* n = a == "--seconds"       ? &vover::testing::gSeconds
             : a == "--down-up"     ? &vover::testing::gDownUp
             : a == "--node-loss"   ? &vover::testing::gNodeLoss
             : a == "--api-clients" ? &vover::testing::gAPIClients
             : a == "--api-seconds" ? &vover::testing::gAPISeconds
                                    : nullptr;
    if (n != nullptr) *n = std::atoi(argv[i + 1]);
    if (a == "--daemon") vover::testing::gDaemon = argv[i + 1];
    if (a == "--router") vover::testing::gRouter = argv[i + 1];
    if (a == "--daemon-env") vover::testing::gDaemonEnv.push_back(argv[i + 1]);
  }
  // As the namespace tests: a private network and mount namespace for the world's mounts.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("unshare (needs root)");
    return 1;
  }
  // A new network namespace starts with loopback down.
  vover::testing::BringUpLoopback();
  return RUN_ALL_TESTS();
}
