// The relay end to end: a TUN device here, the mesh client's "tun" channel over a veth to the
// Go fake node in a namespace of its own, and the node's TUN device there. Pings and a TCP
// stream cross TUN -> relay -> SSH -> node TUN and back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/channel.hpp"
#include "base/task.hpp"
#include "client/ssh_link.hpp"
#include "core/mesh_proto.hpp"
#include "ssh/support.hpp"
#include "support/netns.hpp"
#include "tun/linux_device.hpp"
#include "tun/relay.hpp"
#include "vover/dataplane/ping.hpp"

namespace vover::tun {
namespace {

using base::Context;
using base::Error;
using namespace std::chrono_literals;
using nlohmann::json;
using vover::testing::MustSh;

// Assumes the string parses; the result is dereferenced without a check.
base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

// Pings until one is answered (the first may race the link set-up); false after `tries`.
bool Pings(const char* ip, int tries = 20) {
  for (int i = 0; i < tries; i++) {
    auto rtt = daemon::pingOnce(Context(), A(ip), 500ms);
    if (rtt) return true;
    // Only the last miss is reported, so early losses while the link comes up do not fail the
    // test.
    if (i + 1 == tries) ADD_FAILURE() << "ping " << ip << ": " << rtt.Err().Message();
  }
  return false;
}

// Fixture that joins the two ends. SetUp builds a veth underlay between this namespace and `ns_`,
// starts the fake node there with its TUN device `vtnode`, and opens the local TUN device
// `vtclient`. It then starts a mesh client whose channel callback runs `Relay` over `dev_`. Each
// relay session announces its fresh `RelayStats` on `sessions_` and its end on `ends_`, so tests
// can watch sessions come and go.
class RelayFakeNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = ssh::testing::MakeKeys();
    ASSERT_NE(keys_, nullptr);
    // The underlay gets one end named `cLink_` here and the other end named `nLink_` inside `ns_`;
    // the node's SSH listener lives on that link.
    veth_ = std::make_unique<vover::testing::Veth>(cLink_, "", nLink_, ns_.Name());
    MustSh("ip addr add 10.78.0.1/24 dev " + cLink_ + " && ip link set " + cLink_ + " up");
    ns_.MustExec("sh -c 'ip addr add 10.78.0.2/24 dev " + nLink_ + " && ip link set " + nLink_ +
                 " up'");
    // The same type string is configured on the node below and opened by the client in
    // `OnMeshChannel`, so the two must match for the channel to open.
    std::string type = "tun@" + std::string(core::MeshRequestDomain);
    // Port 0 lets the node pick its port; the client learns the real one through `node_.Address()`
    // in `RefreshMeshCredentials`.
    ASSERT_TRUE(node_.Start({"-listen", "10.78.0.2:0", "-hostca", keys_->hostCA, "-userca",
                             keys_->userCA + ".pub", "-tun", "vtnode"},
                            {{"channels", {{type, {{"mode", "tun"}}}}}}, ns_.Name()));
    // `vtnode` can only be addressed once the node is running. `nodad` keeps the IPv6 address from
    // sitting tentative during duplicate detection, so the first IPv6 ping need not wait.
    ns_.MustExec(
        "sh -c 'ip addr add 100.80.0.1 peer 100.80.0.2 dev vtnode && "
        "ip -6 addr add fd80::1/64 dev vtnode nodad && ip link set vtnode up'");

    auto dev = Open("vtclient", 1400);
    ASSERT_TRUE(dev) << dev.Err().Message();
    dev_ = std::move(*dev);
    MustSh(
        "ip addr add 100.80.0.2 peer 100.80.0.1 dev vtclient && "
        "ip -6 addr add fd80::2/64 dev vtclient nodad && ip link set vtclient up");

