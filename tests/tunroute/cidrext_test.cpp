// Prefix arithmetic: the worked examples, and subtraction and merging compared with a
// brute-force model of address intervals on seeded random lists in both families.
#include "tunroute/cidrext.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vover::cidrext {
namespace {

using base::Addr;
using base::Prefix;

Prefix P(const char* s) {
  auto p = Prefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : Prefix();
}

std::vector<Prefix> Ps(const std::vector<std::string>& texts) {
  std::vector<Prefix> out;
  for (const auto& t : texts) out.push_back(P(t.c_str()));
  return out;
}

std::vector<std::string> texts(const std::vector<Prefix>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.String());
  return out;
}

// ---- the interval model: 128-bit values as two halves (no __int128 on 32-bit targets)

struct U {
  uint64_t hi = 0, lo = 0;
  auto operator<=>(const U&) const = default;
};

U add1(U v) {
  if (++v.lo == 0) v.hi++;
  return v;
}
U sub1(U v) {
  if (v.lo-- == 0) v.hi--;
  return v;
}

struct Interval {
  U first, last;
  bool operator==(const Interval&) const = default;
};

// The addresses of one family as intervals: IPv4 in the low 32 bits.
struct Model {
  std::vector<Interval> v4, v6;
  bool operator==(const Model&) const = default;
};

U valueOf(const Addr& a) {
  U v;
  const uint8_t* d = a.Data();
  if (a.Is4()) {
    for (int i = 0; i < 4; i++) v.lo = (v.lo << 8) | d[i];
    return v;
  }
  for (int i = 0; i < 8; i++) v.hi = (v.hi << 8) | d[i];
  for (int i = 8; i < 16; i++) v.lo = (v.lo << 8) | d[i];
  return v;
}

Interval intervalOf(const Prefix& p) {
  Prefix net = p.Masked();
  U first = valueOf(net.Address());
  U last = first;
  int host = net.Address().BitLen() - net.Bits();
  for (int i = 0; i < host; i++) {
    if (i < 64) {
      last.lo |= uint64_t{1} << i;
    } else {
      last.hi |= uint64_t{1} << (i - 64);
    }
  }
  return {first, last};
}

U maxOf(bool v6) {
  return v6 ? U{~uint64_t{0}, ~uint64_t{0}} : U{0, 0xffffffffu};
}

std::vector<Interval> normalise(std::vector<Interval> list, bool v6) {
  std::sort(list.begin(), list.end(),
            [](const Interval& a, const Interval& b) { return a.first < b.first; });
  std::vector<Interval> out;
  for (const auto& i : list) {
    if (!out.empty() && (out.back().last == maxOf(v6) || i.first <= add1(out.back().last))) {
      out.back().last = std::max(out.back().last, i.last);
      continue;
    }
    out.push_back(i);
  }
  return out;
}

Model modelOf(const std::vector<Prefix>& list) {
  Model m;
  for (const auto& p : list) {
    if (!p.Valid()) continue;
    (p.Address().Is4() ? m.v4 : m.v6).push_back(intervalOf(p));
  }
  m.v4 = normalise(m.v4, false);
  m.v6 = normalise(m.v6, true);
  return m;
}

std::vector<Interval> minus(const std::vector<Interval>& a, const std::vector<Interval>& b) {
  std::vector<Interval> out;
  for (Interval cur : a) {
    bool gone = false;
    for (const auto& r : b) {
      if (r.last < cur.first || r.first > cur.last) continue;
      if (r.first > cur.first) out.push_back({cur.first, sub1(r.first)});
      if (r.last >= cur.last) {
        gone = true;
        break;
      }
      cur.first = add1(r.last);
    }
    if (!gone) out.push_back(cur);
  }
  return out;
}

Model minus(const Model& a, const Model& b) {
  return {minus(a.v4, b.v4), minus(a.v6, b.v6)};
}

// ---- random lists that overlap often

Prefix randomPrefix(std::mt19937_64& rng, bool v6) {
  uint8_t b[16] = {};
  if (v6) {
    // Most addresses in 2001:db8::/32, a few anywhere, so that prefixes nest and touch.
    b[0] = 0x20;
    b[1] = 0x01;
    b[2] = 0x0d;
    b[3] = 0xb8;
    for (int i = 4; i < 16; i++) b[i] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
    if (rng() % 10 == 0) {
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    }
    b[4] = static_cast<uint8_t>(rng() % 4);
    int lens[] = {0, 16, 32, 33, 34, 36, 40, 48, 64, 127, 128};
    int bits = lens[rng() % std::size(lens)];
    return Prefix(Addr::FromV6Bytes(b), bits).Masked();
  }
  b[0] = 10;
  b[1] = static_cast<uint8_t>(rng() % 4);
  b[2] = static_cast<uint8_t>(rng() % 8);
  b[3] = static_cast<uint8_t>(rng());
  if (rng() % 10 == 0) b[0] = static_cast<uint8_t>(rng());
  int lens[] = {0, 7, 8, 9, 10, 14, 16, 20, 22, 24, 31, 32};
  int bits = lens[rng() % std::size(lens)];
  return Prefix(Addr::FromV4Bytes(b), bits).Masked();
}

