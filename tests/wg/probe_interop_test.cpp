// The path probe against Debian's wireguard-go as the responder, set up with wireguard-tools'
// `wg` over its UAPI socket, in a namespace reached over veth; and against a cookie-issuing
// front (cookiefront, on wireguard-go's own CookieChecker) that also sends forgeries.
//
// The test process has its own mount namespace (the netns test main): a private tmpfs on
// /run/wireguard keeps the responders' UAPI sockets away from every other test's.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "wg/keys.hpp"
#include "wg/probe.hpp"

namespace vover::wg::probe {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::MustSh;
using testing::Sh;

constexpr const char* kOurV4 = "10.99.0.1";
constexpr const char* kNodeV4 = "10.99.0.2";
constexpr const char* kNodeV6 = "fd99::2";

std::string cookieFrontBin() {
  return testing::BuildDir() + "/tests/wg/cookiefront/cookiefront";
}

// Raw private and public keys, plus the public key's text form as passed to `wg set` and printed
// by `wg show`.
struct Keypair {
  Key priv{};
  Key pub{};
  std::string pubText;
};

// Generates a key pair and parses the public text back, so both raw and text forms are available.
Keypair newKeys() {
  auto kp = generateWGKeypair();
  EXPECT_TRUE(kp);
  Keypair k;
  k.priv = kp->privateKey;
  k.pubText = kp->publicKey;
  auto pub = ParseKey(kp->publicKey);
  EXPECT_TRUE(pub);
  k.pub = *pub;
  return k;
}

class WGProbeInteropTest : public ::testing::Test {
 protected:
  // Mounted once for the whole suite with mode 0700. mkdir's result is not checked, since the
  // directory may already exist.
  static void SetUpTestSuite() {
    ::mkdir("/run/wireguard", 0755);
    ASSERT_EQ(::mount("wgprobe", "/run/wireguard", "tmpfs", 0, "mode=0700"), 0)
        << "tmpfs on /run/wireguard: " << std::strerror(errno);
  }
  // MNT_DETACH detaches the mount at once even if sockets beneath it are still in use.
  static void TearDownTestSuite() { ::umount2("/run/wireguard", MNT_DETACH); }

  // Each test gets a fresh namespace, veth pair and keys. nodad skips duplicate address detection,
  // so the IPv6 addresses are usable at once.
  void SetUp() override {
    node_ = std::make_unique<testing::NetNs>("wgpn");
    veth_ = std::make_unique<testing::Veth>("wgpa", "", "wgpb", node_->Name());
    MustSh(std::string("ip addr add ") + kOurV4 + "/24 dev wgpa");
    MustSh("ip -6 addr add fd99::1/64 dev wgpa nodad");
    MustSh("ip link set wgpa up");
    node_->MustExec(std::string("ip addr add ") + kNodeV4 + "/24 dev wgpb");
    node_->MustExec(std::string("ip -6 addr add ") + kNodeV6 + "/64 dev wgpb nodad");
    node_->MustExec("ip link set wgpb up");
    server_ = newKeys();
    client_ = newKeys();
  }

  // Helpers are stopped before the veth and namespace they use are removed.
  void TearDown() override {
    for (auto& p : helpers_) p->Stop();
    helpers_.clear();
    veth_.reset();
    node_.reset();
  }