    client::MeshOptions o;
    // Builds a fresh client config on every call and points it at the node's current address.
    o.RefreshMeshCredentials = [this](const Context&) -> base::Result<client::MeshCredentials> {
      auto cfg = std::make_shared<ssh::ClientConfig>(ssh::testing::MakeConfig(*keys_, "zelk"));
      return client::MeshCredentials{node_.Address(), cfg};
    };
    // Runs once per connection and blocks in `Relay` until the relay ends. The new stats object is
    // published before the relay starts, so a test can read it while packets flow. A clean end
    // still returns an error ("relay ended") rather than none.
    o.OnMeshChannel = [this, type](const Context& session,
                                   std::shared_ptr<client::SSHConn> conn) -> Error {
      auto ch = conn->OpenChannel(session, type, "");
      if (!ch) return ch.Err();
      ChannelStream<client::MeshChannel> stream(*ch);
      stats_ = std::make_shared<RelayStats>();
      sessions_.TrySend(stats_);
      Error err = Relay(session, *dev_, stream, stats_.get());
      (*ch)->Close();
      // Pushes "ok" for an end without error, otherwise the relay's own message, which the tests
      // compare word for word.
      ends_.TrySend(err ? err.Message() : "ok");
      return err ? err : Error::New("relay ended");
    };
    auto c = client::NewMeshClient(o);
    ASSERT_TRUE(c) << c.Err().Message();
    client_ = *c;
    // `client_->Start` runs on its own task with `ctx_`; TearDown cancels `ctx_` before joining
    // this task.
    loop_ = base::Task::Start("mesh-loop", [this] { client_->Start(ctx_); });
    // Waits for the first relay session, so every test begins with `stats_` set and a relay
    // running.
    ASSERT_TRUE(sessions_.RecvFor(Context(), 10s)) << node_.Log();
  }
  void TearDown() override {
    // Cancel first, then join the loop, and only then drop `dev_`, since a running relay still
    // uses `*dev_`.
    cancel_();
    if (loop_.Valid()) loop_.Join();
    dev_.reset();
  }
  // Asks the node to write the given hex bytes onto the channel as they stand, letting a test hand
  // the relay any framing it wants.
  json Inject(const std::string& hex) {
    return node_.Command({{"cmd", "tun_inject"}, {"hex", hex}});
  }

  std::unique_ptr<ssh::testing::Keys> keys_;
  vover::testing::NetNs ns_{"vtn"};
  std::string cLink_ = vover::testing::UniqueName("vc"), nLink_ = vover::testing::UniqueName("vn");
  std::unique_ptr<vover::testing::Veth> veth_;
  ssh::testing::FakeNode node_;
  std::unique_ptr<Device> dev_;
  std::shared_ptr<RelayStats> stats_;
  base::Chan<std::shared_ptr<RelayStats>> sessions_{4};
  base::Chan<std::string> ends_{4};
  std::shared_ptr<client::MeshClient> client_;
  // `cc_` is declared before `ctx_` and `cancel_`, so it is built first and the two references
  // bind to a live pair.
  std::pair<Context, base::CancelFunc> cc_ = base::WithCancel(Context());
  Context& ctx_ = cc_.first;
  base::CancelFunc& cancel_ = cc_.second;
  base::Task loop_;
};

