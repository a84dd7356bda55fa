// The mesh DNS stub as a standalone server, for benchmarks:
//   dns_stub_bench LISTEN UPSTREAM [UDP_WORKERS]
// Forwards everything outside the mesh zone to UPSTREAM, caches, and serves until SIGINT or
// SIGTERM; prints "ready <addr>" once it listens and its resident memory when it ends.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "log/log.hpp"
#include "tundns/resolver/resolver.hpp"

namespace {

std::string rss() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN UPSTREAM [UDP_WORKERS]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  vover::log::SetLevel(vover::log::Level::kWarn);

  vover::tundns::resolver::Options opts;
  if (argc > 3) opts.udpWorkers = std::atoi(argv[3]);
  vover::tundns::resolver::Resolver r(opts);
  r.SetMode(vover::tundns::resolver::ModeForward, {argv[2]});
  r.AddPeer({"bench", *vover::base::Addr::Parse("100.64.0.1"), {}});
  if (auto err = r.Start(argv[1])) {
    std::fprintf(stderr, "start: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("ready %s\n", r.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("rss%s\n", rss().c_str());
  r.Stop();
  return 0;
}
