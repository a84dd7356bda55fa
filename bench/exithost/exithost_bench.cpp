// The host work of an offered exit for bench/exithost/run.sh, in the namespace it is started
// in, driven by one command a line on standard input:
//   install    forwarding, the NAT table and the firewall rules; "installed ..." when done
//   reconcile  one 30 s repair, timed: "reconcile wall_ms=N cpu_ms=N" (this process and the
//              programs it ran)
//   quit       the teardown, then exit
//   exithost_bench --iface zelk --subnet 100.64.0.0/10 --state DIR
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/strings.hpp"
#include "exithost/host.hpp"
#include "log/log.hpp"

using namespace vover;

namespace {

double cpuMs() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    getrusage(who, &ru);
    ms += (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
          (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

std::string list(const std::vector<std::string>& v) {
  return "[" + base::Join(v, ",") + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::string iface = "zelk", subnet = "100.64.0.0/10", state;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--iface") iface = argv[i + 1];
    if (k == "--subnet") subnet = argv[i + 1];
    if (k == "--state") state = argv[i + 1];
  }
  log::Configure(log::Level::kWarn, log::Format::kText, log::NewFdSink(2));
  auto net = base::Prefix::Parse(subnet);
  if (!net) {
    std::fprintf(stderr, "exithost_bench: %s\n", net.Err().Message().c_str());
    return 2;
  }
  exithost::HostOptions o;
  o.stateDir = state;
  exithost::ExitHost host(o);
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "install") {
      if (base::Error err = host.EnsureAdvertiseExit(iface, *net)) {
        std::printf("failed %s\n", err.Message().c_str());
      } else {
        auto rep = host.EnsureExitForwarding(iface);
        std::printf("installed detected=%s applied=%s blocker=%s\n", list(rep.detected).c_str(),
                    list(rep.applied).c_str(), rep.blocker.c_str());
      }
    } else if (cmd == "reconcile") {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = cpuMs();
      auto rep = host.Reconcile(iface);
      double c1 = cpuMs();
      auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
      std::printf("reconcile wall_ms=%.0f cpu_ms=%.0f detected=%s applied=%s\n", wall.count(),
                  c1 - c0, list(rep.forwarding.detected).c_str(),
                  list(rep.forwarding.applied).c_str());
    } else if (cmd == "quit") {
      break;
    }
    std::fflush(stdout);
  }
  host.TeardownAdvertiseExit();
  host.TeardownExitForwarding(iface);
  std::printf("done\n");
  return 0;
}
