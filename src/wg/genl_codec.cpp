/*
 * Builds and parses the wireguard family's generic netlink messages by hand, on top of the netlink
 * message and attribute helpers. EncodeSetDevice validates the config first. It then packs peers
 * and allowed IPs into messages under a size limit, predicting each peer's size before writing it.
 * Both decoders check the genl header and parse the whole attribute tree into ParsedPeer values
 * before folding them into the output, merging a peer that repeats the last peer's key. The
 * static_asserts tie the header's numbers to the kernel's UAPI.
 */
#include "wg/genl_codec.hpp"

#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <sys/socket.h>

#include <cstring>

#include "base/byteorder.hpp"
#include "base/strings.hpp"

namespace vover::wg {

using base::Error;
using netlink::Attr;
using netlink::AttrTable;
using netlink::Malformed;
using netlink::Message;
using netlink::MessageView;

// The numbers are ours so the header stays free of kernel headers; the kernel's own say the same.
static_assert(kCmdGetDevice == WG_CMD_GET_DEVICE && kCmdSetDevice == WG_CMD_SET_DEVICE);
static_assert(kGenlVersion == WG_GENL_VERSION && kKeyLen == WG_KEY_LEN);
static_assert(kDeviceIfindex == WGDEVICE_A_IFINDEX && kDeviceIfname == WGDEVICE_A_IFNAME &&
              kDevicePrivateKey == WGDEVICE_A_PRIVATE_KEY &&
              kDevicePublicKey == WGDEVICE_A_PUBLIC_KEY && kDeviceFlags == WGDEVICE_A_FLAGS &&
              kDeviceListenPort == WGDEVICE_A_LISTEN_PORT && kDeviceFwmark == WGDEVICE_A_FWMARK &&
              kDevicePeers == WGDEVICE_A_PEERS && kDeviceAttrMax == WGDEVICE_A_MAX);
static_assert(kPeerPublicKey == WGPEER_A_PUBLIC_KEY &&
              kPeerPresharedKey == WGPEER_A_PRESHARED_KEY && kPeerFlags == WGPEER_A_FLAGS &&
              kPeerEndpoint == WGPEER_A_ENDPOINT &&
              kPeerKeepalive == WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL &&
              kPeerLastHandshake == WGPEER_A_LAST_HANDSHAKE_TIME &&
              kPeerRxBytes == WGPEER_A_RX_BYTES && kPeerTxBytes == WGPEER_A_TX_BYTES &&
              kPeerAllowedIPs == WGPEER_A_ALLOWEDIPS &&
              kPeerProtocolVersion == WGPEER_A_PROTOCOL_VERSION && kPeerAttrMax == WGPEER_A_MAX);
static_assert(kAllowedIPFamily == WGALLOWEDIP_A_FAMILY && kAllowedIPAddr == WGALLOWEDIP_A_IPADDR &&
              kAllowedIPCidrMask == WGALLOWEDIP_A_CIDR_MASK &&
              kAllowedIPAttrMax == WGALLOWEDIP_A_MAX);
static_assert(kDeviceReplacePeers == WGDEVICE_F_REPLACE_PEERS &&
              kPeerRemoveMe == WGPEER_F_REMOVE_ME &&
              kPeerReplaceAllowedIPs == WGPEER_F_REPLACE_ALLOWEDIPS &&
              kPeerUpdateOnly == WGPEER_F_UPDATE_ONLY);

namespace {

// The genl header: command, version and two reserved bytes.
constexpr size_t kGenlHdrLen = 4;
constexpr size_t kMaxIfname = 15;  // IFNAMSIZ - 1
// The sizes of sockaddr_in and sockaddr_in6 as the endpoint attribute carries them.
constexpr size_t kSockaddrIn = 16;
constexpr size_t kSockaddrIn6 = 28;
constexpr size_t kTimespecLen = 16;  // struct __kernel_timespec: two 64-bit fields

// The space an attribute takes, counting its 4-byte header and padding: a 2-byte payload gives
// Align4(4 + 2) = 8.
constexpr size_t attrSize(size_t payload) {
  return netlink::Align4(netlink::kAttrHeaderLen + payload);
}

// 64-bit attributes are in host order, so the load follows the build's byte order.
uint64_t loadHost64(const uint8_t* p) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return base::LoadBE64(p);
#else
  return base::LoadLE64(p);
#endif
}

Error validName(std::string_view name) {
  // The kernel holds at most 15 bytes plus a terminator, and an embedded NUL would cut the name
  // short.
  if (name.empty() || name.size() > kMaxIfname || name.find('\0') != std::string_view::npos) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "wireguard: invalid device name {}",
                            base::Quote(name));
  }
  return {};
}

