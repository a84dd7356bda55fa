// Kernel replies as the netlink codec reads them: framing, attributes, and every decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netlink/addr_codec.hpp"
#include "netlink/conntrack_codec.hpp"
#include "netlink/genl_codec.hpp"
#include "netlink/link_codec.hpp"
#include "netlink/message.hpp"
#include "netlink/route_codec.hpp"
#include "netlink/rule_codec.hpp"

namespace nl = vover::netlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<nl::MessageView> msgs;
  (void)nl::SplitMessages(data, size, msgs);
  for (const auto& m : msgs) {
    // Every decoder sees every message: a reply of the wrong type must be refused cleanly.
    if (auto r = nl::DecodeRoute(m)) {
      // A decoded route must encode again without tripping over its own fields.
      (void)nl::EncodeRoute(nl::RouteOp::kDel, *r);
    }
    if (auto r = nl::DecodeRule(m)) (void)nl::EncodeRule(false, *r);
    (void)nl::DecodeLink(m);
    if (auto a = nl::DecodeAddr(m)) (void)nl::EncodeAddrDel(*a);
    (void)nl::DecodeFamilyId(m);
    (void)nl::DecodeAck(m);
    (void)nl::DecodeDone(m);
    if (auto e = nl::DecodeConntrack(m)) (void)nl::EncodeConntrackDelete(*e);
  }
  nl::AttrTable<64> t;
  (void)nl::ParseAttrs(data, size, t);
  return 0;
}
