#pragma once

// The mesh DNS manager: the stub resolver on a local address, loaded with the session's peers,
// and the host's resolver pointed at it through the first host backend that works.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.hpp"
#include "tundns/host/manager.hpp"
#include "tundns/manager.hpp"
#include "tundns/resolver/peer_map.hpp"
#include "tundns/resolver/resolver.hpp"

namespace vover::tundns {

using BackendChain = std::vector<std::unique_ptr<host::Manager>>;

struct Options {
  // The host backends to try, best first (host::DetectChain for the daemon).
  std::function<BackendChain()> detectChain;
  // Where the host's upstream resolvers are read.
  std::string resolvConfPath = "/etc/resolv.conf";
  resolver::Options resolverOptions;
};

// An unconfigured manager over the host's detected backends (not in the core build, whose
// targets have no D-Bus).
std::unique_ptr<Manager> New();
// An unconfigured manager with the given backends.
std::unique_ptr<Manager> NewWithOptions(Options opts);

// The public resolvers used when the host yields no usable upstream.
inline const std::vector<std::string> FallbackResolvers = {"1.1.1.1", "8.8.8.8"};
// Where the stub may listen, in order of preference.
std::vector<std::string> stubCandidates(const base::Addr& clientIP);

// The nameservers of resolv.conf text, the stub addresses of systemd-resolved and ::1 left
// out; FallbackResolvers when the text names none.
std::vector<std::string> parseSystemResolvers(std::string_view contents);
// Of the file; empty when it cannot be read.
std::vector<std::string> readSystemResolvers(const std::string& path);
std::vector<std::string> filterOutSelf(const std::vector<std::string>& list,
                                       const base::Addr& ownIP);
std::vector<std::string> ensurePort53(const std::vector<std::string>& list);

std::optional<resolver::Peer> meshPeerToResolverPeer(const core::MeshPeerInfo& peer);
std::vector<resolver::Peer> toResolverPeers(const std::vector<core::MeshPeerInfo>& peers);

}  // namespace vover::tundns
