#pragma once

// Policy-rule operations over a route handle.
#include <vector>

#include "base/error.hpp"
#include "netlink/handle.hpp"
#include "netlink/rule_codec.hpp"

namespace vover::netlink {

// kExists when an identical rule is there.
base::Error RuleAdd(Handle& h, const Rule& r);
// Removes the first rule matching the attributes given (unset ones match anything).
// kNotFound when none matches.
base::Error RuleDel(Handle& h, const Rule& r);
base::Result<std::vector<Rule>> RuleList(Handle& h, uint8_t family);

}  // namespace vover::netlink
