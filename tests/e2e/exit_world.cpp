/*
 * Builds a network of namespaces around a MeshWorld for exit-node tests: the uplink (the world's
 * node namespace), an "exit" namespace and an "internet" namespace, joined by three veth pairs,
 * with a second MeshNode on its own TUN device. Start must run before anything that touches exit_,
 * internet_, node2_ or the servers. Policy routing on the uplink sends packets arriving from
 * either node TUN device to the exit, which masquerades them toward the internet. Everything else
 * takes the uplink's main default route straight to the internet, where an nft counter records it
 * as a leak. peers_, assigned_ and node2Record_ keep the scripted mesh state, so both nodes and
 * the control plane's node list stay consistent.
 */
#include "exit_world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/mesh_proto.hpp"

namespace vover::testing {

namespace {

using namespace std::chrono_literals;

// TUN device names for node 1 and node 2; RouteClientVia picks between them, and the uplink rules
// match them as input interfaces.
constexpr char kNodeTun1[] = "ntun1";
constexpr char kNodeTun2[] = "ntun2";
constexpr char kMeshGateway6[] = "fd7a:115c:a1e0::1";
constexpr char kClientMesh6[] = "fd7a:115c:a1e0::2";
constexpr char kExitMesh6[] = "fd7a:115c:a1e0::9";
// The upstream resolver: the constructor writes it into the client's resolv.conf, Start puts it on
// the internet's loopback, and the first dnsmasq listens on it.
constexpr char kUpstreamDNS[] = "203.0.113.53";

// Each address is put on the internet's loopback as /32 or /128, and the second dnsmasq listens on
// it; startServers waits until every one answers.
const std::vector<std::string> kBootstrap = {
    "8.8.8.8",          "1.1.1.1", "77.88.8.8", "2001:4860:4860::8888", "2606:4700:4700::1111",
    "2a02:6b8::feed:ff"};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Builds request names such as "tun-setup@" followed by the mesh request domain; these are the
// keys of a node script's "replies".
std::string name(const char* bare) {
  return std::string(bare) + "@" + std::string(core::MeshRequestDomain);
}

// Forwarding on, no reverse-path check (replies of the exit come back on another link than
// the one their source is routed over), no duplicate address detection.
void routerSysctls(const std::string& ns) {
  // Every rp_filter file is zeroed, including "all", because the kernel uses the stricter of "all"
  // and the per-link value. accept_dad is set only on "default", and the veths already exist when
  // this runs, so IPv6 addresses added later carry "nodad" themselves.
  MustSh("ip netns exec " + ns +
         " sh -c 'sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 "
         "net.ipv6.conf.default.accept_dad=0 && "
         "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done'");
}

}  // namespace

// The first node gets the default peers with exit-1 as a plain exit, not assigned. The same list
// is kept in peers_ so the second node starts with it too.
ExitWorld::ExitWorld() {
  MeshWorld::Options o;
  o.cpIP = kCPIP;
  o.nodeTun = kNodeTun1;
  o.nodeScript = NodeScript(Peers(), false);
  // With a one-second timeout and two attempts, a lookup against a silenced upstream gives up in a
  // few seconds.
  o.resolvConf = std::string("nameserver ") + kUpstreamDNS + "\noptions timeout:1 attempts:2\n";
  mesh_ = std::make_unique<MeshWorld>(o);
  peers_ = Peers();
}

// The daemon is stopped before the nodes and servers it talks to; mesh_ itself is destroyed
// afterwards with the members.
ExitWorld::~ExitWorld() {
  mesh_->StopDaemon();
  node2_.Stop();
  server_.Stop();
  for (auto& d : dns_) d->Stop();
}

Json ExitWorld::Peers(bool exitIsExit, const Json& extra) {
  Json exitPeer = {
      {"ip", kExitMesh4}, {"ipv6", kExitMesh6}, {"hostname", "exit-1"}, {"node_id", "node-e2e"}};
  // Without exitIsExit the key is absent rather than false.
  if (exitIsExit) exitPeer["is_exit_node"] = true;
  Json peers = Json::array(
      {{{"ip", kMeshPeerIP}, {"hostname", kMeshPeerName}, {"node_id", "node-e2e"}}, exitPeer});
  // Extra entries go after "peer-1" and "exit-1", in the order given.
  for (const auto& p : extra) peers.push_back(p);
  return peers;
}

// Each payload is the JSON text of its object, not a nested object, matching how the node passes
// replies through.
Json ExitWorld::NodeScript(const Json& peers, bool assigned) {
  Json tunSetup = {{"client_ip", kMeshClientIP},
                   {"gateway", kMeshGateway},
                   {"subnet", kMeshSubnet},
                   {"mtu", 1400},
                   {"client_ipv6", kClientMesh6},
                   {"ipv6_gateway", kMeshGateway6},
                   {"ipv6_subnet", "fd7a:115c:a1e0::/48"},
                   {"peers", peers}};
  // The assignment names exit-1 by its mesh IPv4 address, the same address routed to the exit
  // namespace.
  if (assigned) {
    tunSetup["assigned_exit_peer"] = {
        {"device_id", "dev-exit"}, {"client_ip", kExitMesh4}, {"hostname", "exit-1"}};
  }
  Json sync = {{"peers", peers}, {"team_active", true}};
  return {{"replies",
           {{name("tun-setup"), {{"ok", true}, {"payload", tunSetup.dump()}}},
            {name("mesh-state-sync"), {{"ok", true}, {"payload", sync.dump()}}},
            {name("mesh-peers-list"), {{"ok", true}, {"payload", peers.dump()}}}}},
          {"channels", {{std::string(core::kMeshChannelTun), {{"mode", "tun"}}}}}};
}

// Only the "replies" part of the script is pushed; the channel setup each node got at start stays.
// Both nodes get every reply, so the answers do not depend on which node holds the session.
void ExitWorld::SetPeers(const Json& peers, bool assigned) {
  peers_ = peers;
  assigned_ = assigned;
  Json replies = NodeScript(peers, assigned)["replies"];
  for (MeshNode* n : {&mesh_->Node(), &node2_}) {
    for (auto it = replies.begin(); it != replies.end(); ++it) {
      Json r = n->Command({{"cmd", "reply"}, {"name", it.key()}, {"reply", *it}});
      EXPECT_EQ(r.value("ok", ""), "reply set") << r.dump();
    }
  }
}

bool ExitWorld::Start() {
  // On failure nothing of the exit or internet namespaces is built, so ExitNs and InternetNs must
  // not be called afterwards.
  if (!mesh_->Start()) return false;
  const std::string ul = UplinkNs();
  const std::string ulIp = "ip -n " + ul + " ";
  // Gives node 2 its address on the same client-facing link as node 1, so the client can reach
  // either.
  MustSh(ulIp + "addr add " + kNode2IP + "/24 dev " + mesh_->NodeLink());
  MustSh(ulIp + "addr add " + kMeshGateway6 + "/48 dev " + kNodeTun1 + " nodad");

  exit_ = std::make_unique<NetNs>("vex");
  internet_ = std::make_unique<NetNs>("vin");
  // Each pair is named by its two ends: "xue" sits in the uplink facing the exit, "xeu" in the
  // exit facing the uplink, and likewise for the other two links.
  const std::string ue = UniqueName("xue"), eu = UniqueName("xeu");
  const std::string ui = UniqueName("xui"), iu = UniqueName("xiu");
  const std::string ei = UniqueName("xei"), ie = UniqueName("xie");
  links_.push_back(std::make_unique<Veth>(ue, ul, eu, ExitNs()));
  links_.push_back(std::make_unique<Veth>(ui, ul, iu, InternetNs()));
  links_.push_back(std::make_unique<Veth>(ei, ExitNs(), ie, InternetNs()));
  // Runs after the veths exist, so their per-link rp_filter files are zeroed as well.
  for (const auto& ns : {ul, ExitNs(), InternetNs()}) routerSysctls(ns);

  struct Addr {
    std::string ns, dev, addr;
  };
  const std::string ex = ExitNs(), in = InternetNs();
  for (const auto& a : std::vector<Addr>{
           {ul, ue, "10.97.0.1/30"},
           {ul, ue, "fd00:97::1/64"},
           {ul, ui, "10.98.0.1/30"},
           {ul, ui, "fd00:98::1/64"},
           {ex, eu, "10.97.0.2/30"},
           {ex, eu, "fd00:97::2/64"},
           {ex, "lo", "100.64.0.9/32"},
           {ex, "lo", std::string(kExitMesh6) + "/128"},
           {ex, ei, "192.0.2.9/24"},
           {ex, ei, "2001:db8:9::9/64"},
           {in, ie, "192.0.2.1/24"},
           {in, ie, "2001:db8:9::1/64"},
           {in, iu, "10.98.0.2/30"},
           {in, iu, "fd00:98::2/64"},
           {in, "lo", std::string(kServer4) + "/32"},
           {in, "lo", std::string(kServer6) + "/128"},
           {in, "lo", std::string(kOtherServer4) + "/32"},
           {in, "lo", std::string(kOtherServer6) + "/128"},
           {in, "lo", std::string(kUpstreamDNS) + "/32"},
       }) {
    // An address containing ':' is IPv6 and gets "nodad", so it is usable at once without waiting
    // out duplicate detection.
    MustSh("ip -n " + a.ns + " addr add " + a.addr + " dev " + a.dev +
           (a.addr.find(':') != std::string::npos ? " nodad" : ""));
  }
  for (const auto& b : kBootstrap) {
    MustSh("ip -n " + in + " addr add " + b + (b.find(':') != std::string::npos ? "/128" : "/32") +
           " dev lo" + (b.find(':') != std::string::npos ? " nodad" : ""));
  }
  for (const auto& [ns, dev] :
       {std::pair{ul, ue}, {ul, ui}, {ex, eu}, {ex, ei}, {in, ie}, {in, iu}}) {
    MustSh("ip -n " + ns + " link set " + dev + " up");
  }
  // Priorities 100 and 101 match packets by the TUN device they came in on and send them to table
  // 100, whose only route is the default via the exit. The client's own packets arrive on the node
  // link and fall through to main, which goes straight to the internet.
  for (const std::string& cmd : {
           // The uplink: out to the internet directly; what the nodes take from their TUN
           // devices goes to the exit; the exit's mesh address through the exit link.
           ulIp + "route add default via 10.98.0.2",
           ulIp + "-6 route add default via fd00:98::2",
           ulIp + "route add " + kExitMesh4 + "/32 via 10.97.0.2",
           ulIp + "-6 route add " + kExitMesh6 + "/128 via fd00:97::2",
           ulIp + "route add default via 10.97.0.2 table 100",
           ulIp + "-6 route add default via fd00:97::2 table 100",
           ulIp + "rule add iif " + kNodeTun1 + " priority 100 lookup 100",
           ulIp + "-6 rule add iif " + kNodeTun1 + " priority 100 lookup 100",
           ulIp + "rule add iif " + kNodeTun2 + " priority 101 lookup 100",
           ulIp + "-6 rule add iif " + kNodeTun2 + " priority 101 lookup 100",
           // The exit: back to the mesh over the uplink, out to the internet masqueraded.
           "ip -n " + ex + " route add 100.64.0.0/10 via 10.97.0.1",
           "ip -n " + ex + " -6 route add fd7a:115c:a1e0::/48 via fd00:97::1",
           "ip -n " + ex + " route add default via 192.0.2.1",
           "ip -n " + ex + " -6 route add default via 2001:db8:9::1",
           // The internet: back to the client's LAN over the uplink.
           "ip -n " + in + " route add 198.51.100.0/24 via 10.98.0.1",
           "ip -n " + in + " -6 route add 2001:db8:e2e::/64 via fd00:98::1",
       }) {
    MustSh(cmd);
  }
  exit_->MustExec(
      "nft 'add table ip masq; add chain ip masq post { type nat hook postrouting priority "
      "srcnat; }; add rule ip masq post oifname \"" +
      ei +
      "\" masquerade; "
      "add table ip6 masq; add chain ip6 masq post { type nat hook postrouting priority "
      "srcnat; }; add rule ip6 masq post oifname \"" +
      ei + "\" masquerade'");
  // The leak counter: what the client sends to the internet's ranges past the exit.
  MustSh("ip netns exec " + ul +
         " nft 'add table inet leak; add counter inet leak n4; "
         "add counter inet leak n6; add chain inet leak forward { type filter hook forward "
         "priority 0; }; add rule inet leak forward iifname \"" +
         mesh_->NodeLink() +
         "\" ip daddr 203.0.113.0/24 counter name n4; add rule inet leak forward iifname \"" +
         mesh_->NodeLink() + "\" ip6 daddr 2001:db8:ffff::/48 counter name n6'");
  // Any expectation failure recorded so far, including one from the shell steps above, stops the
  // start before servers or nodes are launched.
  if (::testing::Test::HasFailure()) return false;
  if (!startServers()) return false;

  // The second node, on the same uplink with a TUN device of its own; the client's mesh
  // addresses are routed to one node's device at a time.
  std::vector<std::string> args = {"-hostca",
                                   mesh_->CP().HostCAKeyPath(),
                                   "-userca",
                                   mesh_->CP().UserCAKeyPath() + ".pub",
                                   "-cert-principals",
                                   kNode2IP,
                                   "-tun",
                                   kNodeTun2};
  // Node 2 listens on kNode2IP with a kernel-chosen port and trusts the same CAs as node 1; its
  // script uses the current peers_, unassigned.
  if (!node2_.Start(ul, std::string(kNode2IP) + ":0", args, NodeScript(peers_, false))) {
    return false;
  }
  // Single-host prefixes give node 2's TUN device the gateway addresses without adding a second
  // subnet route that would compete with ntun1's /48.
  MustSh(ulIp + "addr add " + kMeshGateway + "/32 dev " + kNodeTun2);
  MustSh(ulIp + "addr add " + kMeshGateway6 + "/128 dev " + kNodeTun2 + " nodad");
  MustSh(ulIp + "link set " + kNodeTun2 + " up");
  // The client's mesh addresses start on node 1; FollowSession moves them once a session lands
  // elsewhere.
  RouteClientVia(1);
  // Node 2's record is node 1's with its own id, hostname, SSH endpoint and public address, so the
  // control plane lists two distinct nodes.
  node2Record_ = mesh_->NodeRecord();
  node2Record_["id"] = "node-e2e-2";
  node2Record_["hostname"] = "node-e2e-2.mesh.test";
  node2Record_["ssh_endpoint_v4"] = node2_.Address();
  node2Record_["public_addr_v4"] = kNode2IP;
  ListNodes(true, true);

  // The daemon enrolls through the name cp.e2e.test, which both dnsmasq instances resolve to
  // kCPIP, so name resolution is tested on the way.
  if (!mesh_->StartDaemon()) return false;
  ApiReply r = mesh_->Api("POST", "/api/v1/mesh/enroll/init",
                          {{"zelk_address", mesh_->CP().URL("cp.e2e.test")},
                           {"enroll_token", mesh_->Opts().enrollKey}});
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.status == 200 && !::testing::Test::HasFailure();
}

bool ExitWorld::startServers() {
  const std::string in = InternetNs();
  if (!server_.Start({"/usr/bin/python3", SourceDir() + "/tests/e2e/exit_tools.py", "serve",
                      kServer4, kServer6, kOtherServer4, kOtherServer6},
                     tmp_.File("server.log"), in) ||
      !server_.WaitForLog("serving")) {
    ADD_FAILURE() << "server: " << server_.Log();
    return false;
  }
  // setpriv's parent-death signal kills dnsmasq if the test process dies. Logs are numbered by how
  // many instances exist already: dnsmasq0.log, then dnsmasq1.log.
  auto dnsmasq = [&](const std::vector<std::string>& listen,
                     const std::vector<std::string>& records) -> bool {
    std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", "dnsmasq"};
    for (const char* a : {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                          "--no-hosts", "--bind-interfaces", "--user=root", "--group=root",
                          "--pid-file=", "--log-queries", "--log-facility=-", "--port=53"}) {
      argv.push_back(a);
    }
    for (const auto& l : listen) argv.push_back("--listen-address=" + l);
    for (const auto& r : records) argv.push_back("--address=" + r);
    auto p = std::make_unique<HelperProcess>();
    std::string log = tmp_.File("dnsmasq" + std::to_string(dns_.size()) + ".log");
    bool ok = p->Start(argv, log, in) && p->WaitForLog("started, version");
    if (!ok) ADD_FAILURE() << "dnsmasq: " << p->Log();
    // The process is kept even when it failed to start, so the destructor stops it and Logs shows
    // its output.
    dns_.push_back(std::move(p));
    return ok;
  };
  const std::string cp = std::string("/cp.e2e.test/") + kCPIP;
  if (!dnsmasq({kUpstreamDNS}, {"/www.internet.test/" + std::string(kServer4),
                                "/www.internet.test/" + std::string(kServer6), cp}) ||
      !dnsmasq(kBootstrap,
               {cp, "/lb-1." VOVER_MESH_REQUEST_DOMAIN "/", "/lb-2." VOVER_MESH_REQUEST_DOMAIN "/",
                "/lb-3." VOVER_MESH_REQUEST_DOMAIN "/"})) {
    return false;
  }
  std::vector<std::string> all = kBootstrap;
  all.push_back(kUpstreamDNS);
  // Tries each address up to 100 times, 20 ms apart (plus each dig's one-second limit), until
  // cp.e2e.test resolves to kCPIP; the first address that never does fails the start.
  for (const auto& a : all) {
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
      up = Sh("ip netns exec " + in + " dig +time=1 +tries=1 @" + a + " cp.e2e.test | grep -q " +
              kCPIP)
               .status == 0;
      if (!up) std::this_thread::sleep_for(20ms);
    }
    if (!up) {
      ADD_FAILURE() << "dnsmasq does not answer on " << a;
      return false;
    }
  }
  return true;
}