  // `wg set` reads the private key from a file: base64 plus a newline, limited to mode 0600.
  std::string writeKey(const Key& k, const std::string& name) {
    std::string path = dir_.File(name);
    testing::WriteText(path, KeyToBase64(k) + "\n");
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // wireguard-go in the node's namespace, listening on `port`, with `peer` as its one peer.
  std::string startResponder(int port, const std::string& peerPub) {
    // The unique interface name keeps several responders' UAPI sockets apart.
    std::string name = testing::UniqueName("wgs");
    auto p = std::make_unique<HelperProcess>();
    EXPECT_TRUE(p->Start({"wireguard-go", "-f", name}, dir_.File(name + ".log"), node_->Name(),
                         {"LOG_LEVEL=verbose"}));
    // `wg set` needs the UAPI socket, so configuration waits until it appears.
    EXPECT_TRUE(testing::WaitForUnix("/run/wireguard/" + name + ".sock")) << p->Log();
    helpers_.push_back(std::move(p));
    node_->MustExec("wg set " + name + " listen-port " + std::to_string(port) + " private-key " +
                    writeKey(server_.priv, name + ".key") + " peer " + peerPub +
                    " allowed-ips 10.200.0.2/32");
    node_->MustExec("ip link set " + name + " up");
    return name;
  }

  // A 10 s timeout. If the endpoint does not parse, the failure is reported and Endpoint keeps its
  // default.
  ProbeOptions options(const std::string& endpoint) {
    ProbeOptions o;
    o.PrivateKey = client_.priv;
    o.PeerPublicKey = server_.pub;
    auto ep = base::AddrPort::Parse(endpoint);
    EXPECT_TRUE(ep) << endpoint;
    if (ep) o.Endpoint = *ep;
    o.Timeout = 10s;
    return o;
  }

  // The responder's latest handshake with `pub`, in Unix seconds (0: none).
  long latestHandshake(const std::string& name, const std::string& pub) {
    // Each output line is "<public key text>\t<Unix seconds>"; a peer that is not listed gives 0.
    auto r = node_->Exec("wg show " + name + " latest-handshakes");
    for (size_t at = 0; at < r.out.size();) {
      size_t end = r.out.find('\n', at);
      // A last line with no trailing newline ends at the end of the output.
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(at, end - at);
      at = end + 1;
      auto tab = line.find('\t');
      if (tab != std::string::npos && line.substr(0, tab) == pub) {
        return std::stol(line.substr(tab + 1));
      }
    }
    return 0;
  }

  // The responder records a handshake on its own schedule, so this polls every 50 ms for up to 10
  // s.
  bool waitHandshakeRecorded(const std::string& name, const std::string& pub) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (latestHandshake(name, pub) > 0) return true;
    }
    return false;
  }

  std::string logs() {
    std::string s;
    for (auto& p : helpers_) s += p->Log();
    return s;
  }

