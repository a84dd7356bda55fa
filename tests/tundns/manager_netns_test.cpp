// The mesh DNS manager on real sockets: with scripted host backends in a fresh network
// namespace per case, and end to end over the real backend chain with getent and a dnsmasq
// upstream, /etc overlaid in the test's private mount namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "log/log.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "tundns/linux_dns.hpp"

namespace vover::tundns {
namespace {

using namespace std::chrono_literals;
using vover::testing::HelperProcess;
using vover::testing::MustSh;
using vover::testing::ReadText;
using vover::testing::Sh;
using vover::testing::TempDir;
using vover::testing::WriteText;

base::Addr ip(const char* s) {
  return *base::Addr::Parse(s);
}

// Trailing newlines and spaces are removed so that command output compares with plain strings.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string dig(const std::string& server, const std::string& name, const char* type = "A") {
  return trim(Sh("dig +short +time=1 +tries=1 -p " + server.substr(server.rfind(':') + 1) + " @" +
                 server.substr(0, server.rfind(':')) + " " + name + " " + type)
                  .out);
}

// The server here is a bare address on the default port. The status word runs from after "status:
// " to the next comma, so "status: REFUSED, id" gives "REFUSED". Output without a header gives "".
std::string digStatus(const std::string& server, const std::string& name) {
  std::string out = Sh("dig +time=1 +tries=1 @" + server + " " + name + " A").out;
  auto pos = out.find("status: ");
  if (pos == std::string::npos) return "";
  return out.substr(pos + 8, out.find(',', pos) - pos - 8);
}

// Holds a UDP port, as another DNS server on the host would.
class PortHolder {
 public:
  // Binding an IPv4 UDP socket for as long as the object lives keeps the stub away from that
  // address and port. Only the 4 address bytes are copied.
  explicit PortHolder(const std::string& addr) {
    auto ap = base::AddrPort::Parse(addr);
    EXPECT_TRUE(ap);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ap->Port());
    std::memcpy(&sa.sin_addr, ap->Address().Data(), 4);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << addr;
  }
  ~PortHolder() { ::close(fd); }

 private:
  int fd = -1;
};

// This returns true when nothing holds the address and port, which shows that the stub has let go
// of it.
bool canBind(const std::string& addr) {
  auto ap = base::AddrPort::Parse(addr);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap->Port());
  std::memcpy(&sa.sin_addr, ap->Address().Data(), 4);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// dnsmasq on 127.0.0.1:53 answering *.example.test with 10.9.9.9.
class Upstream {
 public:
  // dnsmasq runs with no config file, no resolv.conf and no hosts file, so its only answers are
  // for example.test. The wait polls TCP 53, on which dnsmasq listens as well as UDP.
  Upstream() {
    EXPECT_TRUE(proc.Start(
        {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
         "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
         "--log-queries", "--log-facility=-", "--address=/example.test/10.9.9.9"},
        dir.File("dnsmasq.log")));
    EXPECT_TRUE(vover::testing::WaitForTcp("127.0.0.1", 53)) << proc.Log();
  }
  TempDir dir;
  HelperProcess proc;
};

// A host backend whose answers the case sets, recording what it is given.
struct Script {
  // All fakes of one case share this record: each Config passed to Apply, in order, and the number
  // of Restore calls.
  std::vector<host::Config> applied;
  int restores = 0;
};

class FakeBackend : public host::Manager {
 public:
  FakeBackend(std::string name, Script* s, base::Error applyErr = {}, bool split = false,
              base::Error restoreErr = {})
      : name_(std::move(name)),
        s_(s),
        applyErr_(applyErr),
        split_(split),
        restoreErr_(restoreErr) {}
  // Apply records the config before returning the preset error, so failed attempts are counted
  // too.
  base::Error Apply(const host::Config& c) override {
    s_->applied.push_back(c);
    return applyErr_;
  }
  std::string Name() const override { return name_; }
  base::Error Restore() override {
    s_->restores++;
    return restoreErr_;
  }
  bool SupportsSplitDNS() const override { return split_; }

 private:
  std::string name_;
  Script* s_;
  base::Error applyErr_;
  bool split_;
  base::Error restoreErr_;
};

class ManagerNetns : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    log::SetLevel(log::Level::kDebug);
    MustSh("ip addr add 100.64.0.5/32 dev lo");
    resolvConf = dir.File("resolv.conf");
    WriteText(resolvConf, "nameserver 127.0.0.1\nnameserver 100.64.0.5\n");
  }

  // A manager over the chain `make` builds.
  std::unique_ptr<Manager> manager(std::function<BackendChain()> make) {
    Options opts;
    opts.detectChain = std::move(make);
    opts.resolvConfPath = resolvConf;
    return NewWithOptions(opts);
  }

  static ManagerConfig config() {
    ManagerConfig cfg;
    cfg.TunInterface = "zelk";
    cfg.ClientIP = ip("100.64.0.5");
    cfg.InitialPeers = {{"100.64.0.7", "fd00::7", "peer"}};
    return cfg;
  }

  TempDir dir;
  std::string resolvConf;
  Script script;
};