// Any data_plane in the body is overwritten with "ssh". Routes follow the session only on status
// 200.
ApiReply ExitWorld::Up(Json body) {
  body["data_plane"] = "ssh";
  ApiReply r = mesh_->Api("POST", "/api/v1/up", body, 40s);
  if (r.status == 200) FollowSession();
  return r;
}

void ExitWorld::ListNodes(bool first, bool second) {
  Json nodes = Json::array();
  if (first) nodes.push_back(mesh_->NodeRecord());
  if (second) nodes.push_back(node2Record_);
  mesh_->SetMesh({{"mesh_nodes", nodes}});
}

MeshNode& ExitWorld::SessionNode() {
  // Any ssh_address other than node 2's, including a missing one, means node 1.
  return mesh_->Status().value("ssh_address", "") == node2_.Address() ? node2_ : mesh_->Node();
}

int ExitWorld::FollowSession() {
  // Uses the same comparison as SessionNode, so the two always agree on the node number.
  int n = mesh_->Status().value("ssh_address", "") == node2_.Address() ? 2 : 1;
  RouteClientVia(n);
  return n;
}

ApiReply ExitWorld::Down() {
  return mesh_->Api("POST", "/api/v1/down");
}

std::string ExitWorld::Tool(const std::string& args) const {
  return trim(
      mesh_->InClient("/usr/bin/python3 " + SourceDir() + "/tests/e2e/exit_tools.py " + args).out);
}

