// The D-Bus backends against the real systemd-resolved 252 and NetworkManager 1.42, extracted
// from their packages and run on a private bus in this process's network and mount namespace,
// set up once for the whole suite.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/netip.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "tundns/host/dbus_backends.hpp"
#include "tundns/linux_dns.hpp"
#include "tundns/resolver/resolver.hpp"

namespace vover::tundns::host {
namespace {

using namespace std::chrono_literals;
using vover::testing::LinkIndex;
using vover::testing::MustSh;
using vover::testing::ReadText;
using vover::testing::Sandbox;
using vover::testing::Sh;
using vover::testing::WriteText;

// The same uid is given to the `systemd-resolve` user and set as owner of `/run/systemd/resolve`,
// so the two must agree.
constexpr int kResolveUid = 981;

// Strips only trailing newlines and spaces, such as the newline that ends `busctl` and `dig`
// output.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Polls every 50 ms until the limit, then checks once more, so a condition that becomes true just
// at the deadline still passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Resolved names a link object by its interface index with the leading digit escaped as `_3` plus
// that digit, e.g. index 7 gives `link/_37`. The value comes back in `busctl` text form, e.g.
// "a(iay) 1 2 4 127 0 0 153": one entry, family 2 (AF_INET), then four address bytes.
std::string linkProperty(const std::string& link, const std::string& prop) {
  return trim(Sh("busctl get-property org.freedesktop.resolve1 /org/freedesktop/resolve1/link/_3" +
                 std::to_string(LinkIndex(link)) + " org.freedesktop.resolve1.Link " + prop)
                  .out);
}

// `+short` prints only the answer records, so a failed lookup yields an empty string; one try with
// a 2 s timeout keeps misses quick.
std::string dig(const std::string& server, const std::string& name) {
  return trim(Sh("dig +short +time=2 +tries=1 @" + server + " " + name + " A").out);
}

// Takes the rcode from the header text "status: X," by slicing from after the 8 characters of
// "status: " up to the next comma. It returns "" when no header was printed, e.g. after a timeout.
std::string digStatus(const std::string& server, const std::string& name) {
  std::string out = Sh("dig +time=2 +tries=1 @" + server + " " + name + " A").out;
  auto pos = out.find("status: ");
  if (pos == std::string::npos) return "";
  return out.substr(pos + 8, out.find(',', pos) - pos - 8);
}

// The stub the backends point the host at, answering peer.zelk.
class Stub {
 public:
  // The resolver knows one peer, "peer" at 100.64.0.7. A start failure is reported as a non-fatal
  // expectation, so the case goes on and fails at its lookups.
  explicit Stub(const std::string& addr) : r(resolver::New()) {
    r->UpdatePeers({{"peer", *base::Addr::Parse("100.64.0.7"), base::Addr()}});
    base::Error err = r->Start(addr);
    EXPECT_FALSE(err) << err.Message();
  }
  ~Stub() { r->Stop(); }

 private:
  std::unique_ptr<resolver::Resolver> r;
};

// One private host for every case: /etc and /var overlays, a tmpfs /run with the bus,
// systemd-resolved running, the links "zelk" (the mesh link) and "eth0" (an uplink whose DNS
// server is 192.168.7.1).
class Daemons : public ::testing::Environment {
 public:
  // Static so that every test reaches the one sandbox, which is built once for the whole suite.
  static Sandbox* sb;
  static std::string debs;

  // Order matters. The overlays go in before anything writes to `/etc` or `/var`. The user and the
  // directory it owns come before resolved starts. The links and resolv.conf come before the bus
  // and the daemon that read them.
  void SetUp() override {
    debs = vover::testing::FetchDebs("dns-daemons",
                                     {"systemd-resolved", "network-manager", "libndp0"});
    sb = new Sandbox();
    sb->Overlay("/etc");
    sb->Overlay("/var");
    sb->PrivateRunAndSys();
    sb->AddUser("systemd-resolve", kResolveUid);
    std::string id = std::to_string(kResolveUid);
    MustSh("mkdir -p /run/systemd/resolve && chown " + id + ":" + id + " /run/systemd/resolve");
    MustSh("ip link add zelk type veth peer name zelkp && ip link set zelkp up");
    MustSh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up");
    MustSh("ip addr add 192.168.7.1/24 dev eth0p");
    MustSh("ip addr add 100.64.0.5/24 dev zelk && ip link set zelk up");
    MustSh("ip addr add 192.168.7.2/24 dev eth0 && ip link set eth0 up");
    WriteText("/etc/resolv.conf", "nameserver 192.168.7.1\n");
    sb->StartBus();
    sb->Start("resolved", {debs + "/systemd-resolved/lib/systemd/systemd-resolved"});
    ASSERT_TRUE(sb->WaitForName("org.freedesktop.resolve1")) << sb->Helper("resolved")->Log();
  }

