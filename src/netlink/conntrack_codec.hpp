#pragma once

// Connection-tracking messages (ctnetlink: nfgenmsg with CTA_* attributes): the dump request,
// an entry's addresses, and the delete that names an entry by its original tuple.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "netlink/message.hpp"

namespace vover::netlink {

struct ConntrackEntry {
  uint8_t Family = 0;
  uint8_t Proto = 0;  // CTA_PROTO_NUM of the original tuple
  base::Addr OrigSrc, OrigDst;
  base::Addr ReplySrc, ReplyDst;
  // The original tuple's attributes as the kernel gave them: a delete names the entry by them
  // (ports, ICMP identifier and tuple zone included) without reading each one.
  std::vector<uint8_t> OrigTuple;
  std::optional<uint16_t> Zone;  // CTA_ZONE
  std::optional<uint32_t> Mark;  // CTA_MARK
};

Message EncodeConntrackDump(uint8_t family);
// An entry of a dump. Malformed (kInvalid) when a tuple or an address is missing or short.
base::Result<ConntrackEntry> DecodeConntrack(const MessageView& m);
Message EncodeConntrackDelete(const ConntrackEntry& e);

}  // namespace vover::netlink