  testing::TempDir dir_{"wgprobe"};
  std::unique_ptr<testing::NetNs> node_;
  std::unique_ptr<testing::Veth> veth_;
  Keypair server_, client_;
  std::vector<std::unique_ptr<HelperProcess>> helpers_;
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST_F(WGProbeInteropTest, HandshakeCompletesAndTheResponderRecordsIt) {
  auto name = startResponder(51820, client_.pubText);
  EXPECT_EQ(latestHandshake(name, client_.pubText), 0);
  auto start = std::chrono::steady_clock::now();
  auto err = Probe(base::Context::Background(), options(std::string(kNodeV4) + ":51820"));
  EXPECT_FALSE(err) << err.Message() << "\n" << logs();
  // The first initiation is answered: no resend, no wait for a tick.
  EXPECT_LT(seconds(std::chrono::steady_clock::now() - start), 0.9);
  EXPECT_TRUE(waitHandshakeRecorded(name, client_.pubText)) << logs();

  // A second probe at once with the same key: its timestamp is newer, so it is not a replay.
  err = Probe(base::Context::Background(), options(std::string(kNodeV4) + ":51820"));
  EXPECT_FALSE(err) << err.Message() << "\n" << logs();
}

TEST_F(WGProbeInteropTest, IPv6Endpoint) {
  auto name = startResponder(51820, client_.pubText);
  // An IPv6 literal must be bracketed so its port can be split off.
  auto err = Probe(base::Context::Background(), options(std::string("[") + kNodeV6 + "]:51820"));
  EXPECT_FALSE(err) << err.Message() << "\n" << logs();
  EXPECT_TRUE(waitHandshakeRecorded(name, client_.pubText)) << logs();
}

// Another initiator with the same key, after the probe, still gets through: the probe's
// timestamps do not run ahead of the real clock. wireguard-go rounds its timestamps as the
// kernel does.
TEST_F(WGProbeInteropTest, LaterInitiatorWithTheSameKeyIsNotLockedOut) {
  auto name = startResponder(51820, client_.pubText);
  // Three probes first, each raising the responder's recorded timestamp for this key.
  for (int i = 0; i < 3; i++) {
    auto err = Probe(base::Context::Background(), options(std::string(kNodeV4) + ":51820"));
    ASSERT_FALSE(err) << err.Message() << "\n" << logs();
  }
  auto before = latestHandshake(name, client_.pubText);
  ASSERT_GT(before, 0);
  // Our own wireguard-go, in this namespace, with the probe's key.
  std::string local = testing::UniqueName("wgc");
  auto p = std::make_unique<HelperProcess>();
  ASSERT_TRUE(p->Start({"wireguard-go", "-f", local}, dir_.File(local + ".log"), "",
                       {"LOG_LEVEL=verbose"}));
  ASSERT_TRUE(testing::WaitForUnix("/run/wireguard/" + local + ".sock")) << p->Log();
  helpers_.push_back(std::move(p));
  // A second wireguard-go in our own namespace with the probe's private key. persistent-keepalive
  // 1 makes it start a handshake without any traffic.
  MustSh("ip link set " + local + " up");
  MustSh("wg set " + local + " private-key " + writeKey(client_.priv, local + ".key") + " peer " +
         server_.pubText + " endpoint " + kNodeV4 + ":51820 allowed-ips 10.200.0.1/32" +
         " persistent-keepalive 1");
  bool done = false;
  for (auto end = std::chrono::steady_clock::now() + 15s;
       !done && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    auto r = Sh("wg show " + local + " latest-handshakes");
    // With a single peer, the first tab separates its key from the handshake time.
    auto tab = r.out.find('\t');
    done = tab != std::string::npos && std::stol(r.out.substr(tab + 1)) > 0;
  }
  EXPECT_TRUE(done) << logs();
}

TEST_F(WGProbeInteropTest, WrongServerKeyTimesOut) {
  startResponder(51820, client_.pubText);
  auto o = options(std::string(kNodeV4) + ":51820");
  // With a public key that is not the server's, nothing the responder can answer is produced, so
  // the probe can only time out.
  o.PeerPublicKey = newKeys().pub;
  o.Timeout = 2s;
  auto err = Probe(base::Context::Background(), o);
  ASSERT_TRUE(err);
  // Both the message text and the error kind are fixed.
  EXPECT_EQ(err.Message(), "wgprobe: timeout after 2s");
  EXPECT_TRUE(err.Is(base::ErrorKind::kTimeout));
}

TEST_F(WGProbeInteropTest, NotAPeerTimesOut) {
  auto name = startResponder(51820, newKeys().pubText);
  auto o = options(std::string(kNodeV4) + ":51820");
  o.Timeout = 2s;
  auto err = Probe(base::Context::Background(), o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "wgprobe: timeout after 2s");
  // The responder knows a different client key, so it never records a handshake with ours.
  EXPECT_EQ(latestHandshake(name, client_.pubText), 0);
}

TEST_F(WGProbeInteropTest, SilentEndpointTimesOutAfterTimeoutPlusAtMostOnePoll) {
  struct Case {
    base::Duration timeout, poll;
    const char* text;
  } cases[] = {
      {1s, 300ms, "wgprobe: timeout after 1s"},
      {1500ms, 1s, "wgprobe: timeout after 1.5s"},
      // Zero: the defaults, 5 s and 200 ms.
      {0s, 0s, "wgprobe: timeout after 5s"},
  };
  for (const auto& c : cases) {
    // Nothing listens on port 51999, so every initiation goes unanswered.
    auto o = options(std::string(kNodeV4) + ":51999");
    o.Timeout = c.timeout;
    o.PollInterval = c.poll;
    o.MTU = 0;
    // want and poll mirror the defaults stated in the case comment. For 1.5 s with a 1 s poll,
    // took must lie between 1.5 s and 3.0 s.
    auto want = c.timeout > 0s ? c.timeout : base::Duration(5s);
    auto poll = c.poll > 0s ? c.poll : base::Duration(200ms);
    auto start = std::chrono::steady_clock::now();
    auto err = Probe(base::Context::Background(), o);
    double took = seconds(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_GE(took, seconds(want));
    // One poll interval late at most, with room for a loaded machine.
    EXPECT_LE(took, seconds(want + poll) + 0.5) << c.text;
  }
}

TEST_F(WGProbeInteropTest, CancelIsAnsweredPromptly) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto o = options(std::string(kNodeV4) + ":51999");
  o.PollInterval = 2s;  // the wait is not on the tick
  std::chrono::steady_clock::time_point cancelledAt;
  // The thread receives its own copy of the cancel function and fires it after 400 ms, well before
  // the 2 s poll.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(400ms);
    cancelledAt = std::chrono::steady_clock::now();
    c();
  });
  auto err = Probe(ctx, o);
  auto returned = std::chrono::steady_clock::now();
  t.join();
  EXPECT_EQ(err.Message(), "context canceled");
  EXPECT_TRUE(err.Is(base::ErrorKind::kCancelled));
  // Within 0.3 s of the cancel, although the next poll would be 2 s away.
  EXPECT_LT(seconds(returned - cancelledAt), 0.3);

  // An ended context: no packet goes out, the context's error comes back.
  auto [dead, kill] = base::WithTimeout(base::Context::Background(), 1ms);
  // Sleeping 5 ms ensures the 1 ms deadline has already passed before Probe starts.
  std::this_thread::sleep_for(5ms);
  err = Probe(dead, o);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  (void)kill;
}

