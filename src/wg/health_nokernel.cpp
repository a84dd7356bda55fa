// The cross build has no netlink client: a monitor there must be given its Device.
#include "wg/health.hpp"

namespace vover::wg::health {

base::Result<std::shared_ptr<DeviceSnapshot>> newKernelDeviceSnapshot(const std::string&) {
  return base::Error::New("no kernel WireGuard client in this build",
                          base::ErrorKind::kUnsupported);
}

}  // namespace vover::wg::health
