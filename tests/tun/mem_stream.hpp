#pragma once

// In-memory byte streams and a kernel-free TUN device for the codec and relay tests.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/byteorder.hpp"
#include "base/context.hpp"
#include "base/time.hpp"
#include "tun/device.hpp"
#include "tun/frame.hpp"

namespace vover::tun::testing {

// One direction of bytes: writers append, readers take what is there.
class Pipe {
 public:
  // Waits for data, the end (0) or ctx's end (its error). `maxChunk` cuts reads smaller.
  base::Result<size_t> Read(const base::Context& ctx, void* buf, size_t len) {
    std::unique_lock<std::mutex> lk(mu_);
    while (data_.empty() && !closed_) {
      if (ctx.Done()) return ctx.Err();
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    if (data_.empty()) {
      if (failRead_) return failRead_;
      return size_t{0};
    }
    size_t n = std::min({len, data_.size(), maxChunk});
    std::copy(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n),
              static_cast<uint8_t*>(buf));
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Error Write(const void* data, size_t len) {
    std::lock_guard<std::mutex> lk(mu_);
    if (failWrite_) return failWrite_;
    auto p = static_cast<const uint8_t*>(data);
    data_.insert(data_.end(), p, p + len);
    writes_.push_back(len);
    cv_.notify_all();
    return {};
  }
  // The end of the data; with `err` reads then fail with it rather than end.
  void Close(base::Error err = {}) {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    failRead_ = std::move(err);
    cv_.notify_all();
  }
  void FailWrites(base::Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    failWrite_ = std::move(err);
  }
  std::vector<size_t> Writes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }
  // Takes everything written so far.
  std::string Take() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s(data_.begin(), data_.end());
    data_.clear();
    return s;
  }
  size_t maxChunk = SIZE_MAX;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> data_;
  std::vector<size_t> writes_;
  bool closed_ = false;
  base::Error failRead_, failWrite_;
};

// The relay's side of a channel: reads from `in`, writes to `out`.
class PipeStream : public Stream {
 public:
  PipeStream(Pipe& in, Pipe& out) : in_(in), out_(out) {}
  base::Result<size_t> Read(const base::Context& ctx, void* buf, size_t len) override {
    return in_.Read(ctx, buf, len);
  }
  base::Error Write(const base::Context&, const void* data, size_t len) override {
    return out_.Write(data, len);
  }

 private:
  Pipe& in_;
  Pipe& out_;
};

// One frame: the big-endian length and the bytes.
inline std::string Frame(const std::string& packet) {
  uint8_t h[4];
  base::StoreBE32(h, static_cast<uint32_t>(packet.size()));
  return std::string(reinterpret_cast<char*>(h), 4) + packet;
}
inline std::string Header(uint32_t n) {
  uint8_t h[4];
  base::StoreBE32(h, n);
  return std::string(reinterpret_cast<char*>(h), 4);
}

// A TUN device without a kernel. Read hands out injected packets and otherwise waits for
// one, for the read deadline, or for Close; ReadReady takes only what is queued. Write keeps
// the packet, or fails as writeHook says.
class MemDevice : public Device, public ReadDeadliner, public ReadyReader {
 public:
  base::Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  int MTU() const override { return 1400; }
  std::string Name() const override { return "mem0"; }
  base::Result<size_t> Read(uint8_t* buf, size_t len) override {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (readErr_) return readErr_;
      if (deadline_ && !deadline_->After(base::Time::Now())) {
        return base::Error::New("read from TUN: i/o timeout", base::ErrorKind::kTimeout);
      }
      if (!in_.empty()) return take(buf, len);
      reads_++;
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
  }
  base::Result<std::optional<size_t>> ReadReady(uint8_t* buf, size_t len) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (in_.empty()) return std::optional<size_t>();
    return std::optional<size_t>(take(buf, len));
  }
  base::Result<size_t> Write(const uint8_t* packet, size_t len) override {
    std::string p(reinterpret_cast<const char*>(packet), len);
    if (writeHook) {
      if (int e = writeHook(p)) return base::Error::FromErrno(e, "write to TUN");
    }
    std::lock_guard<std::mutex> lk(mu_);
    written_.push_back(std::move(p));
    cv_.notify_all();
    return len;
  }
  base::Error SetReadDeadline(base::Time t) override {
    std::lock_guard<std::mutex> lk(mu_);
    deadline_.reset();
    if (!t.IsZero()) deadline_ = t;
    cv_.notify_all();
    return {};
  }

  void Inject(std::vector<std::string> packets) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& p : packets) in_.push_back(std::move(p));
    cv_.notify_all();
  }
  void FailReads(base::Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    readErr_ = std::move(err);
    cv_.notify_all();
  }
  std::vector<std::string> Written() const {
    std::lock_guard<std::mutex> lk(mu_);
    return written_;
  }
  // Waits until n packets were written.
  bool WaitWritten(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return written_.size() >= n; });
  }

  // errno to fail a packet's write with, 0 to take it.
  std::function<int(const std::string&)> writeHook;

 private:
  size_t take(uint8_t* buf, size_t len) {
    std::string p = std::move(in_.front());
    in_.pop_front();
    std::memcpy(buf, p.data(), std::min(len, p.size()));
    return p.size();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::vector<std::string> written_;
  std::optional<base::Time> deadline_;
  base::Error readErr_;
  bool closed_ = false;
  size_t reads_ = 0;
};

}  // namespace vover::tun::testing
