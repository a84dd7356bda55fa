#pragma once

// Generic netlink controller messages: the family id of a family name.
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "netlink/message.hpp"

namespace vover::netlink {

Message EncodeGetFamily(std::string_view name);
// The CTRL_ATTR_FAMILY_ID of a CTRL_CMD_NEWFAMILY reply.
base::Result<uint16_t> DecodeFamilyId(const MessageView& m);

}  // namespace vover::netlink
