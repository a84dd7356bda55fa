/*
 * Converts between the kernel's offload packets and plain IP packets. Segmenter::Start checks one
 * device packet against its virtio-net header and records how to cut it. Pending, NextSize and
 * Next then emit each segment in turn from the packet Start was given, so that packet must outlive
 * the loop. PlanCoalesce goes the other way: it walks a list of packets from the front and stops
 * at the first one that cannot join. For a run of two or more it builds one header block, to which
 * the caller appends each packet's payload.
 */
#include "tun/offload.hpp"

#include <algorithm>
#include <cstring>

#include "base/byteorder.hpp"

namespace vover::tun {

using base::Error;
using base::ErrorKind;

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTCPFin = 0x01, kTCPPsh = 0x08, kTCPAck = 0x10, kTCPCwr = 0x80;
constexpr size_t kIPv6Header = 40;
// Upper bound on the packets one coalesced write may take, checked alongside the 65535-byte total.
constexpr size_t kMaxCoalesce = 64;

// Every rejection is kInvalid, so a caller can tell a packet to drop from a device failure.
Error invalid(const char* what) {
  return Error::New(std::string("segment offload packet: ") + what, ErrorKind::kInvalid);
}

// The pseudo-header's sum for a transport segment of l4len bytes.
uint32_t pseudoSum(const uint8_t* ip, bool v6, uint8_t proto, size_t l4len) {
  // The addresses sit at bytes 8 to 39 of an IPv6 header and 12 to 19 of an IPv4 one; the length
  // is added as two 16-bit halves so a value above 65535 still sums correctly.
  uint32_t s = v6 ? ChecksumAdd(ip + 8, 32, 0) : ChecksumAdd(ip + 12, 8, 0);
  s += proto;
  s += static_cast<uint32_t>(l4len & 0xffff);
  s += static_cast<uint32_t>(l4len >> 16);
  return s;
}

void fixIPv4Checksum(uint8_t* ip) {
  // IHL counts 32-bit words, so 5 gives a 20-byte header.
  size_t ihl = size_t{ip[0] & 0x0fu} * 4;
  ip[10] = ip[11] = 0;
  base::StoreBE16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(ip, ihl, 0))));
}

// Fills the complete transport checksum at field offset `field` from l4.
void fillL4Checksum(uint8_t* pkt, size_t len, bool v6, uint8_t proto, size_t l4, size_t field) {
  // The field must be zero while summing, otherwise its old value would be folded into the new
  // checksum.
  pkt[l4 + field] = pkt[l4 + field + 1] = 0;
  uint32_t s = ChecksumAdd(pkt + l4, len - l4, pseudoSum(pkt, v6, proto, len - l4));
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(s));
  // A UDP checksum of 0 means none was computed, so a computed zero is sent as its
  // one's-complement equal 0xffff.
  if (proto == kProtoUDP && c == 0) c = 0xffff;
  base::StoreBE16(pkt + l4 + field, c);
}

}  // namespace

// Reads the 10-byte header with its four 16-bit fields in little-endian order; p must hold
// VirtioNetHdr::kSize bytes, and Encode writes the same layout back.
VirtioNetHdr VirtioNetHdr::Decode(const uint8_t* p) {
  VirtioNetHdr h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.hdrLen = base::LoadLE16(p + 2);
  h.gsoSize = base::LoadLE16(p + 4);
  h.csumStart = base::LoadLE16(p + 6);
  h.csumOffset = base::LoadLE16(p + 8);
  return h;
}

void VirtioNetHdr::Encode(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  base::StoreLE16(p + 2, hdrLen);
  base::StoreLE16(p + 4, gsoSize);
  base::StoreLE16(p + 6, csumStart);
  base::StoreLE16(p + 8, csumOffset);
}

