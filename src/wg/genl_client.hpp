#pragma once

// The kernel's WireGuard configuration interface over a generic netlink socket: configure a
// device by name and read it back. The socket belongs to the network namespace of the thread
// that opened the client.
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "wg/genl_codec.hpp"

namespace vover::netlink {
class Handle;
}

namespace vover::wg {

class ConfigClient {
 public:
  // Opens a generic netlink socket and resolves the family "wireguard" (the kernel loads its
  // module on that request where it can); kNotFound when this kernel has no WireGuard.
  static base::Result<std::unique_ptr<ConfigClient>> Open();
  ~ConfigClient();
  ConfigClient(const ConfigClient&) = delete;
  ConfigClient& operator=(const ConfigClient&) = delete;

  // Sends the configuration in as many fragments as it needs, each acknowledged before the
  // next; the first refusal ends it. The kernel's refusal keeps its errno (ENODEV: no such
  // device, EOPNOTSUPP: not a WireGuard device).
  base::Error ConfigureDevice(const DeviceConfig& cfg);
  // The device with its peers, fragments of one peer merged.
  base::Result<DeviceInfo> GetDevice(std::string_view name);

  uint16_t Family() const { return family_; }

 private:
  ConfigClient(std::unique_ptr<netlink::Handle> h, uint16_t family);
  std::unique_ptr<netlink::Handle> h_;
  uint16_t family_;
};

}  // namespace vover::wg
