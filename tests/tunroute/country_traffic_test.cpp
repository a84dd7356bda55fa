// Traffic through a country split. The router's namespace (the case's own) reaches an exit
// namespace over the veth "zelk" and an uplink namespace over the veth "eth0"; both forward with
// NAT into a "net" namespace, where echo servers answer with the source they saw, one inside
// the listed prefixes and one outside, per family. Counters in the exit and the uplink count
// what reaches each server through them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tunroute/linux_router.hpp"

namespace vover::tunroute {
namespace {

using base::Addr;
using namespace std::chrono_literals;
using vover::testing::HelperProcess;
using vover::testing::MustSh;
using vover::testing::NetNs;
using vover::testing::Sh;
using vover::testing::TempDir;

constexpr char kListed4[] = "203.0.113.10";
constexpr char kOther4[] = "198.51.100.10";
constexpr char kListed6[] = "2001:db8:1::10";
constexpr char kOther6[] = "2001:db8:2::10";
const std::vector<std::string> kServers = {kListed4, kOther4, kListed6, kOther6};
// Where each path's NAT puts the traffic, as the servers see it.
constexpr char kViaExit4[] = "10.200.1.1";
constexpr char kViaExit6[] = "fd00:1::1";
constexpr char kViaUplink4[] = "10.200.2.1";
constexpr char kViaUplink6[] = "fd00:2::1";
constexpr int kEchoPort = 7007;

// Answers every line on TCP, and every datagram on UDP, with the peer address it saw.
constexpr char kEchoServer[] = R"PY(
import socket, sys, threading
def serve(c, peer):
    f = c.makefile("rb")
    for line in f:
        c.sendall((peer + "\n").encode())
    c.close()
def plain(a):
    return a[7:] if a.startswith("::ffff:") else a
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", int(sys.argv[1])))
s.listen(64)
print("listening", flush=True)
while True:
    c, a = s.accept()
    threading.Thread(target=serve, args=(c, plain(a[0])), daemon=True).start()
)PY";

// One TCP connection to an echo server.
class EchoConn {
 public:
  // Parses the address with an unchecked dereference, so it must be a valid IPv4 or IPv6 literal.
  // It connects non-blocking and then polls for up to 3 seconds. Any failure leaves fd_ at -1, so
  // a dead path shows up as an empty answer from Ask rather than as an error or a hang.
  explicit EchoConn(const std::string& addr) {
    Addr a = *Addr::Parse(addr);
    sockaddr_storage ss{};
    socklen_t len;
    if (a.Is4()) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(kEchoPort);
      std::memcpy(&s4->sin_addr, a.Data(), 4);
      len = sizeof *s4;
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(kEchoPort);
      std::memcpy(&s6->sin6_addr, a.Data(), 16);
      len = sizeof *s6;
    }
    // The socket is non-blocking, so the wait for an unreachable server is bounded by the poll
    // below rather than by the kernel's connect retries.
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      close();
      return;
    }
    pollfd p{fd_, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    // A socket can become writable when the connection fails as well as when it succeeds, so
    // SO_ERROR is read to tell the two apart.
    if (::poll(&p, 1, 3000) != 1 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 ||
        err != 0) {
      close();
    }
  }
  ~EchoConn() { close(); }
  EchoConn(const EchoConn&) = delete;
  EchoConn& operator=(const EchoConn&) = delete;

  // The source the server saw, or "" when no answer came in time.
  std::string Ask() {
    if (fd_ < 0) return "";
    // The server answers each line with the peer address it saw. MSG_NOSIGNAL turns a connection
    // the peer has already closed into a failed send instead of a SIGPIPE.
    if (::send(fd_, "?\n", 2, MSG_NOSIGNAL) != 2) return "";
    std::string line;
    // One deadline covers every read of this question. The time left is recomputed on each pass,
    // so several partial reads together still stop after 3 seconds.
    auto end = std::chrono::steady_clock::now() + 3s;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
      char buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the server closed the connection and a negative value is an error; both count
      // as no answer.
      if (n <= 0) return "";
      line.append(buf, static_cast<size_t>(n));
    }
    // Only the first line is returned. Since each question gets exactly one line back, nothing is
    // left over for the next Ask on the same connection.
    return line.substr(0, line.find('\n'));
  }

 private:
  // Sets fd_ to -1 after closing, so a failed constructor followed by the destructor closes the
  // descriptor only once.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Opens a new connection for each query, so every answer reflects the routes in force at that
