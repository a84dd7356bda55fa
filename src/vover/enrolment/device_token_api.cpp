// The control-plane client of every device-token call: the daemon's user agent (carried by
// every client), the caller's time-out, then the device token as a default header.
#include "vover/daemon.hpp"

namespace vover::daemon {

base::Result<std::unique_ptr<ControlPlane>> Daemon::newDeviceTokenAPI(const std::string& address,
                                                                      const std::string& token,
                                                                      base::Duration timeout) {
  ControlPlaneOptions o;
  o.address = address;
  o.timeout = timeout;
  o.headers.emplace_back(std::string(kDeviceTokenHeader), token);
  return newControlPlane(std::move(o));
}

}  // namespace vover::daemon