// Every request puts the device name right after the genl header, whose first two bytes are the
// command and the version.
Message newRequest(uint16_t family, uint8_t cmd, uint16_t flags, std::string_view name) {
  Message m(family, flags);
  uint8_t* h = m.PutHeader(kGenlHdrLen);
  h[0] = cmd;
  h[1] = kGenlVersion;
  m.PutString(kDeviceIfname, name);
  return m;
}

// Must match what putEndpoint writes, because the encoder sums these sizes to decide where to
// split.
size_t endpointSize(const std::optional<base::AddrPort>& ep) {
  if (!ep) return 0;
  return attrSize(ep->Address().Is4() ? kSockaddrIn : kSockaddrIn6);
}

void putEndpoint(Message& m, const base::AddrPort& ep) {
  uint8_t sa[kSockaddrIn6] = {};
  const base::Addr& a = ep.Address();
  base::StoreBE16(sa + 2, ep.Port());
  if (a.Is4()) {
    base::StoreHost16(sa, AF_INET);
    std::memcpy(sa + 4, a.Data(), 4);
    m.PutBytes(kPeerEndpoint, sa, kSockaddrIn);
  } else {
    base::StoreHost16(sa, AF_INET6);
    std::memcpy(sa + 8, a.Data(), 16);  // after the flow label; the scope id stays 0
    m.PutBytes(kPeerEndpoint, sa, kSockaddrIn6);
  }
}

// The nested entry's header plus the family (u16), the address and the mask (u8). An IPv4 prefix
// takes 4 + 8 + 8 + 8 = 28 bytes, an IPv6 one 4 + 8 + 20 + 8 = 40.
size_t allowedIPSize(const base::Prefix& p) {
  return netlink::kAttrHeaderLen + attrSize(2) + attrSize(p.Address().Size()) + attrSize(1);
}

void putAllowedIP(Message& m, const base::Prefix& p) {
  // Each list entry is a nested attribute of type 0.
  size_t n = m.BeginNested(0);
  m.PutU16(kAllowedIPFamily, p.Address().Is4() ? AF_INET : AF_INET6);
  m.PutAddr(kAllowedIPAddr, p.Address());
  m.PutU8(kAllowedIPCidrMask, static_cast<uint8_t>(p.Bits()));
  m.EndNested(n);
}

// Checks everything before any message is built, so a bad peer produces an error and no partial
// output.
Error validConfig(const DeviceConfig& cfg) {
  if (Error err = validName(cfg.Name)) return err;
  for (const PeerConfig& p : cfg.Peers) {
    if (p.Endpoint && !p.Endpoint->Valid()) {
      return base::KindErrorf(base::ErrorKind::kInvalid, "wireguard: invalid peer endpoint");
    }
    for (const base::Prefix& ip : p.AllowedIPs) {
      if (!ip.Valid()) {
        return base::KindErrorf(base::ErrorKind::kInvalid, "wireguard: invalid allowed IP {}",
                                ip.String());
      }
    }
  }
  return {};
}

