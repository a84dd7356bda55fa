// Cutting the kernel's super-packets into MTU-sized packets and merging TCP segments back,
// every header and checksum checked against a plain reference computation.
#include "tun/offload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byteorder.hpp"

namespace vover::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// Flag bits as they sit in byte 13 of the TCP header.
constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;

// The Internet checksum the plain way: 16-bit words one by one, carries folded at the end.
uint16_t RefChecksum(const Bytes& b) {
  // A 64-bit sum cannot overflow before the final fold. An odd last byte counts as the high half
  // of a word, so {0x12, 0x34, 0x56} sums to 0x1234 + 0x5600.
  uint64_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    s += uint64_t{b[i]} << 8;
    if (i + 1 < b.size()) s += b[i + 1];
  }
  while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
  // Summing data that already holds its correct checksum gives 0xffff, and the complement turns
  // that into 0.
  return static_cast<uint16_t>(~s & 0xffff);
}

// The transport checksum of an IP packet (its field included): 0 when it is right.
uint16_t RefL4Checksum(const Bytes& p, size_t l4, uint8_t proto) {
  // The pseudo-header for IPv6 is both addresses (bytes 8 to 40), a 32-bit length, three zero
  // bytes and the protocol. For IPv4 it is both addresses (bytes 12 to 20), a zero byte, the
  // protocol and a 16-bit length. The transport header and payload follow in both cases.
  Bytes ph;
  bool v6 = (p[0] >> 4) == 6;
  size_t l4len = p.size() - l4;
  if (v6) {
    ph.assign(p.begin() + 8, p.begin() + 40);
    ph.insert(ph.end(),
              {static_cast<uint8_t>(l4len >> 24), static_cast<uint8_t>(l4len >> 16),
               static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len), 0, 0, 0, proto});
  } else {
    ph.assign(p.begin() + 12, p.begin() + 20);
    ph.insert(ph.end(), {0, proto, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len)});
  }
  ph.insert(ph.end(), p.begin() + static_cast<std::ptrdiff_t>(l4), p.end());
  return RefChecksum(ph);
}

// Describes the packet Build makes. The defaults give IPv4 TCP with only ACK set and DF on. The ID
// starts at 0xfffe and the sequence number at 0xfffff000, so counting across segments passes
// 0xffff and 2^32.
struct Spec {
  bool v6 = false;
  bool udp = false;
  size_t ipOpts = 0;   // bytes of IPv4 options (multiple of 4)
  size_t tcpOpts = 0;  // bytes of TCP options (multiple of 4)
  uint8_t flags = kACK;
  bool df = true;
  uint16_t id = 0xfffe;  // wraps while counting
  uint32_t seq = 0xfffff000;
};

// For example, IPv4 with 8 option bytes puts the transport header at 28. Adding 12 TCP option
// bytes makes the headers 28 + 32 = 60 bytes.
size_t L4Offset(const Spec& s) {
  return s.v6 ? 40 : 20 + s.ipOpts;
}
size_t HeaderLen(const Spec& s) {
  return L4Offset(s) + (s.udp ? 8 : 20 + s.tcpOpts);
}

