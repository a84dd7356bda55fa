// The peer health watch over the guest kernel's counters and handshake times of "zelk".
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/time.hpp"
#include "qemu/guest_lab.hpp"
#include "wg/health.hpp"
#include "wg/wgdata.hpp"

namespace vover::qemutest {
namespace {

using namespace std::chrono_literals;

// Short enough for a test, long enough that the first poll after the set-up never sees the
// handshake dead on the emulator.
constexpr auto kDead = 2s;

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InGuest()) GTEST_SKIP() << "runs only in the qemu guest";
    lab_ = std::make_unique<Lab>();
    lab_->EnterClient();
    lab_->AddClientOnNode();
    dev_ = mustSetup();
  }
  void TearDown() override {
    dev_.reset();
    lab_.reset();
  }
  std::shared_ptr<wg::Device> mustSetup() {
    auto dev = wg::Setup(lab_->ClientConfig(false));
    EXPECT_TRUE(dev.Ok()) << dev.Err().Message();
    if (!dev) return nullptr;
    EXPECT_EQ((*dev)->WaitHandshake(base::Context::Background(), 15s).Message(), "");
    return *dev;
  }
  // The node pings the client: the client's received bytes grow, its handshake does not renew.
  void nodePings(int count, const std::string& interval = "0.2") {
    lab_->MustNode("ping -q -c " + std::to_string(count) + " -i " + interval + " -W 5 10.77.0.2");
  }
  static wg::health::Config fastConfig() {
    wg::health::Config c;
    c.PollInterval = 250ms;
    c.DeadHandshakeAfter = kDead;
    c.BytesIdleWindow = 1s;
    c.FreshHandshakeWindow = 300ms;
    c.DeviceName = "zelk";
    return c;
  }

  std::unique_ptr<Lab> lab_;
  std::shared_ptr<wg::Device> dev_;
};

