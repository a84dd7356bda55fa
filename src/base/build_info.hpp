#pragma once

#include <string>

namespace vover::base {

// Fixed at build time.
extern const char* const BuildVersion;  // "0.1.2"
extern const char* const BuildCommit;   // short revision, "unknown" outside a checkout
extern const char* const BuildTime;     // RFC 3339, UTC

// "Zelk-Vover/0.1.2", sent with every control-plane call.
std::string UserAgent();

}  // namespace vover::base
