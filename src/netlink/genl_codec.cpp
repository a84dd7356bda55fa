/*
 * Builds the controller request that asks for a family by name and reads the family id back from
 * the CTRL_CMD_NEWFAMILY reply; both sides use the same genlmsghdr length, after which the
 * attributes start.
 */
#include "netlink/genl_codec.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>

namespace vover::netlink {

namespace {
constexpr size_t kGenlHdrLen = 4;
}

Message EncodeGetFamily(std::string_view name) {
  Message m(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK);
  // PutHeader zero-fills the genlmsghdr, so only the command and version bytes are set and the
  // reserved bytes stay zero.
  uint8_t* h = m.PutHeader(kGenlHdrLen);
  h[0] = CTRL_CMD_GETFAMILY;
  h[1] = 1;  // version
  m.PutString(CTRL_ATTR_FAMILY_NAME, name);
  return m;
}

base::Result<uint16_t> DecodeFamilyId(const MessageView& m) {
  if (m.type != GENL_ID_CTRL) return Malformed("not a controller message");
  if (m.payloadLen < kGenlHdrLen) return Malformed("short genlmsghdr");
  if (m.payload[0] != CTRL_CMD_NEWFAMILY) return Malformed("not a family reply");
  AttrTable<CTRL_ATTR_MAX + 1> t;
  if (auto err = ParseAttrs(m.payload + kGenlHdrLen, m.payloadLen - kGenlHdrLen, t)) return err;
  const Attr* a = t.Get(CTRL_ATTR_FAMILY_ID);
  uint16_t id = 0;
  if (!a || !AttrU16(*a, id)) return Malformed("family reply without CTRL_ATTR_FAMILY_ID");
  return id;
}

}  // namespace vover::netlink
