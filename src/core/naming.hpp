#pragma once

// Naming helpers shared by the session, the status report and the trace: the DNS label made of
// a host name, and the mesh IPv6 address derived from a mesh IPv4 address.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::core {

// The longest DNS label.
inline constexpr size_t kMaxLabelLength = 63;

// A DNS label: a-z, 0-9 and "-" kept, A-Z lower-cased, every other byte "-", at most 63 bytes
// produced, then leading and trailing "-" removed. "" when nothing is left.
std::string SanitizeHostname(std::string_view name);

// "fd7a:656c:6b00:0100::/64", the mesh IPv6 prefix of every team.
base::Prefix TeamIPv6Prefix();

// The causes of IPv6FromIPv4's errors; HasCause tells them apart.
inline constexpr std::string_view kErrInvalidTeamPrefix =
    "ipv6: invalid team prefix (expected /64)";
inline constexpr std::string_view kErrInvalidIPv4ForMapping =
    "ipv6: invalid IPv4 address for mapping";

// The first 8 bytes of the /64 prefix, four zero bytes, then the IPv4 address (an IPv4-mapped
// IPv6 address counts as IPv4). 100.64.1.2 in TeamIPv6Prefix() gives fd7a:656c:6b00:100::6440:102.
base::Result<base::Addr> IPv6FromIPv4(const base::Prefix& prefix, const base::Addr& v4);

// True when err, or a cause it wraps, has exactly this text.
bool HasCause(const base::Error& err, std::string_view text);

}  // namespace vover::core