void ExitWorld::MarkServer() {
  std::istringstream in(server_.Log());
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n++;
  serverMark_ = n;
}

std::vector<std::string> ExitWorld::ServerSaw() const {
  std::vector<std::string> out;
  std::istringstream in(server_.Log());
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    if (n++ < serverMark_) continue;
    // Only lines starting with "tcp " or "udp " count; other server output after the mark is
    // ignored.
    if (line.rfind("tcp ", 0) == 0 || line.rfind("udp ", 0) == 0) out.push_back(line);
  }
  return out;
}

uint64_t ExitWorld::Leaks() const {
  uint64_t total = 0;
  for (const char* c : {"n4", "n6"}) {
    std::string out = MustSh("ip netns exec " + UplinkNs() + " nft list counter inet leak " + c);
    auto at = out.find("packets ");
    EXPECT_NE(at, std::string::npos) << out;
    // 8 is the length of "packets ", so stoull reads the digits that follow and stops at the next
    // space.
    if (at != std::string::npos) total += std::stoull(out.substr(at + 8));
  }
  return total;
}

void ExitWorld::ResetLeaks() {
  MustSh("ip netns exec " + UplinkNs() + " nft reset counters table inet leak");
}

// Both hooks run at priority -10 with a drop policy, ahead of the masquerade table; deleting the
// whole table restores forwarding.
void ExitWorld::ExitDropsAll(bool drop) {
  if (drop) {
    exit_->MustExec(
        "nft 'add table inet dropall; add chain inet dropall input { type filter hook input "
        "priority -10; policy drop; }; add chain inet dropall forward { type filter hook forward "
        "priority -10; policy drop; }'");
  } else {
    exit_->MustExec("nft delete table inet dropall");
  }
}

