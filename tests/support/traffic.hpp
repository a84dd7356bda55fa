#pragma once

// Test traffic between namespaces: echo servers that answer with the source address they saw
// (and, for TCP, the segment size of the accepted connection), and one-shot TCP and UDP probes.
// Each runs on a thread of its own that has joined the named network namespace, so one test
// process can stand on every side of a topology.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vover::testing {

// Runs fn on a new thread inside the named network namespace and waits for it.
void InNetns(const std::string& netns, const std::function<void()>& fn);

// TCP and UDP echo servers on `port` of each address, in the named namespace, until destroyed.
// TCP answers "src=<addr> mss=<TCP_MAXSEG>\n" and closes; UDP answers "src=<addr>".
class EchoServers {
 public:
  EchoServers(const std::string& netns, const std::vector<std::string>& addrs, int port);
  ~EchoServers();
  EchoServers(const EchoServers&) = delete;
  EchoServers& operator=(const EchoServers&) = delete;
  bool Ok() const { return ok_; }

 private:
  void serve(std::vector<int> fds);
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

struct ProbeResult {
  bool ok = false;
  std::string src;  // the source the server saw
  int mss = 0;      // TCP only
  std::string err;
};

// From the named namespace to addr:port, with a time limit for the whole exchange.
ProbeResult TcpProbe(const std::string& netns, const std::string& addr, int port,
                     int timeoutMs = 2000);
ProbeResult UdpProbe(const std::string& netns, const std::string& addr, int port,
                     int timeoutMs = 2000);

}  // namespace vover::testing
