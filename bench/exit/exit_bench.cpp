// The exit client's benchmark (bench/exit/run.sh): throughput through the exit beside the
// same relay to the exit peer itself, and the bypass re-assert beside `ip -batch`.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/netip.hpp"
#include "exit_world.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tunroute/linux_router.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;

int gSeconds = 20;

// User and system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // Fields after the name: state is 3rd overall, utime 14th, stime 15th.
  double ticks = std::stod(f.at(11)) + std::stod(f.at(12));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct IperfRun {
  double gbps = 0;
  double bytes = 0;
  double cpuPerGB = 0;
};

IperfRun iperf(ExitWorld& w, const std::string& target, bool reverse) {
  pid_t daemon = w.Mesh().DaemonPid();
  double before = cpuSeconds(daemon);
  ShResult r = w.Mesh().InClient("iperf3 -c " + target + " -t " + std::to_string(gSeconds) + " -J" +
                                 (reverse ? " -R" : ""));
  double after = cpuSeconds(daemon);
  IperfRun out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) {
    ADD_FAILURE() << "iperf3 to " << target << ": " << r.out;
    return out;
  }
  const auto& s = j["end"]["sum_received"];
  out.gbps = s.value("bits_per_second", 0.0) / 1e9;
  out.bytes = s.value("bytes", 0.0);
  out.cpuPerGB = out.bytes > 0 ? (after - before) / (out.bytes / 1e9) : 0;
  return out;
}

TEST(ExitBench, ThroughTheExitBesideTheMeshPeer) {
  ExitWorld w;
  ASSERT_TRUE(w.Start()) << w.Logs();
  w.ListNodes(true, false);
  ApiReply up = w.Up({{"exit_node", "exit-1"}});
  ASSERT_EQ(up.status, 200) << up.raw;
  HelperProcess srvNet, srvExit;
  TempDir tmp("vover-exit-bench");
  ASSERT_TRUE(srvNet.Start({"iperf3", "-s", "-B", kServer4}, tmp.File("net.log"), w.InternetNs()));
  ASSERT_TRUE(srvExit.Start({"iperf3", "-s", "-B", kExitMesh4}, tmp.File("exit.log"), w.ExitNs()));
  std::this_thread::sleep_for(500ms);
  std::printf("iperf3 TCP, %d s per run, the SSH frame relay to one fake node\n", gSeconds);
  bool ok = true;
  for (bool reverse : {false, true}) {
    IperfRun mesh = iperf(w, kExitMesh4, reverse);
    IperfRun exit = iperf(w, kServer4, reverse);
    double ratio = mesh.gbps > 0 ? exit.gbps / mesh.gbps : 0;
    const char* dir = reverse ? "internet->client" : "client->internet";
    std::printf(
        "  %-17s to the exit peer %7.3f Gbit/s %6.2f CPU s/GB | through the exit "
        "%7.3f Gbit/s %6.2f CPU s/GB | ratio %.3f (want >= 0.9)\n",
        dir, mesh.gbps, mesh.cpuPerGB, exit.gbps, exit.cpuPerGB, ratio);
    ok = ok && ratio >= 0.9;
  }
  std::printf("throughput: %s\n", ok ? "PASS" : "FAIL");
  srvNet.Stop();
  srvExit.Stop();
  EXPECT_TRUE(ok);
}

