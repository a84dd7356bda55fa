#pragma once

// What "zelk" is told about its one peer, as a configuration request: pure, so the choice
// between replacing the peer and updating it in place is tested without a kernel.
#include <optional>
#include <vector>

#include "base/netip.hpp"
#include "wg/genl_codec.hpp"
#include "wg/keys.hpp"

namespace vover::wg {

enum class PeerUpdate {
  // Every peer is replaced by this one: the first configuration and a new server, so the
  // next handshake wait sees a handshake of this peer only.
  kReplacePeers,
  // The peer keeps its session (handshake, counters); only its allowed IPs are replaced.
  kInPlace,
};

DeviceConfig peerRequest(const std::optional<Key>& privateKey, const Key& peerKey,
                         const base::AddrPort& endpoint, std::vector<base::Prefix> allowedIPs,
                         PeerUpdate mode);

}  // namespace vover::wg
