#pragma once

// The frames of the "tun" channel: a 4-byte big-endian length (0 to 65535) and one IP packet.
// Pure byte handling over an abstract byte stream, so the codec builds and is tested on every
// target, and the relay runs over a socket in tests as over the SSH channel in the daemon.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tun/device.hpp"

namespace vover::tun {

inline constexpr size_t kFrameHeaderSize = 4;
inline constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxPacketSize;

// The byte stream the frames travel on. One reader and one writer may run at once.
class Stream {
 public:
  virtual ~Stream() = default;
  // Waits for data; how much was copied, 0 at the end of the peer's data. Returns promptly
  // with an error when ctx ends.
  virtual base::Result<size_t> Read(const base::Context& ctx, void* buf, size_t len) = 0;
  // Sends all of data.
  virtual base::Error Write(const base::Context& ctx, const void* data, size_t len) = 0;
};

// A Stream over any channel with Read(ctx, buf, len) and Write(ctx, data, len) of that shape,
// such as the mesh client's MeshChannel: `ChannelStream<client::MeshChannel> s(channel);`.
template <class Channel>
class ChannelStream : public Stream {
 public:
  explicit ChannelStream(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  base::Result<size_t> Read(const base::Context& ctx, void* buf, size_t len) override {
    return ch_->Read(ctx, buf, len);
  }
  base::Error Write(const base::Context& ctx, const void* data, size_t len) override {
    return ch_->Write(ctx, data, len);
  }

 private:
  std::shared_ptr<Channel> ch_;
};

// The end of the stream before any byte of a frame ("EOF") and inside one ("unexpected EOF");
// both of kind kClosed.
base::Error EOFError();
base::Error UnexpectedEOFError();

// Reads exactly one frame into buf: its packet (empty for an empty frame) as a part of buf.
// Errors: "read frame header: %w", "frame size %d exceeds maximum %d", "buffer %d bytes too
// small for frame %d bytes", "read frame body: %w".
base::Result<std::span<uint8_t>> ReadFrame(const base::Context& ctx, Stream& r, uint8_t* buf,
                                           size_t len);

// Reads frames with as few stream reads as the data allows: each read takes what the stream
// has (up to the buffer), and the frames in it are handed out without copying. Nothing is
// allocated after construction.
class FrameReader {
 public:
  explicit FrameReader(Stream& r);
  // The next frame's packet, valid until the next Read; errors as ReadFrame's.
  base::Result<std::span<const uint8_t>> Read(const base::Context& ctx);
  // The next non-empty frame's packet when it is already whole in the buffer, without reading
  // the stream; std::nullopt otherwise (Read then reads on, or reports a bad header). The
  // packets of a Read and of the TryRead calls after it stay valid together until the next
  // Read.
  std::optional<std::span<const uint8_t>> TryRead();

  // Room for one largest frame and as much again of the frames behind it.
  static constexpr size_t kBufferSize = 4 * kMaxFrameSize;

 private:
  Stream& r_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0, end_ = 0;
};

// Writes frames. Write sends one frame with one write call; the batch calls gather several
// frames in the buffer (the packet is placed straight into it, so nothing is copied) and
// Flush sends them all with one write call. Nothing is allocated after construction.
class FrameWriter {
 public:
  explicit FrameWriter(Stream& w);
  // "packet size %d exceeds maximum %d" (nothing written) or "write frame: %w". Frames
  // gathered before go out in the same write call.
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> packet);

  // Where the next packet goes: at least kMaxPacketSize bytes (Full() is false after Flush).
  uint8_t* Slot() { return buf_.get() + used_ + kFrameHeaderSize; }
  size_t SlotSize() const { return kBufferSize - used_ - kFrameHeaderSize; }
  // Frames the n bytes placed at Slot(); n must be at most kMaxPacketSize and SlotSize().
  void Commit(size_t n);
  // No room left for a packet of the largest size.
  bool Full() const { return kBufferSize - used_ < kMaxFrameSize; }
  // Bytes and frames gathered and not yet sent.
  size_t Buffered() const { return used_; }
  size_t BufferedFrames() const { return frames_; }
  // Sends the gathered frames with one write call ("write frame: %w"); nothing when empty.
  base::Error Flush(const base::Context& ctx);

  // Room for a few super-packets' worth of segments behind each other before a flush: every
  // channel write costs system calls and wake-ups on both ends, far more than the memory.
  static constexpr size_t kBufferSize = 4 * kMaxFrameSize;

 private:
  Stream& w_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  size_t frames_ = 0;
};

}  // namespace vover::tun