// An IP packet with `payload`, all lengths and checksums right (as the kernel's TCP stack
// makes a super-packet, but with the checksum complete).
Bytes Build(const Spec& s, const Bytes& payload, uint32_t seq, uint16_t id) {
  size_t l4 = L4Offset(s), hdrs = HeaderLen(s), n = hdrs + payload.size();
  Bytes p(n, 0);
  uint8_t proto = s.udp ? 17 : 6;
  if (s.v6) {
    p[0] = 0x60;
    p[1] = 0x0a;  // traffic class and flow label bits
    p[3] = 0x42;
    base::StoreBE16(&p[4], static_cast<uint16_t>(n - 40));
    p[6] = proto;
    p[7] = 64;
    for (int i = 0; i < 16; i++) {
      p[8 + i] = static_cast<uint8_t>(0xfd + i);
      p[24 + i] = static_cast<uint8_t>(0x20 + i);
    }
  } else {
    // The header length field counts 32-bit words: 20 bytes gives 0x45 and 28 bytes gives 0x47.
    p[0] = static_cast<uint8_t>(0x40 | (l4 / 4));
    p[1] = 0x02;  // ECN capable
    base::StoreBE16(&p[2], static_cast<uint16_t>(n));
    base::StoreBE16(&p[4], id);
    p[6] = s.df ? 0x40 : 0;
    p[8] = 63;
    p[9] = proto;
    const uint8_t src[4] = {100, 90, 0, 2}, dst[4] = {100, 90, 0, 1};
    std::copy(src, src + 4, &p[12]);
    std::copy(dst, dst + 4, &p[16]);
    for (size_t i = 20; i < l4; i++) p[i] = 1;  // NOP options
    // The checksum field is still zero here, so the sum of the header can be stored directly.
    Bytes ih(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(l4));
    base::StoreBE16(&p[10], RefChecksum(ih));
  }
  base::StoreBE16(&p[l4], 40000);
  base::StoreBE16(&p[l4 + 2], 5201);
  if (s.udp) {
    base::StoreBE16(&p[l4 + 4], static_cast<uint16_t>(n - l4));
  } else {
    base::StoreBE32(&p[l4 + 4], seq);
    base::StoreBE32(&p[l4 + 8], 0x01020304);
    // The data offset occupies the high nibble: 20 + 12 option bytes is 8 words, giving 0x80.
    p[l4 + 12] = static_cast<uint8_t>(((20 + s.tcpOpts) / 4) << 4);
    p[l4 + 13] = s.flags;
    base::StoreBE16(&p[l4 + 14], 501);
    // The first option byte is 1 (a NOP option) and the rest are 0x55. The tests only check that
    // these bytes are copied unchanged.
    for (size_t i = 0; i < s.tcpOpts; i++) p[l4 + 20 + i] = static_cast<uint8_t>(i ? 0x55 : 1);
  }
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(hdrs));
  size_t field = l4 + (s.udp ? 6 : 16);
  // The field is still zero while summing. A UDP checksum of 0 means no checksum, so 0xffff, which
  // is the same value in ones' complement, is stored instead.
  uint16_t c = RefL4Checksum(p, l4, proto);
  if (s.udp && c == 0) c = 0xffff;
  base::StoreBE16(&p[field], c);
  return p;
}

