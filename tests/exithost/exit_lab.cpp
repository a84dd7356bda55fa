/*
 * Builds the three namespaces described in exit_lab.hpp and runs the ExitHost's work inside the
 * exit namespace. The constructor creates the namespaces and two veth pairs, then addresses and
 * routes each side, sets the exit's forwarding and starts the echo servers on wan. ok_ records
 * whether all of that finished with no test failure. Probes start in peer and aim at wan's echo
 * port. Each host call (construction, install, reconcile, teardown) runs in InNetns on the exit
 * namespace and passes its result out through captured locals.
 */
#include "exit_lab.hpp"

#include <gtest/gtest.h>

namespace vover::exithost::testing {

using vover::testing::MustSh;
using vover::testing::NetNs;
using vover::testing::UniqueName;
using vover::testing::Veth;

ExitLab::ExitLab(bool ipv6Default, bool forwarding) {
  peer_ = std::make_unique<NetNs>("vxp");
  exit_ = std::make_unique<NetNs>("vxe");
  wan_ = std::make_unique<NetNs>("vxw");
  const std::string p0 = UniqueName("xp"), w0 = UniqueName("xw"), up = UniqueName("xu");
  // The other veth ends get unique temporary names and are renamed to p0, up0 and w0 inside their
  // namespaces; the mesh end in exit is the "zelk" that the host work is given.
  meshLink_ = std::make_unique<Veth>(p0, Peer(), "zelk", Exit());
  upLink_ = std::make_unique<Veth>(up, Exit(), w0, Wan());
  for (const auto* ns : {peer_.get(), exit_.get(), wan_.get()}) {
    ns->MustExec("ip link set lo up");
    // Addresses are ready at once, and nothing but this test changes them.
    ns->MustExec("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
  }
  peer_->MustExec("ip link set " + p0 + " name p0");
  peer_->MustExec("sysctl -qw net.ipv6.conf.p0.accept_dad=0");
  peer_->MustExec("ip addr add " + std::string(kPeerIP4) + "/10 dev p0");
  peer_->MustExec("ip addr add " + std::string(kPeerIP6) + "/64 dev p0 nodad");
  peer_->MustExec("ip link set p0 up");
  // Peer's only route out goes through the exit's mesh address, so any probe to wan has to cross
  // the exit.
  peer_->MustExec("ip route add default via " + std::string(kExitMesh4));
  peer_->MustExec("ip -6 route add default via fd7a:656c:6b00:100::1");

  exit_->MustExec("ip link set " + up + " name up0");
  exit_->MustExec("sysctl -qw net.ipv6.conf.up0.accept_dad=0 net.ipv6.conf.zelk.accept_dad=0");
  exit_->MustExec("ip addr add " + std::string(kExitMesh4) + "/10 dev zelk");
  exit_->MustExec("ip addr add fd7a:656c:6b00:100::1/64 dev zelk nodad");
  exit_->MustExec("ip addr add " + std::string(kExitUp4) + "/24 dev up0");
  exit_->MustExec("ip addr add " + std::string(kExitUp6) + "/64 dev up0 nodad");
  exit_->MustExec("ip link set zelk up");
  exit_->MustExec("ip link set up0 up");
  exit_->MustExec("ip route add default via " + std::string(kWan4));
  // Leaving this route out gives an exit with no IPv6 uplink.
  if (ipv6Default) exit_->MustExec("ip -6 route add default via " + std::string(kWan6));
  const std::string f = forwarding ? "1" : "0";
  // Both values are written, not just turned on, because a new namespace inherits the host's IPv4
  // forwarding value.
  exit_->MustExec("sysctl -qw net.ipv4.ip_forward=" + f + " net.ipv6.conf.all.forwarding=" + f);

  wan_->MustExec("ip link set " + w0 + " name w0");
  wan_->MustExec("sysctl -qw net.ipv6.conf.w0.accept_dad=0");
  wan_->MustExec("ip addr add " + std::string(kWan4) + "/24 dev w0");
  wan_->MustExec("ip addr add " + std::string(kWan6) + "/64 dev w0 nodad");
  wan_->MustExec("ip link set w0 up");
  echo_ = std::make_unique<vover::testing::EchoServers>(
      Wan(), std::vector<std::string>{kWan4, kWan6}, kEchoPort);
  // Any failure recorded so far, including one from a failed MustExec above, leaves the lab not
  // Ok.
  ok_ = echo_->Ok() && !::testing::Test::HasFailure();
}

ExitLab::~ExitLab() {
  echo_.reset();
}

vover::testing::ProbeResult ExitLab::Tcp(bool v6) const {
  return vover::testing::TcpProbe(Peer(), v6 ? kWan6 : kWan4, kEchoPort);
}

vover::testing::ProbeResult ExitLab::Udp(bool v6) const {
  return vover::testing::UdpProbe(Peer(), v6 ? kWan6 : kWan4, kEchoPort);
}

void ExitLab::ExpectTraffic(const std::string& why) const {
  SCOPED_TRACE(why);
  for (bool v6 : {false, true}) {
    const std::string src = v6 ? kExitUp6 : kExitUp4;
    vover::testing::ProbeResult t = Tcp(v6);
    EXPECT_TRUE(t.ok) << (v6 ? "v6 tcp " : "v4 tcp ") << t.err;
    EXPECT_EQ(t.src, src);
    EXPECT_GT(t.mss, 0);
    // These are the clamp limits: 1240 for IPv4 and 1220 for IPv6, which is 20 less because the
    // IPv6 header is 20 bytes longer.
    EXPECT_LE(t.mss, v6 ? 1220 : 1240);
    vover::testing::ProbeResult u = Udp(v6);
    EXPECT_TRUE(u.ok) << (v6 ? "v6 udp " : "v4 udp ") << u.err;
    EXPECT_EQ(u.src, src);
  }
}

std::unique_ptr<ExitHost> ExitLab::NewHost(HostOptions o) const {
  std::unique_ptr<ExitHost> h;
  // The host is constructed inside the exit namespace, so whatever it sets up at construction
  // belongs there.
  vover::testing::InNetns(Exit(), [&] { h = std::make_unique<ExitHost>(std::move(o)); });
  return h;
}

base::Error ExitLab::Install(ExitHost& h, ForwardingReport* rep) const {
  base::Error err;
  vover::testing::InNetns(Exit(), [&] {
    // A failed NAT step returns early, so the forwarding step never runs and *rep is left as the
    // caller passed it.
    err = h.EnsureAdvertiseExit("zelk", *base::Prefix::Parse(kMeshSubnet));
    if (err) return;
    ForwardingReport r = h.EnsureExitForwarding("zelk");
    if (rep) *rep = std::move(r);
  });
  return err;
}

ReconcileReport ExitLab::Reconcile(ExitHost& h) const {
  ReconcileReport r;
  vover::testing::InNetns(Exit(), [&] { r = h.Reconcile("zelk"); });
  return r;
}

void ExitLab::Teardown(ExitHost& h) const {
  vover::testing::InNetns(Exit(), [&] {
    h.TeardownAdvertiseExit();
    h.TeardownExitForwarding("zelk");
  });
}

}  // namespace vover::exithost::testing
