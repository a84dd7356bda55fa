#pragma once

// What the daemon may change in a network namespace, read as text so that two readings compare
// line by line: routes of every table (both families), policy rules, the nftables ruleset,
// links with their kind, state and addresses, the reverse-path settings of every interface and
// the namespace's resolv.conf.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vover::testing {

struct NetSnapshot {
  // Section name ("routes4", "routes6", "rules4", "rules6", "nft", "links", "addrs",
  // "sysctls", "resolv.conf") -> its lines, in the order the kernel or the file gives them.
  std::map<std::string, std::vector<std::string>> sections;
  // Commands that failed while reading; a snapshot with errors never equals another.
  std::vector<std::string> errors;

  // Reads the named namespace ("" for the caller's own) and the given resolv.conf file.
  static NetSnapshot Take(const std::string& netns, const std::string& resolvConf);

  // Per section, the lines only in `before` ("- ") and only in `after` ("+ "); empty when the
  // two are the same.
  static std::string Diff(const NetSnapshot& before, const NetSnapshot& after);
};

// Passes when the two snapshots are the same, else fails with the readable difference.
::testing::AssertionResult SameNetState(const NetSnapshot& before, const NetSnapshot& after);

}  // namespace vover::testing
