#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/netip.hpp"

namespace vover::tundns::resolver {

// One mesh peer as the stub answers for it.
struct Peer {
  std::string Hostname;  // as received; looked up without regard to case
  base::Addr IP;         // answered as an A record when IPv4 or IPv4-mapped
  base::Addr IPv6;       // may be invalid; answered as an AAAA record when it is IPv6
};

// Lower-cased host names to mesh addresses, kept consistent both ways: one name per IP and
// one IP per name.
class peerMap {
 public:
  peerMap() = default;

  // Adds or replaces one peer; a former owner of its IP and a former IP of its name go.
  // Nothing happens for an empty name or an invalid IP.
  void Set(const Peer& p);
  // The whole map from a list; a later entry wins a clash over a name or an IP.
  void Replace(const std::vector<Peer>& peers);
  // Removes the name that owns `ip`, if any.
  void DeleteByIP(const base::Addr& ip);

  std::optional<base::Addr> LookupByName(std::string_view name) const;
  std::optional<base::Addr> LookupV6ByName(std::string_view name) const;
  // The name owning `ip`, for tests and status.
  std::optional<std::string> NameByIP(const base::Addr& ip) const;
  size_t Size() const;

 private:
  void setLocked(const std::string& name, const Peer& p);

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, base::Addr> byName;
  std::unordered_map<std::string, base::Addr> byNameV6;
  std::unordered_map<std::string, std::string> byIP;  // canonical IP text to name
};

// The canonical text the map keys addresses by: dotted quad for IPv4 and IPv4-mapped
// addresses, RFC 5952 for IPv6.
std::string ipKey(const base::Addr& ip);

}  // namespace vover::tundns::resolver
