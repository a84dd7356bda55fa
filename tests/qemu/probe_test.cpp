// The userspace handshake probe against the guest kernel's WireGuard as the responder, and
// beside the kernel's own initiations with the same key.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "qemu/guest_lab.hpp"
#include "wg/probe.hpp"
#include "wg/wgdata.hpp"

namespace vover::qemutest {
namespace {

using namespace std::chrono_literals;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InGuest()) GTEST_SKIP() << "runs only in the qemu guest";
    lab_ = std::make_unique<Lab>();
    lab_->EnterClient();
    lab_->AddClientOnNode();
  }
  void TearDown() override { lab_.reset(); }

  wg::probe::ProbeOptions options() const {
    wg::probe::ProbeOptions o;
    o.PrivateKey = lab_->client().priv;
    o.PeerPublicKey = lab_->node().pub;
    o.Endpoint = lab_->NodeEndpoint();
    o.Timeout = 10s;
    return o;
  }
  // The node's latest handshake with the client and what it received from it.
  std::pair<int64_t, int64_t> nodeView() const {
    DumpResult d = WgDump("node");
    for (const auto& p : d.dump.peers) {
      if (p.publicKey == lab_->client().pubText) return {p.latestHandshake, p.rx};
    }
    return {0, 0};
  }

  std::unique_ptr<Lab> lab_;
};

TEST_F(ProbeTest, SucceedsAgainstTheKernel) {
  EXPECT_EQ(wg::probe::Probe(base::Context::Background(), options()).Message(), "");
  // The responder completes its side only on the keepalive after the response.
  auto [hs, rx] = nodeView();
  EXPECT_GT(hs, 0);
  EXPECT_GE(rx, 148 + 32);
  // No kernel interface was made for it.
  EXPECT_NE(lab_->Client("ip link show zelk").status, 0);
}

TEST_F(ProbeTest, TimesOutWithoutAResponder) {
  lab_->RemoveClientOnNode();
  wg::probe::ProbeOptions o = options();
  o.Timeout = 2s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wg::probe::Probe(base::Context::Background(), o).Message(),
            "wgprobe: timeout after 2s");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LE(took, 2s + 200ms + 500ms);
}

// The kernel and the probe take turns with one key: each initiation's timestamp must be
// newer than the last one the node accepted from that key, or the node drops it as a replay.
TEST_F(ProbeTest, TakesTurnsWithTheKernelOnOneKey) {
  auto dev = wg::Setup(lab_->ClientConfig(false));
  ASSERT_TRUE(dev.Ok()) << dev.Err().Message();
  ASSERT_EQ((*dev)->WaitHandshake(base::Context::Background(), 15s).Message(), "");
  int64_t first = nodeView().first;
  EXPECT_GT(first, 0);
  ASSERT_EQ((*dev)->Destroy().Message(), "");

  ASSERT_EQ(wg::probe::Probe(base::Context::Background(), options()).Message(), "");
  int64_t second = nodeView().first;
  EXPECT_GE(second, first);

  // The kernel's first initiation is taken: a refused one is sent again only 5 s later.
  auto start = std::chrono::steady_clock::now();
  auto again = wg::Setup(lab_->ClientConfig(false));
  ASSERT_TRUE(again.Ok()) << again.Err().Message();
  EXPECT_EQ((*again)->WaitHandshake(base::Context::Background(), 15s).Message(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_GE(nodeView().first, second);
  lab_->MustClient("ping -c 1 -W 5 10.77.0.1");

  // And the probe once more while the kernel's interface is live beside it.
  EXPECT_EQ(wg::probe::Probe(base::Context::Background(), options()).Message(), "");
  EXPECT_EQ((*again)->Destroy().Message(), "");
}

}  // namespace
}  // namespace vover::qemutest
