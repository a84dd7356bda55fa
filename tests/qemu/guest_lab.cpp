/*
 * Builds the guest's two-namespace WireGuard lab and reads kernel state back only by running `ip`
 * and `wg` through a shell. Lab's constructor records the calling thread's network namespace,
 * makes key pairs for both sides, and builds namespaces, veth pair and the node's interface in one
 * script. EnterClient moves the thread into "client", and the destructor returns it to the
 * recorded namespace before deleting both namespaces. WgDump parses the tab-separated dump into
 * the interface's keys and peer records, which NodeHandshakeWith searches by key.
 */
#include "qemu/guest_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace vover::qemutest {

using testing::MustSh;
using testing::Sh;
using testing::ShResult;

namespace {

// getline on '\t' keeps empty fields between tabs but yields nothing for a trailing tab: "a\t\tb"
// gives {"a","","b"}, while "a\t" gives {"a"}.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, '\t')) out.push_back(cur);
  return out;
}

wg::Key mustKey(const std::string& text) {
  auto k = wg::ParseKey(text);
  EXPECT_TRUE(k.Ok()) << "wg printed a key we cannot parse";
  // A failed parse marks the test failed but still returns a default key, so callers go on without
  // a check.
  return k ? *k : wg::Key{};
}

}  // namespace

bool InGuest() {
  return testing::ReadText("/proc/cmdline").find("vover_suites=") != std::string::npos;
}

KeyPair NewKeyPair() {
  KeyPair kp;
  auto gen = wg::generateWGKeypair();
  EXPECT_TRUE(gen.Ok()) << gen.Err().Message();
  // On generator failure the pair stays default-constructed, with empty texts.
  if (!gen) return kp;
  kp.priv = gen->privateKey;
  kp.privText = wg::KeyToBase64(kp.priv);
  kp.pubText = gen->publicKey;
  kp.pub = mustKey(kp.pubText);
  return kp;
}

DumpResult WgDump(const std::string& ns, const std::string& iface) {
  DumpResult r;
  ShResult sh = Sh("ip netns exec " + ns + " wg show " + iface + " dump");
  r.raw = sh.out;
  // A nonzero exit, such as a missing interface or namespace, leaves ok false while raw keeps
  // whatever was printed.
  if (sh.status != 0) return r;
  std::istringstream in(sh.out);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto f = splitTabs(line);
    if (first) {
      first = false;
      // The first non-empty line belongs to the interface itself; only its first two fields, the
      // keys, are kept.
      if (f.size() < 2) return r;
      r.dump.privateKey = f[0];
      r.dump.publicKey = f[1];
      continue;
    }
    // public-key preshared-key endpoint allowed-ips latest-handshake rx tx keepalive
    if (f.size() < 8) return r;
    DumpPeer p;
    p.publicKey = f[0];
    p.endpoint = f[2];
    std::istringstream ips(f[3]);
    std::string ip;
    while (std::getline(ips, ip, ',')) {
      if (!ip.empty() && ip != "(none)") p.allowedIPs.insert(ip);
    }
    p.latestHandshake = std::stoll(f[4]);
    p.rx = std::stoll(f[5]);
    p.tx = std::stoll(f[6]);
    p.keepalive = f[7];
    r.dump.peers.push_back(std::move(p));
  }
  // ok turns true once the interface line was read, even with no peers; a peer line with fewer
  // than 8 fields returns earlier with ok still false.
  r.ok = !first;
  return r;
}