  void TearDown() override {
    delete sb;
    sb = nullptr;
  }
};
Sandbox* Daemons::sb = nullptr;
std::string Daemons::debs;
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Daemons);

// The interface comes first in the brace list; `UnknownLink` replaces it through
// `cfg.TunInterface`.
Config stubConfig(const std::string& addr) {
  return Config{"zelk", addr, {"zelk"}, {"zelk"}};
}

TEST(Resolved, ApplyRoutesTheMeshZoneToTheStubAndRestoreTakesItBack) {
  Stub stub("127.0.0.153:53");
  auto b = newSystemdResolved();
  ASSERT_TRUE(b) << b.Err().Message();
  ASSERT_FALSE((*b)->Apply(stubConfig("127.0.0.153:53")));
  EXPECT_EQ(linkProperty("zelk", "DNS"), "a(iay) 1 2 4 127 0 0 153");
  EXPECT_NE(linkProperty("zelk", "Domains").find("\"zelk\""), std::string::npos);
  // "b false" means resolved does not send names outside the link's domains to the stub.
  EXPECT_EQ(linkProperty("zelk", "DefaultRoute"), "b false");
  EXPECT_EQ(dig("127.0.0.53", "peer.zelk"), "100.64.0.7");

  ASSERT_FALSE((*b)->Restore());
  EXPECT_EQ(linkProperty("zelk", "DNS"), "a(iay) 0");
  EXPECT_EQ(linkProperty("zelk", "Domains"), "a(sb) 0");
  EXPECT_NE(dig("127.0.0.53", "peer.zelk"), "100.64.0.7");
}

TEST(Resolved, AStubOnAnotherPortIsReachedThroughSetLinkDNSEx) {
  Stub stub("127.0.0.153:5354");
  auto b = newSystemdResolved();
  ASSERT_TRUE(b);
  ASSERT_FALSE((*b)->Apply(stubConfig("127.0.0.153:5354")));
  // The extended form carries the port (5354) and an empty server name, which the plain DNS
  // property cannot hold.
  EXPECT_EQ(linkProperty("zelk", "DNSEx"), "a(iayqs) 1 2 4 127 0 0 153 5354 \"\"");
  EXPECT_EQ(dig("127.0.0.53", "peer.zelk"), "100.64.0.7");
  ASSERT_FALSE((*b)->Restore());
  EXPECT_EQ(linkProperty("zelk", "DNSEx"), "a(iayqs) 0");
}

TEST(Resolved, UnknownLink) {
  auto b = newSystemdResolved();
  ASSERT_TRUE(b);
  Config cfg = stubConfig("127.0.0.153:53");
  cfg.TunInterface = "nolink0";
  base::Error err = (*b)->Apply(cfg);
  ASSERT_TRUE(err);
  // `rfind(prefix, 0) == 0` is a prefix test: the error must begin with the interface text.
  EXPECT_EQ(err.Message().rfind("interface \"nolink0\": ", 0), 0u) << err.Message();
}

// The manager picks systemd-resolved for a host whose resolv.conf is resolved's stub file,
// refuses other names at the stub (resolved sends it only the mesh zone) and leaves the host
// as it was.
TEST(Resolved, ManagerEndToEnd) {
  // The manager recognises systemd-resolved from this stub file's contents, and the test checks
  // afterward that the file is left untouched.
  const std::string resolvConf =
      "# This is /run/systemd/resolve/stub-resolv.conf managed by man:systemd-resolved(8).\n"
      "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
  WriteText("/etc/resolv.conf", resolvConf);
  auto mgr = New();
  ManagerConfig cfg;
  cfg.TunInterface = "zelk";
  cfg.ClientIP = *base::Addr::Parse("100.64.0.5");
  cfg.SelfHostname = "me";
  cfg.InitialPeers = {{"100.64.0.7", "", "peer"}};
  ASSERT_FALSE(mgr->Configure(cfg));
  EXPECT_EQ(linkProperty("zelk", "DNS"), "a(iay) 1 2 4 127 0 0 153");
  EXPECT_EQ(dig("127.0.0.53", "peer.zelk"), "100.64.0.7");
  EXPECT_EQ(dig("127.0.0.53", "me.zelk"), "100.64.0.5");
  // Resolved sends the stub only the mesh zone, and the stub refuses any other name asked of it
  // directly.
  EXPECT_EQ(digStatus("127.0.0.153", "example.com"), "REFUSED");
  ASSERT_FALSE(mgr->Cleanup());
  EXPECT_EQ(linkProperty("zelk", "DNS"), "a(iay) 0");
  EXPECT_EQ(ReadText("/etc/resolv.conf"), resolvConf);
  // Puts back the suite's baseline resolv.conf for the cases that run after this one.
  WriteText("/etc/resolv.conf", "nameserver 192.168.7.1\n");
}

// NetworkManager with profiles for both links, in the DNS mode a case asks for.
class NetworkManagerTest : public ::testing::Test {
 protected:
  // Stops NetworkManager after each case, so every `startNM` begins from a daemon that is not
  // running.
  void TearDown() override { Daemons::sb->Stop("nm"); }

