#pragma once

// What the daemon may change in a network namespace, read as text so that two readings compare
// line by line: routes of every table (both families), policy rules, the nftables ruleset,
// links with their kind, state and addresses, the namespace's resolv.conf, its forwarding,
// accept_ra and reverse-path settings, its legacy iptables rules and the connection-tracking
// entries with NAT; and, where a test runs them, firewalld's zones and configuration and ufw's
// rules and status.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vover::testing {

struct NetSnapshot {
  // Section name ("routes4", "routes6", "rules4", "rules6", "nft", "links", "addrs",
  // "resolv.conf", "sysctl", "legacy4", "legacy6", "conntrack-nat", "firewalld", "ufw") -> its
  // lines, in the order the kernel or the file gives them (conntrack's sorted).
  std::map<std::string, std::vector<std::string>> sections;
  // Commands that failed while reading; a snapshot with errors never equals another.
  std::vector<std::string> errors;

  // Reads the named namespace ("" for the caller's own) and the given resolv.conf file.
  static NetSnapshot Take(const std::string& netns, const std::string& resolvConf);

  // firewalld's runtime zones and the files of its configuration folder; ufw's status and its
  // user rule files in `etcUfw`. `run` is the shell prefix that reaches their commands where
  // they run ("ip netns exec NAME ", a chroot, a PATH).
  void AddFirewalld(const std::string& run, const std::string& configDir);
  void AddUfw(const std::string& run, const std::string& etcUfw);
  // A copy in which the settings an offered exit leaves on do not count: every forwarding
  // value reads "*", accept_ra 1 and 2 (forwarding on keeps advertisements coming with 2) both
  // read "1|2", and the subnet-router anycast routes of IPv6 forwarding are left out. The
  // tests check those values themselves.
  NetSnapshot WithForwardingMasked() const;
  // A copy without the connection-tracking entries: the NAT of flows that crossed an offered
  // exit ends with those flows (the kernel expires them), not with the exit's teardown.
  NetSnapshot WithoutFlows() const;

  // Per section, the lines only in `before` ("- ") and only in `after` ("+ "); empty when the
  // two are the same.
  static std::string Diff(const NetSnapshot& before, const NetSnapshot& after);
};

// Passes when the two snapshots are the same, else fails with the readable difference.
::testing::AssertionResult SameNetState(const NetSnapshot& before, const NetSnapshot& after);

}  // namespace vover::testing
