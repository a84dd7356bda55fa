#pragma once

// Small records shared by several parts of the daemon.
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vover::daemon {

// One mesh peer as the daemon keeps it and the status reports it.
struct Peer {
  std::string IP;
  std::string IPv6;
  std::string Hostname;
  std::string NodeID;
  std::string NodeHostname;
  bool IsExitNode = false;
  std::vector<std::string> AdvertisedSubnets;

  bool operator==(const Peer&) const = default;
};

// "ip" always; the others only when not empty (or true).
base::Json ToJson(const Peer& p);

// The exit peer in use. A fresh one is made for every applied exit and never changed, so a
// reference copied under the daemon mutex stays valid after it is released.
struct ExitPeerInfo {
  std::string DeviceID;
  std::string ClientIP;
  std::string Hostname;

  bool operator==(const ExitPeerInfo&) const = default;
};

base::Json ToJson(const ExitPeerInfo& e);

}  // namespace vover::daemon
