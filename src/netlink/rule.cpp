/*
 * Sends policy-rule add, delete and dump requests on a Handle, encoding and decoding each message
 * with the rule codec.
 */
#include "netlink/rule.hpp"

#include <cerrno>

namespace vover::netlink {

base::Error RuleAdd(Handle& h, const Rule& r) {
  auto req = EncodeRule(true, r);
  if (!req) return req.Err();
  return h.Do(*req);
}

base::Error RuleDel(Handle& h, const Rule& r) {
  auto req = EncodeRule(false, r);
  if (!req) return req.Err();
  return h.Do(*req);
}

base::Result<std::vector<Rule>> RuleList(Handle& h, uint8_t family) {
  // At most three dumps are tried when one ends in EINTR; each starts with an empty list, so any
  // partial result is dropped.
  for (int attempt = 1;; attempt++) {
    std::vector<Rule> out;
    Message req = EncodeRuleDump(family);
    base::Error err = h.Do(req, [&](const MessageView& m) -> base::Error {
      auto r = DecodeRule(m);
      if (!r) return r.Err();
      out.push_back(std::move(*r));
      return {};
    });
    if (!err) return out;
    if (err.Errno() != EINTR || attempt == 3) return err;
  }
}

}  // namespace vover::netlink
