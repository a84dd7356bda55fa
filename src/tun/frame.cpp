/*
 * Implements the tun channel's length-prefixed framing over a Stream. ReadFrame reads one frame
 * into a caller's buffer with exact-size reads. FrameReader reads whatever the stream offers into
 * its own buffer and hands out frames in place. FrameWriter places packets behind room for their
 * headers and sends everything gathered with one write. Both EOF errors have kind kClosed and
 * differ only in message.
 */
#include "tun/frame.hpp"

#include <cstring>

#include "base/byteorder.hpp"

namespace vover::tun {

using base::Error;
using base::ErrorKind;

Error EOFError() {
  return Error::New("EOF", ErrorKind::kClosed);
}

Error UnexpectedEOFError() {
  return Error::New("unexpected EOF", ErrorKind::kClosed);
}

namespace {

Error frameSizeError(uint32_t n) {
  return base::KindErrorf(ErrorKind::kInvalid, "frame size {} exceeds maximum {}", n,
                          kMaxPacketSize);
}

// Reads exactly len bytes. An end of the stream before the first byte is EOF when
// `atStart`, else (and after any byte) unexpected EOF.
Error readFull(const base::Context& ctx, Stream& r, uint8_t* buf, size_t len, bool atStart) {
  size_t got = 0;
  while (got < len) {
    auto n = r.Read(ctx, buf + got, len - got);
    if (!n) return n.Err();
    // The end of the stream is plain EOF only before the first byte of a frame's header; inside a
    // header or body it is unexpected EOF.
    if (*n == 0) return got == 0 && atStart ? EOFError() : UnexpectedEOFError();
    got += *n;
  }
  return {};
}

}  // namespace

base::Result<std::span<uint8_t>> ReadFrame(const base::Context& ctx, Stream& r, uint8_t* buf,
                                           size_t len) {
  uint8_t hdr[kFrameHeaderSize];
  if (Error err = readFull(ctx, r, hdr, sizeof hdr, true)) {
    return base::Wrapf(err, "read frame header");
  }
  uint32_t n = base::LoadBE32(hdr);
  // The size is checked before the buffer, so an oversized header is reported as such whatever the
  // buffer size.
  if (n > kMaxPacketSize) return frameSizeError(n);
  if (n == 0) return std::span<uint8_t>();
  if (len < n) {
    return base::KindErrorf(ErrorKind::kInvalid, "buffer {} bytes too small for frame {} bytes",
                            len, n);
  }
  if (Error err = readFull(ctx, r, buf, n, false)) return base::Wrapf(err, "read frame body");
  return std::span<uint8_t>(buf, n);
}

FrameReader::FrameReader(Stream& r) : r_(r), buf_(std::make_unique<uint8_t[]>(kBufferSize)) {}

base::Result<std::span<const uint8_t>> FrameReader::Read(const base::Context& ctx) {
  for (;;) {
    size_t have = end_ - start_;
    size_t need = kFrameHeaderSize;
    if (have >= kFrameHeaderSize) {
      uint32_t n = base::LoadBE32(buf_.get() + start_);
      if (n > kMaxPacketSize) return frameSizeError(n);
      need = kFrameHeaderSize + n;
      if (have >= need) {
        const uint8_t* p = buf_.get() + start_ + kFrameHeaderSize;
        start_ += need;
        // Returning to the front once drained makes compaction rare; the span still points at the
        // old bytes, which nothing in this call overwrites.
        if (start_ == end_) start_ = end_ = 0;
        return std::span<const uint8_t>(p, n);
      }
    }
    // Too little for the next frame: make room behind it when it would not fit, then read
    // whatever the stream has.
    if (start_ + need > kBufferSize) {
      // With the buffer holding four largest frames and have < need <= kMaxFrameSize, the move
      // always leaves room. Without a move, start_ + need still fits. Either way the read below
      // asks for at least one byte, so a 0 can only mean the stream ended.
      std::memmove(buf_.get(), buf_.get() + start_, have);
      start_ = 0;
      end_ = have;
    }
    const char* where = have < kFrameHeaderSize ? "read frame header" : "read frame body";
    auto n = r_.Read(ctx, buf_.get() + end_, kBufferSize - end_);
    if (!n) return base::Wrapf(n.Err(), "{}", where);
    if (*n == 0) return base::Wrapf(have == 0 ? EOFError() : UnexpectedEOFError(), "{}", where);
    end_ += *n;
  }
}

FrameWriter::FrameWriter(Stream& w) : w_(w), buf_(std::make_unique<uint8_t[]>(kBufferSize)) {}

void FrameWriter::Commit(size_t n) {
  base::StoreBE32(buf_.get() + used_, static_cast<uint32_t>(n));
  // The header fills the 4 bytes just before Slot(), so the packet is framed where it was placed.
  used_ += kFrameHeaderSize + n;
  frames_++;
}

Error FrameWriter::Flush(const base::Context& ctx) {
  if (used_ == 0) return {};
  Error err = w_.Write(ctx, buf_.get(), used_);
  // The gathered frames are discarded even when the write fails.
  used_ = 0;
  frames_ = 0;
  if (err) return base::Wrapf(err, "write frame");
  return {};
}

Error FrameWriter::Write(const base::Context& ctx, std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) {
    return base::KindErrorf(ErrorKind::kInvalid, "packet size {} exceeds maximum {}", packet.size(),
                            kMaxPacketSize);
  }
  if (Full()) {
    if (Error err = Flush(ctx)) return err;
  }
  if (!packet.empty()) std::memcpy(Slot(), packet.data(), packet.size());
  Commit(packet.size());
  // Flushing first only when Full keeps room for a largest packet; frames gathered earlier leave
  // in this same write.
  return Flush(ctx);
}

}  // namespace vover::tun
