#pragma once

// The mesh DNS manager as the daemon holds it. Header-only: the daemon and its tests depend on
// the interface, not on the stub resolver and host backends behind it.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "core/mesh_peer_info.hpp"

namespace vover::tundns {

struct ManagerConfig {
  // The link the host's DNS settings are bound to; required.
  std::string TunInterface;
  // Own mesh IPv4 address; required.
  base::Addr ClientIP;
  // Own mesh IPv6 address; invalid when there is none.
  base::Addr ClientIPv6;
  // The peers known at set-up.
  std::vector<core::MeshPeerInfo> InitialPeers;
  // Own mesh host name; when set, the own name resolves too.
  std::string SelfHostname;
};

// Makes mesh host names resolvable on this host while a data plane is up. A manager is
// configured at most once; after Cleanup its owner drops it.
class Manager {
 public:
  virtual ~Manager() = default;
  // Sets one peer's name; nothing before Configure, after Cleanup or for an unusable peer.
  virtual void AddPeer(const core::MeshPeerInfo& peer) = 0;
  // Puts the host's DNS configuration back and stops the stub resolver. Success when nothing
  // is configured.
  virtual base::Error Cleanup() = 0;
  // Starts the stub and points the host's resolver at it through the first host backend
  // that works.
  virtual base::Error Configure(const ManagerConfig& config) = 0;
  // Removes the name owning the IP (text); nothing when it is not an IP address.
  virtual void RemovePeer(std::string_view ip) = 0;
  // Replaces every peer name.
  virtual void UpdatePeers(const std::vector<core::MeshPeerInfo>& peers) = 0;
};

}  // namespace vover::tundns