Error Segmenter::Start(const VirtioNetHdr& h, const uint8_t* pkt, size_t len, size_t mtu) {
  // The state is reset before any check, so after a failed Start Pending() is false and no stale
  // segment can be emitted.
  count_ = next_ = 0;
  pkt_ = pkt;
  len_ = len;
  fill_ = false;
  if (len == 0) return invalid("empty");
  // The ECN bit only marks the flow and does not change how the packet is cut, so it is masked
  // off; kGsoUDP is not handled and ends as unsupported.
  uint8_t gso = h.gsoType & static_cast<uint8_t>(~VirtioNetHdr::kGsoECN);
  if (gso == VirtioNetHdr::kGsoNone) {
    kind_ = Kind::kWhole;
    if (h.flags & VirtioNetHdr::kNeedsCsum) {
      // The sum is taken in size_t so two 16-bit fields cannot wrap; +2 covers the field itself,
      // e.g. csumStart 20 and csumOffset 16 need len of at least 38.
      if (size_t{h.csumStart} + h.csumOffset + 2 > len) return invalid("checksum out of range");
      fill_ = true;
      start_ = h.csumStart;
      csum_ = size_t{h.csumStart} + h.csumOffset;
    }
    count_ = 1;
    return {};
  }
  // Only an offloaded packet is parsed, because a whole one is passed on without looking at its
  // headers.
  uint8_t version = pkt[0] >> 4;
  uint8_t proto;
  if (version == 4) {
    if (len < 20) return invalid("short IPv4 header");
    l4_ = size_t{pkt[0] & 0x0fu} * 4;
    if (l4_ < 20 || l4_ > len) return invalid("bad IPv4 header length");
    // Masking with 0x3fff keeps the more-fragments flag and the fragment offset; any nonzero value
    // means a fragment.
    if ((base::LoadBE16(pkt + 6) & 0x3fff) != 0) return invalid("IPv4 fragment");
    proto = pkt[9];
    v6_ = false;
  } else if (version == 6) {
    if (len < kIPv6Header) return invalid("short IPv6 header");
    l4_ = kIPv6Header;
    proto = pkt[6];
    v6_ = true;
  } else {
    return invalid("not IP");
  }
  if (gso == VirtioNetHdr::kGsoTCPv4 || gso == VirtioNetHdr::kGsoTCPv6) {
    if ((gso == VirtioNetHdr::kGsoTCPv6) != v6_) return invalid("family and GSO type differ");
    if (proto != kProtoTCP) return invalid("TCP offload of another protocol");
    if (l4_ + 20 > len) return invalid("short TCP header");
    // The data offset is the high nibble of byte 12, in 32-bit words; e.g. 0x80 gives 32 bytes.
    size_t doff = size_t{pkt[l4_ + 12]} / 16 * 4;
    if (doff < 20 || l4_ + doff > len) return invalid("bad TCP header length");
    kind_ = Kind::kTCP;
    hdrs_ = l4_ + doff;
  } else if (gso == VirtioNetHdr::kGsoUDPL4) {
    if (proto != kProtoUDP) return invalid("UDP offload of another protocol");
    if (l4_ + 8 > len) return invalid("short UDP header");
    kind_ = Kind::kUDP;
    hdrs_ = l4_ + 8;
  } else {
    return invalid("unsupported GSO type");
  }
  if (h.gsoSize == 0) return invalid("zero segment size");
  // Because mtu is above hdrs_, a shrunk seg_ is at least 1 and the division below cannot be by
  // zero.
  if (mtu <= hdrs_) return invalid("headers exceed the MTU");
  seg_ = h.gsoSize;
  // Example: 52 header bytes, gsoSize 1448, mtu 1400 give 1500 > 1400, so a TCP segment carries
  // 1348 bytes.
  if (hdrs_ + seg_ > mtu) {
    // TCP may be cut finer than asked; a UDP segment is a datagram and must stay whole.
    if (kind_ == Kind::kUDP) return invalid("UDP segment exceeds the MTU");
    seg_ = mtu - hdrs_;
  }
  size_t payload = len - hdrs_;
  // Continuing the example, 2948 payload bytes give (2948 + 1347) / 1348 = 3 segments of 1348,
  // 1348 and 252 bytes; a packet with headers only still yields one segment.
  count_ = payload == 0 ? 1 : (payload + seg_ - 1) / seg_;
  return {};
}

size_t Segmenter::NextSize() const {
  if (kind_ == Kind::kWhole) return len_;
  // Every segment but the last is full; the last gets what remains after next_ full ones.
  size_t off = next_ * seg_;
  return hdrs_ + std::min(seg_, len_ - hdrs_ - off);
}

