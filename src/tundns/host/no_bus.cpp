// The build without sd-bus: the D-Bus backends are absent and no bus service is ever found,
// so detection falls through to resolvconf and the direct backend.
#include "tundns/host/dbus_backends.hpp"
#include "tundns/host/detect.hpp"

namespace vover::tundns::host {

bool BusBackendsBuiltIn() {
  return false;
}

bool dbusServiceAvailable(const std::string&) {
  return false;
}

base::Result<std::unique_ptr<Manager>> newSystemdResolved() {
  return base::Error::New("systemd-resolved backend: not in this build (no D-Bus)",
                          base::ErrorKind::kNotFound);
}

base::Result<std::unique_ptr<Manager>> newNetworkManager() {
  return base::Error::New("NetworkManager backend: not in this build (no D-Bus)",
                          base::ErrorKind::kNotFound);
}

}  // namespace vover::tundns::host
