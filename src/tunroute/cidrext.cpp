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

// An address as a number, in the two halves of net.
struct u128 {
  uint64_t hi = 0, lo = 0;
  bool operator==(const u128&) const = default;
};

bool less(const u128& a, const u128& b) {
  return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
}
u128 plus1(u128 v) {
  if (++v.lo == 0) v.hi++;
  return v;
}
u128 minus1(u128 v) {
  if (v.lo-- == 0) v.hi--;
  return v;
}

// A closed range of addresses of one family.
struct span {
  u128 first, last;
};

// Networks of one family as the fewest ranges: sorted, disjoint, and no two that touch.
std::vector<span> spansOf(std::vector<net>& nets, int width) {
  std::sort(nets.begin(), nets.end(), startBefore);
  std::vector<span> out;
  for (const net& n : nets) {
    auto [hi, lo] = lastOf(n, width);
    span s{{n.hi, n.lo}, {hi, lo}};
    if (!out.empty()) {
      span& prev = out.back();
      // Inside or right after the previous range (which cannot be the family's last address
      // when something starts after it).
      if (!less(prev.last, s.first) || plus1(prev.last) == s.first) {
        if (less(prev.last, s.last)) prev.last = s.last;
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

// Number of trailing zero bits, `width` for zero.
int trailingZeros(const u128& v, int width) {
  if (v.lo != 0) return std::min(width, __builtin_ctzll(v.lo));
  if (v.hi != 0) return std::min(width, 64 + __builtin_ctzll(v.hi));
  return width;
}

// Collects the result up to the cap; past it only counts, so the error can say how many.
struct sink {
  size_t cap;
  size_t count = 0;
  std::vector<Prefix>& out;
  void add(const net& n, bool v6) {
    if (count++ < cap) out.push_back(prefixOf(n, v6));
  }
};

// The fewest networks that cover [first, last] exactly, ascending.
void coverSpan(u128 first, const u128& last, int width, bool v6, sink& s) {
  for (;;) {
    int host = trailingZeros(first, width);
    for (;;) {
      auto [hi, lo] = lastOf(net{0, 0, width - host}, width);
      u128 end{first.hi | hi, first.lo | lo};
      if (!less(last, end)) {
        s.add(net{first.hi, first.lo, width - host}, v6);
        if (end == last) return;
        first = plus1(end);
        break;
      }
      host--;
    }
  }
}

// base minus remove, both as ranges, in one sweep.
void subtractSpans(const std::vector<span>& base, const std::vector<span>& remove, int width,
                   bool v6, sink& s) {
  size_t j = 0;
  for (const span& b : base) {
    u128 cur = b.first;
    bool left = true;  // part of b from cur on is still to be emitted
    while (j < remove.size() && less(remove[j].last, cur)) j++;
    for (size_t k = j; k < remove.size() && !less(b.last, remove[k].first); k++) {
      const span& r = remove[k];
      if (less(cur, r.first)) coverSpan(cur, minus1(r.first), width, v6, s);
      if (!less(r.last, b.last)) {
        left = false;
        break;
      }
      cur = plus1(r.last);
      j = k;  // a removal may reach into the next base range
    }
    if (left) coverSpan(cur, b.last, width, v6, s);
  }
}

// A family's valid prefixes as networks with their host bits cleared.
std::array<std::vector<net>, 2> netsByFamily(const std::vector<Prefix>& list) {
  std::array<std::vector<net>, 2> nets;
  size_t n4 = 0;
  for (const auto& p : list) n4 += p.Address().Is4() ? 1 : 0;
  nets[0].reserve(n4);
  nets[1].reserve(list.size() - n4);
  for (const auto& p : list) {
    if (!p.Valid()) continue;
    net n = netOf(p);
    const int width = p.Address().Is4() ? 32 : 128;
    auto [hi, lo] = lastOf(net{0, 0, n.bits}, width);
    n.hi &= ~hi;
    n.lo &= ~lo;
    nets[p.Address().Is4() ? 0 : 1].push_back(n);
  }
  return nets;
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

base::Result<std::vector<Prefix>> SubtractPrefixes(const std::vector<Prefix>& base,
                                                   const std::vector<Prefix>& remove, size_t cap) {
  // Both lists become sorted ranges first, so an entry repeated a hundred thousand times, or
  // thousands of removals inside one entry, cost a sort and one sweep, and nothing past the
  // cap is ever held.
  auto b = netsByFamily(base);
  auto r = netsByFamily(remove);
  std::vector<Prefix> out;
  sink s{cap, 0, out};
  for (int f = 0; f < 2; f++) {
    const int width = f == 0 ? 32 : 128;
    std::vector<span> bs = spansOf(b[f], width);
    std::vector<net>().swap(b[f]);
    std::vector<span> rs = spansOf(r[f], width);
    subtractSpans(bs, rs, width, f == 1, s);
  }
  if (s.count > cap) {
    return base::Errorf("country-split: {} prefixes, more than {}", s.count, cap);
  }
  return out;
}

std::vector<Prefix> MergePrefixes(std::vector<Prefix> list) {
  std::array<std::vector<net>, 2> nets = netsByFamily(list);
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

base::Result<std::vector<std::string>> effectiveCountrySplitCIDRs(
    const std::vector<std::string>& country, const std::vector<std::string>& extra,
    const std::vector<std::string>& overrides, size_t cap) {
  std::vector<Prefix> list = parsePrefixes(country);
  std::vector<Prefix> more = parsePrefixes(extra);
  list.insert(list.end(), more.begin(), more.end());
  std::vector<Prefix>().swap(more);
  auto kept = SubtractPrefixes(list, parsePrefixes(overrides), cap);
  if (!kept) return kept.Err();
  std::vector<Prefix>().swap(list);
  std::vector<std::string> out;
  out.reserve(kept->size());
  for (const auto& p : *kept) out.push_back(p.String());
  return out;
}

}  // namespace vover::cidrext
