#pragma once

// One mesh peer as the node describes it (the "peers" lists of "tun-setup", the state sync and
// the peer resync). Plain data: the JSON form lives with the rest of the mesh protocol.
#include <string>
#include <vector>

namespace vover::core {

struct MeshPeerInfo {
  std::string IP;            // "ip": its mesh IPv4 address, its identity in every list
  std::string IPv6;          // "ipv6", optional
  std::string Hostname;      // "hostname", optional: a label under the mesh zone
  std::string NodeID;        // "node_id", optional
  std::string NodeHostname;  // "node_hostname", optional
  bool IsExitNode = false;   // "is_exit_node", optional
  std::vector<std::string> AdvertisedSubnets;  // "advertised_subnets", optional

  bool operator==(const MeshPeerInfo&) const = default;
};

}  // namespace vover::core
