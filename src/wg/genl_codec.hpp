#pragma once

// The kernel WireGuard family's messages (generic netlink "wireguard", version 1): the
// configuration of a device by name and the dump that reads one back. Pure byte work on the
// netlink framing, so the cross build checks its byte order. Integers and the family fields
// of addresses are in host order as netlink wants them; ports and addresses in network order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "base/time.hpp"
#include "netlink/message.hpp"
#include "wg/keys.hpp"

namespace vover::wg {

inline constexpr char kGenlFamilyName[] = "wireguard";
inline constexpr uint8_t kGenlVersion = 1;

// Commands, attributes and flags of the family, as the kernel's UAPI numbers them.
inline constexpr uint8_t kCmdGetDevice = 0;
inline constexpr uint8_t kCmdSetDevice = 1;

inline constexpr uint16_t kDeviceIfindex = 1;
inline constexpr uint16_t kDeviceIfname = 2;
inline constexpr uint16_t kDevicePrivateKey = 3;
inline constexpr uint16_t kDevicePublicKey = 4;
inline constexpr uint16_t kDeviceFlags = 5;
inline constexpr uint16_t kDeviceListenPort = 6;
inline constexpr uint16_t kDeviceFwmark = 7;
inline constexpr uint16_t kDevicePeers = 8;
inline constexpr uint16_t kDeviceAttrMax = 8;

inline constexpr uint16_t kPeerPublicKey = 1;
inline constexpr uint16_t kPeerPresharedKey = 2;
inline constexpr uint16_t kPeerFlags = 3;
inline constexpr uint16_t kPeerEndpoint = 4;
inline constexpr uint16_t kPeerKeepalive = 5;
inline constexpr uint16_t kPeerLastHandshake = 6;
inline constexpr uint16_t kPeerRxBytes = 7;
inline constexpr uint16_t kPeerTxBytes = 8;
inline constexpr uint16_t kPeerAllowedIPs = 9;
inline constexpr uint16_t kPeerProtocolVersion = 10;
inline constexpr uint16_t kPeerAttrMax = 10;

inline constexpr uint16_t kAllowedIPFamily = 1;
inline constexpr uint16_t kAllowedIPAddr = 2;
inline constexpr uint16_t kAllowedIPCidrMask = 3;
inline constexpr uint16_t kAllowedIPAttrMax = 3;

// Device flag: every current peer is removed before the peers of the request are added.
inline constexpr uint32_t kDeviceReplacePeers = 1u << 0;
// Peer flags.
inline constexpr uint32_t kPeerRemoveMe = 1u << 0;
inline constexpr uint32_t kPeerReplaceAllowedIPs = 1u << 1;
inline constexpr uint32_t kPeerUpdateOnly = 1u << 2;

// Largest set request in one message; a longer configuration goes in fragments. One page, so
// the kernel takes it on every architecture.
inline constexpr size_t kSetMessageLimit = 4096;

struct PeerConfig {
  Key PublicKey{};
  uint32_t Flags = 0;  // kPeer*
  std::optional<base::AddrPort> Endpoint;
  std::optional<uint16_t> PersistentKeepalive;  // seconds; 0 turns it off
  std::vector<base::Prefix> AllowedIPs;

  bool operator==(const PeerConfig&) const = default;
};

struct DeviceConfig {
  std::string Name;
  std::optional<Key> PrivateKey;  // absent: left as it is
  uint32_t Flags = 0;             // kDevice*
  std::vector<PeerConfig> Peers;

  bool operator==(const DeviceConfig&) const = default;
};

// WG_CMD_SET_DEVICE by name, in as many messages of at most `limit` bytes as it needs. The
// first carries the device's flags and private key; a peer continued in a later message
// carries its key and the rest of its allowed IPs, without kPeerReplaceAllowedIPs, so the
// kernel clears the list once and appends after. Refuses a name the kernel cannot hold and
// prefixes or endpoints that are not valid IPv4 or IPv6 values.
base::Result<std::vector<netlink::Message>> EncodeSetDevice(uint16_t family,
                                                            const DeviceConfig& cfg,
                                                            size_t limit = kSetMessageLimit);

// WG_CMD_GET_DEVICE for one device by name (a dump, as the family requires).
base::Result<netlink::Message> EncodeGetDevice(uint16_t family, std::string_view name);

// One peer as the kernel reports it. The preshared key is never kept.
struct PeerInfo {
  Key PublicKey{};
  std::optional<base::AddrPort> Endpoint;
  base::Time LastHandshake;  // zero: none yet
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  uint16_t PersistentKeepalive = 0;
  std::vector<base::Prefix> AllowedIPs;

  bool operator==(const PeerInfo&) const = default;
};

// A device as the kernel reports it. The private key is never kept.
struct DeviceInfo {
  std::string Name;
  uint32_t Ifindex = 0;
  std::optional<Key> PublicKey;
  uint16_t ListenPort = 0;
  uint32_t Fwmark = 0;
  std::vector<PeerInfo> Peers;
};

// Folds one message of a WG_CMD_GET_DEVICE dump into dev. A peer whose key is the key of the
// last peer so far continues it (its allowed IPs did not fit in the earlier message); later
// peers are appended. Malformed input is kInvalid and leaves no partial peer behind.
base::Error DecodeDeviceMessage(const netlink::MessageView& m, uint16_t family, DeviceInfo& dev);

// Folds one message of a WG_CMD_SET_DEVICE request into cfg, as the kernel would apply the
// fragments: the reverse of EncodeSetDevice, for tests and fuzzing.
base::Error DecodeSetDeviceMessage(const netlink::MessageView& m, uint16_t family,
                                   DeviceConfig& cfg);

}  // namespace vover::wg
