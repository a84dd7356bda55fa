#pragma once

// Prefix arithmetic of the country split: parsing lists of prefix texts, subtraction, the
// canonical merge the classifier loads, and the lists a preset and a split's options give.
// Pure logic on base's address values, so the cross build takes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::cidrext {

// Each entry trimmed and parsed as an address with a prefix length, reduced to its network;
// entries that do not parse are left out. Order is kept and nothing is de-duplicated.
std::vector<base::Prefix> parsePrefixes(const std::vector<std::string>& texts);

// The addresses of `base` without those of `remove`, in the canonical form of MergePrefixes
// (sorted, IPv4 first, the fewest networks). Both lists are merged before the subtraction,
// which is one sweep over the sorted ranges. Invalid prefixes are left out of both. A result of
// more than `cap` prefixes is an error, and no more than `cap` of them are ever held.
base::Result<std::vector<base::Prefix>> SubtractPrefixes(const std::vector<base::Prefix>& base,
                                                         const std::vector<base::Prefix>& remove,
                                                         size_t cap = SIZE_MAX);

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

// The country's prefixes and the extra ones, minus the override ones (parsePrefixes of each
// list, then SubtractPrefixes), as canonical network texts; more than `cap` is an error.
base::Result<std::vector<std::string>> effectiveCountrySplitCIDRs(
    const std::vector<std::string>& country, const std::vector<std::string>& extra,
    const std::vector<std::string>& overrides, size_t cap = SIZE_MAX);

}  // namespace vover::cidrext