  void startNM(const std::string& dnsMode, const std::string& rcManager) {
    Sandbox* sb = Daemons::sb;
    // Links are brought down and flushed so that NetworkManager assigns the addresses from the
    // profiles itself. `Sh` rather than `MustSh`, since the first call may find nothing to flush.
    Sh("ip link set zelk down; ip addr flush dev zelk; ip link set eth0 down; ip addr flush dev "
       "eth0");
    MustSh(
        "rm -rf /etc/NetworkManager /var/lib/NetworkManager /run/NetworkManager && mkdir -p "
        "/etc/NetworkManager/system-connections /var/lib/NetworkManager");
    WriteText("/etc/NetworkManager/NetworkManager.conf",
              "[main]\nplugins=keyfile\ndns=" + dnsMode + "\nrc-manager=" + rcManager +
                  "\n[device]\nmatch-device=*\nmanaged=1\n");
    WriteText(kZelkProfile,
              "[connection]\nid=zelk\ntype=ethernet\ninterface-name=zelk\n"
              "[ipv4]\nmethod=manual\naddress1=100.64.0.5/24\n[ipv6]\nmethod=disabled\n");
    WriteText("/etc/NetworkManager/system-connections/eth0.nmconnection",
              "[connection]\nid=eth0\ntype=ethernet\ninterface-name=eth0\n"
              "[ipv4]\nmethod=manual\naddress1=192.168.7.2/24\ngateway=192.168.7.1\n"
              "dns=192.168.7.1;\ndns-search=lan;\n[ipv6]\nmethod=disabled\n");
    // NetworkManager's keyfile plugin ignores connection files that are readable by others, so the
    // profiles must be mode 600.
    MustSh("chmod 600 /etc/NetworkManager/system-connections/*");
    // Emptied so the waits below see what NetworkManager writes, not a leftover file.
    WriteText("/etc/resolv.conf", "");
    sb->Start("nm",
              {Daemons::debs + "/network-manager/usr/sbin/NetworkManager", "--no-daemon",
               "--config=/etc/NetworkManager/NetworkManager.conf"},
              {"LD_LIBRARY_PATH=" + Daemons::debs + "/libndp0/usr/lib/x86_64-linux-gnu"});
    ASSERT_TRUE(sb->WaitForName("org.freedesktop.NetworkManager")) << sb->Helper("nm")->Log();
    for (const char* dev : {"zelk", "eth0"}) {
      // "u 100" is the `busctl` text for the uint32 state 100, NetworkManager's activated state.
      ASSERT_TRUE(eventually([&] { return deviceState(dev) == "u 100"; }, 20s))
          << dev << " not activated: " << deviceState(dev) << "\n"
          << sb->Helper("nm")->Log();
    }
  }

  static std::string deviceState(const std::string& iface) {
    std::string path = trim(Sh("busctl call org.freedesktop.NetworkManager "
                               "/org/freedesktop/NetworkManager org.freedesktop.NetworkManager "
                               "GetDeviceByIpIface s " +
                               iface)
                                .out);
    // A found device comes back as `o "/path"`. With no quote, e.g. on an error, the raw output is
    // returned so the failure message shows it.
    auto q = path.find('"');
    if (q == std::string::npos) return path;
    path = path.substr(q + 1, path.rfind('"') - q - 1);
    return trim(Sh("busctl get-property org.freedesktop.NetworkManager " + path +
                   " org.freedesktop.NetworkManager.Device State")
                    .out);
  }

  static bool firstNameserverIs(const std::string& text, const std::string& ip) {
    auto pos = text.find("nameserver ");
    // Checks only the first nameserver line, 11 characters past its start. Including the newline
    // in the comparison keeps a longer address with the same prefix from matching.
    return pos != std::string::npos && text.compare(pos + 11, ip.size() + 1, ip + "\n") == 0;
  }