size_t Segmenter::Next(uint8_t* out) {
  size_t n = NextSize();
  if (kind_ == Kind::kWhole) {
    std::memcpy(out, pkt_, n);
    if (fill_) {
      // The field holds the pseudo-header's sum; the sum over the rest completes it.
      uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(out + start_, n - start_, 0)));
      base::StoreBE16(out + csum_, c);
    }
    next_++;
    return n;
  }
  size_t i = next_++;
  size_t chunk = n - hdrs_;
  std::memcpy(out, pkt_, hdrs_);
  // Segment i's payload starts i * seg_ bytes into the original payload.
  std::memcpy(out + hdrs_, pkt_ + hdrs_ + i * seg_, chunk);
  if (v6_) {
    base::StoreBE16(out + 4, static_cast<uint16_t>(n - kIPv6Header));
  } else {
    base::StoreBE16(out + 2, static_cast<uint16_t>(n));
    // Each segment takes the original IPv4 ID plus its index, wrapping at 16 bits.
    base::StoreBE16(out + 4, static_cast<uint16_t>(base::LoadBE16(pkt_ + 4) + i));
    fixIPv4Checksum(out);
  }
  uint8_t* l4 = out + l4_;
  if (kind_ == Kind::kTCP) {
    // The sequence number advances by the payload already emitted, with 32-bit wraparound.
    base::StoreBE32(l4 + 4, static_cast<uint32_t>(base::LoadBE32(pkt_ + l4_ + 4) +
                                                  static_cast<uint32_t>(i * seg_)));
    // next_ has already moved on, so this test is true for every segment but the last; FIN and PSH
    // therefore stay only on the final one.
    if (next_ < count_) l4[13] &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
    if (i > 0) l4[13] &= static_cast<uint8_t>(~kTCPCwr);
    fillL4Checksum(out, n, v6_, kProtoTCP, l4_, 16);
  } else {
    // The UDP length covers its 8-byte header and this segment's payload.
    base::StoreBE16(l4 + 4, static_cast<uint16_t>(n - l4_));
    fillL4Checksum(out, n, v6_, kProtoUDP, l4_, 6);
  }
  return n;
}

namespace {

// A TCP segment that may join a coalesced write.
struct TCPSeg {
  bool v6 = false;
  size_t l4 = 0, hdrs = 0, payload = 0;
  uint8_t flags = 0;
  uint32_t seq = 0;
};

// Accepts only a packet that could join a coalesced write and fills s from it. The IP length must
// equal the span exactly, the IPv4 header checksum must hold, and IPv6 must carry TCP with no
// extension header. The TCP header must fit, the payload must be nonempty, the flags must be ACK
// or ACK|PSH and the urgent pointer zero.
bool parseTCP(std::span<const uint8_t> p, TCPSeg& s) {
  size_t len = p.size();
  if (len < 20) return false;
  const uint8_t* d = p.data();
  uint8_t version = d[0] >> 4;
  if (version == 4) {
    s.v6 = false;
    s.l4 = size_t{d[0] & 0x0fu} * 4;
    if (s.l4 < 20 || base::LoadBE16(d + 2) != len || d[9] != kProtoTCP) return false;
    if ((base::LoadBE16(d + 6) & 0x3fff) != 0) return false;  // fragments
    if (ChecksumFold(ChecksumAdd(d, s.l4, 0)) != 0xffff) return false;
  } else if (version == 6) {
    s.v6 = true;
    s.l4 = kIPv6Header;
    if (len < kIPv6Header || size_t{base::LoadBE16(d + 4)} + kIPv6Header != len ||
        d[6] != kProtoTCP) {
      return false;
    }
  } else {
    return false;
  }
  if (s.l4 + 20 > len) return false;
  size_t doff = size_t{d[s.l4 + 12]} / 16 * 4;
  if (doff < 20 || s.l4 + doff > len) return false;
  s.hdrs = s.l4 + doff;
  s.payload = len - s.hdrs;
  s.flags = d[s.l4 + 13];
  // SYN, FIN, RST, URG, ECE or CWR all stop a merge, as does an empty segment such as a bare ACK.
  if (s.payload == 0 || (s.flags != kTCPAck && s.flags != (kTCPAck | kTCPPsh))) return false;
  if (base::LoadBE16(d + s.l4 + 18) != 0) return false;  // urgent pointer
  // A merged write gets a fresh checksum from the kernel: only sound ones may join.
  uint32_t sum = ChecksumAdd(d + s.l4, len - s.l4, pseudoSum(d, s.v6, kProtoTCP, len - s.l4));
  if (ChecksumFold(sum) != 0xffff) return false;
  s.seq = base::LoadBE32(d + s.l4 + 4);
  return true;
}

// Whether q continues the flow of first (headers equal but for lengths, IDs, checksums and
// sequence numbers), k packets after it.
bool sameFlow(const uint8_t* f, const TCPSeg& fs, const uint8_t* q, const TCPSeg& qs, size_t k) {
  // Equal header sizes keep the byte comparisons below in bounds for both packets.
  if (qs.v6 != fs.v6 || qs.hdrs != fs.hdrs || qs.l4 != fs.l4) return false;
  if (fs.v6) {
    if (std::memcmp(f, q, 4) != 0 || f[7] != q[7] || std::memcmp(f + 8, q + 8, 32) != 0) {
      return false;
    }
  } else {
    // IPv4 compares TOS, flags with fragment offset, TTL, protocol, addresses and options; it
    // skips version with IHL, total length, ID and checksum.
    if (f[1] != q[1] || std::memcmp(f + 6, q + 6, 4) != 0 || std::memcmp(f + 12, q + 12, 8) != 0 ||
        std::memcmp(f + 20, q + 20, fs.l4 - 20) != 0) {
      return false;
    }
    // IDs must count up unless the packets may not be fragmented, where they mean nothing.
    bool df = (f[6] & 0x40) != 0;
    if (!df && base::LoadBE16(q + 4) != static_cast<uint16_t>(base::LoadBE16(f + 4) + k)) {
      return false;
    }
  }
  // TCP skips sequence number, flags, checksum and urgent pointer; parseTCP has already required
  // the urgent pointer to be zero.
  const uint8_t* ft = f + fs.l4;
  const uint8_t* qt = q + qs.l4;
  // Ports, acknowledgement, data offset, window; then the options.
  return std::memcmp(ft, qt, 4) == 0 && std::memcmp(ft + 8, qt + 8, 5) == 0 &&
         std::memcmp(ft + 14, qt + 14, 2) == 0 &&
         std::memcmp(ft + 20, qt + 20, fs.hdrs - fs.l4 - 20) == 0;
}

}  // namespace

