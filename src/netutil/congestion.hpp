#pragma once

#include <string>

namespace vover::netutil {

// True when `name` is one of the words of /proc/sys/net/ipv4/tcp_available_congestion_control
// (exact, case-sensitive); false when the file cannot be read.
bool CongestionAvailable(const std::string& name);
// "bbr" when available, else "".
std::string DefaultCongestionIfAvailable();

// Test seam: the file read by CongestionAvailable.
void SetCongestionControlPathForTest(const std::string& path);

}  // namespace vover::netutil