  static constexpr const char* kZelkProfile =
      "/etc/NetworkManager/system-connections/zelk.nmconnection";
};

TEST_F(NetworkManagerTest, OwnDNSHandlingKeepsTheHostsServers) {
  // With `dns=default` and `rc-manager=file`, NetworkManager writes resolv.conf itself, so no
  // split DNS is possible.
  startNM("default", "file");
  ASSERT_TRUE(eventually([] {
    return ReadText("/etc/resolv.conf").find("nameserver 192.168.7.1") != std::string::npos;
  })) << ReadText("/etc/resolv.conf");
  const std::string before = ReadText("/etc/resolv.conf");
  const std::string profile = ReadText(kZelkProfile);

  auto b = newNetworkManager();
  ASSERT_TRUE(b) << b.Err().Message();
  ASSERT_FALSE((*b)->Apply(stubConfig("127.0.0.153:53")));
  EXPECT_FALSE((*b)->SupportsSplitDNS());
  ASSERT_TRUE(eventually([] {
    return ReadText("/etc/resolv.conf").find("127.0.0.153") != std::string::npos;
  })) << ReadText("/etc/resolv.conf");
  std::string applied = ReadText("/etc/resolv.conf");
  // The stub must come first while the uplink's server stays listed behind it.
  EXPECT_TRUE(firstNameserverIs(applied, "127.0.0.153")) << applied;
  EXPECT_NE(applied.find("nameserver 192.168.7.1"), std::string::npos) << applied;

  ASSERT_FALSE((*b)->Restore());
  EXPECT_TRUE(eventually([&] { return ReadText("/etc/resolv.conf") == before; }))
      << ReadText("/etc/resolv.conf");
  // The backend must not touch the saved profile on disk.
  EXPECT_EQ(ReadText(kZelkProfile), profile) << "only the applied connection changes";
}

TEST_F(NetworkManagerTest, UnknownDeviceAndOtherPortFail) {
  startNM("default", "file");
  auto b = newNetworkManager();
  ASSERT_TRUE(b);
  Config cfg = stubConfig("127.0.0.153:53");
  cfg.TunInterface = "tun9";
  EXPECT_EQ((*b)->Apply(cfg).Message().rfind("GetDeviceByIpIface \"tun9\": ", 0), 0u);
  // Only port 53 can be handed to NetworkManager here, so a stub on 5354 must make `Apply` fail.
  EXPECT_TRUE((*b)->Apply(stubConfig("127.0.0.153:5354")));
  // Restore still succeeds after the failed applies.
  EXPECT_FALSE((*b)->Restore());
}

// With systemd-resolved behind it, NetworkManager routes the mesh zone to the stub and every
// other name to the uplink's server.
TEST_F(NetworkManagerTest, SplitThroughSystemdResolved) {
  // NetworkManager hands DNS to resolved and leaves resolv.conf alone, so the zone can be split
  // per link.
  startNM("systemd-resolved", "unmanaged");
  ASSERT_TRUE(eventually([] { return linkProperty("eth0", "DNS") == "a(iay) 1 2 4 192 168 7 1"; }))
      << linkProperty("eth0", "DNS");
  Stub stub("127.0.0.153:53");
  auto b = newNetworkManager();
  ASSERT_TRUE(b);
  ASSERT_FALSE((*b)->Apply(stubConfig("127.0.0.153:53")));
  EXPECT_TRUE((*b)->SupportsSplitDNS());
  ASSERT_TRUE(eventually([] { return linkProperty("zelk", "DNS") == "a(iay) 1 2 4 127 0 0 153"; }))
      << linkProperty("zelk", "DNS");
  EXPECT_EQ(dig("127.0.0.53", "peer.zelk"), "100.64.0.7");
  EXPECT_EQ(linkProperty("eth0", "DNS"), "a(iay) 1 2 4 192 168 7 1");
  // "b true" keeps every other name going to the uplink's server.
  EXPECT_EQ(linkProperty("eth0", "DefaultRoute"), "b true");

  ASSERT_FALSE((*b)->Restore());
  EXPECT_TRUE(eventually([] { return linkProperty("zelk", "DNS") == "a(iay) 0"; }))
      << linkProperty("zelk", "DNS");
  EXPECT_EQ(linkProperty("eth0", "DNS"), "a(iay) 1 2 4 192 168 7 1");
}

}  // namespace
}  // namespace vover::tundns::host
