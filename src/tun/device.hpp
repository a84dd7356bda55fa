#pragma once

// The TUN packet device of the SSH-relay data plane as the daemon holds it. Header-only: the
// daemon and its tests depend on the interface, not on the Linux device behind it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"

namespace vover::tun {

// The largest IP packet a frame or a device call carries.
inline constexpr size_t kMaxPacketSize = 65535;

class Device {
 public:
  virtual ~Device() = default;
  // Closes the device; the kernel removes the interface with it.
  virtual base::Error Close() = 0;
  // The MTU the device was opened with.
  virtual int MTU() const = 0;
  // The kernel's name of the interface.
  virtual std::string Name() const = 0;
  // Exactly one IP packet per call, copied into buf (at most len bytes); returns the packet's
  // size. 0 with no error means nothing to hand out this time (the caller reads again).
  virtual base::Result<size_t> Read(uint8_t* buf, size_t len) = 0;
  // Exactly one IP packet per call (at most kMaxPacketSize bytes); returns its length.
  virtual base::Result<size_t> Write(const uint8_t* packet, size_t len) = 0;
};

// Optional: a device whose blocked Read can be released by a deadline. The zero time clears
// it; a time already past makes a pending and every later Read fail with a kTimeout error.
class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  virtual base::Error SetReadDeadline(base::Time t) = 0;
};

// Optional: a device that can hand out a packet only when one is waiting, so the relay
// gathers what the kernel has queued into one channel write without ever waiting for more.
class ReadyReader {
 public:
  virtual ~ReadyReader() = default;
  // As Read, but std::nullopt at once when no packet is waiting.
  virtual base::Result<std::optional<size_t>> ReadReady(uint8_t* buf, size_t len) = 0;
};

// Optional: a device that takes several packets at once, merging what it can into fewer
// writes. Packets the kernel refuses (EINVAL: not an IP packet; EIO: the interface is down)
// are dropped and counted; any other failure ends the batch with that error.
class BatchWriter {
 public:
  // The most packets one call takes: several merged writes' worth (a merged write holds up to
  // 64 KB, some 48 segments at an MTU of 1400), so that a batch seldom ends in a short one.
  static constexpr size_t kMaxBatch = 192;
  struct BatchResult {
    size_t written = 0;  // packets
    size_t bytes = 0;    // of the packets written
    size_t dropped = 0;
    base::Error dropErr;   // why the first dropped packet was refused
    size_t dropBytes = 0;  // and its size
  };
  virtual ~BatchWriter() = default;
  // In order; at most kMaxBatch packets of at most kMaxPacketSize bytes.
  virtual base::Result<BatchResult> WriteBatch(
      std::span<const std::span<const uint8_t>> packets) = 0;
};

}  // namespace vover::tun
