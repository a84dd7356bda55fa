#pragma once

// Who owns the host's resolver configuration, and the backends to try in order.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tundns/host/manager.hpp"
#include "tundns/host/resolv_conf.hpp"

namespace vover::tundns::host {

// The detected owner of the host's DNS, the chain's primary backend.
enum class Kind { kNone, kSystemdResolved, kNetworkManager, kResolvconf };

// The backends for this host, best first: the detected primary, then systemd-resolved and
// resolvconf when they can be made, and the direct backend always last. Never empty.
std::vector<std::unique_ptr<Manager>> DetectChain();

// The facts detection looks at, so its rules can be tested apart from the host.
struct DetectProbes {
  std::function<Owner()> owner;
  std::function<bool()> resolvconfFound;
  std::function<bool()> resolvedActive;
  std::function<bool(const std::string& busName)> serviceAvailable;
};
Kind detectKind(const DetectProbes& probes);

// The constructors a chain is made of.
struct ChainMakers {
  std::function<base::Result<std::unique_ptr<Manager>>()> newSystemdResolved;
  std::function<base::Result<std::unique_ptr<Manager>>()> newNetworkManager;
  std::function<base::Result<std::unique_ptr<Manager>>()> newResolvconf;
  std::function<std::unique_ptr<Manager>()> newDirect;
};
std::vector<std::unique_ptr<Manager>> buildChain(Kind primary, const ChainMakers& makers);

constexpr const char* kResolvedBusName = "org.freedesktop.resolve1";
constexpr const char* kNetworkManagerBusName = "org.freedesktop.NetworkManager";

// False in a build without sd-bus (the router build): the systemd-resolved and NetworkManager
// backends are absent, no bus service is ever found, and detection falls through to resolvconf
// and the direct rewrite of /etc/resolv.conf.
bool BusBackendsBuiltIn();

// `systemctl is-active --quiet systemd-resolved.service` exits with 0.
bool isSystemdResolvedActive();
// The bus name has an owner or can be activated; false without a system bus.
bool dbusServiceAvailable(const std::string& busName);

}  // namespace vover::tundns::host