TEST_F(ManagerNetns, FirstWorkingBackendWinsAndForwardsOtherNames) {
  Upstream up;
  fakes::LogCapture logs;
  auto m = manager([&] {
    BackendChain c;
    c.push_back(
        std::make_unique<FakeBackend>("systemd-resolved", &script, base::Error::New("boom")));
    c.push_back(std::make_unique<FakeBackend>("direct", &script));
    return c;
  });
  ASSERT_FALSE(m->Configure(config()));
  ASSERT_EQ(script.applied.size(), 2u);
  const host::Config& c = script.applied[1];
  EXPECT_EQ(c.TunInterface, "zelk");
  EXPECT_EQ(c.ServerAddr, "127.0.0.153:53");
  EXPECT_EQ(c.MatchDomains, (std::vector<std::string>{"zelk"}));
  EXPECT_EQ(c.SearchDomains, (std::vector<std::string>{"zelk"}));
  EXPECT_EQ(logs.Count(log::Level::kDebug, "host DNS backend Apply failed, trying next"), 1u);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "mesh DNS configured"), 1u);
  EXPECT_TRUE(logs.Has("backend=direct")) << logs.All();

  EXPECT_EQ(dig("127.0.0.153:53", "peer.zelk"), "100.64.0.7");
  // The name match ignores case, and the peer's IPv6 text answers AAAA.
  EXPECT_EQ(dig("127.0.0.153:53", "PEER.zelk", "AAAA"), "fd00::7");
  // Not split: the stub is the host's resolver and forwards (the own address, also a
  // nameserver of the file, is not asked).
  EXPECT_EQ(dig("127.0.0.153:53", "www.example.test"), "10.9.9.9");

  // A second Configure is refused and leaves the first one's stub serving.
  EXPECT_EQ(m->Configure(config()).Message(), "tundns: already configured");
  EXPECT_EQ(dig("127.0.0.153:53", "peer.zelk"), "100.64.0.7") << "the first configuration serves";

  // Cleanup restores once and releases the port. A second Cleanup does nothing and makes no
  // further Restore.
  ASSERT_FALSE(m->Cleanup());
  EXPECT_EQ(script.restores, 1);
  EXPECT_TRUE(canBind("127.0.0.153:53")) << "the stub is stopped";
  EXPECT_FALSE(m->Cleanup());
  EXPECT_EQ(script.restores, 1);
}

// No Upstream runs here. With a split backend, the stub answers REFUSED for names outside the
// mesh, but it still answers mesh names.
TEST_F(ManagerNetns, SplitBackendMakesTheStubRefuseOtherNames) {
  auto m = manager([&] {
    BackendChain c;
    c.push_back(std::make_unique<FakeBackend>("systemd-resolved", &script, base::Error(), true));
    return c;
  });
  ASSERT_FALSE(m->Configure(config()));
  EXPECT_EQ(digStatus("127.0.0.153", "www.example.test"), "REFUSED");
  EXPECT_EQ(dig("127.0.0.153:53", "peer.zelk"), "100.64.0.7");
  ASSERT_FALSE(m->Cleanup());
}

TEST_F(ManagerNetns, AllBackendsFailingStopsTheStub) {
  auto m = manager([&] {
    BackendChain c;
    c.push_back(
        std::make_unique<FakeBackend>("systemd-resolved", &script, base::Error::New("boom")));
    c.push_back(std::make_unique<FakeBackend>("direct", &script, base::Error::New("bad")));
    return c;
  });
  // The error joins each backend's "name: message" with "; ". The stub is released, a later
  // AddPeer does no harm, and Cleanup has no Restore to run.
  EXPECT_EQ(m->Configure(config()).Message(),
            "all host DNS backends failed: systemd-resolved: boom; direct: bad");
  EXPECT_TRUE(canBind("127.0.0.153:53"));
  m->AddPeer({"100.64.0.8", "", "late"});
  EXPECT_FALSE(m->Cleanup());
  EXPECT_EQ(script.restores, 0);
}

