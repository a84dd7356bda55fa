/*
 * Holds a two-way map between mesh host names and addresses: byName and byNameV6 map lower-cased
 * names to addresses, and byIP maps ipKey text back to a name. One shared_mutex guards all three
 * maps. Writers take it exclusively and route every insertion through setLocked, which drops old
 * bindings on both sides, while lookups take it shared. Names are lower-cased on the way in and on
 * lookup, so any spelling finds the same entry.
 */
#include "tundns/resolver/peer_map.hpp"

#include <mutex>

#include "base/strings.hpp"

namespace vover::tundns::resolver {

std::string ipKey(const base::Addr& ip) {
  return ip.Unmap().String();
}

void peerMap::setLocked(const std::string& name, const Peer& p) {
  std::string ipText = ipKey(p.IP);
  if (auto it = byIP.find(ipText); it != byIP.end() && it->second != name) {
    byName.erase(it->second);
    byNameV6.erase(it->second);
  }
  // The name's previous IP stops pointing at it, unless the address is unchanged.
  if (auto it = byName.find(name); it != byName.end()) {
    std::string old = ipKey(it->second);
    if (old != ipText) byIP.erase(old);
  }
  byName[name] = p.IP;
  byIP[ipText] = name;
  // A peer given without IPv6 loses any AAAA address it held before.
  if (p.IPv6.Valid()) {
    byNameV6[name] = p.IPv6;
  } else {
    byNameV6.erase(name);
  }
}

void peerMap::Set(const Peer& p) {
  std::string name = base::ToLower(p.Hostname);
  // The name is lower-cased first, so the emptiness check applies to the stored key.
  if (name.empty() || !p.IP.Valid()) return;
  std::unique_lock lk(mu);
  setLocked(name, p);
}

void peerMap::Replace(const std::vector<Peer>& peers) {
  std::unique_lock lk(mu);
  // Entering each peer as Set does keeps the maps consistent when the list repeats a name or an
  // address: otherwise a stale address would stay behind and a later DeleteByIP of it would
  // remove a live name.
  byName.clear();
  byNameV6.clear();
  byIP.clear();
  byName.reserve(peers.size());
  byIP.reserve(peers.size());
  for (const auto& p : peers) {
    std::string name = base::ToLower(p.Hostname);
    if (name.empty() || !p.IP.Valid()) continue;
    setLocked(name, p);
  }
}

void peerMap::DeleteByIP(const base::Addr& ip) {
  // An invalid address is never a byIP key, so it is ignored without locking.
  if (!ip.Valid()) return;
  std::string ipText = ipKey(ip);
  std::unique_lock lk(mu);
  auto it = byIP.find(ipText);
  if (it == byIP.end()) return;
  byName.erase(it->second);
  byNameV6.erase(it->second);
  byIP.erase(it);
}

std::optional<base::Addr> peerMap::LookupByName(std::string_view name) const {
  // Lower-casing the query makes lookups case-insensitive against the lower-cased keys.
  std::string key = base::ToLower(name);
  std::shared_lock lk(mu);
  auto it = byName.find(key);
  if (it == byName.end()) return std::nullopt;
  return it->second;
}

std::optional<base::Addr> peerMap::LookupV6ByName(std::string_view name) const {
  std::string key = base::ToLower(name);
  std::shared_lock lk(mu);
  auto it = byNameV6.find(key);
  if (it == byNameV6.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> peerMap::NameByIP(const base::Addr& ip) const {
  std::string key = ipKey(ip);
  std::shared_lock lk(mu);
  auto it = byIP.find(key);
  if (it == byIP.end()) return std::nullopt;
  return it->second;
}

size_t peerMap::Size() const {
  std::shared_lock lk(mu);
  return byName.size();
}

}  // namespace vover::tundns::resolver
