// The WireGuard family's messages without a socket: set requests with their fragments, the
// get request, and the dump decoder over kernel-shaped replies, malformed ones included.
#include "wg/genl_codec.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byteorder.hpp"

namespace vover::wg {
namespace {

using base::Addr;
using base::AddrPort;
using base::ErrorKind;
using base::Prefix;
using netlink::Message;
using netlink::MessageView;

// The encoder stamps this value as each message's type, and the decoders compare against it, which
// the "another family" case relies on.
constexpr uint16_t kFamily = 0x1d;

Prefix P(const char* s) {
  return *Prefix::Parse(s);
}
AddrPort EP(const char* s) {
  return *AddrPort::Parse(s);
}
// Keys from different fill bytes differ everywhere except byte 0, which is always 0xa0.
Key K(uint8_t fill) {
  Key k{};
  k.fill(fill);
  k[0] = 0xa0;  // never an all-fill pattern a bug could produce by chance
  return k;
}

// Splits the encoded buffer and expects exactly one message with no error; an empty view comes
// back otherwise, so later checks fail instead of reading a missing element.
MessageView view(const Message& m) {
  std::vector<MessageView> v;
  EXPECT_FALSE(netlink::SplitMessages(m.Data(), m.Size(), v));
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? MessageView{} : v[0];
}

// The attribute table of a request's (or reply's) top level, after the genl header.
netlink::AttrTable<kDeviceAttrMax + 1> topAttrs(const MessageView& m) {
  // The 4 skipped bytes are the generic netlink header: command, version, then two zero bytes, as
  // the malformed-dump test's header shows.
  netlink::AttrTable<kDeviceAttrMax + 1> t;
  EXPECT_GE(m.payloadLen, 4u);
  EXPECT_FALSE(netlink::ParseAttrs(m.payload + 4, m.payloadLen - 4, t));
  return t;
}

// The callback returns an empty Error to keep walking, so each nested entry is collected in order.
std::vector<netlink::Attr> listOf(const netlink::Attr& nest) {
  std::vector<netlink::Attr> out;
  EXPECT_FALSE(netlink::ForEachAttr(nest.data, nest.len, [&](const netlink::Attr& a) {
    out.push_back(a);
    return base::Error();
  }));
  return out;
}

TEST(WgGenlCodec, SetDeviceRoundTripAndWireLayout) {
  DeviceConfig cfg;
  cfg.Name = "zelk";
  cfg.PrivateKey = K(7);
  cfg.Flags = kDeviceReplacePeers;
  PeerConfig peer;
  peer.PublicKey = K(9);
  peer.Endpoint = EP("198.51.100.7:51820");
  peer.PersistentKeepalive = 25;
  peer.AllowedIPs = {P("100.64.0.0/10"), P("fd00:7a::/48"), P("0.0.0.0/0"), P("::/0")};
  cfg.Peers.push_back(peer);

  // Under the default size limit this small config fits in a single message.
  auto msgs = EncodeSetDevice(kFamily, cfg);
  ASSERT_TRUE(msgs) << msgs.Err().Message();
  ASSERT_EQ(msgs->size(), 1u);
  const Message& m = (*msgs)[0];
  EXPECT_EQ(m.Type(), kFamily);
  // A set request asks for an ack and is not a dump.
  EXPECT_EQ(m.Flags(), NLM_F_REQUEST | NLM_F_ACK);
  MessageView v = view(m);
  ASSERT_GE(v.payloadLen, 4u);
  // Byte 0 of the payload is the command and byte 1 the version, which the codec sets to 1.
  EXPECT_EQ(v.payload[0], kCmdSetDevice);
  EXPECT_EQ(v.payload[1], 1);

  DeviceConfig back;
  // Decoding the encoded message yields a config equal to the input, peer flags and allowed IP
  // order included.
  ASSERT_FALSE(DecodeSetDeviceMessage(v, kFamily, back));
  EXPECT_EQ(back, cfg);

  // The endpoint is a struct sockaddr_in: family in host order, port and address in network
  // order, zero padding to 16 bytes.
  auto t = topAttrs(v);
  auto peers = listOf(*t.Get(kDevicePeers));
  ASSERT_EQ(peers.size(), 1u);
  netlink::AttrTable<kPeerAttrMax + 1> pt;
  ASSERT_FALSE(netlink::ParseAttrs(peers[0].data, peers[0].len, pt));
  const netlink::Attr* ep = pt.Get(kPeerEndpoint);
  ASSERT_TRUE(ep);
  ASSERT_EQ(ep->len, 16u);
  EXPECT_EQ(base::LoadHost16(ep->data), AF_INET);
  EXPECT_EQ(ep->data[2], 0xca);  // 51820 = 0xca6c, big-endian
  EXPECT_EQ(ep->data[3], 0x6c);
  const uint8_t addr[4] = {198, 51, 100, 7};
  EXPECT_EQ(std::memcmp(ep->data + 4, addr, 4), 0);
  // Bytes 8 to 15 are the padding that brings a sockaddr_in up to 16 bytes.
  for (size_t i = 8; i < 16; i++) EXPECT_EQ(ep->data[i], 0) << i;
  uint16_t keepalive = 0;
  // AttrU16 returns true when the attribute holds exactly a 16-bit value.
  ASSERT_TRUE(netlink::AttrU16(*pt.Get(kPeerKeepalive), keepalive));
  EXPECT_EQ(keepalive, 25);
}

TEST(WgGenlCodec, IPv6EndpointIsASockaddrIn6) {
  DeviceConfig cfg;
  cfg.Name = "zelk";
  PeerConfig peer;
  peer.PublicKey = K(3);
  peer.Endpoint = EP("[2001:db8::1]:443");
  cfg.Peers.push_back(peer);
  auto msgs = EncodeSetDevice(kFamily, cfg);
  ASSERT_TRUE(msgs);
  MessageView v = view((*msgs)[0]);
  auto t = topAttrs(v);
  // Neither flags nor a private key when none are asked for.
  EXPECT_FALSE(t.Get(kDeviceFlags));
  EXPECT_FALSE(t.Get(kDevicePrivateKey));
  auto peers = listOf(*t.Get(kDevicePeers));
  netlink::AttrTable<kPeerAttrMax + 1> pt;
  ASSERT_FALSE(netlink::ParseAttrs(peers[0].data, peers[0].len, pt));
  const netlink::Attr* ep = pt.Get(kPeerEndpoint);
  ASSERT_TRUE(ep);
  // 28 bytes is a sockaddr_in6: family 2, port 2, flow info 4, address 16, scope id 4.
  ASSERT_EQ(ep->len, 28u);
  EXPECT_EQ(base::LoadHost16(ep->data), AF_INET6);
  EXPECT_EQ(base::LoadBE16(ep->data + 2), 443);
  EXPECT_EQ(base::LoadBE32(ep->data + 4), 0u);  // flow info
  // The port of 1 is irrelevant here; only the 16 address bytes are compared.
  EXPECT_EQ(std::memcmp(ep->data + 8, EP("[2001:db8::1]:1").Address().Data(), 16), 0);
  EXPECT_EQ(base::LoadBE32(ep->data + 24), 0u);  // scope id
  // A peer with no keepalive and zero flags gets neither attribute, which the round trip below
  // must still reproduce.
  EXPECT_FALSE(pt.Get(kPeerKeepalive));
  EXPECT_FALSE(pt.Get(kPeerFlags));

  DeviceConfig back;
  ASSERT_FALSE(DecodeSetDeviceMessage(v, kFamily, back));
  EXPECT_EQ(back, cfg);
}

std::vector<Prefix> manyPrefixes(size_t n) {
  std::vector<Prefix> out;
  for (size_t i = 0; i < n; i++) {
    if (i % 5 == 4) {
      uint8_t b[16] = {
          0xfd, 0x00, 0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      out.emplace_back(Addr::FromV6Bytes(b), 64);
    } else {
      out.emplace_back(Addr::V4(10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0), 24);
    }
  }
  return out;
}

// 3000 allowed IPs cannot fit under the message limit, so the encoder must split this one peer
// over many messages.
TEST(WgGenlCodec, OversizedSetGoesInFragmentsWithReplaceFlagsOnlyFirst) {
  DeviceConfig cfg;
  cfg.Name = "zelk";
  cfg.PrivateKey = K(1);
  cfg.Flags = kDeviceReplacePeers;
  PeerConfig peer;
  peer.PublicKey = K(2);
  peer.Flags = kPeerReplaceAllowedIPs;
  peer.Endpoint = EP("192.0.2.1:51820");
  peer.PersistentKeepalive = 25;
  // About a fifth of these are IPv6, so the fragments carry both address families.
  peer.AllowedIPs = manyPrefixes(3000);
  cfg.Peers.push_back(peer);

  auto msgs = EncodeSetDevice(kFamily, cfg);
  ASSERT_TRUE(msgs) << msgs.Err().Message();
  ASSERT_GT(msgs->size(), 10u);

  DeviceConfig folded;
  size_t ips = 0;
  for (size_t i = 0; i < msgs->size(); i++) {
    const Message& m = (*msgs)[i];
    SCOPED_TRACE("fragment " + std::to_string(i));
    // Every fragment, not only the last, must stay within kSetMessageLimit.
    EXPECT_LE(m.Size(), kSetMessageLimit);
    MessageView v = view(m);
    DeviceConfig one;
    // Decoding a fragment alone into a fresh config shows exactly what that one message tells the
    // kernel.
    ASSERT_FALSE(DecodeSetDeviceMessage(v, kFamily, one));
    EXPECT_EQ(one.Name, "zelk");
    ASSERT_EQ(one.Peers.size(), 1u);
    EXPECT_EQ(one.Peers[0].PublicKey, peer.PublicKey);
    EXPECT_FALSE(one.Peers[0].AllowedIPs.empty());
    ips += one.Peers[0].AllowedIPs.size();
    if (i == 0) {
      EXPECT_EQ(one.Flags, kDeviceReplacePeers);
      EXPECT_EQ(one.PrivateKey, cfg.PrivateKey);
      EXPECT_EQ(one.Peers[0].Flags, kPeerReplaceAllowedIPs);
      EXPECT_EQ(one.Peers[0].Endpoint, peer.Endpoint);
      EXPECT_EQ(one.Peers[0].PersistentKeepalive, peer.PersistentKeepalive);
    } else {
      // A later fragment only appends: clearing again would drop what came before.
      EXPECT_EQ(one.Flags, 0u);
      EXPECT_FALSE(one.PrivateKey);
      EXPECT_EQ(one.Peers[0].Flags, 0u);
      EXPECT_FALSE(one.Peers[0].Endpoint);
      EXPECT_FALSE(one.Peers[0].PersistentKeepalive);
    }
    // Decoding every fragment into the same config accumulates them: the first sets the fields and
    // later ones append allowed IPs to the peer with the same key, which must rebuild cfg exactly.
    ASSERT_FALSE(DecodeSetDeviceMessage(v, kFamily, folded));
  }
  // The per-fragment counts sum to 3000, and the fold below equals cfg, so no prefix is lost or
  // duplicated.
  EXPECT_EQ(ips, 3000u);
  EXPECT_EQ(folded, cfg);
}

// A limit of 1 is smaller than any message, yet encoding still succeeds and the fold still
// matches, so each message carries some content even when nothing fits.
TEST(WgGenlCodec, FragmentsKeepPeersApartAndAlwaysProgress) {
  DeviceConfig cfg;
  cfg.Name = "wg0";
  for (uint8_t i = 0; i < 3; i++) {
    PeerConfig p;
    p.PublicKey = K(static_cast<uint8_t>(10 + i));
    p.Flags = kPeerReplaceAllowedIPs | kPeerUpdateOnly;
    p.Endpoint = EP("[2001:db8::9]:51820");
    p.AllowedIPs = manyPrefixes(40u * (i + 1));
    cfg.Peers.push_back(p);
  }
  // The middle peer has no allowed IPs but must still reach the kernel as its own entry, between
  // peers of 40 and 120 prefixes.
  cfg.Peers[1].AllowedIPs.clear();  // a peer without allowed IPs between two with many
  for (size_t limit : {size_t{1}, size_t{300}, size_t{1000}, size_t{100000}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    auto msgs = EncodeSetDevice(kFamily, cfg, limit);
    ASSERT_TRUE(msgs);
    // Only the largest limit is known to fit all three peers in one message; the smaller ones may
    // split anywhere.
    if (limit == 100000) {
      EXPECT_EQ(msgs->size(), 1u);
    }
    DeviceConfig folded;
    for (const Message& m : *msgs) {
      MessageView v = view(m);
      DeviceConfig one;
      ASSERT_FALSE(DecodeSetDeviceMessage(v, kFamily, one));
      for (const PeerConfig& p : one.Peers) {
        // The update-only flag holds for every fragment of a peer; the replace flag only for
        // its first.
        EXPECT_TRUE(p.Flags & kPeerUpdateOnly);
      }
      // Folding every message must give back all three peers in order, each with its own allowed
      // IPs.
      ASSERT_FALSE(DecodeSetDeviceMessage(v, kFamily, folded));
    }
    EXPECT_EQ(folded, cfg);
  }
}

TEST(WgGenlCodec, RefusesWhatTheKernelCannotTake) {
  struct Case {
    const char* name;
    std::function<void(DeviceConfig&)> spoil;
  };
  // Each case breaks one rule of a valid config, and encoding must fail with kInvalid rather than
  // send a partial request. Names of 16 bytes are refused because the kernel's interface name
  // buffer of 16 bytes needs room for the terminating NUL.
  const Case cases[] = {
      {"empty name", [](DeviceConfig& c) { c.Name.clear(); }},
      {"name of 16 bytes", [](DeviceConfig& c) { c.Name = "abcdefghijklmnop"; }},
      {"NUL in the name", [](DeviceConfig& c) { c.Name = std::string("zel\0k", 5); }},
      {"invalid prefix", [](DeviceConfig& c) { c.Peers[0].AllowedIPs.push_back(Prefix()); }},
      {"invalid endpoint", [](DeviceConfig& c) { c.Peers[0].Endpoint = AddrPort(); }},
  };
  for (const Case& c : cases) {
    DeviceConfig cfg;
    cfg.Name = "zelk";
    // The aggregate fields are key, flags, endpoint, keepalive, then allowed IPs; this baseline
    // encodes when left unspoiled.
    cfg.Peers.push_back(PeerConfig{K(1), 0, EP("192.0.2.1:1"), std::nullopt, {P("10.0.0.0/8")}});
    c.spoil(cfg);
    auto msgs = EncodeSetDevice(kFamily, cfg);
    ASSERT_FALSE(msgs) << c.name;
    EXPECT_TRUE(msgs.Err().Is(ErrorKind::kInvalid)) << c.name;
  }
  // The get request applies the same name rules: an empty name and a 16-byte name are both
  // refused.
  EXPECT_FALSE(EncodeGetDevice(kFamily, ""));
  EXPECT_FALSE(EncodeGetDevice(kFamily, "abcdefghijklmnop"));
}

// The device is chosen by name alone; no ifindex is sent.
TEST(WgGenlCodec, GetDeviceIsADumpByName) {
  auto m = EncodeGetDevice(kFamily, "zelk");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type(), kFamily);
  EXPECT_EQ(m->Flags(), NLM_F_REQUEST | NLM_F_DUMP);
  MessageView v = view(*m);
  EXPECT_EQ(v.payload[0], kCmdGetDevice);
  EXPECT_EQ(v.payload[1], 1);
  auto t = topAttrs(v);
  ASSERT_TRUE(t.Get(kDeviceIfname));
  EXPECT_EQ(netlink::AttrString(*t.Get(kDeviceIfname)), "zelk");
  EXPECT_FALSE(t.Get(kDeviceIfindex));
}

// Kernel-shaped dump replies, in host order as the kernel writes them.
struct ReplyPeer {
  // Byte 0 of each key is 0xa0 when made by K, so two peers in one reply differ by their fill
  // byte.
  Key key{};
  std::optional<AddrPort> endpoint;
  // Zero seconds and zero nanoseconds is the timespec the decoder reads as no handshake yet.
  int64_t hsSec = 0, hsNsec = 0;
  // Without stats a peer carries only its key and allowed IPs, as in the later parts of a peer
  // split across messages.
  bool withStats = true;
  uint64_t rx = 0, tx = 0;
  std::vector<Prefix> ips;
};

// Writes the 64-bit value in native byte order by choosing the big- or little-endian store at
// compile time.
void put64(Message& m, uint16_t type, uint64_t v) {
  uint8_t b[8];
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  base::StoreBE64(b, v);
#else
  base::StoreLE64(b, v);
#endif
  m.PutBytes(type, b, 8);
}

// 16 bytes: seconds then nanoseconds, each a native-order 64-bit value, as a 64-bit timespec.
void putTimespec(Message& m, int64_t sec, int64_t nsec) {
  uint8_t b[16];
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  base::StoreBE64(b, static_cast<uint64_t>(sec));
  base::StoreBE64(b + 8, static_cast<uint64_t>(nsec));
#else
  base::StoreLE64(b, static_cast<uint64_t>(sec));
  base::StoreLE64(b + 8, static_cast<uint64_t>(nsec));
#endif
  m.PutBytes(kPeerLastHandshake, b, 16);
}

// One allowed IP is a type-0 nest holding family, address and mask length, and all three are what
// the decoder requires.
void putIP(Message& m, const Prefix& p) {
  size_t n = m.BeginNested(0);
  m.PutU16(kAllowedIPFamily, p.Address().Is4() ? AF_INET : AF_INET6);
  m.PutAddr(kAllowedIPAddr, p.Address());
  m.PutU8(kAllowedIPCidrMask, static_cast<uint8_t>(p.Bits()));
  m.EndNested(n);
}

// The preshared key is all zeros and the keepalive is always 25.
void putPeer(Message& m, const ReplyPeer& p) {
  size_t n = m.BeginNested(0);
  m.PutBytes(kPeerPublicKey, p.key.data(), kKeyLen);
  if (p.withStats) {
    Key psk{};
    m.PutBytes(kPeerPresharedKey, psk.data(), kKeyLen);
    if (p.endpoint) {
      // The buffer is sized for a sockaddr_in6; IPv4 puts the address at offset 4 and sends 16
      // bytes, IPv6 at offset 8 and sends 28.
      uint8_t sa[28] = {};
      base::StoreBE16(sa + 2, p.endpoint->Port());
      bool v4 = p.endpoint->Address().Is4();
      base::StoreHost16(sa, v4 ? AF_INET : AF_INET6);
      std::memcpy(sa + (v4 ? 4 : 8), p.endpoint->Address().Data(), v4 ? 4 : 16);
      m.PutBytes(kPeerEndpoint, sa, v4 ? 16 : 28);
    }
    m.PutU16(kPeerKeepalive, 25);
    putTimespec(m, p.hsSec, p.hsNsec);
    put64(m, kPeerRxBytes, p.rx);
    put64(m, kPeerTxBytes, p.tx);
    m.PutU32(kPeerProtocolVersion, 1);
  }
  // The allowed IP nest is written even when empty.
  size_t ips = m.BeginNested(kPeerAllowedIPs);
  for (const Prefix& ip : p.ips) putIP(m, ip);
  m.EndNested(ips);
  m.EndNested(n);
}

// Only the first message of a dump carries the device fields; later ones repeat just the name, so
// the decoder must keep what it already read.
Message dumpMessage(bool first, const std::vector<ReplyPeer>& peers) {
  Message m(kFamily, NLM_F_MULTI);
  // PutHeader reserves the 4-byte genl header, filled here by hand with the command and version 1.
  uint8_t* h = m.PutHeader(4);
  h[0] = kCmdGetDevice;
  h[1] = 1;
  if (first) {
    m.PutU32(kDeviceIfindex, 7);
    m.PutString(kDeviceIfname, "zelk");
    Key priv = K(0x55);
    m.PutBytes(kDevicePrivateKey, priv.data(), kKeyLen);
    Key pub = K(0x66);
    m.PutBytes(kDevicePublicKey, pub.data(), kKeyLen);
    m.PutU16(kDeviceListenPort, 40000);
    m.PutU32(kDeviceFwmark, 0);
  } else {
    m.PutString(kDeviceIfname, "zelk");
  }
  // A message for a device without peers has no peers nest at all.
  if (!peers.empty()) {
    size_t n = m.BeginNested(kDevicePeers);
    for (const ReplyPeer& p : peers) putPeer(m, p);
    m.EndNested(n);
  }
  return m;
}

TEST(WgGenlCodec, DumpDecodesEveryField) {
  ReplyPeer p;
  p.key = K(9);
  p.endpoint = EP("[2001:db8::7]:51820");
  p.hsSec = 1700000000;
  p.hsNsec = 123456789;
  p.rx = 0x1'0000'0001ULL;  // above 32 bits: both halves must land
  p.tx = 42;
  p.ips = {P("100.64.0.0/10"), P("fd00::/8")};
  ReplyPeer none;
  none.key = K(4);
  // The second peer has no endpoint and a zero handshake.
  Message m = dumpMessage(true, {p, none});
  DeviceInfo dev;
  ASSERT_FALSE(DecodeDeviceMessage(view(m), kFamily, dev));
  EXPECT_EQ(dev.Name, "zelk");
  EXPECT_EQ(dev.Ifindex, 7u);
  EXPECT_EQ(dev.PublicKey, K(0x66));
  EXPECT_EQ(dev.ListenPort, 40000);
  ASSERT_EQ(dev.Peers.size(), 2u);
  const PeerInfo& a = dev.Peers[0];
  EXPECT_EQ(a.PublicKey, K(9));
  EXPECT_EQ(a.Endpoint, p.endpoint);
  // Seconds and nanoseconds both reach the time value; 123456789 ns shows sub-second precision is
  // kept.
  EXPECT_EQ(a.LastHandshake, base::Time::FromUnix(1700000000, 123456789));
  EXPECT_EQ(a.RxBytes, 0x1'0000'0001ULL);
  EXPECT_EQ(a.TxBytes, 42u);
  EXPECT_EQ(a.PersistentKeepalive, 25);
  EXPECT_EQ(a.AllowedIPs, p.ips);
  // A zero timespec is "no handshake yet".
  EXPECT_TRUE(dev.Peers[1].LastHandshake.IsZero());
  EXPECT_FALSE(dev.Peers[1].Endpoint);
}

// Peer a is split across three messages: its stats come only in the first, and each continuation
// repeats its key with more allowed IPs.
TEST(WgGenlCodec, DumpMergesAPeerContinuedOverThreeMessages) {
  ReplyPeer a;
  a.key = K(1);
  a.endpoint = EP("192.0.2.1:51820");
  a.hsSec = 100;
  a.rx = 5;
  a.ips = {P("10.0.0.0/24"), P("10.0.1.0/24")};
  ReplyPeer aMore;
  aMore.key = K(1);
  aMore.withStats = false;
  aMore.ips = {P("10.0.2.0/24"), P("10.0.3.0/24")};
  ReplyPeer aLast = aMore;
  aLast.ips = {P("10.0.4.0/24")};
  ReplyPeer b;
  b.key = K(2);
  b.rx = 9;
  b.ips = {P("fd00::/64")};

  DeviceInfo dev;
  for (const Message& m :
       {dumpMessage(true, {a}), dumpMessage(false, {aMore}), dumpMessage(false, {aLast, b})}) {
    // Every message decodes into the same DeviceInfo; a continuation with a's key extends a
    // instead of adding a second peer, and the allowed IPs are appended in arrival order.
    ASSERT_FALSE(DecodeDeviceMessage(view(m), kFamily, dev));
  }
  ASSERT_EQ(dev.Peers.size(), 2u);
  EXPECT_EQ(dev.Ifindex, 7u);  // kept from the first message
  EXPECT_EQ(dev.Peers[0].PublicKey, K(1));
  EXPECT_EQ(dev.Peers[0].RxBytes, 5u);
  EXPECT_EQ(dev.Peers[0].LastHandshake, base::Time::FromUnix(100));
  EXPECT_EQ(dev.Peers[0].Endpoint, a.endpoint);
  EXPECT_EQ(dev.Peers[0].AllowedIPs,
            (std::vector<Prefix>{P("10.0.0.0/24"), P("10.0.1.0/24"), P("10.0.2.0/24"),
                                 P("10.0.3.0/24"), P("10.0.4.0/24")}));
  EXPECT_EQ(dev.Peers[1].PublicKey, K(2));
  EXPECT_EQ(dev.Peers[1].RxBytes, 9u);
  EXPECT_EQ(dev.Peers[1].AllowedIPs, b.ips);
}

// Raw attribute bytes for the malformed cases.
std::vector<uint8_t> attr(uint16_t type, std::vector<uint8_t> payload, bool nested = false) {
  // The length field counts header and payload but not padding, and the nested bit is ORed into
  // the type; the output is then padded to a multiple of 4.
  std::vector<uint8_t> out(4);
  base::StoreHost16(out.data(), static_cast<uint16_t>(4 + payload.size()));
  base::StoreHost16(out.data() + 2, static_cast<uint16_t>(type | (nested ? NLA_F_NESTED : 0)));
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Host order, as the kernel writes integers in its replies.
std::vector<uint8_t> u16(uint16_t v) {
  std::vector<uint8_t> b(2);
  base::StoreHost16(b.data(), v);
  return b;
}
std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> b(4);
  base::StoreHost32(b.data(), v);
  return b;
}
// The byte pattern is arbitrary; only the 32-byte length matters to the decoder.
std::vector<uint8_t> key32() {
  return std::vector<uint8_t>(32, 0xab);
}
// Each body becomes a type-0 nest, and all of them are wrapped in one kDevicePeers nest, the shape
// putPeer produces.
std::vector<uint8_t> peersOf(std::initializer_list<std::vector<uint8_t>> peerBodies) {
  std::vector<uint8_t> list;
  for (const auto& body : peerBodies) {
    auto one = attr(0, body, true);
    list.insert(list.end(), one.begin(), one.end());
  }
  return attr(kDevicePeers, list, true);
}
// Wraps the body as the single type-0 entry of a kPeerAllowedIPs nest.
std::vector<uint8_t> ipEntry(std::vector<uint8_t> body) {
  return attr(kPeerAllowedIPs, attr(0, std::move(body), true), true);
}

TEST(WgGenlCodec, MalformedDumpsAreRefusedWithoutPartialPeers) {
  // A peer holding only a 32-byte key is valid, so the bad attribute that follows it is the only
  // fault.
  const std::vector<uint8_t> goodPeer = attr(kPeerPublicKey, key32());
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> payload;  // genl header included
  };
  // Command, version 1, then two zero bytes.
  const std::vector<uint8_t> hdr = {kCmdGetDevice, 1, 0, 0};
  auto body = [&](std::vector<uint8_t> attrs) { return cat({hdr, attrs}); };
  // Cases cover the family, a short header, the wrong command, an attribute longer than the data,
  // fixed-size fields of the wrong length, a peer without a key, endpoint family and size, an
  // allowed IP missing its mask or with a mask or address too long, and a nest entry reaching past
  // its parent.
  const Case cases[] = {
      {"another family", 0x10, body({})},
      {"short genl header", kFamily, {kCmdGetDevice, 1}},
      {"set command in a dump", kFamily, {kCmdSetDevice, 1, 0, 0}},
      {"attribute past the end", kFamily, cat({hdr, {40, 0, 2, 0, 'z', 'e'}})},
      {"ifindex of 2 bytes", kFamily, body(attr(kDeviceIfindex, u16(7)))},
      {"device key of 31 bytes", kFamily,
       body(attr(kDevicePublicKey, std::vector<uint8_t>(31, 1)))},
      {"peer without key", kFamily, body(peersOf({attr(kPeerRxBytes, std::vector<uint8_t>(8))}))},
      {"peer key of 31 bytes", kFamily,
       body(peersOf({attr(kPeerPublicKey, std::vector<uint8_t>(31, 1))}))},
      {"handshake of 8 bytes", kFamily,
       body(peersOf({cat({goodPeer, attr(kPeerLastHandshake, std::vector<uint8_t>(8, 1))})}))},
      {"handshake nanoseconds past a second", kFamily,
       body(peersOf(
           {cat({goodPeer, attr(kPeerLastHandshake, cat({std::vector<uint8_t>(8, 0),
                                                         std::vector<uint8_t>(8, 0x7f)}))})}))},
      {"rx of 4 bytes", kFamily, body(peersOf({cat({goodPeer, attr(kPeerRxBytes, u32(1))})}))},
      {"endpoint of family AF_UNIX", kFamily,
       body(peersOf(
           {cat({goodPeer, attr(kPeerEndpoint, cat({u16(AF_UNIX), std::vector<uint8_t>(14)}))})}))},
      {"IPv6 endpoint of 16 bytes", kFamily,
       body(peersOf({cat(
           {goodPeer, attr(kPeerEndpoint, cat({u16(AF_INET6), std::vector<uint8_t>(14)}))})}))},
      {"endpoint of 1 byte", kFamily, body(peersOf({cat({goodPeer, attr(kPeerEndpoint, {2})})}))},
      {"allowed IP without mask", kFamily,
       body(peersOf({cat({goodPeer, ipEntry(cat({attr(kAllowedIPFamily, u16(AF_INET)),
                                                 attr(kAllowedIPAddr, {10, 0, 0, 0})}))})}))},
      {"IPv4 mask of 33", kFamily,
       body(peersOf({cat({goodPeer, ipEntry(cat({attr(kAllowedIPFamily, u16(AF_INET)),
                                                 attr(kAllowedIPAddr, {10, 0, 0, 0}),
                                                 attr(kAllowedIPCidrMask, {33})}))})}))},
      {"IPv6 allowed IP of 4 bytes", kFamily,
       body(peersOf({cat({goodPeer, ipEntry(cat({attr(kAllowedIPFamily, u16(AF_INET6)),
                                                 attr(kAllowedIPAddr, {10, 0, 0, 0}),
                                                 attr(kAllowedIPCidrMask, {8})}))})}))},
      {"a good peer, then a bad one", kFamily,
       body(peersOf({goodPeer, attr(kPeerPublicKey, {1, 2, 3})}))},
      {"allowed IP list entry past its nest", kFamily,
       body(peersOf({cat({goodPeer, attr(kPeerAllowedIPs, {12, 0, 0, 0x80, 1, 0}, true)})}))},
  };
  // The view is built by hand so that the type and exact payload bytes are what each case sets.
  for (const Case& c : cases) {
    MessageView m;
    m.type = c.type;
    m.payload = c.payload.data();
    m.payloadLen = c.payload.size();
    DeviceInfo dev;
    // The device already holds a peer with key K(1), unlike goodPeer's 0xab key, so a refused
    // message must leave this state untouched.
    dev.Peers.push_back(PeerInfo{K(1)});
    base::Error err = DecodeDeviceMessage(m, kFamily, dev);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Is(ErrorKind::kInvalid)) << c.name << ": " << err.Message();
    // Neither a new peer nor allowed IPs survive a refusal, not even the good peer that precedes a
    // bad one in the same message.
    EXPECT_EQ(dev.Peers.size(), 1u) << c.name;
    EXPECT_TRUE(dev.Peers[0].AllowedIPs.empty()) << c.name;
  }
}

}  // namespace
}  // namespace vover::wg
