// The interface "zelk" built by wg::Setup against the guest's real kernel WireGuard, read
// back with `wg` and `ip`; the node's side is set up with `ip` and `wg` alone.
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/time.hpp"
#include "log/log.hpp"
#include "qemu/guest_lab.hpp"
#include "wg/genl_client.hpp"
#include "wg/health.hpp"
#include "wg/wgdata.hpp"

namespace vover::qemutest {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Counts the log lines that hold `text`.
class LogCounter {
 public:
  // The hook captures this, so the counter must outlive every line it may see. The destructor
  // detaches it with a null hook.
  explicit LogCounter(std::string text) : text_(std::move(text)) {
    log::SetHook([this](log::Level, std::string_view line) {
      if (line.find(text_) != std::string_view::npos) n_++;
    });
  }
  ~LogCounter() { log::SetHook(nullptr); }
  int count() const {
    // Pending log output is flushed first, so lines logged just before the call are counted.
    log::Flush();
    return n_.load();
  }

 private:
  std::string text_;
  // Atomic, so the hook can increment it while count() reads it.
  std::atomic<int> n_{0};
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InGuest()) GTEST_SKIP() << "runs only in the qemu guest";
    // Each test gets a fresh Lab; TearDown destroys it.
    lab_ = std::make_unique<Lab>();
    lab_->EnterClient();
  }
  void TearDown() override { lab_.reset(); }

  // A failed Setup is recorded as a non-fatal failure and returns null, so the caller's
  // ASSERT_TRUE(dev) stops the test.
  std::shared_ptr<wg::Device> mustSetup(const wg::Config& cfg) {
    auto dev = wg::Setup(cfg);
    EXPECT_TRUE(dev.Ok()) << dev.Err().Message();
    return dev ? *dev : nullptr;
  }
  // The client's one peer, as `wg` sees it.
  DumpPeer onePeer() {
    DumpResult d = WgDump("client");
    EXPECT_TRUE(d.ok) << d.raw;
    EXPECT_EQ(d.dump.peers.size(), 1u) << d.raw;
    // With no peers an empty DumpPeer comes back, so the caller's checks fail instead of indexing
    // past the end.
    return d.dump.peers.empty() ? DumpPeer{} : d.dump.peers[0];
  }
  // Exit status 0 from `ip link show zelk` means the link exists on the client side.
  bool clientHasZelk() { return lab_->Client("ip link show zelk").status == 0; }

  std::unique_ptr<Lab> lab_;
};

TEST_F(DeviceTest, SetupReadsBackWithWgAndIp) {
  // The node learns the client's key before Setup, so the handshake awaited below can complete.
  lab_->AddClientOnNode();
  // With IPv6 on, both subnets appear as allowed IPs and both addresses appear on the link.
  auto dev = mustSetup(lab_->ClientConfig(true));
  ASSERT_TRUE(dev);

  DumpResult d = WgDump("client");
  ASSERT_TRUE(d.ok) << d.raw;
  EXPECT_EQ(d.dump.privateKey, lab_->client().privText);
  EXPECT_EQ(d.dump.publicKey, lab_->client().pubText);
  ASSERT_EQ(d.dump.peers.size(), 1u) << d.raw;
  const DumpPeer& p = d.dump.peers[0];
  EXPECT_EQ(p.publicKey, lab_->node().pubText);
  EXPECT_EQ(p.endpoint, "192.0.2.2:51820");
  EXPECT_EQ(p.keepalive, "25");
  EXPECT_EQ(p.allowedIPs, (std::set<std::string>{kSubnet, kSubnet6}));

  // The detailed link view shows the MTU, the fq qdisc, the link kind and the UP flag in one text.
  std::string link = lab_->MustClient("ip -d link show zelk");
  EXPECT_THAT(link, HasSubstr("mtu 1280 "));
  EXPECT_THAT(link, HasSubstr("qdisc fq "));
  EXPECT_THAT(link, HasSubstr("wireguard"));
  EXPECT_THAT(link, HasSubstr(",UP"));
  std::string addrs = lab_->MustClient("ip addr show dev zelk");
  EXPECT_THAT(addrs, HasSubstr("inet 10.77.0.2/24 "));
  EXPECT_THAT(addrs, HasSubstr("inet6 fd77::2/64 "));

  // And traffic flows through it.
  EXPECT_EQ(dev->WaitHandshake(base::Context::Background(), 15s).Message(), "");
  lab_->MustClient("ping -c 1 -W 5 10.77.0.1");
  // The node's own record of a handshake with the client's key confirms it from the other side.
  EXPECT_GT(NodeHandshakeWith(lab_->client().pubText), 0);
}

