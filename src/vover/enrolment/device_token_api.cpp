// The control-plane client of every device-token call: the daemon's user agent (carried by
// every client), the caller's time-out, then the device token as a default header; and the one
// the exit assignment, the subnet consumption and the route advertising share.
#include <string>
#include <utility>

#include "vover/daemon.hpp"

namespace vover::daemon {

namespace {

constexpr base::Duration kDeviceTokenTimeout = std::chrono::seconds(30);

}  // namespace

base::Result<std::unique_ptr<ControlPlane>> Daemon::newDeviceTokenAPI(const std::string& address,
                                                                      const std::string& token,
                                                                      base::Duration timeout) {
  ControlPlaneOptions o;
  o.address = address;
  o.timeout = timeout;
  o.headers.emplace_back(std::string(kDeviceTokenHeader), token);
  return newControlPlane(std::move(o));
}

base::Result<Daemon::deviceTokenAPI> Daemon::buildDeviceTokenAPI() {
  std::string token, address;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (persistent.MeshEnrollment) token = persistent.MeshEnrollment->DeviceToken;
    address = persistent.ZelkAddress;
  }
  if (token.empty()) return base::Error::New("missing device token in enrollment");
  if (address.empty()) return base::Error::New("zelk_address is empty");
  auto api = newDeviceTokenAPI(address, token, kDeviceTokenTimeout);
  if (!api) return api.Err();
  return deviceTokenAPI{std::move(*api), std::move(token), std::move(address)};
}

}  // namespace vover::daemon
