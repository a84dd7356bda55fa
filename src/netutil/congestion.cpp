/*
 * Checks whether a TCP congestion-control algorithm is available by reading a procfs list; tests
 * can swap its path under gPathMu.
 */
#include "netutil/congestion.hpp"

#include <mutex>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace vover::netutil {

namespace {
std::mutex gPathMu;
std::string gPath = "/proc/sys/net/ipv4/tcp_available_congestion_control";
}  // namespace

void SetCongestionControlPathForTest(const std::string& path) {
  std::lock_guard<std::mutex> lk(gPathMu);
  gPath = path;
}

// The path is copied under the lock so the file read runs unlocked; at most 4096 bytes are read
// and split into words.
bool CongestionAvailable(const std::string& name) {
  std::string path;
  {
    std::lock_guard<std::mutex> lk(gPathMu);
    path = gPath;
  }
  auto text = base::ReadFile(path, 4096);
  if (!text) return false;
  for (const auto& word : base::Fields(*text)) {
    if (word == name) return true;
  }
  return false;
}

std::string DefaultCongestionIfAvailable() {
  return CongestionAvailable("bbr") ? "bbr" : "";
}

}  // namespace vover::netutil