void ExitWorld::SilenceResolver(const std::string& ip) {
  // The rule matches an IPv4 destination on the internet namespace's input hook, so queries to
  // that address are dropped before dnsmasq sees them.
  internet_->MustExec(
      "nft 'add table inet silence; add chain inet silence input { type filter hook input "
      "priority -10; }; add rule inet silence input ip daddr " +
      ip + " drop'");
}

// Any n other than 1 selects node 2's device. "replace" lets repeated calls move the /32 and /128
// routes without failing on an existing entry.
void ExitWorld::RouteClientVia(int n) {
  const std::string dev = n == 1 ? kNodeTun1 : kNodeTun2;
  MustSh("ip -n " + UplinkNs() + " route replace " + kMeshClientIP + "/32 dev " + dev);
  MustSh("ip -n " + UplinkNs() + " -6 route replace " + kClientMesh6 + "/128 dev " + dev);
}

std::vector<Json> ExitWorld::CPRequests(const std::string& tail) const {
  std::vector<Json> out;
  for (const auto& r : mesh_->CP().Requests()) {
    std::string path = r.value("path", "");
    // A suffix match on the recorded path, so an empty tail returns every request.
    if (path.size() >= tail.size() &&
        path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
      out.push_back(r);
    }
  }
  return out;
}

bool ExitWorld::HasExitDefault() const {
  // A plain text search of the table listing: any route line containing "default dev zelk" counts.
  return mesh_->InClient("ip route show table 7170").out.find("default dev zelk") !=
         std::string::npos;
}

std::string ExitWorld::Logs() const {
  std::string out = mesh_->Logs();
  out += "--- second node\n" + node2_.Log();
  out += "--- server\n" + server_.Log();
  for (const auto& d : dns_) out += "--- dnsmasq\n" + d->Log();
  return out;
}

}  // namespace vover::testing
