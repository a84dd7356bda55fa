// The data plane's side of a session: the WireGuard preference asked for in "tun-setup", and
// the serving of the session, which the relay and WireGuard planes fill in.
#include <cmath>

#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "vover/dataplane.hpp"

namespace vover::daemon {

base::Result<bool> Daemon::decideWGPreferred(const DataPlaneMode& mode, bool keyPresent,
                                             bool cooldownActive) {
  if (mode == kDataPlaneAuto && cooldownActive) {
    base::Duration remaining{0};
    {
      std::lock_guard<std::mutex> lk(mu);
      remaining = wgDisabledUntil.Sub(clock.WallNow());
    }
    if (remaining < base::Duration::zero()) remaining = base::Duration::zero();
    auto secs = std::chrono::round<std::chrono::seconds>(remaining);
    log::Debug("WG sticky-fallback active, requesting SSH frame-relay",
               {{"cooldown_remaining", base::Duration(secs)}});
  }
  if (mode == kDataPlaneWG) {
    if (!keyPresent) return base::Error::New(std::string(kErrWGWithoutKey));
    return true;
  }
  if (mode == kDataPlaneSSH) return false;
  return keyPresent && !cooldownActive;
}

// Until a data plane is built no session can serve: the session ends and the client retries.
base::Error Daemon::serveDataPlane(const ConnRef&, const DataPlaneSession&) {
  return base::Error::New("data plane is not available");
}

}  // namespace vover::daemon
