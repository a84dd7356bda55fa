#pragma once

// The host DNS backends over the system bus: systemd-resolved and NetworkManager. Both send
// only the match domains to the stub where the host's resolver routes by domain.
#include <memory>

#include "base/error.hpp"
#include "tundns/host/manager.hpp"

namespace vover::tundns::host {

// Connected and pinged: "dbus system bus: %w", "resolve1 peer ping: %w".
base::Result<std::unique_ptr<Manager>> newSystemdResolved();
// Connected and pinged: "dbus system bus: %w", "NetworkManager peer ping: %w".
base::Result<std::unique_ptr<Manager>> newNetworkManager();

}  // namespace vover::tundns::host