TEST_F(WGProbeInteropTest, OptionErrors) {
  ProbeOptions o;
  o.PrivateKey = client_.priv;
  o.PeerPublicKey = server_.pub;
  // Without an Endpoint, Probe fails at once with an option error.
  auto err = Probe(base::Context::Background(), o);
  EXPECT_EQ(err.Message(), "wgprobe: Endpoint is required");
  // An unset server key gives no shared secret; the text names no key.
  o = options(std::string(kNodeV4) + ":51820");
  o.PeerPublicKey = Key{};
  err = Probe(base::Context::Background(), o);
  EXPECT_EQ(err.Message(), "wgprobe: handshake keys: the peer public key gives no shared secret");
}

// The cookie front in the node's namespace on port 51821, wireguard-go behind it on the
// node's loopback.
class WGProbeCookieTest : public WGProbeInteropTest {
 protected:
  // The responder listens on 51820. The front listens on 51821 and relays to it over the node's
  // loopback; it is given both public keys. Extra flags are appended, then the test waits for
  // "ready" in the front's log.
  HelperProcess* startFront(std::vector<std::string> extra) {
    name_ = startResponder(51820, client_.pubText);
    std::vector<std::string> argv = {cookieFrontBin(), "-listen",           "[::]:51821",
                                     "-upstream",      "127.0.0.1:51820",   "-responder-public",
                                     server_.pubText,  "-initiator-public", client_.pubText};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<HelperProcess>();
    EXPECT_TRUE(p->Start(argv, dir_.File("front.log"), node_->Name()));
    EXPECT_TRUE(p->WaitForLog("ready")) << p->Log();
    // front_ points into helpers_, which owns the process until TearDown.
    front_ = p.get();
    helpers_.push_back(std::move(p));
    return front_;
  }
  size_t count(const std::string& text) {
    std::string log = front_->Log();
    size_t n = 0;
    // Searching again from at + 1 counts every occurrence, including overlapping ones.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }

  std::string name_;
  HelperProcess* front_ = nullptr;
};

TEST_F(WGProbeCookieTest, CookieReplyThenMac2GetsThrough) {
  startFront({});
  auto o = options(std::string(kNodeV4) + ":51821");
  auto err = Probe(base::Context::Background(), o);
  EXPECT_FALSE(err) << err.Message() << "\n" << logs();
  EXPECT_EQ(count("initiation mac1=bad"), 0u) << front_->Log();
  // Exactly one cookie reply, and every later initiation carries a good mac2.
  EXPECT_EQ(count("cookie reply sent"), 1u) << front_->Log();
  EXPECT_EQ(count("initiation mac2=bad"), 0u) << front_->Log();
  EXPECT_GE(count("initiation mac2=good relayed"), 1u) << front_->Log();
  EXPECT_TRUE(waitHandshakeRecorded(name_, client_.pubText)) << logs();
  // 32 bytes is the keepalive: a 16-byte header plus a 16-byte tag.
  EXPECT_GE(count("transport 32 bytes relayed"), 1u) << front_->Log();
}

TEST_F(WGProbeCookieTest, CorruptedCookieReplyIsIgnored) {
  // The first reply is corrupted: the next initiation still has no mac2, gets a good
  // cookie, and the one after it goes through.
  startFront({"-corrupt-cookies", "1"});
  auto err = Probe(base::Context::Background(), options(std::string(kNodeV4) + ":51821"));
  EXPECT_FALSE(err) << err.Message() << "\n" << logs();
  EXPECT_EQ(count("cookie reply corrupted"), 1u) << front_->Log();
  EXPECT_EQ(count("initiation mac2=bad"), 0u) << front_->Log();
  // Two initiations without mac2: the first, and the one after the corrupted reply.
  EXPECT_EQ(count("initiation mac2=none"), 2u) << front_->Log();
}

TEST_F(WGProbeCookieTest, OnlyCorruptedCookiesTimeOut) {
  startFront({"-corrupt-cookies", "1000"});
  auto o = options(std::string(kNodeV4) + ":51821");
  o.Timeout = 3s;
  auto err = Probe(base::Context::Background(), o);
  EXPECT_EQ(err.Message(), "wgprobe: timeout after 3s");
  // With every cookie corrupted, at least three initiations without mac2 are sent within 3 s.
  EXPECT_GE(count("initiation mac2=none"), 3u) << front_->Log();
  EXPECT_EQ(count("initiation mac2=bad"), 0u) << front_->Log();
}

TEST_F(WGProbeCookieTest, ForgedResponsesAheadOfTheRealOneAreIgnored) {
  startFront({"-forge"});
  auto err = Probe(base::Context::Background(), options(std::string(kNodeV4) + ":51821"));
  EXPECT_FALSE(err) << err.Message() << "\n" << logs();
  // At least eight forgeries, matching the eight kinds checked in the next test.
  EXPECT_GE(count("forged "), 8u) << front_->Log();
  EXPECT_GE(count("response relayed"), 1u) << front_->Log();
  // The keepalive was sealed with the real session's key: wireguard-go took it.
  EXPECT_TRUE(waitHandshakeRecorded(name_, client_.pubText)) << logs();
}

TEST_F(WGProbeCookieTest, ForgedResponsesAloneTimeOut) {
  startFront({"-forge", "-drop-real"});
  auto o = options(std::string(kNodeV4) + ":51821");
  o.Timeout = 3s;
  auto err = Probe(base::Context::Background(), o);
  EXPECT_EQ(err.Message(), "wgprobe: timeout after 3s") << front_->Log();
  // With the real response dropped, each forgery kind is sent at least once and none completes the
  // handshake.
  for (const char* kind : {"wrong-index", "bad-tag", "bad-ephemeral", "bad-mac1", "truncated",
                           "oversized", "wrong-type", "reserved-set"}) {
    EXPECT_GE(count(std::string("forged ") + kind), 1u) << kind << "\n" << front_->Log();
  }
  // No keepalive ever reaches the responder.
  EXPECT_EQ(count("transport 32 bytes relayed"), 0u) << front_->Log();
}

}  // namespace
}  // namespace vover::wg::probe