// On success, attrs and len cover the attributes after the genl header. Only the command byte is
// checked, not the version.
Error checkHeader(const MessageView& m, uint16_t family, uint8_t cmd, const uint8_t*& attrs,
                  size_t& len) {
  if (m.type != family) return Malformed("not a wireguard message");
  if (m.payloadLen < kGenlHdrLen) return Malformed("short genlmsghdr");
  if (m.payload[0] != cmd) return Malformed("unexpected wireguard command");
  attrs = m.payload + kGenlHdrLen;
  len = m.payloadLen - kGenlHdrLen;
  return {};
}

bool attrU64(const Attr& a, uint64_t& v) {
  if (a.len != 8) return false;
  v = loadHost64(a.data);
  return true;
}

bool attrKey(const Attr& a, Key& k) {
  if (a.len != kKeyLen) return false;
  std::memcpy(k.data(), a.data, kKeyLen);
  return true;
}

Error parseEndpoint(const Attr& a, base::AddrPort& out) {
  // Only the bytes that are read are required: AF_INET needs at least 16, AF_INET6 at least 28,
  // and longer attributes are accepted.
  if (a.len < 2) return Malformed("short peer endpoint");
  uint16_t fam = base::LoadHost16(a.data);
  if (fam == AF_INET && a.len >= kSockaddrIn) {
    out = base::AddrPort(base::Addr::FromV4Bytes(a.data + 4), base::LoadBE16(a.data + 2));
    return {};
  }
  if (fam == AF_INET6 && a.len >= kSockaddrIn6) {
    out = base::AddrPort(base::Addr::FromV6Bytes(a.data + 8), base::LoadBE16(a.data + 2));
    return {};
  }
  return Malformed("peer endpoint of unknown family or size");
}

Error parseLastHandshake(const Attr& a, base::Time& out) {
  if (a.len != kTimespecLen) return Malformed("last handshake is not a 16-byte timespec");
  // Both fields zero means no handshake yet and maps to a zero Time. Otherwise the seconds must be
  // non-negative and the nanoseconds below one second.
  auto sec = static_cast<int64_t>(loadHost64(a.data));
  auto nsec = static_cast<int64_t>(loadHost64(a.data + 8));
  if (sec == 0 && nsec == 0) {
    out = base::Time();
    return {};
  }
  if (sec < 0 || nsec < 0 || nsec >= 1000000000) return Malformed("last handshake out of range");
  out = base::Time::FromUnix(sec, nsec);
  return {};
}

Error parseAllowedIP(const Attr& a, base::Prefix& out) {
  AttrTable<kAllowedIPAttrMax + 1> t;
  if (Error err = netlink::ParseAttrs(a.data, a.len, t)) return err;
  const Attr* fam = t.Get(kAllowedIPFamily);
  const Attr* ip = t.Get(kAllowedIPAddr);
  const Attr* mask = t.Get(kAllowedIPCidrMask);
  uint16_t family = 0;
  uint8_t bits = 0;
  // All three fields are required, and the family and the mask must have exactly their sizes.
  if (!fam || !ip || !mask || !netlink::AttrU16(*fam, family) || !netlink::AttrU8(*mask, bits)) {
    return Malformed("allowed IP without family, address or mask");
  }
  base::Addr addr;
  // An address longer than its family needs is accepted, and only its first bytes are taken.
  if (family == AF_INET && ip->len >= 4) {
    addr = base::Addr::FromV4Bytes(ip->data);
  } else if (family == AF_INET6 && ip->len >= 16) {
    addr = base::Addr::FromV6Bytes(ip->data);
  } else {
    return Malformed("allowed IP of unknown family or size");
  }
  // Refuses, for example, a /33 IPv4 or a /129 IPv6 mask.
  if (bits > addr.BitLen()) return Malformed("allowed IP mask too long");
  out = base::Prefix(addr, bits);
  return {};
}

Error parseAllowedIPs(const Attr& a, std::vector<base::Prefix>& out) {
  // An error in any entry stops the walk. Entries already pushed remain in out, but the callers
  // drop the whole ParsedPeer on error.
  return netlink::ForEachAttr(a.data, a.len, [&](const Attr& entry) -> Error {
    base::Prefix p;
    if (Error err = parseAllowedIP(entry, p)) return err;
    out.push_back(p);
    return {};
  });
}

