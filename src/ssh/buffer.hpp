#pragma once

// A reusable byte queue: data is appended at the tail and consumed from the head, and the
// storage is kept between packets (per-packet allocation costs a large share of throughput).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vover::ssh {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* Data() { return buf_.get() + head_; }
  const uint8_t* Data() const { return buf_.get() + head_; }
  size_t Size() const { return tail_ - head_; }
  bool Empty() const { return tail_ == head_; }
  size_t Capacity() const { return cap_; }

  // Room for at least n more bytes at the tail; returns where they go.
  uint8_t* Reserve(size_t n) {
    if (cap_ - tail_ < n) makeRoom(n);
    return buf_.get() + tail_;
  }
  // Free space at the tail without moving anything.
  size_t Tailroom() const { return cap_ - tail_; }
  uint8_t* Tail() { return buf_.get() + tail_; }
  void Commit(size_t n) { tail_ += n; }
  void Append(const void* p, size_t n) {
    std::memcpy(Reserve(n), p, n);
    tail_ += n;
  }
  void Consume(size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Drops a partly written tail back to `size` bytes of content.
  void Truncate(size_t size) { tail_ = head_ + size; }
  void Clear() { head_ = tail_ = 0; }
  // Copies up to n bytes out of the head and consumes them.
  size_t Read(void* out, size_t n) {
    if (n > Size()) n = Size();
    std::memcpy(out, Data(), n);
    Consume(n);
    return n;
  }
  // Frees the storage (an idle channel gives its memory back).
  void Release() {
    buf_.reset();
    cap_ = head_ = tail_ = 0;
  }

 private:
  void makeRoom(size_t n) {
    size_t used = Size();
    // What is left moves to the front when the storage holds it and the move costs no more
    // than what was consumed or what is about to be appended (a reader's packet tail); a
    // fresh allocation (an mmap and page faults at these sizes) costs far more. Otherwise the
    // storage doubles, so a large backlog is not moved for every packet added behind it.
    if (cap_ - used >= n && (head_ >= used || used <= n)) {
      std::memmove(buf_.get(), buf_.get() + head_, used);
    } else {
      size_t cap = cap_ ? cap_ * 2 : 4096;
      while (cap - used < n) cap *= 2;
      std::unique_ptr<uint8_t[]> nb(new uint8_t[cap]);
      if (used) std::memcpy(nb.get(), buf_.get() + head_, used);
      buf_ = std::move(nb);
      cap_ = cap;
    }
    head_ = 0;
    tail_ = used;
  }

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, head_ = 0, tail_ = 0;
};

}  // namespace vover::ssh