// The median of n timings of fn, in microseconds.
template <class F>
double medianMicros(int n, F&& fn) {
  std::vector<double> t;
  for (int i = 0; i < n; i++) {
    auto s = std::chrono::steady_clock::now();
    fn();
    t.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// User and system CPU microseconds of this process and of its waited-for children so far:
// the kernel's work on netlink requests is done in the sender's system time, ours or ip's.
double cpuMicros(int who) {
  rusage u{};
  getrusage(who, &u);
  auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// The medians of n runs of fn: wall and CPU microseconds (this process and its children).
struct Timing {
  double wall = 0, cpu = 0;
};
template <class F>
Timing medianTiming(int n, F&& fn) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < n; i++) {
    double c0 = cpuMicros(RUSAGE_SELF) + cpuMicros(RUSAGE_CHILDREN);
    wall.push_back(medianMicros(1, fn));
    cpu.push_back(cpuMicros(RUSAGE_SELF) + cpuMicros(RUSAGE_CHILDREN) - c0);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[n / 2], cpu[n / 2]};
}

TEST(ExitBench, BypassReassertBesideIpBatch) {
  EXPECT_EQ(RunInChild([] {
              MustSh(
                  "ip link add eth0 type veth peer name eth0-p && ip link set eth0 up && "
                  "ip link set eth0-p up && ip addr add 192.0.2.2/24 dev eth0 && "
                  "ip route add default via 192.0.2.1");
              // The six resolvers and a full cache of 128.
              std::vector<base::Addr> addrs;
              for (const char* a : {"8.8.8.8", "1.1.1.1", "77.88.8.8"}) {
                addrs.push_back(*base::Addr::Parse(a));
              }
              for (int i = 0; i < 131; i++) {
                addrs.push_back(base::Addr::V4(203, 0, static_cast<uint8_t>(i / 200),
                                               static_cast<uint8_t>(1 + i % 200)));
              }
              auto r = tunroute::New();
              ASSERT_FALSE(r->SetInfraBypass(addrs));
              // Like with like: kReasserts re-asserts as kReasserts calls, beside as many
              // re-asserts (every route replaced each time) in one `ip -batch` run, so that
              // ip's start (tens of ms on a loaded machine, against about a millisecond of
              // work per re-assert) is spread over them instead of swamping one; its start,
              // a run of an empty batch, is subtracted as well and shown.
              constexpr int kReasserts = 100;
              std::string once;
              for (const auto& a : addrs) {
                once += "route replace " + a.String() + "/32 via 192.0.2.1 dev eth0 table 7173\n";
              }
              std::string batch;
              for (int i = 0; i < kReasserts; i++) batch += once;
              TempDir tmp("vover-exit-bench");
              WriteText(tmp.File("batch"), batch);
              WriteText(tmp.File("empty"), "");
              Timing ours = medianTiming(5, [&] {
                for (int i = 0; i < kReasserts; i++) ASSERT_FALSE(r->SetInfraBypass(addrs));
              });
              Timing full = medianTiming(5, [&] { MustSh("ip -batch " + tmp.File("batch")); });
              Timing start = medianTiming(5, [&] { MustSh("ip -batch " + tmp.File("empty")); });
              // Per re-assert; CPU time is the figure judged, since wall time on a shared
              // machine measures the neighbours as well.
              auto each = [&](double ipAll, double ipStart, double oursAll) {
                double ip = std::max(ipAll - ipStart, 1.0) / kReasserts;
                return std::pair{oursAll / kReasserts, ip};
              };
              auto [oursCPU, ipCPU] = each(full.cpu, start.cpu, ours.cpu);
              auto [oursWall, ipWall] = each(full.wall, start.wall, ours.wall);
              double ratio = oursCPU / ipCPU;
              std::printf(
                  "bypass re-assert of %zu addresses, %d times (ip -batch: all %d in one run, "
                  "its start subtracted: %.0f of %.0f ms wall)\n"
                  "  CPU per re-assert:  SetInfraBypass %.0f us, ip -batch %.0f us, ratio %.2f "
                  "(want <= 2): %s\n"
                  "  wall per re-assert: SetInfraBypass %.0f us, ip -batch %.0f us, ratio %.2f\n",
                  addrs.size(), kReasserts, kReasserts, start.wall / 1000, full.wall / 1000,
                  oursCPU, ipCPU, ratio, ratio <= 2 ? "PASS" : "FAIL", oursWall, ipWall,
                  oursWall / ipWall);
              EXPECT_LE(ratio, 2.0);
              ASSERT_FALSE(r->ClearInfraBypass());
            }),
            0);
}

}  // namespace
}  // namespace vover::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      vover::testing::gSeconds = std::atoi(argv[i + 1]);
  }
  // As the namespace tests: a private network and mount namespace for the world's mounts.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("unshare (needs root)");
    return 1;
  }
  vover::testing::BringUpLoopback();
  return RUN_ALL_TESTS();
}
