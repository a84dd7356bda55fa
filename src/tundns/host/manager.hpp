#pragma once

// A host DNS backend: points the host's own resolver at the mesh DNS stub and later puts it
// back. Hosts differ in who owns their resolver configuration, hence several backends behind
// this one interface.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vover::tundns::host {

struct Config {
  // The link whose DNS settings are set.
  std::string TunInterface;
  // The stub's bound address, "ip:port".
  std::string ServerAddr;
  // Domains whose names only are routed to the stub.
  std::vector<std::string> MatchDomains;
  std::vector<std::string> SearchDomains;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Points the host at the stub. A failed Apply leaves the host as it found it.
  virtual base::Error Apply(const Config& config) = 0;
  virtual std::string Name() const = 0;
  // Undoes what Apply did; success when nothing was applied.
  virtual base::Error Restore() = 0;
  // Whether the host sends only the match domains to the stub (true) or every name (false).
  // Meaningful after a successful Apply.
  virtual bool SupportsSplitDNS() const = 0;
};

}  // namespace vover::tundns::host
