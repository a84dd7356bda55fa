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
std::vector<size_t> overlapping(const Index& ix, const Prefix& e) {
  std::vector<size_t> out;
  const Prefix net = e.Masked();
  const Addr last = lastAddr(net);
  auto it = std::lower_bound(ix.begin(), ix.end(), std::make_pair(Prefix(net.Address(), 0), size_t{0}),
                             byPrefix);
  for (; it != ix.end() && it->first.Address() <= last; ++it) out.push_back(it->second);
  for (int l = 0; l < net.Bits(); l++) {
    Prefix outer = Prefix(net.Address(), l).Masked();
    if (outer.Address() == net.Address()) continue;  // found by the scan above
    auto [lo, hi] =
        std::equal_range(ix.begin(), ix.end(), std::make_pair(outer, size_t{0}), byPrefix);
    for (; lo != hi; ++lo) out.push_back(lo->second);
  }
  return out;
}

// Canonical merge of one family's valid networks.
std::vector<Prefix> mergeFamily(std::vector<Prefix>& list) {
  std::sort(list.begin(), list.end());
  std::vector<Prefix> out;
  out.reserve(list.size());
  for (const auto& p : list) {
    if (!out.empty()) {
      const Prefix& top = out.back();
      // Sorted by address, then shorter first: p either lies inside the last kept network or
      // starts after it.
      if (top.Bits() <= p.Bits() && Prefix(p.Address(), top.Bits()).Masked() == top) continue;
    }
    out.push_back(p);
    // Two halves of one network become that network, and so on upwards.
    while (out.size() >= 2) {
      const Prefix& a = out[out.size() - 2];
      const Prefix& b = out.back();
      if (a.Bits() != b.Bits() || a.Bits() == 0) break;
      Prefix parent = Prefix(a.Address(), a.Bits() - 1).Masked();
      if (Prefix(b.Address(), b.Bits() - 1).Masked() != parent) break;
      out.pop_back();
      out.back() = parent;
    }
  }
  return out;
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
  for (size_t i = 0; i < remove.size(); i++) {
    if (!remove[i].Valid()) continue;
    ix[remove[i].Address().Is4() ? 0 : 1].emplace_back(remove[i].Masked(), i);
  }
  for (auto& x : ix) std::sort(x.begin(), x.end(), byPrefix);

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
    std::vector<size_t> hits = overlapping(ix[e.Address().Is4() ? 0 : 1], e);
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
  std::vector<Prefix> v4, v6;
  for (const auto& p : list) {
    if (!p.Valid()) continue;
    (p.Address().Is4() ? v4 : v6).push_back(p.Masked());
  }
  list.clear();
  std::vector<Prefix> out = mergeFamily(v4);
  std::vector<Prefix> six = mergeFamily(v6);
  out.insert(out.end(), six.begin(), six.end());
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
