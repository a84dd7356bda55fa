#include "tun/relay.hpp"

#include <cerrno>
#include <mutex>

#include "base/task.hpp"
#include "base/time.hpp"
#include "log/log.hpp"

namespace vover::tun {

using base::Error;

namespace {

// The first failure of either side; later ones are dropped.
class FirstError {
 public:
  void Store(Error err, const base::CancelFunc& cancel) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!err_) err_ = std::move(err);
    }
    cancel();
  }
  Error Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  Error err_;
};

void add(std::atomic<uint64_t>* c, uint64_t n) {
  if (c) c->fetch_add(n, std::memory_order_relaxed);
}

void tunToChannel(const base::Context& ctx, Device& dev, Stream& channel, FirstError& first,
                  const base::CancelFunc& cancel, RelayStats* stats) {
  FrameWriter fw(channel);
  auto* ready = dynamic_cast<ReadyReader*>(&dev);
  auto readErr = [&](const Error& err) {
    // The deadline kicker's doing once the relay has ended: not a failure.
    if (err.Is(base::ErrorKind::kTimeout) && ctx.Done()) return;
    first.Store(base::Wrapf(err, "read from TUN"), cancel);
  };
  while (!ctx.Done()) {
    // Packets go straight into the frame buffer: no copy, no allocation per packet.
    auto n = dev.Read(fw.Slot(), kMaxPacketSize);
    if (!n) return readErr(n.Err());
    if (*n == 0) continue;
    fw.Commit(*n);
    uint64_t bytes = *n;
    // Gather what else the kernel has queued, without waiting for more.
    while (ready && !fw.Full()) {
      auto m = ready->ReadReady(fw.Slot(), kMaxPacketSize);
      if (!m) {
        // Send what was gathered before the failure.
        if (Error err = fw.Flush(ctx); err && !ctx.Done()) {
          first.Store(base::Wrapf(err, "write frame to channel"), cancel);
          return;
        }
        return readErr(m.Err());
      }
      if (!*m) break;
      if (**m == 0) continue;
      fw.Commit(**m);
      bytes += **m;
    }
    size_t frames = fw.BufferedFrames();
    if (Error err = fw.Flush(ctx)) {
      first.Store(base::Wrapf(err, "write frame to channel"), cancel);
      return;
    }
    if (stats) {
      add(&stats->tunPackets, frames);
      add(&stats->tunBytes, bytes);
      add(&stats->channelWrites, 1);
    }
  }
}

void channelToTun(const base::Context& ctx, Device& dev, Stream& channel, FirstError& first,
                  const base::CancelFunc& cancel, RelayStats* stats) {
  FrameReader fr(channel);
  auto* batch = dynamic_cast<BatchWriter*>(&dev);
  std::span<const uint8_t> pkts[BatchWriter::kMaxBatch];
  uint64_t dropped = 0;
  auto drop = [&](const Error& err, size_t bytes, size_t n) {
    if (dropped == 0) {
      log::Warn("relay: dropping packet the TUN device refused",
                {{"error", err}, {"bytes", bytes}});
    }
    dropped += n;
    add(stats ? &stats->droppedPackets : nullptr, n);
  };
  while (!ctx.Done()) {
    auto p = fr.Read(ctx);
    if (!p) {
      if (!ctx.Done()) first.Store(base::Wrapf(p.Err(), "read frame from channel"), cancel);
      return;
    }
    if (p->empty()) continue;
    if (batch) {
      // The frames already whole in the reader's buffer go down together, so the device can
      // merge them.
      size_t n = 0;
      pkts[n++] = *p;
      while (n < BatchWriter::kMaxBatch) {
        auto q = fr.TryRead();
        if (!q) break;
        pkts[n++] = *q;
      }
      auto r = batch->WriteBatch(std::span<const std::span<const uint8_t>>(pkts, n));
      if (!r) {
        first.Store(base::Wrapf(r.Err(), "write to TUN"), cancel);
        return;
      }
      if (r->dropped) drop(r->dropErr, r->dropBytes, r->dropped);
      if (stats) {
        add(&stats->channelPackets, r->written);
        add(&stats->channelBytes, r->bytes);
      }
      continue;
    }
    auto n = dev.Write(p->data(), p->size());
    if (!n) {
      // The kernel refuses a frame that is not an IP packet (EINVAL), and every packet while
      // the interface is down (EIO): those packets are lost, the session is not.
      int e = n.Err().Errno();
      if (e == EINVAL || e == EIO) {
        drop(n.Err(), p->size(), 1);
        continue;
      }
      first.Store(base::Wrapf(n.Err(), "write to TUN"), cancel);
      return;
    }
    if (stats) {
      add(&stats->channelPackets, 1);
      add(&stats->channelBytes, p->size());
    }
  }
}

}  // namespace

Error Relay(const base::Context& ctx, Device& dev, Stream& channel, RelayStats* stats) {
  auto [rctx, cancel] = base::WithCancel(ctx);
  FirstError first;
  // The end of the relay wakes a TUN read that waits; no thread watches for it.
  if (auto* dl = dynamic_cast<ReadDeadliner*>(&dev)) {
    dl->SetReadDeadline(base::Time());
    rctx.AfterDone([dl] { dl->SetReadDeadline(base::Time::FromUnix(1)); });
  }
  base::Task up = base::Task::Start("tun-up", [&, rctx = rctx, cancel = cancel] {
    tunToChannel(rctx, dev, channel, first, cancel, stats);
    cancel();
  });
  // The other direction runs on the caller's thread.
  channelToTun(rctx, dev, channel, first, cancel, stats);
  cancel();
  up.Join();
  // The caller's cancel can close the channel before the readers see their context end: what
  // they saw then is the cancel's doing, not a failure.
  if (ctx.Done()) return Error();
  return first.Get();
}

}  // namespace vover::tun