Bytes Payload(size_t n) {
  Bytes b(n);
  // The i/251 term breaks the 256-byte period of i*7, so a payload slice placed at the wrong
  // offset shows up in the comparison.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// Start checks the packet. Then each output packet gets exactly NextSize bytes from Next until
// Pending is false. If Start fails, the list comes back empty with *err set.
std::vector<Bytes> Split(const VirtioNetHdr& h, const Bytes& pkt, size_t mtu, base::Error* err) {
  Segmenter s;
  std::vector<Bytes> out;
  *err = s.Start(h, pkt.data(), pkt.size(), mtu);
  while (!*err && s.Pending()) {
    Bytes b(s.NextSize());
    EXPECT_EQ(s.Next(b.data()), b.size());
    out.push_back(std::move(b));
  }
  return out;
}

// The header the kernel would attach to a super-packet: checksum needed, a GSO type chosen by
// family and protocol, hdrLen covering every header, and the checksum field 6 (UDP) or 16 (TCP)
// bytes into the transport header.
VirtioNetHdr GSOHeader(const Spec& s, uint16_t gsoSize) {
  VirtioNetHdr h;
  h.flags = VirtioNetHdr::kNeedsCsum;
  h.gsoType =
      s.udp ? VirtioNetHdr::kGsoUDPL4 : (s.v6 ? VirtioNetHdr::kGsoTCPv6 : VirtioNetHdr::kGsoTCPv4);
  h.hdrLen = static_cast<uint16_t>(HeaderLen(s));
  h.gsoSize = gsoSize;
  h.csumStart = static_cast<uint16_t>(L4Offset(s));
  h.csumOffset = s.udp ? 6 : 16;
  return h;
}

// The checksum's word sums against the plain one: every length up to a few words past the
// unrolled loop and at every alignment, contents that carry in every word, a sum carried in,
// and a packet summed in pieces as the segmenter does (even pieces, the odd one last).
TEST(OffloadTest, ChecksumMatchesThePlainSum) {
  // The reference keeps the folded sum without the complement, because ChecksumFold is compared
  // against exactly that.
  auto plain = [](const uint8_t* p, size_t n, uint32_t sum) {
    uint64_t s = sum;
    for (size_t i = 0; i < n; i += 2) s += (uint64_t{p[i]} << 8) | (i + 1 < n ? p[i + 1] : 0);
    while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
  };
  // Eight spare bytes keep every offset from 0 to 7, plus 1600 bytes, inside the buffer.
  Bytes data(1600 + 8);
  uint32_t x = 12345;
  for (auto& b : data) {
    // A fixed linear congruential sequence, so the bytes are the same on every run.
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  Bytes ones(data.size(), 0xff);
  Bytes zeros(data.size(), 0);
  for (const Bytes* buf : {&data, &ones, &zeros}) {
    for (size_t off = 0; off < 8; off++) {
      for (size_t n :
           {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 40, 41, 60, 1399, 1400, 1600}) {
        // The sums carried in include values wider than 16 bits (0x1fffe, 0xfffffff), which the
        // fold must absorb.
        for (uint32_t sum : {0u, 1u, 0xffffu, 0x1fffeu, 0xfffffffu}) {
          const uint8_t* p = buf->data() + off;
          EXPECT_EQ(ChecksumFold(ChecksumAdd(p, n, sum)), plain(p, n, sum))
              << "offset " << off << ", " << n << " bytes, sum " << sum;
        }
      }
    }
  }
  // In pieces: 20 + 20 + 1359 bytes give the sum of the whole.
  const uint8_t* p = data.data();
  // The pieces of 20 and 20 bytes are even. Only the last piece, of 1359 bytes, is odd, since an
  // odd piece earlier would shift how the following bytes pair into words.
  uint32_t s = ChecksumAdd(p + 40, 1359, ChecksumAdd(p + 20, 20, ChecksumAdd(p, 20, 0)));
  EXPECT_EQ(ChecksumFold(s), plain(p, 1399, 0));
}

TEST(OffloadTest, SegmentsOfSuperPackets) {
  struct Case {
    std::string name;
    Spec spec;
    size_t payload;
    uint16_t gsoSize;
    size_t mtu;
    size_t wantSegs;
  };
  Spec v4, v6, v4opts, v6opts, u4, u6, flagged, noDF, v6flagged;
  v6.v6 = v6opts.v6 = u6.v6 = v6flagged.v6 = true;
  v4opts.ipOpts = 8;
  v4opts.tcpOpts = 12;
  v6opts.tcpOpts = 12;
  u4.udp = u6.udp = true;
  flagged.flags = v6flagged.flags = kACK | kPSH | kFIN | kCWR;
  noDF.df = false;
  // Segment counts are the payload divided by the segment size, rounded up. 10000/1360 gives 8,
  // the last holding 480 bytes. With 60 bytes of headers, 9000/1340 gives 7. 65495/1360 gives 49.
  // A segment size of 1460 is cut to 1400 − 40 = 1360, so 5000 bytes give 4. "udp v6" fills 48 +
  // 1352 = 1400 bytes, the MTU exactly.
  std::vector<Case> cases = {
      {"v4 last short", v4, 10000, 1360, 1400, 8},
      {"v4 exact multiple", v4, 4080, 1360, 1400, 3},
      {"v4 one segment", v4, 500, 1360, 1400, 1},
      {"v4 options", v4opts, 9000, 1340, 1400, 7},
      {"v6", v6, 20000, 1340, 1400, 15},
      {"v6 options", v6opts, 1328 * 3 + 1, 1328, 1400, 4},
      {"v4 flags", flagged, 5000, 1360, 1400, 4},
      {"v6 flags", v6flagged, 5000, 1340, 1400, 4},
      {"v4 no DF", noDF, 3000, 1360, 1400, 3},
      {"v4 largest", v4, 65535 - 40, 1360, 1400, 49},
      {"segment size above the MTU is cut finer", v4, 5000, 1460, 1400, 4},
      {"udp v4", u4, 3000, 1372, 1400, 3},
      {"udp v6", u6, 1352 * 2, 1352, 1400, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Spec& s = c.spec;
    Bytes payload = Payload(c.payload);
    Bytes super = Build(s, payload, s.seq, s.id);
    base::Error err;
    auto segs = Split(GSOHeader(s, c.gsoSize), super, c.mtu, &err);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(segs.size(), c.wantSegs);
    size_t l4 = L4Offset(s), hdrs = HeaderLen(s);
    Bytes joined;
    for (size_t i = 0; i < segs.size(); i++) {
      SCOPED_TRACE(i);
      const Bytes& p = segs[i];
      bool first = i == 0, last = i + 1 == segs.size();
      // Every segment must fit the MTU and carry at least one payload byte.
      ASSERT_LE(p.size(), c.mtu);
      ASSERT_GT(p.size(), hdrs);
      if (s.v6) {
        EXPECT_EQ(base::LoadBE16(&p[4]), p.size() - 40);
        EXPECT_EQ(0, std::memcmp(&p[0], &super[0], 4)) << "traffic class and flow label";
      } else {
        EXPECT_EQ(base::LoadBE16(&p[2]), p.size());
        // The ID rises by one per segment and wraps: 0xfffe, 0xffff, 0, 1.
        EXPECT_EQ(base::LoadBE16(&p[4]), static_cast<uint16_t>(s.id + i)) << "IP ID counts";
        EXPECT_EQ(p[6], super[6]) << "DF kept";
        // Summing a header that holds its correct checksum must give 0.
        EXPECT_EQ(RefChecksum(Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(l4))), 0);
        EXPECT_EQ(0, std::memcmp(&p[20], &super[20], l4 - 20)) << "IP options copied";
      }
      EXPECT_EQ(RefL4Checksum(p, l4, s.udp ? 17 : 6), 0);
      if (s.udp) {
        EXPECT_EQ(base::LoadBE16(&p[l4 + 4]), p.size() - l4);
      } else {
        // Each segment's sequence number is the start plus the payload bytes before it, wrapping
        // past 2^32.
        EXPECT_EQ(base::LoadBE32(&p[l4 + 4]), static_cast<uint32_t>(s.seq + joined.size()));
        uint8_t want = s.flags;
        // PSH and FIN stay only on the last segment, and CWR only on the first.
        if (!last) want &= static_cast<uint8_t>(~(kPSH | kFIN));
        if (!first) want &= static_cast<uint8_t>(~kCWR);
        EXPECT_EQ(p[l4 + 13], want);
        EXPECT_EQ(0, std::memcmp(&p[l4 + 20], &super[l4 + 20], s.tcpOpts)) << "TCP options";
      }
      if (!last) {
        // Every segment but the last carries min(gsoSize, mtu − headers) bytes. In the 1460 case
        // that is 1360.
        EXPECT_EQ(p.size() - hdrs, std::min<size_t>(c.gsoSize, c.mtu - hdrs));
      }
      joined.insert(joined.end(), p.begin() + static_cast<std::ptrdiff_t>(hdrs), p.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(OffloadTest, WholePacketsAndPartialChecksums) {
  Spec s;
  Bytes good = Build(s, Payload(300), 1, 7);
  base::Error err;
  // A default header, with no GSO and no checksum request, passes the packet through whole and
  // unchanged.
  auto plain = Split(VirtioNetHdr(), good, 1400, &err);
  ASSERT_FALSE(err);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], good);

  // The kernel leaves the pseudo-header's sum in the field and the rest to us.
  for (bool udp : {false, true}) {
    s.udp = udp;
    Bytes want = Build(s, Payload(333), 1, 7);
    size_t field = 20 + (udp ? 6 : 16);
    Bytes partial = want;
    // The field gets the pseudo-header's folded sum, not its complement. The segmenter must finish
    // the checksum over the transport header and payload.
    Bytes ph(want.begin() + 12, want.begin() + 20);
    size_t l4len = want.size() - 20;
    ph.insert(ph.end(), {0, static_cast<uint8_t>(udp ? 17 : 6), static_cast<uint8_t>(l4len >> 8),
                         static_cast<uint8_t>(l4len)});
    base::StoreBE16(&partial[field], static_cast<uint16_t>(~RefChecksum(ph)));
    VirtioNetHdr h;
    h.flags = VirtioNetHdr::kNeedsCsum;
    h.csumStart = 20;
    h.csumOffset = udp ? 6 : 16;
    auto out = Split(h, partial, 1400, &err);
    ASSERT_FALSE(err);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(RefL4Checksum(out[0], 20, udp ? 17 : 6), 0) << udp;
  }
}

// For each case, Start must return an error and leave nothing pending.
TEST(OffloadTest, PacketsThatCannotBeCut) {
  Spec v4, u4;
  u4.udp = true;
  Bytes tcp = Build(v4, Payload(3000), 1, 1);
  Bytes udp = Build(u4, Payload(3000), 1, 1);
  Bytes frag = tcp;
  // 0x20 in byte 6 is the more-fragments bit, with DF cleared.
  frag[6] = 0x20;  // more fragments
  Bytes shortTCP(tcp.begin(), tcp.begin() + 30);
  Bytes badDoff = tcp;
  // A data offset of 4 words is 16 bytes, below the 20-byte minimum TCP header.
  badDoff[20 + 12] = 0x40;  // 16 bytes
  Bytes notIP = tcp;
  // The version nibble becomes 5.
  notIP[0] = 0x55;
  struct Case {
    std::string name;
    VirtioNetHdr h;
    Bytes pkt;
    size_t mtu;
  };
  VirtioNetHdr t4 = GSOHeader(v4, 1360), uh = GSOHeader(u4, 1372);
  VirtioNetHdr t6 = t4, zero = t4, ufo = t4, range;
  t6.gsoType = VirtioNetHdr::kGsoTCPv6;
  zero.gsoSize = 0;
  ufo.gsoType = VirtioNetHdr::kGsoUDP;
  range.flags = VirtioNetHdr::kNeedsCsum;
  // The checksum starts at the packet's last byte, so the two-byte field cannot fit inside it.
  range.csumStart = static_cast<uint16_t>(tcp.size() - 1);
  // Unlike TCP, a UDP datagram of 28 + 1372 bytes above an MTU of 1300 is refused rather than cut
  // finer. An MTU of 40 leaves no room for any payload after 40 bytes of headers.
  std::vector<Case> cases = {
      {"empty", t4, {}, 1400},
      {"fragment", t4, frag, 1400},
      {"short TCP header", t4, shortTCP, 1400},
      {"bad data offset", t4, badDoff, 1400},
      {"not IP", t4, notIP, 1400},
      {"family differs from type", t6, tcp, 1400},
      {"TCP type over UDP", t4, udp, 1400},
      {"UDP type over TCP", uh, tcp, 1400},
      {"zero segment size", zero, tcp, 1400},
      {"old UDP fragmentation offload", ufo, tcp, 1400},
      {"UDP datagram above the MTU", uh, udp, 1300},
      {"MTU below the headers", t4, tcp, 40},
      {"checksum field outside", range, tcp, 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Segmenter s;
    EXPECT_TRUE(s.Start(c.h, c.pkt.data(), c.pkt.size(), c.mtu));
    EXPECT_FALSE(s.Pending());
  }
}

// Merged writes: what the kernel would cut the merged packet into is exactly what came in.
std::vector<Bytes> Resegment(const CoalescedHead& h, const std::vector<Bytes>& in, size_t n) {
  // Rebuilds one super-packet from the merged head's headers plus the payloads of the first n
  // packets. It then cuts it by the encoded vnet header. An MTU of 65535 leaves the cuts to
  // gsoSize alone.
  Bytes super(h.head, h.head + h.hdrLen);
  for (size_t i = 0; i < n; i++) {
    super.insert(super.end(), in[i].begin() + static_cast<std::ptrdiff_t>(h.hdrLen), in[i].end());
  }
  base::Error err;
  auto out = Split(VirtioNetHdr::Decode(h.vnet), super, 65535, &err);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

std::vector<std::span<const uint8_t>> Spans(const std::vector<Bytes>& v) {
  return {v.begin(), v.end()};
}

// 1300 * 5 + 77 bytes gives six segments, the last of 77 bytes. All six must merge, and cutting
// the merged packet again must reproduce every byte, IDs and checksums included.
TEST(OffloadTest, CoalesceRoundTrip) {
  Spec v4, v6, opts, noDF;
  v6.v6 = true;
  opts.ipOpts = 4;
  opts.tcpOpts = 12;
  noDF.df = false;
  for (const Spec& base : {v4, v6, opts, noDF}) {
    for (bool psh : {false, true}) {
      Spec s = base;
      s.flags = static_cast<uint8_t>(kACK | (psh ? kPSH : 0));
      SCOPED_TRACE(std::to_string(s.v6) + " opts " + std::to_string(s.tcpOpts) + " psh " +
                   std::to_string(psh));
      base::Error err;
      auto segs =
          Split(GSOHeader(s, 1300), Build(s, Payload(1300 * 5 + 77), s.seq, s.id), 1400, &err);
      ASSERT_EQ(segs.size(), 6u);
      CoalescedHead h;
      ASSERT_EQ(PlanCoalesce(Spans(segs), h), segs.size());
      VirtioNetHdr v = VirtioNetHdr::Decode(h.vnet);
      EXPECT_EQ(v.gsoSize, 1300);
      EXPECT_EQ(v.hdrLen, HeaderLen(s));
      EXPECT_EQ(v.csumStart, L4Offset(s));
      EXPECT_EQ(Resegment(h, segs, segs.size()), segs);
    }
  }
}

TEST(OffloadTest, CoalesceStopsWhereTheKernelWould) {
  Spec s;
  base::Error err;
  auto run = [&](size_t payload) {
    return Split(GSOHeader(s, 1000), Build(s, Payload(payload), s.seq, s.id), 1400, &err);
  };
  // 4000 bytes at a segment size of 1000 gives exactly four full segments.
  auto base4 = run(4000);  // four full segments
  auto mutate = [&](size_t at, auto&& fn) {
    auto v = base4;
    fn(v[at]);
    return v;
  };
  // Re-checksums a changed segment, so only the change itself can stop the merge.
  auto fixup = [](Bytes& p) {
    // For IPv4 without options, the IP checksum sits at bytes 10 and 11 and the TCP checksum at 20
    // + 16 = 36. Each field is zeroed before it is summed.
    p[10] = p[11] = 0;
    base::StoreBE16(&p[10], RefChecksum(Bytes(p.begin(), p.begin() + 20)));
    p[36] = p[37] = 0;
    base::StoreBE16(&p[36], RefL4Checksum(p, 20, 6));
  };
  struct Case {
    std::string name;
    std::vector<Bytes> pkts;
    size_t want;
  };
  // Byte offsets in these cases: 27 is the low sequence byte, 23 the low destination-port byte, 31
  // the low ack byte, 35 the low window byte, 8 the TTL and 33 the flags. A change on segment k
  // stops the run before k, so "other port" on segment 3 gives 3. PSH ends the run at the segment
  // carrying it and includes that segment, so PSH on segment 1 gives 2.
  std::vector<Case> cases = {
      {"whole run", base4, 4},
      {"bad TCP checksum", mutate(2, [](Bytes& p) { p[100] ^= 1; }), 2},
      {"bad IP checksum", mutate(1, [](Bytes& p) { p[10] ^= 1; }), 1},
      {"sequence gap", mutate(2, [&](Bytes& p) { p[27] += 1, fixup(p); }), 2},
      {"other port", mutate(3, [&](Bytes& p) { p[23] += 1, fixup(p); }), 3},
      {"other ack", mutate(1, [&](Bytes& p) { p[31] += 1, fixup(p); }), 1},
      {"other window", mutate(1, [&](Bytes& p) { p[35] += 1, fixup(p); }), 1},
      {"other TTL", mutate(2, [&](Bytes& p) { p[8] += 1, fixup(p); }), 2},
      {"PSH in the middle ends the run there",
       mutate(1, [&](Bytes& p) { p[33] |= kPSH, fixup(p); }), 2},
      {"SYN", mutate(1, [&](Bytes& p) { p[33] |= kSYN, fixup(p); }), 1},
      {"first not ACK only", mutate(0, [&](Bytes& p) { p[33] |= kPSH, fixup(p); }), 1},
      {"FIN", mutate(2, [&](Bytes& p) { p[33] |= kFIN, fixup(p); }), 2},
  };
  // A short segment may only be last.
  auto shortMid = run(1000 + 500);
  // 1500 bytes give segments of 1000 and 500 bytes. Two full segments follow the short one, and
  // the run stops after the short one, giving 2.
  auto more = run(4000);
  for (size_t i = 2; i < 4; i++) shortMid.push_back(more[i]);
  cases.push_back({"short segment ends the run", shortMid, 2});
  // IDs that do not count, without DF.
  s.df = false;
  auto ids = run(3000);
  // Byte 4 is the ID's high byte. Flipping it in segment 2 breaks the count, so only two segments
  // merge.
  ids[2][4] ^= 0x10;
  fixup(ids[2]);
  cases.push_back({"IDs must count without DF", ids, 2});
  // The 65535-byte limit of one IP packet.
  s.df = true;
  // Sixty 1400-byte segments are offered, but 40 + k * 1360 must stay within 65535, which allows k
  // = 48.
  auto big = Split(GSOHeader(s, 1360), Build(s, Payload(1360 * 60), s.seq, s.id), 1400, &err);
  cases.push_back({"no more than 65535 bytes", big, (65535 - 40) / 1360});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoalescedHead h;
    size_t n = PlanCoalesce(Spans(c.pkts), h);
    EXPECT_EQ(n, c.want);
    // Only runs of more than one packet are merged, so only those are cut again and compared.
    if (n > 1) {
      auto again = Resegment(h, c.pkts, n);
      EXPECT_EQ(again, std::vector<Bytes>(c.pkts.begin(),
                                          c.pkts.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }
  // Not TCP at all, and an empty list.
  Spec u;
  u.udp = true;
  auto udp = Split(GSOHeader(u, 1000), Build(u, Payload(3000), 1, 1), 1400, &err);
  CoalescedHead h;
  // UDP segments are never merged, so each run holds one. An empty list gives 0.
  EXPECT_EQ(PlanCoalesce(Spans(udp), h), 1u);
  EXPECT_EQ(PlanCoalesce({}, h), 0u);
}

}  // namespace
}  // namespace vover::tun