std::vector<Prefix> randomList(std::mt19937_64& rng, size_t n) {
  std::vector<Prefix> out;
  for (size_t i = 0; i < n; i++) {
    // /0 is rare, or every case would be all or nothing.
    Prefix p = randomPrefix(rng, rng() % 2 == 0);
    if (p.Bits() == 0 && rng() % 8 != 0) continue;
    out.push_back(p);
  }
  return out;
}

// The subtraction without a cap, which cannot fail.
std::vector<Prefix> sub(const std::vector<Prefix>& base, const std::vector<Prefix>& remove) {
  auto got = SubtractPrefixes(base, remove);
  EXPECT_TRUE(got) << got.Err().Message();
  return got ? *got : std::vector<Prefix>{};
}

void expectCanonical(const std::vector<Prefix>& list);

// ---- the examples

TEST(SubtractPrefixesTest, WorkedExamples) {
  EXPECT_EQ(
      texts(sub(Ps({"10.0.0.0/8"}), Ps({"10.1.0.0/16"}))),
      (std::vector<std::string>{"10.0.0.0/16", "10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13",
                                "10.16.0.0/12", "10.32.0.0/11", "10.64.0.0/10", "10.128.0.0/9"}));
  EXPECT_TRUE(sub(Ps({"10.0.0.0/8"}), Ps({"10.0.0.0/7"})).empty());
  EXPECT_TRUE(sub(Ps({"10.0.0.0/8"}), Ps({"10.0.0.0/8"})).empty());
  EXPECT_EQ(texts(sub(Ps({"10.0.0.0/8"}), Ps({"2001:db8::/32"}))),
            std::vector<std::string>{"10.0.0.0/8"});
  // The removal is reduced to its network first; the result is sorted, IPv4 first.
  EXPECT_EQ(texts(sub(Ps({"192.0.2.0/24", "10.0.0.0/30", "2001:db8::/126"}),
                      Ps({"10.0.0.1/31", "2001:db8::3/128"}))),
            (std::vector<std::string>{"10.0.0.2/31", "192.0.2.0/24", "2001:db8::/127",
                                      "2001:db8::2/128"}));
  EXPECT_EQ(texts(sub(Ps({"10.0.0.0/30"}), Ps({"10.0.0.0/32", "10.0.0.2/31"}))),
            std::vector<std::string>{"10.0.0.1/32"});
  EXPECT_EQ(texts(sub(Ps({"0.0.0.0/0", "::/0"}), Ps({"128.0.0.0/1", "::/1"}))),
            (std::vector<std::string>{"0.0.0.0/1", "8000::/1"}));
  EXPECT_EQ(texts(sub(Ps({"2001:db8::1/128"}), {})), std::vector<std::string>{"2001:db8::1/128"});
  // Both lists are merged first: repeats, nesting and neighbours come out as one network, and
  // removals that touch or overlap act as one.
  EXPECT_EQ(texts(sub(Ps({"10.0.0.0/24", "10.0.0.0/24", "10.0.1.0/24", "10.0.0.7/32"}), {})),
            std::vector<std::string>{"10.0.0.0/23"});
  EXPECT_EQ(texts(sub(Ps({"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/9"}),
                      Ps({"10.0.0.0/10", "10.64.0.0/10", "10.0.0.0/11"}))),
            std::vector<std::string>{"10.128.0.0/9"});
  // The edges of both families.
  EXPECT_EQ(texts(sub(Ps({"0.0.0.0/0"}), Ps({"0.0.0.0/32", "255.255.255.255/32"}))).size(), 62u);
  EXPECT_EQ(texts(sub(Ps({"::/0"}), Ps({"::/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"})))
                .size(),
            254u);
  // Invalid prefixes are left out of both lists.
  EXPECT_EQ(texts(sub({Prefix(), P("10.0.0.0/8")}, {Prefix()})),
            std::vector<std::string>{"10.0.0.0/8"});
}

TEST(SubtractPrefixesTest, ExcludePrefixCoversTheContainerExactly) {
  auto parts = excludePrefix(P("::/0"), P("2001:db8::1/128"));
  ASSERT_EQ(parts.size(), 128u);
  EXPECT_EQ(parts.front().String(), "8000::/1");
  EXPECT_EQ(parts.back().String(), "2001:db8::/128");
  std::vector<Prefix> all = parts;
  all.push_back(P("2001:db8::1/128"));
  EXPECT_EQ(modelOf(all), modelOf(Ps({"::/0"})));
  EXPECT_EQ(excludePrefix(P("0.0.0.0/0"), P("255.255.255.255/32")).size(), 32u);
}