// Both commands carry the same peer tree; each decoder takes the fields it needs.
struct ParsedPeer {
  Key key{};
  uint32_t flags = 0;
  std::optional<base::AddrPort> endpoint;
  // Optional, so a set request can tell an absent keepalive from 0.
  std::optional<uint16_t> keepalive;
  // A zero Time when the attribute is absent or reports no handshake.
  base::Time lastHandshake;
  uint64_t rx = 0;
  uint64_t tx = 0;
  std::vector<base::Prefix> allowedIPs;
};

Error parsePeer(const Attr& a, ParsedPeer& p) {
  AttrTable<kPeerAttrMax + 1> t;
  if (Error err = netlink::ParseAttrs(a.data, a.len, t)) return err;
  const Attr* key = t.Get(kPeerPublicKey);
  // The public key is the only required field, and continuations are matched on it.
  if (!key || !attrKey(*key, p.key)) return Malformed("peer without a 32-byte public key");
  if (const Attr* f = t.Get(kPeerFlags); f && !netlink::AttrU32(*f, p.flags)) {
    return Malformed("peer flags size");
  }
  if (const Attr* e = t.Get(kPeerEndpoint)) {
    base::AddrPort ep;
    if (Error err = parseEndpoint(*e, ep)) return err;
    p.endpoint = ep;
  }
  if (const Attr* k = t.Get(kPeerKeepalive)) {
    uint16_t v = 0;
    if (!netlink::AttrU16(*k, v)) return Malformed("persistent keepalive size");
    p.keepalive = v;
  }
  if (const Attr* h = t.Get(kPeerLastHandshake)) {
    if (Error err = parseLastHandshake(*h, p.lastHandshake)) return err;
  }
  if (const Attr* r = t.Get(kPeerRxBytes); r && !attrU64(*r, p.rx)) {
    return Malformed("rx bytes size");
  }
  if (const Attr* x = t.Get(kPeerTxBytes); x && !attrU64(*x, p.tx)) {
    return Malformed("tx bytes size");
  }
  if (const Attr* ips = t.Get(kPeerAllowedIPs)) {
    if (Error err = parseAllowedIPs(*ips, p.allowedIPs)) return err;
  }
  return {};
}

// Parses the peer list whole before the caller folds it in, so a malformed message leaves
// nothing half-added.
Error parsePeers(const AttrTable<kDeviceAttrMax + 1>& t, std::vector<ParsedPeer>& out) {
  // A missing peers attribute is an empty list, not an error.
  const Attr* peers = t.Get(kDevicePeers);
  if (!peers) return {};
  return netlink::ForEachAttr(peers->data, peers->len, [&](const Attr& a) -> Error {
    ParsedPeer p;
    if (Error err = parsePeer(a, p)) return err;
    out.push_back(std::move(p));
    return {};
  });
}

}  // namespace

