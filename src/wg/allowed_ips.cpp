// The peer's allowed IPs and the request that puts them on "zelk"; pure, in every build.
#include <algorithm>
#include <string>

#include "wg/peer_request.hpp"
#include "wg/wgdata.hpp"

namespace vover::wg {

namespace {

base::Prefix defaultV4() {
  return base::Prefix(base::Addr::V4(0, 0, 0, 0), 0);
}

base::Prefix defaultV6() {
  uint8_t zero[16] = {};
  return base::Prefix(base::Addr::FromV6Bytes(zero), 0);
}

// Whether every network of `of`, by its text form, is among the text forms of `in`.
bool allAmong(const std::vector<base::Prefix>& of, const std::vector<base::Prefix>& in) {
  std::vector<std::string> texts;
  texts.reserve(in.size());
  for (const auto& p : in) texts.push_back(p.String());
  std::sort(texts.begin(), texts.end());
  return std::all_of(of.begin(), of.end(), [&](const base::Prefix& p) {
    return std::binary_search(texts.begin(), texts.end(), p.String());
  });
}

}  // namespace

std::vector<base::Prefix> buildAllowedIPs(const base::Prefix& subnet,
                                          const std::optional<base::Prefix>& ipv6Subnet,
                                          bool exitEnabled,
                                          const std::vector<base::Prefix>& consumed) {
  std::vector<base::Prefix> out;
  out.reserve(4 + consumed.size());
  out.push_back(subnet);
  if (ipv6Subnet) out.push_back(*ipv6Subnet);
  if (exitEnabled) {
    out.push_back(defaultV4());
    if (ipv6Subnet) out.push_back(defaultV6());
  }
  out.insert(out.end(), consumed.begin(), consumed.end());
  return out;
}

// Both ways: with duplicates, equal lengths alone would let [A, A] stand for [A, B] and leave B
// routed through the node.
bool sameIPNets(const std::vector<base::Prefix>& oldNets,
                const std::vector<base::Prefix>& newNets) {
  if (oldNets.size() != newNets.size()) return false;
  return allAmong(newNets, oldNets) && allAmong(oldNets, newNets);
}

DeviceConfig peerRequest(const std::optional<Key>& privateKey, const Key& peerKey,
                         const base::AddrPort& endpoint, std::vector<base::Prefix> allowedIPs,
                         PeerUpdate mode) {
  DeviceConfig cfg;
  cfg.Name = kInterfaceName;
  cfg.PrivateKey = privateKey;
  PeerConfig peer;
  peer.PublicKey = peerKey;
  // The endpoint and keepalive go with the in-place update too, so the one peer is whole even
  // if something outside removed it meanwhile.
  peer.Endpoint = endpoint;
  peer.PersistentKeepalive = kPersistentKeepaliveSeconds;
  peer.AllowedIPs = std::move(allowedIPs);
  if (mode == PeerUpdate::kReplacePeers) {
    cfg.Flags = kDeviceReplacePeers;
  } else {
    peer.Flags = kPeerReplaceAllowedIPs;
  }
  cfg.Peers.push_back(std::move(peer));
  return cfg;
}

}  // namespace vover::wg
