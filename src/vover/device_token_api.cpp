// The control-plane client of every device-token call: the daemon's user agent first, the
// caller's options after it, then the device token as a default header.
#include "base/build_info.hpp"
#include "vover/daemon.hpp"
#include "vover/mesh_api.hpp"

namespace vover::daemon {

MeshAPIOption withMeshAPITimeout(base::Duration timeout) {
  return [timeout](MeshAPIOptions& o) { o.timeout = timeout; };
}

base::Result<std::shared_ptr<MeshAPI>> Daemon::newDeviceTokenAPI(
    const std::string& address, const std::string& token,
    std::initializer_list<MeshAPIOption> opts) {
  MeshAPIOptions o;
  o.address = address;
  o.userAgent = base::UserAgent();
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  o.headers.emplace_back(std::string(kDeviceTokenHeader), token);
  if (!components.newMeshAPI) return base::Error::New("control-plane client is not available");
  auto api = components.newMeshAPI(o);
  if (api && !*api) return base::Error::New("control-plane client is not available");
  return api;
}

}  // namespace vover::daemon
