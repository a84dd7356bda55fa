#pragma once

// Non-blocking socket waits that end with a deadline or with a context.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/file.hpp"

namespace vover::tundns::resolver {

enum class Wait { kReady, kTimeout, kCancelled, kError };

// Waits for `events` on fd until the deadline, or until the context ends.
Wait waitFd(int fd, short events, const base::Context& ctx, base::SteadyTime deadline);

// "<what> <peer>: i/o timeout" and the like.
base::Error waitError(Wait w, std::string_view what, std::string_view peer);
base::Error errnoError(int err, std::string_view what, std::string_view peer);

base::Error writeAll(int fd, const uint8_t* p, size_t n, const base::Context& ctx,
                     base::SteadyTime deadline, std::string_view peer);
// kClosed with "EOF" when the peer closes first.
base::Error readFull(int fd, uint8_t* p, size_t n, const base::Context& ctx,
                     base::SteadyTime deadline, std::string_view peer);

using base::ScopedFd;

}  // namespace vover::tundns::resolver
