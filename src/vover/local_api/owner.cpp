// The owner of the local API: root, or the one local user who first used it.
#include "log/log.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

bool Daemon::authorizeIPCPeer(uint32_t uid, bool known) {
  if (!known) return false;
  // Root is never recorded and never waits for the mutex.
  if (uid == 0) return true;
  std::lock_guard<std::mutex> lk(mu);
  if (persistent.OwnerUID) return *persistent.OwnerUID == uid;
  persistent.OwnerUID = uid;
  if (base::Error err = saveStateLocked()) {
    // The owner stays in memory: the caller is still the owner for this run.
    log::Error("failed to persist mesh IPC owner uid", {{"error", err}});
  }
  log::Info("mesh IPC ownership claimed by local user", {{"uid", static_cast<uint64_t>(uid)}});
  return true;
}

bool Daemon::isIPCOwner(uint32_t uid) {
  std::lock_guard<std::mutex> lk(mu);
  return persistent.OwnerUID && *persistent.OwnerUID == uid;
}

}  // namespace vover::daemon
