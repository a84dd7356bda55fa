#pragma once

// Pure helpers of the mesh session handler: the peer list kept from the node's lists, the
// node's address, the classification of connection errors, host names, and the bound on texts
// the node or control plane sends that reach messages.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/netip.hpp"
#include "core/mesh_peer_info.hpp"
#include "core/mesh_proto.hpp"
#include "vover/records.hpp"
#include "vover/state/persistent_state.hpp"

namespace vover::daemon {

// The daemon's fixed session values.
inline constexpr base::Duration kPeerResyncPeriod = std::chrono::seconds(30);
inline constexpr base::Duration kNotReadyFailover = std::chrono::minutes(2);
inline constexpr base::Duration kWakeCheckPeriod = std::chrono::seconds(2);
inline constexpr base::Duration kWakeJumpThreshold = std::chrono::seconds(12);
inline constexpr base::Duration kDrainingExtra = std::chrono::seconds(15);
inline constexpr base::Duration kDrainingNoGrace = std::chrono::seconds(60);
inline constexpr base::Duration kRebalanceFirstCheck = std::chrono::seconds(65);
inline constexpr base::Duration kRebalancePeriod = std::chrono::seconds(60);
inline constexpr base::Duration kPickProbeLimit = std::chrono::seconds(4);

// A free text from the node or the control plane (a refusal, a reason) as it may go into an
// error message, the status and the log: control characters escaped, at most this long.
inline constexpr size_t kMaxNodeText = 256;
std::string boundNodeText(std::string_view text);

// The node's peer list without this device's own entry: one Peer per IP in order of first
// appearance; a later entry for a seen IP sets the host name (empty too), the IPv6 address
// and subnets when not empty, and the exit flag when true; node id and host name stay.
std::vector<Peer> convertPeers(const std::vector<core::MeshPeerInfo>& list,
                               const std::string& ownIP);
// The same length, and every new entry's IP in the old list with the same host name.
bool samePeers(const std::vector<Peer>& fresh, const std::vector<Peer>& old);

// The IP of a node endpoint ("host:port", or a bare host); none for a name or empty text.
std::optional<base::Addr> parseCorvdNodeIP(std::string_view endpoint);
// The IP of a connection's remote address text ("1.2.3.4:22", "[::1]:22", or a bare IP).
std::optional<base::Addr> ipFromAddr(std::string_view address);

// A connection error text that needs the user: a certificate bound to another host or
// expired, a revoked device or token, a missing hardware identity.
bool isMeshConnectPermanent(std::string_view text);
// The hint logged for such a text; "" for any other.
std::string meshConnectHint(std::string_view text);

// The operating system's host name; "" when it cannot be read.
std::string localHostname();
// The certificate's "mesh-hostname" when the enrolment has a certificate whose extensions
// parse and carry one; otherwise the sanitised local host name.
std::string meshHostnameFromCert(const MeshEnrollment* enrollment);

// One warning per malformed peer entry a list of `source` ("tun-setup", "mesh-state-sync",
// "mesh-peers-list") left out, naming it; the other peers and the session go on.
void warnDroppedPeers(std::string_view source, const core::DroppedPeers& dropped);

// The node's peer as the DNS manager takes it.
core::MeshPeerInfo peerInfoFromEvent(const core::MeshPeerEvent& ev);

}  // namespace vover::daemon
