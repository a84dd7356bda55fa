/*
 * Encodes rtnetlink link requests as an ifinfomsg header plus IFLA_* attributes and decodes link
 * replies into Link. Each request starts from linkRequest, which writes the fixed header; callers
 * then append attributes after it, so the header always comes first.
 */
#include "netlink/link_codec.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "base/byteorder.hpp"

namespace vover::netlink {

namespace {

constexpr size_t kIfinfoLen = 16;
constexpr uint32_t kIffUp = 0x1;

// Writes the ifinfomsg: family at offset 0, index at 4, the new flags at 8 and the mask of flags
// to change at 12; the device type at 2 stays zero from PutHeader.
Message linkRequest(uint16_t type, uint16_t flags, int index, uint32_t ifiFlags = 0,
                    uint32_t ifiChange = 0) {
  Message m(type, flags);
  uint8_t* h = m.PutHeader(kIfinfoLen);
  h[0] = AF_UNSPEC;
  base::StoreHost32(h + 4, static_cast<uint32_t>(index));
  base::StoreHost32(h + 8, ifiFlags);
  base::StoreHost32(h + 12, ifiChange);
  return m;
}

}  // namespace

Message EncodeLinkGetByName(std::string_view name) {
  Message m = linkRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 0);
  m.PutString(IFLA_IFNAME, name);
  return m;
}

Message EncodeLinkGetByIndex(int index) {
  return linkRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, index);
}

Message EncodeLinkDump() {
  // Only NLM_F_DUMP is set; Handle::Do adds no NLM_F_ACK to dumps, which end with NLMSG_DONE
  // instead.
  return linkRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0);
}

Message EncodeLinkAdd(std::string_view name, std::string_view kind, uint32_t mtu) {
  Message m = linkRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 0);
  m.PutString(IFLA_IFNAME, name);
  if (mtu != 0) m.PutU32(IFLA_MTU, mtu);
  size_t info = m.BeginNested(IFLA_LINKINFO);
  m.PutString(IFLA_INFO_KIND, kind);
  m.EndNested(info);
  return m;
}

Message EncodeLinkDel(int index) {
  return linkRequest(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, index);
}

Message EncodeLinkSetUp(int index, bool up) {
  // ifi_change holds only IFF_UP, so the kernel alters that one flag: up sets it, down clears it,
  // and the other flags stay as they are.
  return linkRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index, up ? kIffUp : 0, kIffUp);
}

Message EncodeLinkSetTxQueueLen(int index, uint32_t qlen) {
  Message m = linkRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
  m.PutU32(IFLA_TXQLEN, qlen);
  return m;
}

base::Result<Link> DecodeLink(const MessageView& m) {
  // RTM_DELLINK is decoded as well, with the same header layout and attributes.
  if (m.type != RTM_NEWLINK && m.type != RTM_DELLINK) return Malformed("not a link message");
  if (m.payloadLen < kIfinfoLen) return Malformed("short ifinfomsg");
  const uint8_t* h = m.payload;
  Link l;
  l.Type = base::LoadHost16(h + 2);
  l.Index = static_cast<int32_t>(base::LoadHost32(h + 4));
  l.Flags = base::LoadHost32(h + 8);
  AttrTable<IFLA_MAX + 1> t;
  if (auto err = ParseAttrs(h + kIfinfoLen, m.payloadLen - kIfinfoLen, t)) return err;
  if (const Attr* a = t.Get(IFLA_IFNAME)) l.Name = AttrString(*a);
  if (const Attr* a = t.Get(IFLA_MTU)) {
    if (!AttrU32(*a, l.MTU)) return Malformed("IFLA_MTU size");
  }
  if (const Attr* a = t.Get(IFLA_TXQLEN)) {
    if (!AttrU32(*a, l.TxQueueLen)) return Malformed("IFLA_TXQLEN size");
  }
  if (const Attr* a = t.Get(IFLA_LINKINFO)) {
    AttrTable<IFLA_INFO_MAX + 1> info;
    if (auto err = ParseAttrs(a->data, a->len, info)) return err;
    if (const Attr* k = info.Get(IFLA_INFO_KIND)) l.Kind = AttrString(*k);
  }
  return l;
}

}  // namespace vover::netlink
