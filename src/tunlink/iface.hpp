#pragma once

// Addressing the TUN interface of the relay plane over rtnetlink, and the per-interface IPv6
// settings. Each call opens its own route socket, in the caller's network namespace.
#include <string>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::tunlink {

// The address as /32, transmit queue 1000, the link up, fq with pacing as root qdisc. Errors:
// "interface %s not found: %w", "invalid IP: %s", "assigning IP %s/32: %w", "bringing up
// interface %s: %w"; the queue length and fq only warn.
base::Error configureTunIP(const std::string& iface, const std::string& ip);

// IPv6 enabled on the link (enableIPv6OnIface), then the address with the subnet's length.
// Errors: "interface %s not found: %w", "assigning v6 IP %s: %w".
base::Error configureTunIPv6(const std::string& iface, const base::Addr& ip,
                             const base::Prefix& subnet);

// Writes "0" to net.ipv6.conf.<iface>.disable_ipv6 and .accept_dad under procRoot ("/proc/sys"
// on the host); errors are ignored.
void enableIPv6OnIface(const std::string& iface, const std::string& procRoot = "/proc/sys");

// Deletes the link `name` when it exists and is not a TUN device; nothing otherwise.
base::Error removeNonTunLink(const std::string& name);

}  // namespace vover::tunlink
