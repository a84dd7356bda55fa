#pragma once

// The mesh DNS stub: answers the mesh zone from the peer list and, by mode, refuses or
// forwards every other name, with an answer cache for what it forwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "tundns/resolver/peer_map.hpp"

namespace vover::tundns::resolver {

// The zone of the peers' names: a peer answers as "<host name>.zelk.".
inline constexpr std::string_view MeshZone = "zelk.";

enum Mode : int {
  ModeSplit = 0,    // the host sends only the mesh zone here; other names are refused
  ModeForward = 1,  // the only resolver of the host; other names go to the upstreams
};

// Knobs with the daemon's values as defaults; tests shorten the waits or inject a clock.
struct Options {
  base::Clock* clock = nullptr;  // RealClock() when null; the cache ages entries by it
  base::Duration upstreamTimeout = std::chrono::seconds(5);  // per upstream and transport
  size_t cacheMaxEntries = 10000;
  size_t cacheMaxBytes = 8 * 1024 * 1024;
  int udpWorkers = 0;        // threads on the UDP socket; 0: UDPWorkersFor(the CPUs)
  size_t maxForwards = 256;  // UDP queries waiting on upstreams at once; more get SERVFAIL
  size_t maxTCPConns = 64;   // more connections are closed at once
  base::Duration tcpIdleTimeout = std::chrono::seconds(10);
};

namespace detail {
class Core;
}

// The UDP workers for a host with this many CPUs: one with one or two, at most four.
int UDPWorkersFor(unsigned cpus);

class Resolver {
 public:
  explicit Resolver(Options opts = {});
  // Stops serving.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Serves UDP and TCP on "ip:port" ("[v6]:port"); port 0 picks one free for both. Errors:
  // "dns udp listen on %s: %w", "dns tcp listen on %s: %w". A failed Start leaves the resolver
  // stopped, ready for a Start on another address.
  base::Error Start(const std::string& addr);
  // Stops both servers; the first error of the two shutdowns. Success when not serving.
  base::Error Stop();
  // The bound "ip:port"; empty when not serving.
  std::string Addr() const;

  // The mode and a private copy of the upstreams ("ip:port" texts); the cache is flushed when
  // the list differs from the stored one (order counts).
  void SetMode(Mode mode, const std::vector<std::string>& upstream);
  Mode CurrentMode() const;

  // The whole name map; a later entry wins a clash.
  void UpdatePeers(const std::vector<Peer>& peers);
  void AddPeer(const Peer& peer);
  // Removes the name that owns `ip`.
  void RemovePeer(const base::Addr& ip);

  std::optional<base::Addr> LookupByName(std::string_view name) const;
  std::optional<base::Addr> LookupV6ByName(std::string_view name) const;

 private:
  friend struct ResolverTestPeer;
  std::shared_ptr<detail::Core> core_;
};

// A new resolver: empty peer map, empty cache, ModeSplit, no upstreams, not serving.
std::unique_ptr<Resolver> New(Options opts = {});

// True when `upstream` ("host:port") is the stub itself at `own` ("ip:port"): the same
// address and port, or the same port on a loopback address while the stub listens on the
// unspecified address. Another resolver on the same host (127.0.0.1:53 beside a stub on
// 127.0.0.153:53) is a real upstream.
bool isSelfUpstream(std::string_view upstream, std::string_view own);

}  // namespace vover::tundns::resolver
