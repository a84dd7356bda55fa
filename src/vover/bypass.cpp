// The infrastructure bypass set: the addresses that must stay outside the tunnel, and their
// cache in the state file.
#include <set>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

namespace {

constexpr size_t kBypassCacheMax = 128;

}  // namespace

// Until name resolution for the bypass is built, Up installs no initial bypass.
std::vector<base::Addr> Daemon::collectInfraBypassIPs(const base::Context&, const std::string&,
                                                      const std::vector<std::string>&) {
  return {};
}

// Until name resolution for the bypass is built, the dial's bypass is left as Up installed it.
void Daemon::reassertCachedInfraBypass() {}

void Daemon::applyInfraBypass(const base::Context&, const std::string&) {}

void Daemon::cacheCPBypassLocked(const std::vector<base::Addr>& addrs) {
  if (addrs.empty()) return;
  std::vector<std::string> merged;
  std::set<std::string> seen;
  for (const auto& text : persistent.MeshCPBypassCache) {
    if (seen.insert(text).second) merged.push_back(text);
  }
  bool added = false;
  for (const auto& a : addrs) {
    if (!a.Valid()) continue;
    std::string text = a.Unmap().String();
    if (seen.insert(text).second) {
      merged.push_back(std::move(text));
      added = true;
    }
  }
  if (!added) return;
  if (merged.size() > kBypassCacheMax) {
    merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(kBypassCacheMax));
  }
  persistent.MeshCPBypassCache = std::move(merged);
  if (base::Error err = saveStateLocked()) {
    log::Warn("failed to persist CP bypass cache", {{"error", err}});
  }
}

}  // namespace vover::daemon
