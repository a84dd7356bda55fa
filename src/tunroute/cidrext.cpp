#include "tunroute/cidrext.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/strings.hpp"

namespace vover::cidrext {

namespace {

using base::Addr;
using base::Prefix;

using Bytes = std::array<uint8_t, 16>;

Bytes bytesOf(const Addr& a) {
  Bytes b{};
  std::memcpy(b.data(), a.Data(), a.Size());
  return b;
}

Addr addrLike(const Addr& like, const Bytes& b) {
  return like.Is4() ? Addr::FromV4Bytes(b.data()) : Addr::FromV6Bytes(b.data());
}

// Bits counted from 0 at the most significant bit.
Addr flipBit(const Addr& a, int bit) {
  Bytes b = bytesOf(a);
  b[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
  return addrLike(a, b);
}

// The last address of a network.
Addr lastAddr(const Prefix& p) {
  Bytes b = bytesOf(p.Address());
  for (int i = p.Bits(); i < p.Address().BitLen(); i++) {
    b[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80u >> (i % 8));
  }
  return addrLike(p.Address(), b);
}

// One removal over the whole current list.
std::vector<Prefix> subtractOne(const std::vector<Prefix>& list, const Prefix& r) {
  std::vector<Prefix> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (!e.Overlaps(r)) {
      out.push_back(e);
    } else if (e.Bits() < r.Bits()) {
      auto parts = excludePrefix(e, r);
      out.insert(out.end(), parts.begin(), parts.end());
    }
  }
  return out;
}

// The removals of one family, sorted by network, each with its place in the given order.
using Index = std::vector<std::pair<Prefix, size_t>>;

bool byPrefix(const std::pair<Prefix, size_t>& a, const std::pair<Prefix, size_t>& b) {
  return a.first < b.first;
}

// The places of every removal that overlaps e: those starting inside e, and those that
// strictly contain it (one possible network per shorter length).
std::vector<size_t> overlapping(const Index& ix, const std::vector<int>& lengths, const Prefix& e) {
  std::vector<size_t> out;
  const Prefix net = e.Masked();
  const Addr last = lastAddr(net);
  auto it = std::lower_bound(ix.begin(), ix.end(),
                             std::make_pair(Prefix(net.Address(), 0), size_t{0}), byPrefix);
  for (; it != ix.end() && it->first.Address() <= last; ++it) out.push_back(it->second);
  for (int l : lengths) {
    if (l >= net.Bits()) break;
    Prefix outer = Prefix(net.Address(), l).Masked();
    if (outer.Address() == net.Address()) continue;  // found by the scan above
    auto [lo, hi] =
        std::equal_range(ix.begin(), ix.end(), std::make_pair(outer, size_t{0}), byPrefix);
    for (; lo != hi; ++lo) out.push_back(lo->second);
  }
  return out;
}

// A network as numbers: its first address (IPv4 in the low 32 bits) and its length. Two halves
// of 64 bits, as 32-bit targets have no 128-bit integer.
struct net {
  uint64_t hi = 0, lo = 0;
  int bits = 0;
};

net netOf(const Prefix& p) {
  const uint8_t* d = p.Address().Data();
  net n;
  n.bits = p.Bits();
  if (p.Address().Is4()) {
    n.lo = (uint64_t{d[0]} << 24) | (uint64_t{d[1]} << 16) | (uint64_t{d[2]} << 8) | d[3];
    return n;
  }
  for (int i = 0; i < 8; i++) n.hi = (n.hi << 8) | d[i];
  for (int i = 8; i < 16; i++) n.lo = (n.lo << 8) | d[i];
  return n;
}

Prefix prefixOf(const net& n, bool v6) {
  uint8_t b[16];
  if (!v6) {
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(n.lo >> (24 - 8 * i));
    return Prefix(Addr::FromV4Bytes(b), n.bits);
  }
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(n.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; i++) b[8 + i] = static_cast<uint8_t>(n.lo >> (56 - 8 * i));
  return Prefix(Addr::FromV6Bytes(b), n.bits);
}

bool startBefore(const net& a, const net& b) {
  if (a.hi != b.hi) return a.hi < b.hi;
  if (a.lo != b.lo) return a.lo < b.lo;
  return a.bits < b.bits;
}

// The value of host bit `i` (0: the last bit of the address) as (hi, lo).
std::pair<uint64_t, uint64_t> hostBit(int i) {
  return i < 64 ? std::make_pair(uint64_t{0}, uint64_t{1} << i)
                : std::make_pair(uint64_t{1} << (i - 64), uint64_t{0});
}

// The last address of n, in a family of `width` bits.
std::pair<uint64_t, uint64_t> lastOf(const net& n, int width) {
  int host = width - n.bits;
  uint64_t lo = host >= 64 ? ~uint64_t{0} : (host == 0 ? 0 : (~uint64_t{0} >> (64 - host)));
  uint64_t hi = host <= 64 ? 0 : (~uint64_t{0} >> (128 - host));
  return {n.hi | hi, n.lo | lo};
}

// Canonical merge of one family's networks, appended to `result`.
void mergeFamily(std::vector<net>& nets, bool v6, std::vector<Prefix>& result) {
  const int width = v6 ? 128 : 32;
  std::sort(nets.begin(), nets.end(), startBefore);
  size_t kept = 0;  // nets[0, kept) is the merged list so far
  for (size_t i = 0; i < nets.size(); i++) {
    const net n = nets[i];
    if (kept > 0) {
      // Sorted by address, then shorter first: n either lies inside the last kept network or
      // starts after it.
      auto [lastHi, lastLo] = lastOf(nets[kept - 1], width);
      if (n.hi < lastHi || (n.hi == lastHi && n.lo <= lastLo)) continue;
    }
    nets[kept++] = n;
    // Two halves of one network become that network, and so on upwards.
    while (kept >= 2) {
      const net& a = nets[kept - 2];
      const net& b = nets[kept - 1];
      if (a.bits != b.bits || a.bits == 0) break;
      auto [bitHi, bitLo] = hostBit(width - a.bits);
      if ((a.hi & bitHi) != 0 || (a.lo & bitLo) != 0) break;  // a is a right half
      if (b.hi != (a.hi | bitHi) || b.lo != (a.lo | bitLo)) break;
      kept--;
      nets[kept - 1].bits--;
    }
  }
  for (size_t i = 0; i < kept; i++) result.push_back(prefixOf(nets[i], v6));
}

}  // namespace

std::vector<Prefix> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<Prefix> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto p = Prefix::Parse(base::TrimSpace(t));
    if (p) out.push_back(p->Masked());
  }
  return out;
}