// moment.
std::string seenBy(const std::string& server) {
  EchoConn c(server);
  return c.Ask();
}

// Every per-interface IPv4 setting the split might touch, "file=value" per line.
std::string ipv4Sysctls() {
  // Runs in the router's namespace. A test takes this snapshot before the split and compares it
  // after the split is cleared.
  return MustSh(
      "sh -c 'for f in /proc/sys/net/ipv4/conf/*/rp_filter "
      "/proc/sys/net/ipv4/conf/*/src_valid_mark; do echo $f=$(cat $f); done'");
}

class CountryTrafficTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    runNft = ExecNft;
    log::SetLevel(log::Level::kWarn);
    // The code uses Name() rather than the strings passed in when building commands, so it relies
    // only on the name each namespace reports.
    exit_ = std::make_unique<NetNs>("vcx");
    uplink_ = std::make_unique<NetNs>("vcu");
    net_ = std::make_unique<NetNs>("vcn");
    const std::string x = exit_->Name(), u = uplink_->Name(), n = net_->Name();
    // The router's own links.
    MustSh("ip link add zelk type veth peer name zelk-p netns " + x);
    MustSh("ip link add eth0 type veth peer name eth0-p netns " + u);
    MustSh("ip link set zelk up && ip link set eth0 up");
    // nodad makes the IPv6 addresses usable at once, without waiting for duplicate address
    // detection.
    MustSh("ip addr add 100.64.0.2/10 dev zelk && ip addr add fd7a:115c:a1e0::2/48 dev zelk nodad");
    MustSh("ip addr add 192.0.2.2/24 dev eth0 && ip addr add 2001:db8:a::2/64 dev eth0 nodad");
    MustSh("ip route add default via 192.0.2.1 && ip -6 route add default via 2001:db8:a::1");
    // The exit and the uplink each forward into net with NAT.
    struct Side {
      // inner is the link towards the router and outer the link towards net. gw4 and gw6 are the
      // addresses the net end takes, and they serve as this side's default routes.
      const NetNs* ns;
      const char *inner, *addr4, *addr6, *outer, *out4, *out6, *gw4, *gw6;
    } sides[] = {
        {exit_.get(), "zelk-p", "100.64.0.1/10", "fd7a:115c:a1e0::1/48", "x-net", "10.200.1.1/24",
         "fd00:1::1/64", "10.200.1.2", "fd00:1::2"},
        {uplink_.get(), "eth0-p", "192.0.2.1/24", "2001:db8:a::1/64", "u-net", "10.200.2.1/24",
         "fd00:2::1/64", "10.200.2.2", "fd00:2::2"},
    };
    // For each side: create its veth into net, address both ends, route by default into net,
    // enable forwarding, and load a ruleset. The ruleset masquerades everything leaving on the
    // outer link and counts forwarded packets per server.
    for (const auto& s : sides) {
      const std::string peer = std::string(s.outer) + "-n";
      MustSh("ip -n " + s.ns->Name() + " link add " + s.outer + " type veth peer name " + peer +
             " netns " + n);
      std::string in = "ip -n " + s.ns->Name() + " ";
      MustSh(in + "link set " + s.inner + " up && " + in + "link set " + s.outer + " up");
      MustSh(in + "addr add " + s.addr4 + " dev " + s.inner + " && " + in + "addr add " + s.addr6 +
             " dev " + s.inner + " nodad");
      MustSh(in + "addr add " + s.out4 + " dev " + s.outer + " && " + in + "addr add " + s.out6 +
             " dev " + s.outer + " nodad");
      MustSh(in + "route add default via " + s.gw4 + " && " + in + "-6 route add default via " +
             s.gw6);
      s.ns->MustExec("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1");
      std::string gw4 = s.gw4, gw6 = s.gw6;
      std::string self4 = std::string(s.out4).substr(0, std::string(s.out4).find('/'));
      std::string self6 = std::string(s.out6).substr(0, std::string(s.out6).find('/'));
      MustSh("ip -n " + n + " link set " + peer + " up");
      MustSh("ip -n " + n + " addr add " + gw4 + "/24 dev " + peer + " && ip -n " + n +
             " addr add " + gw6 + "/64 dev " + peer + " nodad");
      TempDir d;
      // Masquerading on the outer link makes the servers see this side's out4 or out6 address.
      // Those are the kViaExit and kViaUplink constants that paths() matches.
      std::string rules =
          "table inet nat {\n chain post {\n  type nat hook postrouting priority "
          "srcnat;\n  oifname \"" +
          std::string(s.outer) + "\" masquerade\n }\n}\ntable inet count {\n";
      for (const auto& srv : kServers) rules += " counter " + counterName(srv) + " {\n }\n";
      rules += " chain counted {\n  type filter hook forward priority 0;\n";
      for (const auto& srv : kServers) {
        rules += std::string("  ") + (srv.find(':') == std::string::npos ? "ip" : "ip6") +
                 " daddr " + srv + " counter name " + counterName(srv) + "\n";
      }
      rules += " }\n}\n";
      vover::testing::WriteText(d.File("rules.nft"), rules);
      // The command is run a second time only on failure, to put nft's output in the assertion
      // message.
      ASSERT_EQ(s.ns->Exec("nft -f " + d.File("rules.nft")).status, 0)
          << s.ns->Exec("nft -f " + d.File("rules.nft")).out;
    }
    // Each server address sits on net's loopback as a single host. Net's connected routes carry
    // the replies back to both masqueraded sources.
    for (const auto& srv : kServers) {
      net_->MustExec("ip addr add " + srv + (srv.find(':') == std::string::npos ? "/32" : "/128") +
                     " dev lo");
    }
    vover::testing::WriteText(scriptDir_.File("echo.py"), kEchoServer);
    ASSERT_TRUE(
        echo_.Start({"/usr/bin/python3", scriptDir_.File("echo.py"), std::to_string(kEchoPort)},
                    scriptDir_.File("echo.log"), n));
    // Nothing may query the servers until the script has printed that it is listening.
    ASSERT_TRUE(echo_.WaitForLog("listening")) << echo_.Log();
    // The mesh link is a veth: the servers' neighbour entries are fixed rather than proxied.
    std::string mac =
        std::string(base::TrimSpace(exit_->MustExec("cat /sys/class/net/zelk-p/address")));
    // Each entry points at zelk-p's MAC address, so a frame the router sends out zelk for any
    // server reaches the exit namespace, which then forwards it.
    for (const auto& srv : kServers) {
      MustSh("ip neigh replace " + srv + " lladdr " + mac + " dev zelk nud permanent");
    }
  }

  void TearDown() override {
    echo_.Stop();
    log::SetLevel(log::Level::kInfo);
  }

  static std::string counterName(const std::string& server) {
    std::string n = "s_";
    for (char c : server) n += (c == '.' || c == ':') ? '_' : c;
    return n;
  }
  // Packets that reached a server through one side.
  uint64_t packets(const NetNs& ns, const std::string& server) {
    // Takes the first "packets N" in the counter listing. When none is found it returns all ones,
    // which can never equal a real baseline.
    std::string out = ns.MustExec("nft list counter inet count " + counterName(server));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("packets ([0-9]+)"))) return ~uint64_t{0};
    return std::stoull(m[1]);
  }

  // The glob covers every conf directory, including all and default, in the router's namespace and
  // in each of the three others.
  void rpFilterEverywhere(int v) {
    const std::string set = "sh -c 'for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo " +
                            std::to_string(v) + " > $f; done'";
    MustSh(set);
    for (const NetNs* ns : {exit_.get(), uplink_.get(), net_.get()}) ns->MustExec(set);
  }

  // These are the same subnets and client addresses that SetUp gave zelk.
  Config meshConfig() {
    Config c;
    c.InterfaceName = "zelk";
    c.Subnet = *base::Prefix::Parse("100.64.0.0/10");
    c.ClientIP = *Addr::Parse("100.64.0.2");
    c.IPv6Subnet = *base::Prefix::Parse("fd7a:115c:a1e0::/48");
    c.ClientIPv6 = *Addr::Parse("fd7a:115c:a1e0::2");
    return c;
  }

  // Which side each server's traffic takes, as the servers see it.
  std::map<std::string, std::string> paths() {
    // An empty or unexpected answer is kept in the text, so a failed comparison shows what the
    // server saw.
    std::map<std::string, std::string> out;
    for (const auto& srv : kServers) {
      std::string seen = seenBy(srv);
      if (seen == kViaExit4 || seen == kViaExit6) {
        out[srv] = "exit";
      } else if (seen == kViaUplink4 || seen == kViaUplink6) {
        out[srv] = "uplink";
      } else {
        out[srv] = "no answer (" + seen + ")";
      }
    }
    return out;
  }

  std::unique_ptr<NetNs> exit_, uplink_, net_;
  TempDir scriptDir_;
  HelperProcess echo_;
};

