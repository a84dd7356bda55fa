#pragma once

// The qemu guest's lab: namespaces "client" and "node" over a veth pair, the node's WireGuard
// interface "zelk" set up with `ip` and `wg` alone, and readers of what the kernel holds,
// through `wg` and `ip` (never through our own netlink code).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/netip.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "wg/keys.hpp"
#include "wg/wgdata.hpp"

namespace vover::qemutest {

// Addresses of the lab: the veth link, and the tunnel's networks.
inline constexpr char kClientVeth[] = "192.0.2.1";
inline constexpr char kNodeVeth[] = "192.0.2.2";
inline constexpr uint16_t kNodePort = 51820;
inline constexpr char kClientTunIP[] = "10.77.0.2";
inline constexpr char kNodeTunIP[] = "10.77.0.1";
inline constexpr char kSubnet[] = "10.77.0.0/24";
inline constexpr char kClientTunIP6[] = "fd77::2";
inline constexpr char kSubnet6[] = "fd77::/64";

// True only inside the qemu guest (its init passes the suites on the kernel command line).
// The suites change global kernel settings (the module helper, loaded modules): never on a host.
bool InGuest();

struct KeyPair {
  wg::Key priv{};
  wg::Key pub{};
  std::string privText, pubText;
};
// A fresh key pair (our generator: `wg genkey` takes a second on the emulator).
KeyPair NewKeyPair();

// One peer line of `wg show IFACE dump`.
struct DumpPeer {
  std::string publicKey, endpoint;
  std::set<std::string> allowedIPs;
  int64_t latestHandshake = 0, rx = 0, tx = 0;
  std::string keepalive;  // "off" or seconds
};
struct Dump {
  std::string privateKey, publicKey;
  std::vector<DumpPeer> peers;
};
// `wg show IFACE dump` in a namespace; `ok` false when the interface is missing.
struct DumpResult {
  bool ok = false;
  Dump dump;
  std::string raw;
};
DumpResult WgDump(const std::string& ns, const std::string& iface = "zelk");

class Lab {
 public:
  // Makes the namespaces and the veth pair, and the node's "zelk" with its own key, listening on
  // kNodePort, 10.77.0.1/24 and fd77::1/64, up. The client's key is made too; the node knows it
  // as a peer only after AddClientOnNode.
  Lab();
  // Leaves the client namespace and deletes both namespaces (and so every link in them).
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Moves the calling thread into "client"; threads it starts later are there too.
  void EnterClient();
  // The node accepts the client's key (or `pub`) from the tunnel address.
  void AddClientOnNode(const std::string& pub = "");
  void RemoveClientOnNode(const std::string& pub = "");

  // "ip netns exec NS CMD".
  testing::ShResult Client(const std::string& cmd) const;
  testing::ShResult Node(const std::string& cmd) const;
  std::string MustClient(const std::string& cmd) const;
  std::string MustNode(const std::string& cmd) const;

  // A client configuration towards the node; IPv6 only when asked.
  wg::Config ClientConfig(bool ipv6) const;
  base::AddrPort NodeEndpoint(uint16_t port = kNodePort) const;

  const KeyPair& client() const { return client_; }
  const KeyPair& node() const { return node_; }

 private:
  KeyPair client_, node_;
  int homeNs_ = -1;
};

// The node's latest handshake with the client's key (`wg show zelk latest-handshakes`), 0 when
// none.
int64_t NodeHandshakeWith(const std::string& pub);

}  // namespace vover::qemutest