Lab::Lab() {
  // The logger's writer thread starts with the first line and stays in the namespace of the
  // thread that wrote it: here, not in "client", whose links it would keep alive for good.
  log::Info("qemu lab: namespaces client and node");
  // Opened before any setns, so the destructor can find its way back; O_CLOEXEC keeps the
  // descriptor out of the shells started later.
  homeNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(homeNs_, 0) << std::strerror(errno);
  client_ = NewKeyPair();
  node_ = NewKeyPair();
  // `wg set` takes the private key only from a file, which is removed once the script has run.
  testing::WriteText("/tmp/node.key", node_.privText + "\n");
  // One shell for the lot: every program start is slow on the emulator.
  MustSh(std::string("set -e; ip netns del client 2>/dev/null || true; ") +
         "ip netns del node 2>/dev/null || true; "
         "ip netns add client; ip netns add node; "
         "ip link add veth-c netns client type veth peer name veth-n netns node; "
         "ip -n client addr add " +
         kClientVeth +
         "/24 dev veth-c; "
         "ip -n node addr add " +
         kNodeVeth +
         "/24 dev veth-n; "
         "ip -n client link set lo up; ip -n node link set lo up; "
         "ip -n client link set veth-c up; ip -n node link set veth-n up; "
         "ip -n node link add zelk type wireguard; "
         "ip netns exec node wg set zelk private-key /tmp/node.key listen-port " +
         std::to_string(kNodePort) + "; " + "ip -n node addr add " + kNodeTunIP +
         "/24 dev zelk; "
         "ip -n node addr add fd77::1/64 dev zelk nodad; "
         "ip -n node link set zelk up");
  ::unlink("/tmp/node.key");
}

Lab::~Lab() {
  if (homeNs_ >= 0) {
    // Undoes EnterClient for the calling thread before the namespaces go.
    if (::setns(homeNs_, CLONE_NEWNET) != 0)
      ADD_FAILURE() << "setns home: " << std::strerror(errno);
    ::close(homeNs_);
  }
  Sh("ip netns del client; ip netns del node");
}

void Lab::EnterClient() {
  // `ip netns add` left this bind mount; ASSERT returns from the method on failure.
  int fd = ::open("/run/netns/client", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
  ::close(fd);
}

void Lab::AddClientOnNode(const std::string& pub) {
  // An empty pub means the lab's own client key; the /32 and /128 are the client's tunnel
  // addresses.
  MustNode("wg set zelk peer " + (pub.empty() ? client_.pubText : pub) + " allowed-ips " +
           kClientTunIP + "/32," + kClientTunIP6 + "/128");
}

void Lab::RemoveClientOnNode(const std::string& pub) {
  MustNode("wg set zelk peer " + (pub.empty() ? client_.pubText : pub) + " remove");
}

ShResult Lab::Client(const std::string& cmd) const {
  return Sh("ip netns exec client " + cmd);
}
ShResult Lab::Node(const std::string& cmd) const {
  return Sh("ip netns exec node " + cmd);
}
std::string Lab::MustClient(const std::string& cmd) const {
  return MustSh("ip netns exec client " + cmd);
}
std::string Lab::MustNode(const std::string& cmd) const {
  return MustSh("ip netns exec node " + cmd);
}

base::AddrPort Lab::NodeEndpoint(uint16_t port) const {
  return base::AddrPort(*base::Addr::Parse(kNodeVeth), port);
}

wg::Config Lab::ClientConfig(bool ipv6) const {
  wg::Config c;
  c.PrivateKey = client_.priv;
  c.ClientIP = *base::Addr::Parse(kClientTunIP);
  c.Subnet = *base::Prefix::Parse(kSubnet);
  if (ipv6) {
    c.ClientIPv6 = *base::Addr::Parse(kClientTunIP6);
    c.IPv6Subnet = *base::Prefix::Parse(kSubnet6);
  }
  c.PeerPubKey = node_.pub;
  c.Endpoint = NodeEndpoint();
  return c;
}

// d.ok is not checked: a failed dump has no peers, so it also yields 0.
int64_t NodeHandshakeWith(const std::string& pub) {
  DumpResult d = WgDump("node");
  for (const auto& p : d.dump.peers) {
    if (p.publicKey == pub) return p.latestHandshake;
  }
  return 0;
}

}  // namespace vover::qemutest