// A monitor running on a task of its own, its observations collected on another; both end
// (cancel, join) on destruction, whatever the test did.
class RunningMonitor {
 public:
  explicit RunningMonitor(std::unique_ptr<wg::health::Monitor> m) : mon_(std::move(m)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    base::Chan<wg::health::Observation> ch = mon_->Observations();
    collect_ = std::thread([this, ch] {
      while (auto o = ch.Recv(base::Context::Background())) {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back({base::Time::Now(), *o});
      }
    });
    run_ = std::thread([this, c = ctx] { mon_->Run(c); });
  }
  ~RunningMonitor() { stop(); }
  // Ends Run, which closes the observation channel.
  void stop() {
    cancel_();
    if (run_.joinable()) run_.join();
    if (collect_.joinable()) collect_.join();
  }
  struct Seen {
    base::Time at;
    wg::health::Observation o;
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  // Waits until some observation made at or after `since` satisfies pred.
  bool waitFor(base::Time since, const std::function<bool(const wg::health::Observation&)>& pred,
               std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& s : seen()) {
        if (!s.at.Before(since) && pred(s.o)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::unique_ptr<wg::health::Monitor> mon_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread collect_, run_;
};

std::unique_ptr<RunningMonitor> startMonitor(const wg::health::Config& cfg, const wg::Key& peer) {
  auto mon = wg::health::Monitor::New(cfg);
  EXPECT_TRUE(mon.Ok()) << mon.Err().Message();
  if (!mon) return nullptr;
  (*mon)->SetPeers({{"home", peer}});
  return std::make_unique<RunningMonitor>(std::move(*mon));
}

TEST_F(HealthTest, KernelSnapshotMatchesWg) {
  ASSERT_TRUE(dev_);
  nodePings(3);
  auto snap = wg::health::newKernelDeviceSnapshot("zelk");
  ASSERT_TRUE(snap.Ok()) << snap.Err().Message();
  auto peers = (*snap)->SnapshotPeers();
  ASSERT_TRUE(peers.Ok()) << peers.Err().Message();
  DumpResult d = WgDump("client");
  ASSERT_TRUE(d.ok) << d.raw;
  ASSERT_EQ(peers->size(), 1u);
  ASSERT_EQ(d.dump.peers.size(), 1u);
  const auto& ours = (*peers)[0];
  EXPECT_EQ(ours.PublicKey, lab_->node().pub);
  EXPECT_GT(ours.BytesRx, 0);
  EXPECT_EQ(ours.BytesRx, d.dump.peers[0].rx);
  EXPECT_EQ(ours.LastHandshake.Unix(), d.dump.peers[0].latestHandshake);
  // `wg show zelk transfer` says the same as the dump.
  std::string transfer = lab_->MustClient("wg show zelk transfer");
  EXPECT_EQ(transfer, lab_->node().pubText + "\t" + std::to_string(ours.BytesRx) + "\t" +
                          std::to_string(d.dump.peers[0].tx) + "\n");
}

// Past the dead age (kDead here) the peer stays healthy while bytes arrive, and turns unhealthy
// once they have stopped for the idle window.
TEST_F(HealthTest, HealthyWhileBytesGrowUnhealthyOnceIdle) {
  ASSERT_TRUE(dev_);
  auto mon = startMonitor(fastConfig(), lab_->node().pub);
  ASSERT_TRUE(mon);

  nodePings(25);  // 5 s of traffic
  base::Time quiet = base::Time::Now();
  int deadButGrowing = 0;
  for (const auto& s : mon->seen()) {
    EXPECT_TRUE(s.o.Healthy) << "unhealthy while bytes grew: age "
                             << base::FormatDuration(s.o.HandshakeAge) << ", delta "
                             << s.o.BytesDelta;
    EXPECT_GE(s.o.BytesDelta, 0);
    EXPECT_EQ(s.o.NodeID, "home");
    EXPECT_TRUE(s.o.HasHandshake);
    if (s.o.HandshakeAge > kDead && s.o.BytesDelta > 0) deadButGrowing++;
  }
  EXPECT_GE(deadButGrowing, 3);

  EXPECT_TRUE(mon->waitFor(
      quiet, [](const auto& o) { return !o.Healthy; }, 10s))
      << "never unhealthy after the traffic stopped";
}

TEST_F(HealthTest, StartMonitorSignalsUnhealthy) {
  ASSERT_TRUE(dev_);
  wg::MonitorOptions opts;
  opts.PeerPubKey = lab_->node().pub;
  opts.Interval = 250ms;
  opts.DeadHandshakeAfter = 1s;
  opts.BytesIdleWindow = 1s;
  opts.FreshHandshakeWindow = 300ms;
  wg::MonitorHandle h = wg::StartMonitor(base::Context::Background(), opts);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto st = h.status.Recv(ctx);
  ASSERT_TRUE(st.has_value()) << "no status within 20 s";
  EXPECT_EQ(static_cast<int>(*st), 2);
  // One value, then the channel closes.
  EXPECT_FALSE(h.status.Recv(ctx).has_value());
  EXPECT_FALSE(ctx.Done()) << "the status channel did not close";
  h.stop();
}

// A re-created interface starts its counters at 0: no negative traffic, and the watch goes on.
TEST_F(HealthTest, NoNegativeDeltaAfterTheInterfaceIsRecreated) {
  ASSERT_TRUE(dev_);
  wg::health::Config cfg = fastConfig();
  cfg.PollInterval = 200ms;
  cfg.DeadHandshakeAfter = 1h;
  auto mon = startMonitor(cfg, lab_->node().pub);
  ASSERT_TRUE(mon);

  lab_->MustNode("ping -q -c 3 -s 1200 -i 0.2 -W 5 10.77.0.2");
  int64_t rxBefore = WgDump("client").dump.peers.at(0).rx;
  ASSERT_TRUE(mon->waitFor(
      base::Time::Now(), [](const auto&) { return true; }, 5s));

  EXPECT_EQ(dev_->Destroy().Message(), "");
  dev_ = mustSetup();
  ASSERT_TRUE(dev_);
  base::Time recreated = base::Time::Now();
  nodePings(1);
  int64_t rxAfter = WgDump("client").dump.peers.at(0).rx;
  EXPECT_LT(rxAfter, rxBefore);
  EXPECT_TRUE(mon->waitFor(
      recreated, [](const auto& o) { return o.HasHandshake; }, 5s))
      << "no observation of the new interface";

  mon->stop();
  // Neither negative nor more than both interfaces ever received (a counter that went down is
  // no growth, not a wrap-around).
  for (const auto& s : mon->seen()) {
    EXPECT_GE(s.o.BytesDelta, 0) << "at " << s.at.Format();
    EXPECT_LE(s.o.BytesDelta, rxBefore + rxAfter) << "at " << s.at.Format();
  }
}

}  // namespace
}  // namespace vover::qemutest
