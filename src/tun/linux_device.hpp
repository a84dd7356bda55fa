#pragma once

// The TUN device on Linux (/dev/net/tun).
#include <memory>
#include <string>

#include "base/error.hpp"
#include "tun/device.hpp"

namespace vover::tun {

// The default interface name and MTU of Open.
inline constexpr const char* kDefaultName = "zelk";
inline constexpr int kDefaultMTU = 1400;

// Creates the TUN interface `name` ("zelk" when empty; a name with "%d" lets the kernel
// number it) with the MTU (1400 when 0 or less, at most 65535). The device reads and
// writes whole IP packets, releases a blocked Read through its read deadline
// (ReadDeadliner), and hands out queued packets without waiting (ReadyReader). Errors:
// "create TUN device: %w", "get TUN name: %w"; nothing is left open on failure.
base::Result<std::unique_ptr<Device>> Open(std::string name, int mtu);

}  // namespace vover::tun
