#pragma once

// Segmentation offload between the kernel's TUN device and the frame relay. With offloads on,
// the kernel hands the device TCP (and UDP) super-packets of up to 64 KiB behind a virtio-net
// header, and takes such packets back; the channel carries only ordinary IP packets no larger
// than the MTU. Segmenter cuts a super-packet into those; PlanCoalesce merges a run of TCP
// segments of one flow back into one super-packet. Pure byte handling, explicit byte order.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/checksum.hpp"
#include "base/error.hpp"

namespace vover::tun {

// struct virtio_net_hdr, little-endian on the wire (the device asks for that explicitly).
struct VirtioNetHdr {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTCPv4 = 1, kGsoUDP = 3, kGsoTCPv6 = 4, kGsoUDPL4 = 5,
                           kGsoECN = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
};

using base::ChecksumAdd;
using base::ChecksumFold;

// Cuts one packet read from the device into IP packets of at most `mtu` bytes with complete
// IPv4 header, TCP and UDP checksums, as the kernel's own segmentation would: TCP sequence
// numbers advance, FIN and PSH stay on the last segment, CWR on the first; IPv4 IDs count up.
// A packet without segmentation passes whole (its checksum completed when the kernel left it
// partial).
class Segmenter {
 public:
  // Takes the packet, which must stay unchanged until the last segment is out. kInvalid for a
  // packet that cannot be cut (the caller drops it); nothing is pending then.
  base::Error Start(const VirtioNetHdr& h, const uint8_t* pkt, size_t len, size_t mtu);
  bool Pending() const { return next_ < count_; }
  // The size of the next segment (Pending() must hold).
  size_t NextSize() const;
  // Writes the next segment to out (at least NextSize() bytes); returns its size.
  size_t Next(uint8_t* out);

 private:
  enum class Kind { kWhole, kTCP, kUDP };
  const uint8_t* pkt_ = nullptr;
  size_t len_ = 0;
  Kind kind_ = Kind::kWhole;
  bool v6_ = false;
  size_t l4_ = 0;      // offset of the transport header
  size_t hdrs_ = 0;    // all headers
  size_t seg_ = 0;     // payload bytes per segment
  bool fill_ = false;  // kWhole: a checksum to complete
  size_t csum_ = 0;    // kWhole: its field
  size_t start_ = 0;   // kWhole: where the checksum starts
  size_t count_ = 0, next_ = 0;
};

// The header of one TUN write that carries several TCP segments as one super-packet: the
// virtio-net header, then `head` (the first segment's IP and TCP headers, lengths and
// checksums adjusted), then the payload of each packet behind its `hdrLen` header bytes.
struct CoalescedHead {
  static constexpr size_t kMaxHead = 60 + 60;
  uint8_t vnet[VirtioNetHdr::kSize] = {};
  uint8_t head[kMaxHead] = {};
  size_t hdrLen = 0;
};

// How many packets from the front of `pkts` go into one write (at least 1 for a non-empty
// list). More than 1: `out` is filled for them. 1: the first packet goes alone, unchanged.
// Only packets that the kernel would merge itself join: IPv4 or IPv6 TCP of one flow with
// valid checksums, consecutive sequence numbers, identical headers but for lengths (and
// counting IPv4 IDs), only ACK (PSH on the last), equal segment sizes (the last may be
// shorter), 65535 bytes in all.
size_t PlanCoalesce(std::span<const std::span<const uint8_t>> pkts, CoalescedHead& out);

}  // namespace vover::tun