TEST_F(RelayFakeNodeTest, PingBothFamiliesAndATcpStreamIntact) {
  ASSERT_TRUE(Pings("100.80.0.1")) << node_.Log();
  ASSERT_TRUE(Pings("fd80::1")) << node_.Log();

  // 16 MiB through an echo server behind the node's TUN: every byte back, in order.
  vover::testing::HelperProcess echo;
  vover::testing::TempDir dir;
  vover::testing::WriteText(dir.File("echo.py"), R"(
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("100.80.0.1", 7007)); s.listen(1); print("ready", flush=True)
c, _ = s.accept()
while True:
    b = c.recv(1 << 16)
    if not b: break
    c.sendall(b)
c.close()
)");
  ASSERT_TRUE(
      echo.Start({"/usr/bin/python3", dir.File("echo.py")}, dir.File("echo.log"), ns_.Name()));
  ASSERT_TRUE(echo.WaitForLog("ready"));
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7007);
  inet_pton(AF_INET, "100.80.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  // 16u << 20 is 16,777,216 bytes, sent as 256 buffers of 65,536 bytes.
  constexpr size_t kTotal = 16u << 20;
  // Writing on a separate thread keeps this thread reading at the same time. Otherwise the echo
  // server's `sendall` and this `send` would both block once the socket buffers filled.
  std::thread writer([s] {
    std::vector<uint8_t> buf(1 << 16);
    for (size_t off = 0; off < kTotal; off += buf.size()) {
      // The pattern depends on the absolute offset, so the reader can check each chunk against its
      // position in the stream however `recv` splits it.
      ssh::testing::FillPattern(off, buf.data(), buf.size());
      for (size_t w = 0; w < buf.size();) {
        ssize_t n = ::send(s, buf.data() + w, buf.size() - w, 0);
        if (n <= 0) return;
        w += static_cast<size_t>(n);
      }
    }
    ::shutdown(s, SHUT_WR);
  });
  std::vector<uint8_t> buf(1 << 16);
  size_t got = 0;
  // With a 20 s receive timeout, a stalled stream breaks the loop and fails on the byte count
  // instead of hanging.
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got < kTotal) {
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // The assertion expects -1 from `CheckPattern` for a chunk that matches; "at" gives the stream
    // offset of a bad chunk.
    ASSERT_EQ(ssh::testing::CheckPattern(got, buf.data(), static_cast<size_t>(n)), -1)
        << "at " << got;
    got += static_cast<size_t>(n);
  }
  writer.join();
  ::close(s);
  EXPECT_EQ(got, kTotal);
  // The relay batches packets the device has queued, so over a bulk transfer the channel sees
  // fewer writes than packets read from TUN.
  EXPECT_LT(stats_->channelWrites.load(), stats_->tunPackets.load())
      << "queued packets share channel writes";
  EXPECT_EQ(stats_->droppedPackets.load(), 0u);
}

// What a node may send that is not a packet: a frame the kernel refuses is dropped and the
// relay goes on; a length above 65535 ends the relay with its error, the client reconnects
// and a new relay runs over the same device.
TEST_F(RelayFakeNodeTest, BadFramesFromTheNode) {
  ASSERT_TRUE(Pings("100.80.0.1"));
  // One refused frame must be counted as exactly one dropped packet, while the relay keeps
  // running.
  json r = Inject(
      "0000000400010203"
      "00000000");
  ASSERT_EQ(r.value("ok", ""), "injected") << r.dump();
  auto until = base::SteadyClock::now() + 5s;
  // Drops are counted on the relay's own thread, so this polls every 10 ms for up to 5 s.
  while (stats_->droppedPackets.load() == 0 && base::SteadyClock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stats_->droppedPackets.load(), 1u);
  EXPECT_TRUE(Pings("100.80.0.1", 3)) << "the relay goes on";

  // The first session's stats pointer is kept so the reconnected session can be told apart from
  // it.
  auto first = stats_;
  r = Inject("00010000");
  ASSERT_EQ(r.value("ok", ""), "injected") << r.dump();
  auto end = ends_.RecvFor(Context(), 5s);
  ASSERT_TRUE(end);
  // The expected message names 65536, one above the 65535 limit, and ends the relay instead of
  // being dropped.
  EXPECT_EQ(*end, "read frame from channel: frame size 65536 exceeds maximum 65535");
  // Reconnecting creates a new `RelayStats`, which is why `*next` must differ from `first`.
  auto next = sessions_.RecvFor(Context(), 10s);
  ASSERT_TRUE(next) << "the client reconnects";
  EXPECT_NE(*next, first);
  EXPECT_TRUE(Pings("100.80.0.1")) << node_.Log();
}

TEST_F(RelayFakeNodeTest, CancelEndsTheRelayWithoutError) {
  ASSERT_TRUE(Pings("100.80.0.1"));
  // Cancelling `ctx_` must end the relay with no error, so the callback posts "ok".
  cancel_();
  auto end = ends_.RecvFor(Context(), 5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "ok");
  auto done = node_.WaitEvent([](const json& e) {
    return e.value("event", "") == "channel_done" && e.contains("packets_in");
  });
  ASSERT_FALSE(done.is_null()) << node_.Log();
  // The earlier answered ping crossed into the node, so its channel count must be at least one.
  EXPECT_GE(done.value("packets_in", 0), 1);
}

}  // namespace
}  // namespace vover::tun