base::Result<std::vector<Message>> EncodeSetDevice(uint16_t family, const DeviceConfig& cfg,
                                                   size_t limit) {
  if (Error err = validConfig(cfg)) return err;
  std::vector<Message> out;
  size_t pi = 0;  // the next peer to write
  size_t ai = 0;  // its next allowed IP; above 0 the peer continues from an earlier message
  // A do-while, so a config without peers still yields one message carrying the name, flags and
  // key.
  do {
    Message m = newRequest(family, kCmdSetDevice, NLM_F_REQUEST | NLM_F_ACK, cfg.Name);
    // Device flags and the private key go only in the first message; kDeviceReplacePeers in a
    // later one would remove the peers the earlier messages added.
    if (out.empty()) {
      if (cfg.Flags != 0) m.PutU32(kDeviceFlags, cfg.Flags);
      if (cfg.PrivateKey) m.PutBytes(kDevicePrivateKey, cfg.PrivateKey->data(), kKeyLen);
    }
    if (pi < cfg.Peers.size()) {
      size_t peersNest = m.BeginNested(kDevicePeers);
      bool full = false;
      bool anyPeer = false;
      while (pi < cfg.Peers.size() && !full) {
        const PeerConfig& p = cfg.Peers[pi];
        const bool cont = ai > 0;
        // A continued peer drops kPeerReplaceAllowedIPs so that its later IPs append to the list
        // its first part set.
        const uint32_t flags = cont ? p.Flags & ~kPeerReplaceAllowedIPs : p.Flags;
        // head predicts the peer's bytes if written now: the nested header, the key, the flags if
        // any, the endpoint and keepalive on the first part only, and the list header with its
        // first entry. A new peer with flags, an IPv4 endpoint and one IPv4 prefix gives 4 + 36 +
        // 8 + 20 + 4 + 28 = 100.
        size_t head = netlink::kAttrHeaderLen + attrSize(kKeyLen) + (flags ? attrSize(4) : 0);
        if (!cont) head += endpointSize(p.Endpoint) + (p.PersistentKeepalive ? attrSize(2) : 0);
        if (ai < p.AllowedIPs.size()) {
          head += netlink::kAttrHeaderLen + allowedIPSize(p.AllowedIPs[ai]);
        }
        // A message always takes at least one peer and one of its allowed IPs, so every
        // message makes progress whatever the limit.
        if (anyPeer && m.Size() + head > limit) break;
        anyPeer = true;
        size_t peerNest = m.BeginNested(0);
        m.PutBytes(kPeerPublicKey, p.PublicKey.data(), kKeyLen);
        if (flags != 0) m.PutU32(kPeerFlags, flags);
        if (!cont) {
          if (p.Endpoint) putEndpoint(m, *p.Endpoint);
          if (p.PersistentKeepalive) m.PutU16(kPeerKeepalive, *p.PersistentKeepalive);
        }
        if (ai < p.AllowedIPs.size()) {
          size_t ipsNest = m.BeginNested(kPeerAllowedIPs);
          bool anyIP = false;
          while (ai < p.AllowedIPs.size()) {
            // The first IP in a message always goes in. Once an IP does not fit, the message is
            // full and the peer resumes at ai in the next message.
            if (anyIP && m.Size() + allowedIPSize(p.AllowedIPs[ai]) > limit) {
              full = true;
              break;
            }
            putAllowedIP(m, p.AllowedIPs[ai]);
            anyIP = true;
            ai++;
          }
          m.EndNested(ipsNest);
        }
        m.EndNested(peerNest);
        // Only a peer written up to its last IP advances pi and resets ai; a full message leaves
        // both set for the continuation.
        if (!full) {
          pi++;
          ai = 0;
        }
      }
      m.EndNested(peersNest);
    }
    out.push_back(std::move(m));
  } while (pi < cfg.Peers.size());
  return out;
}

base::Result<Message> EncodeGetDevice(uint16_t family, std::string_view name) {
  if (Error err = validName(name)) return err;
  return newRequest(family, kCmdGetDevice, NLM_F_REQUEST | NLM_F_DUMP, name);
}

