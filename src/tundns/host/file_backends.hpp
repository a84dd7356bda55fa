#pragma once

// The host DNS backends for hosts whose resolver configuration belongs to no D-Bus service:
// the resolvconf program and a direct rewrite of /etc/resolv.conf. Neither routes only the
// mesh zone, so with either the stub is the host's resolver for every name. No C library
// beyond libc, for the core build.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "tundns/host/manager.hpp"

namespace vover::tundns::host {

// Needs `resolvconf` on the search path: "resolvconf binary not found: %w" otherwise.
base::Result<std::unique_ptr<Manager>> newResolvconf();
// Rewrites /etc/resolv.conf with a marked block at its top and guards it once a second
// while applied.
std::unique_ptr<Manager> newDirect();

// Removes what the backends may have left for the interface after a crash: the link settings
// of systemd-resolved, the resolvconf record, and the marked block of /etc/resolv.conf (the
// former search lines are put back; a file left without a nameserver gets the two public
// resolvers). Reports nothing; failures are logged.
void RestoreAfterCrash(const std::string& interfaceName);

}  // namespace vover::tundns::host
