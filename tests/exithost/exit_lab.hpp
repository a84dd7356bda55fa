#pragma once

// Three namespaces around an offered exit: "peer" (a mesh peer, 100.64.0.5 and
// fd7a:656c:6b00:100::5), "exit" (the host under test; its mesh end is the veth "zelk", its
// uplink "up0" with 192.0.2.1 and 2001:db8:1::1 and default routes to wan), and "wan" (192.0.2.2
// and 2001:db8:1::2 with TCP and UDP echo servers that report the source they see). wan has no
// route back to the mesh: only masqueraded traffic gets an answer.
#include <memory>
#include <string>

#include "exithost/host.hpp"
#include "support/netns.hpp"
#include "support/traffic.hpp"

namespace vover::exithost::testing {

inline constexpr char kPeerIP4[] = "100.64.0.5";
inline constexpr char kPeerIP6[] = "fd7a:656c:6b00:100::5";
inline constexpr char kExitMesh4[] = "100.64.0.1";
inline constexpr char kExitUp4[] = "192.0.2.1";
inline constexpr char kExitUp6[] = "2001:db8:1::1";
inline constexpr char kWan4[] = "192.0.2.2";
inline constexpr char kWan6[] = "2001:db8:1::2";
inline constexpr char kMeshSubnet[] = "100.64.0.0/10";
inline constexpr int kEchoPort = 7001;

class ExitLab {
 public:
  // `ipv6Default`: the exit's IPv6 default route (its uplink); without it hasIPv6Uplink is
  // false. `forwarding`: the exit's starting ip_forward and IPv6 forwarding (a new namespace
  // inherits the host's IPv4 value, so it is always set).
  explicit ExitLab(bool ipv6Default = true, bool forwarding = false);
  ~ExitLab();
  bool Ok() const { return ok_; }

  const std::string& Peer() const { return peer_->Name(); }
  const std::string& Exit() const { return exit_->Name(); }
  const std::string& Wan() const { return wan_->Name(); }
  // A command in the exit namespace.
  vover::testing::ShResult InExit(const std::string& cmd) const { return exit_->Exec(cmd); }
  std::string MustInExit(const std::string& cmd) const { return exit_->MustExec(cmd); }

  // Peer to wan through the exit.
  vover::testing::ProbeResult Tcp(bool v6 = false) const;
  vover::testing::ProbeResult Udp(bool v6 = false) const;
  // TCP and UDP of both families pass, masqueraded to the uplink's address, TCP clamped.
  void ExpectTraffic(const std::string& why) const;

  // The host work on a thread inside the exit namespace, as the daemon runs it in its own: the
  // NAT then the forwarding integration, the reconcile, both teardowns.
  std::unique_ptr<ExitHost> NewHost(HostOptions o) const;
  base::Error Install(ExitHost& h, ForwardingReport* rep = nullptr) const;
  ReconcileReport Reconcile(ExitHost& h) const;
  void Teardown(ExitHost& h) const;

 private:
  std::unique_ptr<vover::testing::NetNs> peer_, exit_, wan_;
  std::unique_ptr<vover::testing::Veth> meshLink_, upLink_;
  std::unique_ptr<vover::testing::EchoServers> echo_;
  bool ok_ = false;
};

}  // namespace vover::exithost::testing
