// The exit client's benchmark (bench/exit/run.sh): throughput through the exit beside the
// same relay to the exit peer itself, and the bypass re-assert beside `ip -batch`.
#include <sched.h>
#include <sys/mount.h>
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
              double ours = medianMicros(21, [&] { ASSERT_FALSE(r->SetInfraBypass(addrs)); });
              std::string batch;
              for (const auto& a : addrs) {
                batch += "route replace " + a.String() + "/32 via 192.0.2.1 dev eth0 table 7173\n";
              }
              TempDir tmp("vover-exit-bench");
              WriteText(tmp.File("batch"), batch);
              WriteText(tmp.File("empty"), "");
              // ip's own work: the run with the routes less a run with none (the start of the
              // shell and of ip).
              double full = medianMicros(21, [&] { MustSh("ip -batch " + tmp.File("batch")); });
              double empty = medianMicros(21, [&] { MustSh("ip -batch " + tmp.File("empty")); });
              double ip = std::max(full - empty, 1.0);
              double ratio = ours / ip;
              std::printf(
                  "bypass re-assert of %zu addresses: SetInfraBypass %.0f us, ip -batch "
                  "%.0f us (%.0f us with its start), ratio %.2f (want <= 2): %s\n",
                  addrs.size(), ours, ip, full, ratio, ratio <= 2 ? "PASS" : "FAIL");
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