TEST_F(ManagerNetns, StubMovesToTheNextFreeCandidate) {
  struct Case {
    std::vector<std::string> taken;
    std::string want;  // the stub's address, or the start of the error
  };
  const Case cases[] = {
      {{"127.0.0.153:53"}, "100.64.0.5:53"},
      {{"127.0.0.153:53", "100.64.0.5:53"}, "100.64.0.5:5354"},
      {{"127.0.0.153:53", "100.64.0.5:53", "100.64.0.5:5354"}, "127.0.0.153:5354"},
      {{"127.0.0.153:53", "100.64.0.5:53", "100.64.0.5:5354", "127.0.0.153:5354"},
       "start stub resolver: dns udp listen on 127.0.0.153:5354: "},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (const auto& t : c.taken) holders.push_back(std::make_unique<PortHolder>(t));
    // Script is reset per case, and the holders are freed at the end of each pass, so no case sees
    // the ports held by another.
    script = Script();
    auto m = manager([&] {
      BackendChain chain;
      chain.push_back(std::make_unique<FakeBackend>("direct", &script));
      return chain;
    });
    base::Error err = m->Configure(config());
    if (c.want.rfind("start stub resolver", 0) == 0) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
      EXPECT_TRUE(script.applied.empty()) << "no backend is asked without a stub";
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(script.applied.size(), 1u);
    EXPECT_EQ(script.applied[0].ServerAddr, c.want);
    EXPECT_EQ(dig(c.want, "peer.zelk"), "100.64.0.7") << c.want;
    EXPECT_FALSE(m->Cleanup());
  }
}

TEST_F(ManagerNetns, NamesFollowThePeerCalls) {
  auto m = manager([&] {
    BackendChain c;
    c.push_back(std::make_unique<FakeBackend>("direct", &script));
    return c;
  });
  ManagerConfig cfg = config();
  cfg.SelfHostname = "me";
  cfg.ClientIPv6 = ip("fd00::5");
  // The own name "me" maps to ClientIP and ClientIPv6, ahead of the peer entry that claims "me"
  // with 100.64.0.9.
  cfg.InitialPeers.push_back({"100.64.0.9", "", "me"});  // the own entry wins the clash
  ASSERT_FALSE(m->Configure(cfg));
  const std::string s = "127.0.0.153:53";
  EXPECT_EQ(dig(s, "me.zelk"), "100.64.0.5");
  EXPECT_EQ(dig(s, "me.zelk", "AAAA"), "fd00::5");

  // UpdatePeers replaces the whole map. Peer "a" carries an IPv4 text in its IPv6 field, and "b"
  // has an unparsable address.
  m->UpdatePeers(
      {{"100.64.0.10", "100.64.0.11", "a"}, {"bad-ip", "", "b"}, {"100.64.0.12", "", ""}});
  EXPECT_EQ(dig(s, "a.zelk"), "100.64.0.10");
  EXPECT_EQ(dig(s, "a.zelk", "AAAA"), "") << "an IPv4 text in the IPv6 field gives no AAAA";
  EXPECT_EQ(dig(s, "peer.zelk"), "") << "the whole map was replaced";
  EXPECT_EQ(dig(s, "b.zelk"), "");
  EXPECT_EQ(dig(s, "me.zelk"), "100.64.0.5") << "the own name survives every update";

  m->AddPeer({"100.64.0.13", "", "late"});
  m->AddPeer({"100.64.0.14", "", ""});
  EXPECT_EQ(dig(s, "late.zelk"), "100.64.0.13");
  m->RemovePeer("late");
  m->RemovePeer("100.64.0.99");
  EXPECT_EQ(dig(s, "late.zelk"), "100.64.0.13");
  m->RemovePeer("100.64.0.13");
  EXPECT_EQ(dig(s, "late.zelk"), "");
  ASSERT_FALSE(m->Cleanup());
  // Peer calls after Cleanup must return without effect or crash.
  m->AddPeer({"100.64.0.15", "", "after"});
  m->UpdatePeers({});
  m->RemovePeer("100.64.0.10");
}

TEST_F(ManagerNetns, HostWithoutUsableUpstreamsGetsThePublicResolvers) {
  for (const char* text : {"nameserver 127.0.0.53\n", "nameserver 100.64.0.5\n"}) {
    WriteText(resolvConf, text);
    fakes::LogCapture logs;
    auto m = manager([&] {
      BackendChain c;
      c.push_back(std::make_unique<FakeBackend>("direct", &script));
      return c;
    });
    ASSERT_FALSE(m->Configure(config()));
    // The answer is ignored. The query is only there to trigger forwarding, so its upstreams show
    // in the log.
    dig("127.0.0.153:53", "www.example.test");
    // This namespace has no route out: each forward fails at once, naming its upstream.
    EXPECT_TRUE(logs.Has("upstream=\"1.1.1.1:53\"")) << text << logs.All();
    EXPECT_TRUE(logs.Has("upstream=\"8.8.8.8:53\"")) << text;
    EXPECT_FALSE(logs.Has("upstream=\"100.64.0.5")) << text;
    ASSERT_FALSE(m->Cleanup());
  }
}

