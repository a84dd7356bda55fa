#pragma once

// Policy-rule messages (fib_rule_hdr with FRA_* attributes).
#include <linux/fib_rules.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "netlink/message.hpp"

namespace vover::netlink {

// A policy rule. In a delete every attribute left unset (0, empty) is a wildcard: the kernel
// removes the first rule that matches the attributes given.
struct Rule {
  uint8_t Family = AF_INET;
  uint32_t Priority = 0;  // FRA_PRIORITY; 0: not given
  uint32_t Table = 0;     // FRA_TABLE, 32 bits; 0: not given
  uint32_t Mark = 0;      // FRA_FWMARK; 0: not given
  uint32_t Mask = 0;      // FRA_FWMASK; 0: not given
  std::optional<base::Prefix> Dst;
  std::optional<base::Prefix> Src;
  std::optional<uint32_t> SuppressPrefixlen;  // FRA_SUPPRESS_PREFIXLEN
  uint8_t Action = FR_ACT_TO_TBL;
  // Read back from the kernel only.
  std::string IifName;
  std::string OifName;
  uint8_t Protocol = 0;

  bool operator==(const Rule&) const = default;
};

// RTM_NEWRULE with create and exclusive (an identical rule gives EEXIST), or RTM_DELRULE.
// Fails (kInvalid) when a prefix is of another family than the rule.
base::Result<Message> EncodeRule(bool add, const Rule& r);
Message EncodeRuleDump(uint8_t family);
base::Result<Rule> DecodeRule(const MessageView& m);

}  // namespace vover::netlink
