#pragma once

// Prefix arithmetic of the country split: parsing lists of prefix texts, subtraction, the
// canonical merge the classifier loads, and the lists a preset and a split's options give.
// Pure logic on base's address values, so the cross build takes it.
#include <string>
#include <vector>

#include "base/netip.hpp"

namespace vover::cidrext {

// Each entry trimmed and parsed as an address with a prefix length, reduced to its network;
// entries that do not parse are left out. Order is kept and nothing is de-duplicated.
std::vector<base::Prefix> parsePrefixes(const std::vector<std::string>& texts);

// The base list with every address of `remove` taken out, one removal after another in the
// given order: an element that does not overlap a removal stays, one that strictly contains
// it is replaced in place by excludePrefix, one that lies inside it is dropped. Prefixes of
// different families never overlap; an invalid prefix overlaps nothing and stays as it is.
std::vector<base::Prefix> SubtractPrefixes(const std::vector<base::Prefix>& base,
                                           const std::vector<base::Prefix>& remove);

// The prefixes that cover `container` without `contained` (which it must strictly contain),
// the largest first: (contained length - container length) of them.
std::vector<base::Prefix> excludePrefix(const base::Prefix& container,
                                        const base::Prefix& contained);

// The canonical form of a set of networks: sorted, IPv4 before IPv6, no duplicates, no prefix
// inside another and no two halves that make a whole, so the list covers exactly the
// addresses of the input with the fewest prefixes. Invalid prefixes are left out.
std::vector<base::Prefix> MergePrefixes(std::vector<base::Prefix> list);

// The prefix texts of several presets' lists, each text once (exact comparison), sorted in
// ascending byte order ("10.0.0.0/8" before "9.0.0.0/8").
std::vector<std::string> mergePresetCIDRs(
    const std::vector<const std::vector<std::string>*>& lists);

// The country's prefixes and the extra ones, minus the override ones, as canonical network
// texts in order (parsePrefixes of each list, then SubtractPrefixes).
std::vector<std::string> effectiveCountrySplitCIDRs(const std::vector<std::string>& country,
                                                    const std::vector<std::string>& extra,
                                                    const std::vector<std::string>& overrides);

}  // namespace vover::cidrext