TEST_F(ManagerNetns, RestoreFailureIsReturnedAndTheStubStillStops) {
  fakes::LogCapture logs;
  auto m = manager([&] {
    BackendChain c;
    c.push_back(std::make_unique<FakeBackend>("direct", &script, base::Error(), false,
                                              base::Error::New("disk gone")));
    return c;
  });
  ASSERT_FALSE(m->Configure(config()));
  // Cleanup returns Restore's error and logs a warning, yet it still releases the stub, and the
  // second Cleanup finds nothing left to do.
  EXPECT_EQ(m->Cleanup().Message(), "disk gone");
  EXPECT_EQ(logs.Count(log::Level::kWarn, "failed to restore host DNS config"), 1u);
  EXPECT_TRUE(canBind("127.0.0.153:53"));
  EXPECT_FALSE(m->Cleanup());
}

TEST_F(ManagerNetns, DroppingAConfiguredManagerPutsTheHostBack) {
  auto m = manager([&] {
    BackendChain c;
    c.push_back(std::make_unique<FakeBackend>("direct", &script));
    return c;
  });
  ASSERT_FALSE(m->Configure(config()));
  // Destroying a configured manager without Cleanup still calls Restore once and frees the stub's
  // port.
  m.reset();
  EXPECT_EQ(script.restores, 1);
  EXPECT_TRUE(canBind("127.0.0.153:53"));
}

// The real backend chain on a host with a plain resolv.conf (no bus, no resolvconf): the
// direct backend, and names resolved by glibc.
class ManagerEndToEnd : public ::testing::Test {
 protected:
  // /etc is overlaid, so writing /etc/resolv.conf stays inside the sandbox. No bus is started, and
  // a systemctl stub that exits 3 comes first on PATH, so resolved reads as inactive. zelk is up
  // with the client address on a /24.
  void SetUp() override {
    sb.Overlay("/etc");
    sb.PrivateRunAndSys();
    Sh("ip link del zelk");
    MustSh(
        "ip link add zelk type veth peer name zelkp && ip addr add 100.64.0.5/24 dev zelk && "
        "ip link set zelk up && ip link set zelkp up");
    std::string bin = sb.Scratch() + "/bin";
    MustSh("mkdir -p " + bin);
    WriteText(bin + "/systemctl", "#!/bin/sh\nexit 3\n");
    ::chmod((bin + "/systemctl").c_str(), 0755);
    const char* p = std::getenv("PATH");
    oldPath = p ? p : "";
    ::setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    WriteText("/etc/resolv.conf", original);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    Sh("ip link del zelk");
  }

  const std::string original =
      "# host resolvers\nnameserver 127.0.0.1\nsearch lan\noptions edns0\n";
  vover::testing::Sandbox sb;
  std::string oldPath;
};

TEST_F(ManagerEndToEnd, GetentResolvesMeshNamesAndForwardsTheRest) {
  Upstream up;
  for (bool taken : {false, true}) {
    std::unique_ptr<PortHolder> other;
    if (taken) other = std::make_unique<PortHolder>("127.0.0.153:53");
    // New() uses the real detection and backend chain.
    auto m = New();
    ManagerConfig cfg;
    cfg.TunInterface = "zelk";
    cfg.ClientIP = ip("100.64.0.5");
    cfg.InitialPeers = {{"100.64.0.7", "", "peer"}};
    ASSERT_FALSE(m->Configure(cfg));
    std::string now = ReadText("/etc/resolv.conf");
    // The rewritten file starts with a header and the stub's address, and the mesh domain is put
    // ahead of the original search domain "lan".
    EXPECT_EQ(now.rfind(std::string("# generated by zelk mesh\nnameserver ") +
                            (taken ? "100.64.0.5" : "127.0.0.153") + "\nsearch zelk lan\n",
                        0),
              0u)
        << now;
    EXPECT_EQ(trim(Sh("getent hosts peer.zelk").out), "100.64.0.7      peer.zelk");
    // The short name resolves through the "search zelk" line that glibc reads.
    EXPECT_EQ(trim(Sh("getent hosts peer").out), "100.64.0.7      peer.zelk") << "search zelk";
    EXPECT_EQ(trim(Sh("getent hosts www.example.test").out), "10.9.9.9        www.example.test");
    ASSERT_FALSE(m->Cleanup());
    // After Cleanup the file is byte for byte the original again, and mesh names no longer
    // resolve.
    EXPECT_EQ(ReadText("/etc/resolv.conf"), original);
    EXPECT_NE(Sh("getent hosts peer.zelk").status, 0);
  }
}

}  // namespace
}  // namespace vover::tundns