TEST(SubtractPrefixesTest, MatchesTheIntervalModelAndIsCanonical) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 1000; round++) {
    auto base = randomList(rng, 1 + rng() % 60);
    auto remove = randomList(rng, rng() % 30);
    auto got = sub(base, remove);
    ASSERT_EQ(modelOf(got), minus(modelOf(base), modelOf(remove)))
        << "round " << round << ": base " << ::testing::PrintToString(texts(base)) << " minus "
        << ::testing::PrintToString(texts(remove));
    expectCanonical(got);
    // The fewest networks: merging them changes nothing.
    EXPECT_EQ(MergePrefixes(got), got);
    // A cap refuses exactly the results that would pass it, with the count-cap error.
    const size_t cap = rng() % (got.size() + 2);
    auto capped = SubtractPrefixes(base, remove, cap);
    if (got.size() <= cap) {
      ASSERT_TRUE(capped) << capped.Err().Message();
      EXPECT_EQ(*capped, got);
    } else {
      ASSERT_FALSE(capped);
      EXPECT_EQ(capped.Err().Message(), "country-split: " + std::to_string(got.size()) +
                                            " prefixes, more than " + std::to_string(cap));
    }
  }
}

// Peak resident size in kB since the last reset (writing 5 to clear_refs resets it).
long peakKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Shapes a hostile preset may take. Expanded entry by entry, the first grew to 12.8 million
// prefixes (over a gigabyte), the second towards eleven million, and the third took a quadratic
// number of steps; bounds are generous for a loaded two-core machine.
TEST(SubtractPrefixesTest, HostilePresetsStayBounded) {
  constexpr size_t kCap = 1000000;
  const bool peakKnown = resetPeak();
  {
    // 100,000 texts that all mean ::/0, minus one host: 128 prefixes.
    std::vector<std::string> preset(100000);
    for (size_t i = 0; i < preset.size(); i++) preset[i] = i % 2 ? "::/0" : " ::1/0";
    auto got = effectiveCountrySplitCIDRs(preset, {}, {"2001:db8::1/128"}, kCap);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->size(), 128u);
    EXPECT_EQ(got->front(), "::/3");
    EXPECT_EQ(got->back(), "8000::/1");
  }
  {
    // ::/0 minus 100,000 scattered hosts: more than the cap, refused with the cap's error
    // without ever holding more than it.
    std::vector<std::string> overrides;
    for (uint32_t i = 0; i < 100000; i++) {
      overrides.push_back(fmt::format("2001:db8:{:x}:{:x}::1/128", i >> 8, (i & 0xff) << 8));
    }
    auto got = effectiveCountrySplitCIDRs({"::/0"}, {}, overrides, kCap);
    ASSERT_FALSE(got);
    EXPECT_NE(got.Err().Message().find("prefixes, more than 1000000"), std::string::npos)
        << got.Err().Message();
    EXPECT_EQ(got.Err().Message().rfind("country-split: ", 0), 0u) << got.Err().Message();
  }
  if (peakKnown) {
    EXPECT_LT(peakKB(), 200 * 1024) << "kB at the peak";
  }
  {
    // 8,000 /32 overrides inside one /8.
    std::vector<std::string> overrides;
    for (int i = 0; i < 8000; i++) {
      overrides.push_back(fmt::format("10.{}.{}.{}/32", i % 251, (i * 7) % 256, i % 256));
    }
    const double t0 = cpuSeconds();
    auto got = effectiveCountrySplitCIDRs({"10.0.0.0/8"}, {}, overrides, kCap);
    const double spent = cpuSeconds() - t0;
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_LT(spent, 1.0) << "seconds of CPU";
    // Each removed host leaves at most 24 pieces around it, and at least one.
    EXPECT_GT(got->size(), 8000u);
    EXPECT_LE(got->size(), 8000u * 24);
  }
}

// ---- the canonical merge

void expectCanonical(const std::vector<Prefix>& list) {
  for (size_t i = 0; i < list.size(); i++) {
    ASSERT_EQ(list[i], list[i].Masked());
    if (i == 0) continue;
    const Prefix& a = list[i - 1];
    const Prefix& b = list[i];
    if (a.Address().Is4() != b.Address().Is4()) {
      EXPECT_TRUE(a.Address().Is4()) << "IPv4 first";
      continue;
    }
    EXPECT_LT(a, b);
    EXPECT_FALSE(a.Overlaps(b)) << a.String() << " " << b.String();
    bool siblings =
        a.Bits() == b.Bits() && a.Bits() > 0 &&
        Prefix(a.Address(), a.Bits() - 1).Masked() == Prefix(b.Address(), b.Bits() - 1).Masked();
    EXPECT_FALSE(siblings) << a.String() << " and " << b.String() << " make a whole";
  }
}

