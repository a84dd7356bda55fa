// The relay between a device and a channel, with a kernel-free device and in-memory streams.
#include "tun/relay.hpp"

#include <gtest/gtest.h>

#include "base/task.hpp"
#include "mem_stream.hpp"

namespace vover::tun {
namespace {

using base::Context;
using base::Error;
using namespace std::chrono_literals;
using testing::Frame;
using testing::Header;
using testing::MemDevice;
using testing::Pipe;
using testing::PipeStream;

// A relay running in a task over `dev`, reading what the peer writes into `toRelay` and
// writing into `fromRelay`.
class RelayTest : public ::testing::Test {
 protected:
  void Start() {
    task_ = base::Task::Start("relay-test", [this] { done_ = Relay(ctx_, dev, stream_, &stats); });
  }
  // Waits for the relay's end; false when it does not end within the limit.
  bool Ended(base::Duration limit = 5s) {
    if (!task_.Join(limit)) return false;
    return true;
  }
  void TearDown() override {
    cancel_();
    toRelay.Close();
    if (task_.Valid() && !task_.Done()) task_.Join();
  }
  // Parses the frames the relay wrote so far.
  std::vector<std::string> SentFrames() {
    std::string all = fromRelay.Take();
    std::vector<std::string> out;
    size_t i = 0;
    while (i + 4 <= all.size()) {
      uint32_t n = base::LoadBE32(reinterpret_cast<const uint8_t*>(all.data() + i));
      out.push_back(all.substr(i + 4, n));
      i += 4 + n;
    }
    EXPECT_EQ(i, all.size()) << "a partial frame was written";
    return out;
  }
  void Send(const std::string& bytes) { toRelay.Write(bytes.data(), bytes.size()); }

  MemDevice dev;
  Pipe toRelay, fromRelay;
  RelayStats stats;
  Error done_;

 private:
  PipeStream stream_{toRelay, fromRelay};
  std::pair<Context, base::CancelFunc> cc_ = base::WithCancel(Context());

 protected:
  Context& ctx_ = cc_.first;
  base::CancelFunc& cancel_ = cc_.second;
  base::Task task_;
};

std::string Packet(size_t n, char c) {
  std::string p(n, c);
  p[0] = 0x45;  // an IPv4 header's first byte
  return p;
}

TEST_F(RelayTest, PacketsBothWaysAndEmptyFramesSkipped) {
  Start();
  dev.Inject({Packet(60, 'a'), Packet(1400, 'b')});
  Send(Frame(Packet(100, 'c')) + Header(0) + Frame(Packet(65535, 'd')) + Header(0));
  ASSERT_TRUE(dev.WaitWritten(2));
  auto deadline = base::SteadyClock::now() + 5s;
  while (stats.tunPackets.load() < 2 && base::SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(SentFrames(), (std::vector<std::string>{Packet(60, 'a'), Packet(1400, 'b')}));
  EXPECT_EQ(dev.Written(), (std::vector<std::string>{Packet(100, 'c'), Packet(65535, 'd')}));
  cancel_();
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(done_) << done_.Message();
}

// Packets the device has queued go out together in one channel write.
TEST_F(RelayTest, QueuedPacketsShareOneChannelWrite) {
  std::vector<std::string> packets;
  for (int i = 0; i < 30; i++) packets.push_back(Packet(1400, static_cast<char>('a' + i % 26)));
  dev.Inject(packets);
  Start();
  auto deadline = base::SteadyClock::now() + 5s;
  while (stats.tunPackets.load() < 30 && base::SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(fromRelay.Writes().size(), 1u);
  EXPECT_EQ(stats.channelWrites.load(), 1u);
  EXPECT_EQ(SentFrames(), packets);
}

TEST_F(RelayTest, CancelEndsAnIdleRelayWithoutError) {
  Start();
  std::this_thread::sleep_for(50ms);
  auto t0 = base::SteadyClock::now();
  cancel_();
  ASSERT_TRUE(Ended(2s));
  EXPECT_LT(base::SteadyClock::now() - t0, 1s);
  EXPECT_FALSE(done_) << done_.Message();
}

// What the peer sends: each bad stream ends the relay with its error, even though the device
// side is waiting for a packet at that moment.
TEST_F(RelayTest, BadStreamsFromThePeer) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {Header(65536) + Packet(10, 'x'),
       "read frame from channel: frame size 65536 exceeds maximum 65535"},
      {Frame(Packet(20, 'x')) + std::string("\0\0", 2),
       "read frame from channel: read frame header: unexpected EOF"},
      {Header(30) + Packet(10, 'x'), "read frame from channel: read frame body: unexpected EOF"},
      {Frame(Packet(20, 'x')), "read frame from channel: read frame header: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    MemDevice d;
    Pipe in, out;
    PipeStream s(in, out);
    in.Write(c.bytes.data(), c.bytes.size());
    in.Close();
    Error err;
    base::Task t = base::Task::Start("relay-case", [&] { err = Relay(Context(), d, s); });
    ASSERT_TRUE(t.Join(5s));
    EXPECT_EQ(err.Message(), c.error);
  }
}

// The kernel refuses a frame that is not an IP packet: that packet is dropped and counted,
// and the packets behind it still arrive.
TEST_F(RelayTest, RefusedPacketIsDroppedAndTheRelayGoesOn) {
  // EINVAL for what is not IP, EIO as for an interface that is down.
  dev.writeHook = [](const std::string& p) {
    return p[0] == 0x45 ? 0 : p[0] == 'd' ? EIO : EINVAL;
  };
  Start();
  Send(Frame("not ip") + Frame(Packet(40, 'a')) + Frame("junk") + Frame("down") +
       Frame(Packet(50, 'b')));
  ASSERT_TRUE(dev.WaitWritten(2));
  EXPECT_EQ(dev.Written(), (std::vector<std::string>{Packet(40, 'a'), Packet(50, 'b')}));
  EXPECT_EQ(stats.droppedPackets.load(), 3u);
  EXPECT_FALSE(task_.Done());
  cancel_();
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(done_) << done_.Message();
}

// Any other failure of a side ends the relay with that side's error, not the cancellation
// the other side sees.
TEST_F(RelayTest, DeviceWriteFailureEndsTheRelay) {
  dev.writeHook = [](const std::string&) { return EBADF; };
  Start();
  Send(Frame(Packet(40, 'a')));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(done_.Message(), "write to TUN: write to TUN: Bad file descriptor");
}

TEST_F(RelayTest, DeviceReadFailureEndsTheRelay) {
  Start();
  dev.FailReads(Error::New("read from TUN: bad file descriptor"));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(done_.Message(), "read from TUN: read from TUN: bad file descriptor");
}

TEST_F(RelayTest, ChannelWriteFailureEndsTheRelay) {
  fromRelay.FailWrites(Error::New("ssh: channel closed by the peer"));
  Start();
  dev.Inject({Packet(40, 'a')});
  ASSERT_TRUE(Ended());
  EXPECT_EQ(done_.Message(),
            "write frame to channel: write frame: ssh: channel closed by the peer");
}

}  // namespace
}  // namespace vover::tun
