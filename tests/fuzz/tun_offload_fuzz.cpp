// Packets from a node (merged into one TUN write when they are TCP segments of one flow) and
// super-packets with their virtio-net header: whatever the input, a merged write cut again
// gives back the packets that went in, and every segment fits the MTU.
//
// Input: one mode byte; mode even: packets, each behind a 2-byte big-endian length; mode odd:
// a 10-byte virtio-net header, a 2-byte MTU, then the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "base/byteorder.hpp"
#include "tun/offload.hpp"

using namespace vover;

namespace {

using Bytes = std::vector<uint8_t>;

void coalesce(const uint8_t* data, size_t size) {
  std::vector<Bytes> pkts;
  while (size >= 2 && pkts.size() < 80) {
    size_t n = std::min<size_t>(base::LoadBE16(data), size - 2);
    pkts.emplace_back(data + 2, data + 2 + n);
    data += 2 + n;
    size -= 2 + n;
  }
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  size_t at = 0;
  while (at < spans.size()) {
    tun::CoalescedHead h;
    size_t n = tun::PlanCoalesce(std::span(spans).subspan(at), h);
    if (n == 0 || at + n > spans.size()) abort();
    if (n > 1) {
      Bytes super(h.head, h.head + h.hdrLen);
      for (size_t i = at; i < at + n; i++) {
        if (pkts[i].size() <= h.hdrLen) abort();
        super.insert(super.end(), pkts[i].begin() + static_cast<std::ptrdiff_t>(h.hdrLen),
                     pkts[i].end());
      }
      if (super.size() > 65535) abort();
      tun::Segmenter s;
      if (s.Start(tun::VirtioNetHdr::Decode(h.vnet), super.data(), super.size(), 65535)) abort();
      bool v6 = (super[0] >> 4) == 6;
      size_t l4 = v6 ? 40 : size_t{super[0] & 0x0fu} * 4;
      bool df = !v6 && (super[6] & 0x40);
      for (size_t i = at; i < at + n; i++) {
        if (!s.Pending()) abort();
        Bytes seg(s.NextSize());
        s.Next(seg.data());
        const Bytes& in = pkts[i];
        if (seg.size() != in.size()) abort();
        // Equal but for the TCP checksum's two forms of zero, and IPv4 IDs that mean nothing
        // under DF (with their header checksum).
        for (size_t k = 0; k < seg.size(); k++) {
          if (k == l4 + 16 || k == l4 + 17) continue;
          if (df && (k == 4 || k == 5 || k == 10 || k == 11)) continue;
          if (seg[k] != in[k]) abort();
        }
      }
      if (s.Pending()) abort();
    }
    at += n;
  }
}

void segment(const uint8_t* data, size_t size) {
  if (size < 12) return;
  auto h = tun::VirtioNetHdr::Decode(data);
  size_t mtu = base::LoadBE16(data + 10);
  tun::Segmenter s;
  if (s.Start(h, data + 12, size - 12, mtu)) return;
  bool whole = (h.gsoType & 0x7f) == 0;
  Bytes out;
  size_t segs = 0;
  while (s.Pending()) {
    out.resize(s.NextSize());
    if (s.Next(out.data()) != out.size()) abort();
    if (!whole && out.size() > mtu) abort();
    if (++segs > 65536) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    segment(data + 1, size - 1);
  } else {
    coalesce(data + 1, size - 1);
  }
  return 0;
}