size_t PlanCoalesce(std::span<const std::span<const uint8_t>> pkts, CoalescedHead& out) {
  if (pkts.empty()) return 0;
  TCPSeg first;
  // A first packet with PSH ends its run at once, so it goes alone.
  if (!parseTCP(pkts[0], first) || first.flags != kTCPAck) return 1;
  const uint8_t* f = pkts[0].data();
  size_t total = pkts[0].size();
  size_t n = 1;
  uint32_t nextSeq = first.seq + static_cast<uint32_t>(first.payload);
  uint8_t lastFlags = first.flags;
  size_t lastPayload = first.payload;
  while (n < pkts.size() && n < kMaxCoalesce) {
    // Only a full-sized segment without PSH may have another behind it.
    if (lastFlags != kTCPAck || lastPayload != first.payload) break;
    TCPSeg q;
    if (!parseTCP(pkts[n], q) || q.payload > first.payload || q.seq != nextSeq) break;
    // total counts the first packet's headers plus every payload, which keeps the merged IP length
    // within 16 bits.
    if (total + q.payload > 65535) break;
    if (!sameFlow(f, first, pkts[n].data(), q, n)) break;
    total += q.payload;
    nextSeq += static_cast<uint32_t>(q.payload);
    lastFlags = q.flags;
    lastPayload = q.payload;
    n++;
  }
  if (n == 1) return 1;
  // Example: three IPv4 segments with 52 header bytes and 1448 payload bytes each give total 4396
  // and a TCP length of 4376 in the pseudo-header; gsoSize 1448 lets the kernel cut the packet
  // back up.
  out.hdrLen = first.hdrs;
  std::memcpy(out.head, f, first.hdrs);
  uint8_t* h = out.head;
  if (first.v6) {
    base::StoreBE16(h + 4, static_cast<uint16_t>(total - kIPv6Header));
  } else {
    base::StoreBE16(h + 2, static_cast<uint16_t>(total));
    fixIPv4Checksum(h);
  }
  // The last joined packet's flags go on the merged header, so a trailing PSH is kept.
  h[first.l4 + 13] = lastFlags;
  // The kernel completes the checksum from the pseudo-header's sum left in the field.
  h[first.l4 + 16] = h[first.l4 + 17] = 0;
  base::StoreBE16(h + first.l4 + 16,
                  ChecksumFold(pseudoSum(h, first.v6, kProtoTCP, total - first.l4)));
  VirtioNetHdr v;
  v.flags = VirtioNetHdr::kNeedsCsum;
  v.gsoType = first.v6 ? VirtioNetHdr::kGsoTCPv6 : VirtioNetHdr::kGsoTCPv4;
  v.hdrLen = static_cast<uint16_t>(first.hdrs);
  v.gsoSize = static_cast<uint16_t>(first.payload);
  v.csumStart = static_cast<uint16_t>(first.l4);
  v.csumOffset = 16;
  v.Encode(out.vnet);
  return n;
}

}  // namespace vover::tun
