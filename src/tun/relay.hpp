#pragma once

// The pump between the TUN device and the "tun" channel of a relay session.
#include <atomic>
#include <cstdint>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tun/device.hpp"
#include "tun/frame.hpp"

namespace vover::tun {

// Counters of one relay, readable while it runs.
struct RelayStats {
  // Device to channel.
  std::atomic<uint64_t> tunPackets{0};
  std::atomic<uint64_t> tunBytes{0};
  std::atomic<uint64_t> channelWrites{0};
  // Channel to device.
  std::atomic<uint64_t> channelPackets{0};
  std::atomic<uint64_t> channelBytes{0};
  // Frames the kernel refused to take (not an IP packet, or the interface is down):
  // dropped, the relay goes on.
  std::atomic<uint64_t> droppedPackets{0};
};

// Pumps packets both ways until ctx ends (no error) or one side fails (that side's error:
// "read from TUN: %w", "write frame to channel: %w", "read frame from channel: %w",
// "write to TUN: %w"). Returns only after all of its tasks have ended. The device's Read
// is released through its read deadline (ReadDeadliner) when ctx ends; the channel's
// through ctx. Packets the device has ready are sent together in one channel write.
base::Error Relay(const base::Context& ctx, Device& dev, Stream& channel,
                  RelayStats* stats = nullptr);

}  // namespace vover::tun