std::vector<Prefix> excludePrefix(const Prefix& container, const Prefix& contained) {
  std::vector<Prefix> out;
  if (contained.Bits() > container.Bits()) {
    out.reserve(static_cast<size_t>(contained.Bits() - container.Bits()));
  }
  for (int n = container.Bits() + 1; n <= contained.Bits(); n++) {
    Addr a = Prefix(contained.Address(), n).Masked().Address();
    out.push_back(Prefix(flipBit(a, n - 1), n));
  }
  return out;
}

std::vector<Prefix> SubtractPrefixes(const std::vector<Prefix>& base,
                                     const std::vector<Prefix>& remove) {
  // Removing r changes only the elements that overlap r, and what an element becomes lies
  // inside it, so each element meets only its own overlapping removals, in their order: the
  // result is that of one pass over the whole list per removal, without its cost.
  std::array<Index, 2> ix;
  // The lengths the removals of each family have, ascending.
  std::array<std::vector<int>, 2> lengths;
  for (size_t i = 0; i < remove.size(); i++) {
    if (!remove[i].Valid()) continue;
    const int f = remove[i].Address().Is4() ? 0 : 1;
    ix[f].emplace_back(remove[i].Masked(), i);
    lengths[f].push_back(remove[i].Bits());
  }
  for (int f = 0; f < 2; f++) {
    std::sort(ix[f].begin(), ix[f].end(), byPrefix);
    std::sort(lengths[f].begin(), lengths[f].end());
    lengths[f].erase(std::unique(lengths[f].begin(), lengths[f].end()), lengths[f].end());
  }

  std::vector<Prefix> out;
  out.reserve(base.size());
  std::vector<Prefix> masked;
  masked.reserve(remove.size());
  for (const auto& r : remove) masked.push_back(r.Masked());
  for (const auto& e : base) {
    if (!e.Valid()) {
      out.push_back(e);
      continue;
    }
    const int f = e.Address().Is4() ? 0 : 1;
    std::vector<size_t> hits = overlapping(ix[f], lengths[f], e);
    if (hits.empty()) {
      out.push_back(e);
      continue;
    }
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    std::vector<Prefix> parts{e};
    for (size_t i : hits) parts = subtractOne(parts, masked[i]);
    out.insert(out.end(), parts.begin(), parts.end());
  }
  return out;
}

std::vector<Prefix> MergePrefixes(std::vector<Prefix> list) {
  std::array<std::vector<net>, 2> nets;
  size_t n4 = 0;
  for (const auto& p : list) n4 += p.Address().Is4() ? 1 : 0;
  nets[0].reserve(n4);
  nets[1].reserve(list.size() - n4);
  for (const auto& p : list) {
    if (!p.Valid()) continue;
    net n = netOf(p);
    // Host bits cleared.
    const int width = p.Address().Is4() ? 32 : 128;
    auto [hi, lo] = lastOf(net{0, 0, n.bits}, width);
    n.hi &= ~hi;
    n.lo &= ~lo;
    nets[p.Address().Is4() ? 0 : 1].push_back(n);
  }
  list.clear();
  std::vector<Prefix> out;
  out.reserve(nets[0].size() + nets[1].size());
  mergeFamily(nets[0], false, out);
  mergeFamily(nets[1], true, out);
  return out;
}

std::vector<std::string> mergePresetCIDRs(
    const std::vector<const std::vector<std::string>*>& lists) {
  constexpr size_t kPresize = 16384;
  size_t total = 0;
  for (const auto* l : lists) total += l->size();
  std::vector<std::string> out;
  out.reserve(std::max(total, kPresize));
  for (const auto* l : lists) out.insert(out.end(), l->begin(), l->end());
  // Sorted, equal texts are neighbours: which of them came first makes no difference.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> effectiveCountrySplitCIDRs(const std::vector<std::string>& country,
                                                    const std::vector<std::string>& extra,
                                                    const std::vector<std::string>& overrides) {
  std::vector<Prefix> list = parsePrefixes(country);
  std::vector<Prefix> more = parsePrefixes(extra);
  list.insert(list.end(), more.begin(), more.end());
  if (!overrides.empty()) list = SubtractPrefixes(list, parsePrefixes(overrides));
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(p.String());
  return out;
}

}  // namespace vover::cidrext
