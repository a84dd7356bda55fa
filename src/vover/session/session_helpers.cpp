/*
 * Implements the session helpers: merging and comparing peer lists, taking an IP out of endpoint
 * texts, matching connection errors against a fixed table of text fragments, and looking up the
 * host name. The error check and its hint share one table, so isMeshConnectPermanent is true
 * exactly when meshConnectHint returns a non-empty text. Free texts from the node pass through
 * boundNodeText before they reach the log.
 */
#include <limits.h>
#include <unistd.h>

#include <array>
#include <map>

#include "base/strings.hpp"
#include "core/naming.hpp"
#include "log/log.hpp"
#include "vover/enrolment/credentials.hpp"
#include "vover/session/session.hpp"

namespace vover::daemon {

namespace {

// One row of the table: it matches when any of its fragments occurs anywhere in the error text,
// with case counting.
struct hintRule {
  std::vector<std::string_view> fragments;
  std::string_view hint;
};

// Rows are tried in order and the first match wins, so a text holding both "cert expired" and
// "Unknown token" gets the expiry hint. The function-local static builds the table once, on first
// use.
const std::array<hintRule, 4>& hintRules() {
  static const std::array<hintRule, 4> rules = {{
      {{"cert was issued for a different host"},
       "mesh connect: hardware fingerprint mismatch \xe2\x80\x94 cert was bound to a different "
       "host. Try `zelk mesh down && zelk mesh up` to re-enroll."},
      {{"certificate expired", "cert expired"},
       "mesh connect: certificate expired \xe2\x80\x94 re-enroll required (`zelk mesh down && "
       "zelk mesh up`)."},
      {{"hardware_id required"},
       "mesh connect: server requires hardware_id from client \xe2\x80\x94 upgrade zelkd "
       "binary."},
      {{"mesh device credentials", "mesh device deleted", "AuthorizationRequired", "Unknown token"},
       "mesh connect: cert or device revoked by admin \xe2\x80\x94 re-enroll required (`zelk "
       "mesh down && zelk mesh up`)."},
  }};
  return rules;
}

// Returns the first matching row, or null; both public error helpers go through this one scan.
const hintRule* matchHint(std::string_view text) {
  for (const auto& r : hintRules()) {
    for (auto f : r.fragments) {
      if (text.find(f) != std::string_view::npos) return &r;
    }
  }
  return nullptr;
}

}  // namespace

std::string boundNodeText(std::string_view text) {
  return base::EscapeControl(base::Truncate(text, kMaxNodeText));
}

void warnDroppedPeers(std::string_view source, const core::DroppedPeers& dropped) {
  for (const auto& d : dropped.described) {
    log::Warn("mesh peer entry dropped", {{"source", source}, {"peer", boundNodeText(d)}});
  }
  // The list describes only some of its drops, and the rest are reported once as a count. With
  // count 5 and two descriptions there are two warnings, then one with more=3. The guard also
  // keeps the unsigned subtraction from wrapping.
  if (dropped.count > dropped.described.size()) {
    log::Warn("mesh peer entries dropped",
              {{"source", source},
               {"more", static_cast<uint64_t>(dropped.count - dropped.described.size())}});
  }
}

std::vector<Peer> convertPeers(const std::vector<core::MeshPeerInfo>& list,
                               const std::string& ownIP) {
  std::vector<Peer> out;
  // Maps each IP to its position in out, so a repeat updates the first Peer in place and the
  // output keeps the order of first appearance.
  std::map<std::string, size_t> index;
  for (const auto& p : list) {
    if (p.IP == ownIP) continue;
    auto it = index.find(p.IP);
    if (it == index.end()) {
      index.emplace(p.IP, out.size());
      out.push_back(Peer{p.IP, p.IPv6, p.Hostname, p.NodeID, p.NodeHostname, p.IsExitNode,
                         p.AdvertisedSubnets});
      continue;
    }
    // For entries .2 {host "a"} then .2 {host "", IPv6 "fd::2", exit true}, the result is one Peer
    // with host "", that IPv6 address and exit true.
    Peer& seen = out[it->second];
    seen.Hostname = p.Hostname;
    if (!p.IPv6.empty()) seen.IPv6 = p.IPv6;
    if (!p.AdvertisedSubnets.empty()) seen.AdvertisedSubnets = p.AdvertisedSubnets;
    if (p.IsExitNode) seen.IsExitNode = true;
  }
  return out;
}

bool samePeers(const std::vector<Peer>& fresh, const std::vector<Peer>& old) {
  if (fresh.size() != old.size()) return false;
  // Old IPs mapped to their host names; the pointers stay valid for the call because old is not
  // changed.
  std::map<std::string, const std::string*> names;
  for (const auto& p : old) names.emplace(p.IP, &p.Hostname);
  for (const auto& p : fresh) {
    auto it = names.find(p.IP);
    if (it == names.end() || *it->second != p.Hostname) return false;
  }
  return true;
}

std::optional<base::Addr> parseCorvdNodeIP(std::string_view endpoint) {
  if (endpoint.empty()) return std::nullopt;
  std::string host(endpoint);
  // When the text does not split as host and port, the whole text is tried as the address, so a
  // bare IP still parses.
  if (auto split = base::SplitHostPort(endpoint)) host = split->first;
  auto ip = base::Addr::Parse(host);
  if (!ip) return std::nullopt;
  return *ip;
}

std::optional<base::Addr> ipFromAddr(std::string_view address) {
  return parseCorvdNodeIP(address);
}

bool isMeshConnectPermanent(std::string_view text) {
  return matchHint(text) != nullptr;
}

std::string meshConnectHint(std::string_view text) {
  const hintRule* r = matchHint(text);
  return r == nullptr ? std::string() : std::string(r->hint);
}

std::string localHostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays
  // zero and the text is terminated even when the name is cut short.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

std::string meshHostnameFromCert(const MeshEnrollment* enrollment) {
  if (enrollment != nullptr && !enrollment->UserCertSSH.empty()) {
    auto ext = parseCertExtensions(enrollment->UserCertSSH);
    if (ext && !ext->Hostname.empty()) return ext->Hostname;
  }
  return core::SanitizeHostname(localHostname());
}

// Only the address, name and node fields are copied; the exit flag and advertised subnets keep
// their defaults.
core::MeshPeerInfo peerInfoFromEvent(const core::MeshPeerEvent& ev) {
  core::MeshPeerInfo p;
  p.IP = ev.IP;
  p.IPv6 = ev.IPv6;
  p.Hostname = ev.Hostname;
  p.NodeID = ev.NodeID;
  p.NodeHostname = ev.NodeHostname;
  return p;
}

}  // namespace vover::daemon