TEST_F(DeviceTest, StaleZelkIsReplaced) {
  // A "zelk" already exists with another MTU and a peer with a foreign range.
  lab_->MustClient("ip link add zelk mtu 1500 type wireguard");
  lab_->MustClient("wg set zelk peer " + lab_->node().pubText + " allowed-ips 10.9.0.0/16");
  std::string oldIndex = lab_->MustClient("cat /sys/class/net/zelk/ifindex");

  wg::Config cfg = lab_->ClientConfig(false);
  cfg.MTU = 1380;
  auto dev = mustSetup(cfg);
  ASSERT_TRUE(dev);
  // A new ifindex proves the old link was deleted and recreated, not reused.
  EXPECT_NE(lab_->MustClient("cat /sys/class/net/zelk/ifindex"), oldIndex);
  EXPECT_THAT(lab_->MustClient("ip link show zelk"), HasSubstr("mtu 1380 "));
  EXPECT_EQ(onePeer().allowedIPs, (std::set<std::string>{kSubnet}));
}

// IPv6 is off for new links in the client namespace, and /proc/sys is read-only in the test's
// mount namespace, so it cannot be turned on for "zelk": the IPv6 address fails, after the link
// was made.
TEST_F(DeviceTest, FailureAfterTheLinkLeavesNoLink) {
  lab_->MustClient("sysctl -w net.ipv6.conf.default.disable_ipv6=1");
  int rc = testing::RunInNamedNetns("client", [&] {
    // A bind mount becomes read-only only through the second, remounting call; the first mount
    // just creates the bind.
    ASSERT_EQ(::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    auto dev = wg::Setup(lab_->ClientConfig(true));
    ASSERT_FALSE(dev.Ok());
    EXPECT_THAT(dev.Err().Message(), HasSubstr("assign v6 addr fd77::2/64 to zelk"));
  });
  // rc 0 means the assertions run inside the namespace passed.
  EXPECT_EQ(rc, 0);
  // The link Setup had already created must be gone after its failure.
  EXPECT_FALSE(clientHasZelk()) << lab_->Client("ip link").out;
}

TEST_F(DeviceTest, SetupWithoutEndpointMakesNothing) {
  wg::Config cfg = lab_->ClientConfig(false);
  cfg.Endpoint.reset();
  auto dev = wg::Setup(cfg);
  ASSERT_FALSE(dev.Ok());
  EXPECT_EQ(dev.Err().Message(), "wgdata: endpoint is required");
  // Setup fails before creating any link.
  EXPECT_FALSE(clientHasZelk());
}

// The node learns the client's key a second into the wait; the client's next initiation
// (sent again every 5 s) completes the handshake, and the wait ends at its next poll.
TEST_F(DeviceTest, WaitHandshakeReturnsAtTheFirstPollAfterTheHandshake) {
  auto dev = mustSetup(lab_->ClientConfig(false));
  ASSERT_TRUE(dev);
  std::thread later([&] {
    std::this_thread::sleep_for(1s);
    lab_->AddClientOnNode();
  });
  base::Error err = dev->WaitHandshake(base::Context::Background(), 30s);
  base::Time returned = base::Time::Now();
  later.join();
  ASSERT_EQ(err.Message(), "");

  auto snap = wg::health::newKernelDeviceSnapshot("zelk");
  ASSERT_TRUE(snap.Ok()) << snap.Err().Message();
  auto peers = (*snap)->SnapshotPeers();
  ASSERT_TRUE(peers.Ok()) << peers.Err().Message();
  ASSERT_EQ(peers->size(), 1u);
  // This is the kernel's handshake time. The small negative allowance below covers it being read
  // from a different clock than Now().
  base::Time hs = (*peers)[0].LastHandshake;
  ASSERT_FALSE(hs.IsZero());
  // Polls are 500 ms apart; the rest is room for the emulator.
  EXPECT_GE(returned.Sub(hs), -50ms);
  EXPECT_LE(returned.Sub(hs), 900ms)
      << "handshake " << hs.Format() << ", returned " << returned.Format();
}

TEST_F(DeviceTest, WaitHandshakeFailsAfterItsTimeout) {
  auto dev = mustSetup(lab_->ClientConfig(false));  // the node never learns the client
  ASSERT_TRUE(dev);
  auto start = std::chrono::steady_clock::now();
  base::Error err = dev->WaitHandshake(base::Context::Background(), 2s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Message(), "wgdata: no handshake within 2s");
  // The wait never ends before its timeout.
  EXPECT_GE(took, 2s);
  EXPECT_LE(took, 2s + 500ms + 400ms);  // one poll late at most, plus room for the emulator
}

TEST_F(DeviceTest, WaitHandshakeEndsWithItsContext) {
  auto dev = mustSetup(lab_->ClientConfig(false));
  ASSERT_TRUE(dev);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(700ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = dev->WaitHandshake(ctx, 30s);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  // Only that some error is returned is checked, not which one.
  EXPECT_TRUE(err) << "no error after the context ended";
  // Cancel at 700 ms, plus at most one 500 ms poll, plus 400 ms of slack.
  EXPECT_LE(took, 700ms + 500ms + 400ms);
}

// A teardown during the wait (a Down) is not held up by it, and ends it.
TEST_F(DeviceTest, DestroyDuringTheWaitEndsIt) {
  auto dev = mustSetup(lab_->ClientConfig(false));  // the node never learns the client
  ASSERT_TRUE(dev);
  base::Error waitErr;
  std::chrono::steady_clock::time_point waitEnded;
  std::thread waiter([&] {
    waitErr = dev->WaitHandshake(base::Context::Background(), 30s);
    waitEnded = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(1s);
  auto start = std::chrono::steady_clock::now();
  // Destroy runs from this thread while the waiter still polls.
  base::Error err = dev->Destroy();
  auto destroyed = std::chrono::steady_clock::now();
  waiter.join();
  EXPECT_EQ(err.Message(), "");
  EXPECT_LE(destroyed - start, 1s);
  EXPECT_TRUE(waitErr) << "the wait succeeded without a handshake";
  // After the teardown the wait ends within one poll plus slack, and it reports an error.
  EXPECT_LE(waitEnded - destroyed, 500ms + 400ms);
  EXPECT_FALSE(clientHasZelk());
}

// Without sch_fq (the module cannot be loaded) the interface still comes up, with a warning.
TEST_F(DeviceTest, NoFqIsOnlyAWarning) {
  const std::string modprobe = testing::ReadText("/proc/sys/kernel/modprobe");
  // rmmod is retried up to 100 times, 100 ms apart, until sch_fq is gone.
  for (int i = 0; i < 100 && ::access("/sys/module/sch_fq", F_OK) == 0; i++) {
    if (testing::Sh("rmmod sch_fq").status != 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(::access("/sys/module/sch_fq", F_OK), 0)
      << "sch_fq stays loaded: " << testing::Sh("rmmod sch_fq; lsmod").out;
  // With /bin/false as the module helper, every module request fails, so fq cannot be loaded.
  testing::WriteText("/proc/sys/kernel/modprobe", "/bin/false\n");
  std::shared_ptr<wg::Device> dev;
  int warnings = 0;
  {
    LogCounter warned("set fq qdisc on zelk (pacing)");
    dev = mustSetup(lab_->ClientConfig(false));
    warnings = warned.count();
  }
  // The helper path is restored before any ASSERT can return, so the guest can load modules again
  // after a failure.
  testing::WriteText("/proc/sys/kernel/modprobe", modprobe);
  ASSERT_TRUE(dev);
  // The missing qdisc is logged once and Setup carries on.
  EXPECT_EQ(warnings, 1);
  std::string link = lab_->MustClient("ip link show zelk");
  EXPECT_THAT(link, ::testing::Not(HasSubstr("qdisc fq ")));
  EXPECT_THAT(link, HasSubstr(",UP"));
  EXPECT_EQ(onePeer().publicKey, lab_->node().pubText);
}

// The exit routes and the consumed subnets change the one peer in place: its session (handshake
// time, counters) survives, where replacing the peers would drop it.
TEST_F(DeviceTest, AllowedIPChangesKeepTheLiveSession) {
  // Each round destroys its device at the end, so the next round's Setup starts with no "zelk".
  for (bool ipv6 : {true, false}) {
    SCOPED_TRACE(ipv6 ? "with IPv6" : "IPv4 only");
    lab_->AddClientOnNode();
    auto dev = mustSetup(lab_->ClientConfig(ipv6));
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->WaitHandshake(base::Context::Background(), 15s).Message(), "");
    lab_->MustClient("ping -c 1 -W 5 10.77.0.1");
    DumpPeer before = onePeer();
    // A live session with a nonzero handshake time and received bytes, kept for comparison after
    // the changes.
    ASSERT_GT(before.latestHandshake, 0);
    ASSERT_GT(before.rx, 0);

    std::set<std::string> base{kSubnet};
    if (ipv6) base.insert(kSubnet6);
    std::set<std::string> withExit = base;
    withExit.insert("0.0.0.0/0");
    if (ipv6) withExit.insert("::/0");
    {
      LogCounter updates("wgdata: peer AllowedIPs updated for exit-routing");
      EXPECT_EQ(dev->SetExitAllowedIPs(true).Message(), "");
      // Repeating the same setting changes nothing, so exactly one update line is logged.
      EXPECT_EQ(dev->SetExitAllowedIPs(true).Message(), "");
      EXPECT_EQ(updates.count(), 1);
    }
    DumpPeer exitOn = onePeer();
    EXPECT_EQ(exitOn.allowedIPs, withExit);
    // An unchanged handshake time and rx count show the peer was edited in place.
    EXPECT_EQ(exitOn.latestHandshake, before.latestHandshake);
    EXPECT_EQ(exitOn.rx, before.rx);
    EXPECT_EQ(exitOn.publicKey, lab_->node().pubText);
    EXPECT_EQ(exitOn.keepalive, "25");

    std::vector<base::Prefix> consumed = {*base::Prefix::Parse("10.50.0.0/16"),
                                          *base::Prefix::Parse("172.20.1.0/24")};
    EXPECT_EQ(dev->SetConsumedAllowedIPs(consumed).Message(), "");
    // Turning exit routing off removes the default routes and keeps the consumed subnets.
    EXPECT_EQ(dev->SetExitAllowedIPs(false).Message(), "");
    DumpPeer after = onePeer();
    std::set<std::string> want = base;
    want.insert({"10.50.0.0/16", "172.20.1.0/24"});
    EXPECT_EQ(after.allowedIPs, want);
    EXPECT_EQ(after.latestHandshake, before.latestHandshake);
    EXPECT_EQ(after.rx, before.rx);
    {
      // The same networks in another order change nothing.
      LogCounter updates("wgdata: peer AllowedIPs updated for consumed subnet-routes");
      // Subnets are compared as a set, so the new order yields no update and no log line.
      EXPECT_EQ(dev->SetConsumedAllowedIPs({consumed[1], consumed[0]}).Message(), "");
      EXPECT_EQ(updates.count(), 0);
    }
    EXPECT_EQ(dev->Destroy().Message(), "");
  }
}

TEST_F(DeviceTest, ThreeThousandConsumedSubnetsReadBackWhole) {
  lab_->AddClientOnNode();
  auto dev = mustSetup(lab_->ClientConfig(true));
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->WaitHandshake(base::Context::Background(), 15s).Message(), "");
  DumpPeer before = onePeer();

  std::vector<base::Prefix> subnets;
  std::set<std::string> want{kSubnet, kSubnet6};
  for (int i = 0; i < 3000; i++) {
    // 10.200.0.0/30, 10.200.0.4/30, ...; every fifth an IPv6 /64.
    base::Prefix p = i % 5 == 4 ? *base::Prefix::Parse("fd99:" + std::to_string(i) + "::/64")
                                : *base::Prefix::Parse("10." + std::to_string(200 + i / 16384) +
                                                       "." + std::to_string((i * 4 / 256) % 256) +
                                                       "." + std::to_string(i * 4 % 256) + "/30");
    subnets.push_back(p);
    want.insert(p.String());
  }
  // 3000 distinct subnets plus the two base subnets.
  ASSERT_EQ(want.size(), 3002u);
  EXPECT_EQ(dev->SetConsumedAllowedIPs(subnets).Message(), "");

  DumpPeer after = onePeer();
  EXPECT_EQ(after.allowedIPs.size(), want.size());
  EXPECT_EQ(after.allowedIPs, want);
  EXPECT_EQ(after.latestHandshake, before.latestHandshake);

  // Our reader merges the peer the kernel continues over several messages.
  auto client = wg::ConfigClient::Open();
  ASSERT_TRUE(client.Ok()) << client.Err().Message();
  auto info = (*client)->GetDevice("zelk");
  ASSERT_TRUE(info.Ok()) << info.Err().Message();
  ASSERT_EQ(info->Peers.size(), 1u);
  std::set<std::string> ours;
  for (const auto& p : info->Peers[0].AllowedIPs) ours.insert(p.String());
  EXPECT_EQ(info->Peers[0].AllowedIPs.size(), want.size());
  EXPECT_EQ(ours, want);

  // Dropping most of them again leaves exactly the rest.
  subnets.resize(10);
  EXPECT_EQ(dev->SetConsumedAllowedIPs(subnets).Message(), "");
  std::set<std::string> rest{kSubnet, kSubnet6};
  for (const auto& p : subnets) rest.insert(p.String());
  EXPECT_EQ(onePeer().allowedIPs, rest);
}

// A reconnect to a node with another key: one peer, the new one, and a fresh handshake.
TEST_F(DeviceTest, UpdatePeerToANewKeyLeavesOnePeer) {
  lab_->AddClientOnNode();
  auto dev = mustSetup(lab_->ClientConfig(true));
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->WaitHandshake(base::Context::Background(), 15s).Message(), "");
  ASSERT_EQ(dev->SetExitAllowedIPs(true).Message(), "");

  KeyPair other = NewKeyPair();
  testing::WriteText("/tmp/other.key", other.privText + "\n");
  // The node moves to a new key and port 51821, so only a peer with the new key and endpoint can
  // handshake.
  lab_->MustNode("wg set zelk private-key /tmp/other.key listen-port 51821");
  // Taken before the update; a later handshake time at or after it proves a fresh handshake.
  int64_t before = base::Time::Now().Unix();
  ASSERT_EQ(dev->UpdatePeer(other.pub, lab_->NodeEndpoint(51821)).Message(), "");

  DumpPeer p = onePeer();
  EXPECT_EQ(p.publicKey, other.pubText);
  EXPECT_EQ(p.endpoint, "192.0.2.2:51821");
  EXPECT_EQ(p.keepalive, "25");
  // The exit routes set before the update carry over to the new peer.
  EXPECT_EQ(p.allowedIPs, (std::set<std::string>{kSubnet, kSubnet6, "0.0.0.0/0", "::/0"}));

  ASSERT_EQ(dev->WaitHandshake(base::Context::Background(), 15s).Message(), "");
  EXPECT_GE(onePeer().latestHandshake, before);
  lab_->MustClient("ping -c 1 -W 5 10.77.0.1");
}

TEST_F(DeviceTest, CallsAfterDestroyAreHarmless) {
  auto dev = mustSetup(lab_->ClientConfig(false));
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Destroy().Message(), "");
  EXPECT_FALSE(clientHasZelk());
  // A second Destroy also returns no error.
  EXPECT_EQ(dev->Destroy().Message(), "");
  EXPECT_EQ(dev->UpdatePeer(lab_->node().pub, lab_->NodeEndpoint()).Message(),
            "wgdata: device not initialized");
  EXPECT_EQ(dev->SetExitAllowedIPs(true).Message(), "wgdata: device not initialized");
  EXPECT_EQ(dev->SetConsumedAllowedIPs({*base::Prefix::Parse("10.1.0.0/16")}).Message(),
            "wgdata: device not initialized");
  // After Destroy, WaitHandshake returns some error rather than waiting out its timeout.
  EXPECT_TRUE(dev->WaitHandshake(base::Context::Background(), 1s));
  EXPECT_FALSE(clientHasZelk());
}

}  // namespace
}  // namespace vover::qemutest