// Reads the scalars into locals seeded from dev, so a field a message omits keeps its earlier
// value. Nothing is committed until every attribute and peer has parsed, so an error leaves dev
// unchanged.
Error DecodeDeviceMessage(const MessageView& m, uint16_t family, DeviceInfo& dev) {
  const uint8_t* attrs = nullptr;
  size_t len = 0;
  if (Error err = checkHeader(m, family, kCmdGetDevice, attrs, len)) return err;
  AttrTable<kDeviceAttrMax + 1> t;
  if (Error err = netlink::ParseAttrs(attrs, len, t)) return err;
  uint32_t ifindex = dev.Ifindex;
  uint16_t port = dev.ListenPort;
  uint32_t fwmark = dev.Fwmark;
  std::optional<Key> pub = dev.PublicKey;
  if (const Attr* a = t.Get(kDeviceIfindex); a && !netlink::AttrU32(*a, ifindex)) {
    return Malformed("device ifindex size");
  }
  if (const Attr* a = t.Get(kDevicePublicKey)) {
    Key k{};
    if (!attrKey(*a, k)) return Malformed("device public key size");
    pub = k;
  }
  if (const Attr* a = t.Get(kDeviceListenPort); a && !netlink::AttrU16(*a, port)) {
    return Malformed("listen port size");
  }
  if (const Attr* a = t.Get(kDeviceFwmark); a && !netlink::AttrU32(*a, fwmark)) {
    return Malformed("fwmark size");
  }
  std::vector<ParsedPeer> peers;
  if (Error err = parsePeers(t, peers)) return err;

  if (const Attr* a = t.Get(kDeviceIfname)) dev.Name = netlink::AttrString(*a);
  dev.Ifindex = ifindex;
  dev.PublicKey = pub;
  dev.ListenPort = port;
  dev.Fwmark = fwmark;
  for (ParsedPeer& p : peers) {
    // Only the last peer is compared, so a continuation must directly follow its start; its
    // endpoint, counters and handshake time are ignored.
    if (!dev.Peers.empty() && dev.Peers.back().PublicKey == p.key) {
      // The rest of the last peer's allowed IPs; the peer's other fields came before.
      auto& ips = dev.Peers.back().AllowedIPs;
      ips.insert(ips.end(), p.allowedIPs.begin(), p.allowedIPs.end());
      continue;
    }
    PeerInfo info;
    info.PublicKey = p.key;
    info.Endpoint = p.endpoint;
    info.LastHandshake = p.lastHandshake;
    info.RxBytes = p.rx;
    info.TxBytes = p.tx;
    // An absent keepalive reads as 0.
    info.PersistentKeepalive = p.keepalive.value_or(0);
    info.AllowedIPs = std::move(p.allowedIPs);
    dev.Peers.push_back(std::move(info));
  }
  return {};
}

// Uses the same parse-then-commit order. Flags are OR-ed across fragments, and a private key
// replaces the earlier one only when present, which matches the encoder placing both in the first
// message only.
Error DecodeSetDeviceMessage(const MessageView& m, uint16_t family, DeviceConfig& cfg) {
  const uint8_t* attrs = nullptr;
  size_t len = 0;
  if (Error err = checkHeader(m, family, kCmdSetDevice, attrs, len)) return err;
  AttrTable<kDeviceAttrMax + 1> t;
  if (Error err = netlink::ParseAttrs(attrs, len, t)) return err;
  uint32_t flags = 0;
  if (const Attr* a = t.Get(kDeviceFlags); a && !netlink::AttrU32(*a, flags)) {
    return Malformed("device flags size");
  }
  std::optional<Key> priv;
  if (const Attr* a = t.Get(kDevicePrivateKey)) {
    Key k{};
    if (!attrKey(*a, k)) return Malformed("private key size");
    priv = k;
  }
  std::vector<ParsedPeer> peers;
  if (Error err = parsePeers(t, peers)) return err;

  if (const Attr* a = t.Get(kDeviceIfname)) cfg.Name = netlink::AttrString(*a);
  cfg.Flags |= flags;
  if (priv) cfg.PrivateKey = priv;
  for (ParsedPeer& p : peers) {
    // A continued peer contributes only its allowed IPs. Its flags, which lack
    // kPeerReplaceAllowedIPs, are dropped, so the round trip returns the first part's flags.
    if (!cfg.Peers.empty() && cfg.Peers.back().PublicKey == p.key) {
      auto& ips = cfg.Peers.back().AllowedIPs;
      ips.insert(ips.end(), p.allowedIPs.begin(), p.allowedIPs.end());
      continue;
    }
    PeerConfig pc;
    pc.PublicKey = p.key;
    pc.Flags = p.flags;
    pc.Endpoint = p.endpoint;
    pc.PersistentKeepalive = p.keepalive;
    pc.AllowedIPs = std::move(p.allowedIPs);
    cfg.Peers.push_back(std::move(pc));
  }
  return {};
}

}  // namespace vover::wg