// Covers kListed4 and kListed6 and neither of the other two servers.
const std::vector<std::string> kListed = {"203.0.113.0/24", "2001:db8:1::/48"};

TEST_F(CountryTrafficTest, EachFlowTakesItsPathUnderEitherReversePathFilter) {
  // Runs four rounds: both split modes under both a loose and a strict reverse-path setting.
  for (int rp : {0, 1}) {
    for (CountrySplitMode mode : {CountrySplitMode::kInclude, CountrySplitMode::kExclude}) {
      const bool include = mode == CountrySplitMode::kInclude;
      SCOPED_TRACE(std::string(CountrySplitModeText(mode)) + " rp_filter=" + std::to_string(rp));
      rpFilterEverywhere(rp);
      // Taken after rp_filter is set but before the router touches anything, as the baseline the
      // cleared split must restore.
      const std::string withFilter = ipv4Sysctls();
      auto r = New();
      ASSERT_FALSE(r->Configure(meshConfig()));
      // In exclude mode an exit node is set, which is the mode in which unlisted traffic goes to
      // the exit.
      if (!include) {
        ASSERT_FALSE(r->SetExitNode(*Addr::Parse("192.0.2.1")));
      }
      // In include mode the listed prefixes go to the exit and the rest to the uplink; exclude
      // mode swaps the two.
      const std::string unsplit = include ? "uplink" : "exit";
      const std::string split = include ? "exit" : "uplink";
      ASSERT_FALSE(r->SetCountrySplit(mode, kListed, *Addr::Parse("100.64.0.1")));
      std::map<std::string, std::string> want = {
          {kListed4, split}, {kListed6, split}, {kOther4, unsplit}, {kOther6, unsplit}};
      EXPECT_EQ(paths(), want);
      // A refresh keeps every path.
      ASSERT_FALSE(r->SetCountrySplit(mode,
                                      {"203.0.113.0/25", "203.0.113.128/25", "2001:db8:1::/48"},
                                      *Addr::Parse("100.64.0.1")));
      // The two /25s cover exactly the same addresses as the /24, so the expected paths do not
      // change.
      EXPECT_EQ(paths(), want);

      ASSERT_FALSE(r->ClearCountrySplit());
      // With the split gone, every server is reached the way unlisted ones were.
      for (auto& [srv, path] : want) path = unsplit;
      EXPECT_EQ(paths(), want);
      EXPECT_EQ(ipv4Sysctls(), withFilter) << "the split's settings are put back";
      ASSERT_FALSE(r->ClearExitNode());
      ASSERT_FALSE(r->Cleanup());
      // Flushing conntrack keeps the next round's flows from reusing the previous round's NAT
      // entries. A missing tool is ignored.
      MustSh("conntrack -F >/dev/null 2>&1 || true");
    }
  }
}