TEST(MergePrefixesTest, Examples) {
  EXPECT_EQ(texts(MergePrefixes(Ps({"10.0.1.0/24", "10.0.0.0/24", "10.0.0.7/32", "10.0.0.0/24",
                                    "2001:db8::/33", "2001:db8:8000::/33", "10.0.2.0/23"}))),
            (std::vector<std::string>{"10.0.0.0/22", "2001:db8::/32"}));
  // Host bits are dropped; a /0 swallows its family.
  EXPECT_EQ(texts(MergePrefixes({Prefix(Addr::V4(10, 1, 2, 3), 16), P("192.0.2.0/24"),
                                 P("0.0.0.0/0"), P("::1/128")})),
            (std::vector<std::string>{"0.0.0.0/0", "::1/128"}));
  EXPECT_EQ(texts(MergePrefixes(Ps({"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}))),
            (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_TRUE(MergePrefixes({Prefix()}).empty());
  // Halves that are neighbours but not one network's halves stay apart.
  EXPECT_EQ(texts(MergePrefixes(Ps({"10.0.1.0/24", "10.0.2.0/24"}))),
            (std::vector<std::string>{"10.0.1.0/24", "10.0.2.0/24"}));
}

TEST(MergePrefixesTest, MatchesTheIntervalModelAndIsCanonical) {
  std::mt19937_64 rng(7172);
  for (int round = 0; round < 400; round++) {
    auto list = randomList(rng, 1 + rng() % 80);
    auto got = MergePrefixes(list);
    ASSERT_EQ(modelOf(got), modelOf(list))
        << "round " << round << ": " << ::testing::PrintToString(texts(list));
    expectCanonical(got);
    EXPECT_EQ(MergePrefixes(got), got) << "a canonical list stays as it is";
  }
}

// ---- preset lists and the effective list

TEST(PresetCIDRsTest, EachTextOnceInByteOrder) {
  std::vector<std::string> de4 = {"9.0.0.0/8", "10.0.0.0/8", "192.0.2.0/24"};
  std::vector<std::string> de6 = {"2001:db8::/32", "10.0.0.0/8"};
  std::vector<std::string> fr4 = {"192.0.2.0/24", "192.0.2.0/24 ", "100.64.0.0/10"};
  std::vector<std::string> none;
  EXPECT_EQ(mergePresetCIDRs({&de4, &de6, &none, &fr4}),
            (std::vector<std::string>{"10.0.0.0/8", "100.64.0.0/10", "192.0.2.0/24",
                                      "192.0.2.0/24 ", "2001:db8::/32", "9.0.0.0/8"}));
  EXPECT_TRUE(mergePresetCIDRs({}).empty());
}

TEST(EffectiveCIDRsTest, CountryPlusExtraMinusOverride) {
  auto eff = [](const std::vector<std::string>& country, const std::vector<std::string>& extra,
                const std::vector<std::string>& overrides) {
    auto got = effectiveCountrySplitCIDRs(country, extra, overrides);
    EXPECT_TRUE(got) << got.Err().Message();
    return got ? *got : std::vector<std::string>{};
  };
  // Entries trimmed and reduced to their network; unparsable ones left out; the country's and
  // the extra prefixes merged into the fewest networks.
  EXPECT_EQ(eff({" 10.1.2.3/16 ", "bogus", "2001:db8::/32"}, {"10.1.0.0/16", "192.0.2.0/24"}, {}),
            (std::vector<std::string>{"10.1.0.0/16", "192.0.2.0/24", "2001:db8::/32"}));
  EXPECT_EQ(eff({"10.0.0.0/8"}, {}, {"10.1.0.0/16"}).size(), 8u);
  // An unparsable override removes nothing.
  EXPECT_EQ(eff({"10.0.0.0/8"}, {}, {"10.1.0.0/161", "x"}), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(eff({"10.0.0.0/8"}, {"10.0.0.0/9"}, {"0.0.0.0/0"}).empty());
  EXPECT_EQ(parsePrefixes({"10.1.2.3/8", "", "10.0.0.0/33", "2001:db8::1/64"}).size(), 2u);
  // The cap counts the effective list, not the texts.
  EXPECT_TRUE(effectiveCountrySplitCIDRs({"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"}, {}, {}, 1));
  EXPECT_FALSE(effectiveCountrySplitCIDRs({"10.0.0.0/8"}, {}, {"10.1.0.0/16"}, 7));
}

}  // namespace
}  // namespace vover::cidrext
