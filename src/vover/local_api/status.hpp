#pragma once

// The daemon's status report: the body of "GET /api/v1/status" and of the replies of up, down
// and logout.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "vover/records.hpp"

namespace vover::daemon {

struct StatusResponse {
  std::string State;
  std::string ClientIP;
  std::string ClientIPv6;
  std::string Hostname;
  std::string Gateway;
  std::string IPv6Gateway;
  std::string Subnet;
  std::string IPv6Subnet;
  std::vector<Peer> Peers;
  int64_t UptimeSeconds = 0;
  std::string TunDevice;
  std::string DataPlane;
  std::string DataPlaneMode;
  std::string SSHAddress;
  std::string NodeHostname;
  std::string ErrorMessage;
  bool Enrolled = false;
  int64_t TeamID = 0;
  std::string TeamName;
  std::string UserEmail;
  std::string DeviceID;
  bool AdvertiseExitNode = false;
  std::vector<std::string> AdvertiseRoutes;
  std::map<std::string, std::string> AdvertiseStatus;
  std::string ExitNode;
  std::optional<ExitPeerInfo> ActiveExitPeer;
  std::vector<std::string> ConsumedSubnets;
  std::string ForwardingBlocked;
  std::string ForwardingHint;
  int64_t CountryRoutesApplied = 0;
  int64_t CountryRoutesTotal = 0;
  std::vector<std::string> ExitNodeCountryInclude;
  std::vector<std::string> ExitNodeCountryExclude;
  std::vector<std::string> ExitNodeRoutesInclude;
  std::vector<std::string> ExitNodeRoutesExclude;
  bool FallbackToDirect = false;
  int64_t FallbackToDirectGraceSeconds = 0;
  bool FallbackTriggered = false;
  std::optional<base::Time> FallbackTriggeredAt;

  bool operator==(const StatusResponse&) const = default;
};

// "state" and "enrolled" always; every other key only when it is not empty (text, number,
// false, list, map, absent record).
base::Json ToJson(const StatusResponse& s);

}  // namespace vover::daemon