// A refresh never opens a window: five reloads of a 100,000-prefix split while pings run to
// every server and a TCP connection to the listed one stays open.
TEST_F(CountryTrafficTest, RefreshesUnderLoadLoseNothingAndStrayNowhere) {
  rpFilterEverywhere(1);
  for (CountrySplitMode mode : {CountrySplitMode::kInclude, CountrySplitMode::kExclude}) {
    const bool include = mode == CountrySplitMode::kInclude;
    SCOPED_TRACE(CountrySplitModeText(mode));
    auto r = New();
    ASSERT_FALSE(r->Configure(meshConfig()));
    if (!include) {
      ASSERT_FALSE(r->SetExitNode(*Addr::Parse("192.0.2.1")));
    }

    // 60,000 IPv4 /24s and 40,000 IPv6 /64s beside the listed ones, none adjacent (the router
    // would merge neighbours); each refresh swaps 1%.
    auto list = [](int round) {
      // In each family the first 1% of entries depends on the parity of the round, so consecutive
      // lists differ in exactly those entries.
      std::vector<std::string> out = kListed;
      for (uint32_t i = 0; i < 60000; i++) {
        uint32_t k = (i < 600) ? i + 60000 * static_cast<uint32_t>(round % 2) : i;
        out.push_back(Addr::FromV4Uint((20u << 24) + (2 * k << 8)).String() + "/24");
      }
      for (uint32_t i = 0; i < 40000; i++) {
        // For example, i=1 gives 2001:db8:1000:2::/64 in even rounds, and k=80002 gives
        // 2001:db8:1001:3882::/64 in odd rounds.
        uint32_t k = 2 * ((i < 400) ? i + 40000 * static_cast<uint32_t>(round % 2) : i);
        out.push_back(fmt::format("2001:db8:{:x}:{:x}::/64", 0x1000 + k / 65536, k % 65536));
      }
      return out;
    };
    // The time of the first load sets how long the pings must run.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(r->SetCountrySplit(mode, list(0), *Addr::Parse("100.64.0.1")));
    auto load = std::chrono::steady_clock::now() - t0;

    const std::string split = include ? "exit" : "uplink";
    const std::string unsplit = include ? "uplink" : "exit";
    // Baselines, so that only packets sent during this mode's reloads are compared later.
    std::map<std::string, uint64_t> exitBefore, uplinkBefore;
    for (const auto& srv : kServers) {
      exitBefore[srv] = packets(*exit_, srv);
      uplinkBefore[srv] = packets(*uplink_, srv);
    }
    // The connection is opened before any reload. Each later Ask must report the same source,
    // showing that the flow never moved sides.
    EchoConn conn(kListed4);
    const std::string firstSeen = conn.Ask();
    ASSERT_EQ(firstSeen, include ? kViaExit4 : kViaUplink4);

    // Pings that outlast five reloads.
    const int count = static_cast<int>(
        (5 * std::chrono::duration_cast<std::chrono::milliseconds>(load).count() + 2000) / 10);
    // Pings go out every 10 ms. For example, a first load of 800 ms gives (4000+2000)/10 = 600
    // pings, about 6 seconds, which is meant to span the five reloads below.
    TempDir logs;
    std::vector<std::unique_ptr<HelperProcess>> pings;
    for (const auto& srv : kServers) {
      pings.push_back(std::make_unique<HelperProcess>());
      ASSERT_TRUE(
          pings.back()->Start({"ping", "-q", "-n", "-i", "0.01", "-c", std::to_string(count), srv},
                              logs.File(counterName(srv) + ".log")));
    }
    // Rounds alternate between the odd and even lists, so each reload removes and adds 1% of the
    // entries.
    for (int round = 1; round <= 5; round++) {
      ASSERT_FALSE(r->SetCountrySplit(mode, list(round), *Addr::Parse("100.64.0.1")));
      EXPECT_EQ(conn.Ask(), firstSeen) << "round " << round << ": the connection lives on";
    }
    for (size_t i = 0; i < kServers.size(); i++) {
      // The pings last as long as five loads took at first; a loaded machine stretches that.
      int st = pings[i]->Wait(std::chrono::milliseconds(10 * count) + 60s);
      // Ping exits with 0 only if replies came back. The counts below then check that no reply was
      // lost at all.
      std::string out = pings[i]->Log();
      EXPECT_EQ(st, 0) << kServers[i] << ": " << out;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m,
                                    std::regex("([0-9]+) packets transmitted, ([0-9]+) "
                                               "received")))
          << out;
      EXPECT_EQ(m[1], m[2]) << kServers[i] << ": no reply lost: " << out;
    }
    // The side a server must not be reached through should show no packets beyond its baseline.
    // For example, in include mode the listed servers must not appear in the uplink's counters.
    for (const auto& srv : kServers) {
      bool listed = srv == kListed4 || srv == kListed6;
      const NetNs& wrong = (listed ? split : unsplit) == "exit" ? *uplink_ : *exit_;
      const auto& wrongBefore = (&wrong == exit_.get()) ? exitBefore : uplinkBefore;
      EXPECT_EQ(packets(wrong, srv), wrongBefore.at(srv)) << srv << ": a packet on the wrong side";
    }
    // Each mode's router is cleaned up and conntrack flushed before the next mode starts.
    ASSERT_FALSE(r->Cleanup());
    MustSh("conntrack -F >/dev/null 2>&1 || true");
  }
}

}  // namespace
}  // namespace vover::tunroute
