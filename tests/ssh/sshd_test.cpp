// The transport against OpenSSH's sshd: host certificate, user certificate, banner, strict key
// exchange, direct-tcpip channels to a local echo server, refusals and server-side rekeying.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/client.hpp"
#include "support.hpp"

namespace vover::ssh::testing {
namespace {

using base::Context;

// Each test gets fresh ssh-keygen material, an sshd started only when the test asks and an echo
// server that listens from construction, so direct-tcpip opens always have a live target.
class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made per test, so every test has its own temporary directory, keys and certificates.
    keys_ = MakeKeys();
    ASSERT_NE(keys_, nullptr);
  }
  void StartSshd(const std::vector<std::string>& extra = {}) {
    // sshd's log is attached because startup errors show only there; a fatal assertion here
    // returns from this helper, not from the calling test.
    ASSERT_TRUE(sshd_.Start(*keys_, extra)) << sshd_.Log();
  }
  std::shared_ptr<Client> MustConnect(ClientConfig cfg) {
    // Connect dials and runs the whole handshake, user authentication included; a failure is
    // recorded with sshd's log and becomes a null pointer that callers check with ASSERT_NE.
    auto c = Connect(sshd_.Address(), cfg);
    EXPECT_TRUE(c) << c.Err().Message() << "\n" << sshd_.Log();
    return c ? *c : nullptr;
  }

  std::unique_ptr<Keys> keys_;
  Sshd sshd_;
  EchoServer echo_;
};

// For every default cipher a new connection checks the negotiated algorithms and the banner, then
// sends 11 bytes through the echo server and walks the orderly close.
TEST_F(SshdTest, HandshakeAndEchoWithEachCipher) {
  StartSshd();
  for (const auto& cipher : DefaultCiphers()) {
    SCOPED_TRACE(cipher);
    ClientConfig cfg = MakeConfig(*keys_);
    cfg.ciphers = {cipher};
    std::vector<std::string> banners;
    // The callback runs during authentication, before MustConnect returns, so banners is complete
    // by the time it is checked.
    cfg.bannerCallback = [&](const std::string& b) { banners.push_back(b); };
    auto c = MustConnect(cfg);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Info().cipherCtoS, cipher);
    EXPECT_EQ(c->Info().cipherStoC, cipher);
    EXPECT_EQ(c->Info().kex, kKexCurve25519);
    EXPECT_EQ(c->Info().hostKeyAlgorithm, kKeyEd25519Cert);
    EXPECT_TRUE(c->Info().strictKex) << "sshd 9.2 in Debian offers strict key exchange";
    // rfind from position 0 is a prefix test.
    EXPECT_EQ(c->Info().serverVersion.rfind("SSH-2.0-OpenSSH_9", 0), 0u) << c->Info().serverVersion;
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_EQ(banners[0], "vover test banner\n");

    auto ch = c->OpenChannel(Context(), "direct-tcpip", DirectTcpip("127.0.0.1", echo_.Port()));
    ASSERT_TRUE(ch) << ch.Err().Message();
    ASSERT_FALSE((*ch)->Write(Context(), "hello, echo"));
    std::string got(64, '\0');
    size_t have = 0;
    // The echo may come back in several reads; loop until all 11 bytes of "hello, echo" are in.
    while (have < 11) {
      auto n = (*ch)->Read(Context(), got.data() + have, got.size() - have);
      ASSERT_TRUE(n) << n.Err().Message();
      ASSERT_GT(*n, 0u);
      have += *n;
    }
    EXPECT_EQ(got.substr(0, have), "hello, echo");
    // Half-closing sends EOF; the echo worker then reads 0, shuts down its write side, and sshd
    // relays that as channel EOF, so the next Read returns 0.
    ASSERT_FALSE((*ch)->CloseWrite());
    char extra;
    auto eof = (*ch)->Read(Context(), &extra, 1);
    ASSERT_TRUE(eof) << eof.Err().Message();
    EXPECT_EQ(*eof, 0u) << "the echo server closes after our EOF";
    EXPECT_FALSE((*ch)->Close());
    // After a local Close, Wait reports kClosed rather than a peer error.
    c->Close();
    EXPECT_TRUE(c->Wait().Is(base::ErrorKind::kClosed));
  }
}

// OpenSSH offers all three ciphers and strict key exchange: the CPU's first choice wins, and
// strict mode stays.
TEST_F(SshdTest, CipherFollowsTheCpu) {
  StartSshd();
  // CipherPreference turns the capability pair into a full ordered list; AES-GCM must win with
  // both set and ChaCha20-Poly1305 with both clear.
  for (auto [caps, want] : {std::pair{CpuCaps{true, true}, kCipherAES128GCM},
                            std::pair{CpuCaps{false, false}, kCipherChaCha20Poly1305}}) {
    SCOPED_TRACE(want);
    ClientConfig cfg = MakeConfig(*keys_);
    cfg.ciphers = CipherPreference(caps);
    auto c = MustConnect(cfg);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Info().cipherCtoS, want);
    EXPECT_EQ(c->Info().cipherStoC, want);
    EXPECT_TRUE(c->Info().strictKex);
  }
}
TEST_F(SshdTest, RefusesUnknownRequestsAndChannelTypes) {
  StartSshd();
  auto c = MustConnect(MakeConfig(*keys_));
  ASSERT_NE(c, nullptr);
  // With want-reply set, sshd answers a name it does not know with a failure, so the call succeeds
  // and ok is false.
  auto r = c->SendRequest("no-such-request@vover.test", true, "payload");
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_FALSE(r->ok);
  // A second one right after keeps replies in step.
  r = c->SendRequest("keepalive@openssh.com", true, "");
  ASSERT_TRUE(r) << r.Err().Message();

  // sshd answers an unknown type with "connect failed (open failed)".
  auto ch = c->OpenChannel(Context(), "no-such-channel@vover.test");
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.Err().Message().rfind("ssh: rejected: ", 0), 0u) << ch.Err().Message();

  // Nothing listens on a fresh port: sshd's connect fails.
  auto refused = c->OpenChannel(Context(), "direct-tcpip", DirectTcpip("127.0.0.1", FreePort()));
  // FreePort bound and released this port, so nothing listens on it and sshd's connect is refused.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.Err().Message().find("ssh: rejected: connect failed"), std::string::npos)
      << refused.Err().Message();

  // The connection is still fine.
  auto ok = c->OpenChannel(Context(), "direct-tcpip", DirectTcpip("127.0.0.1", echo_.Port()));
  EXPECT_TRUE(ok) << ok.Err().Message();
}

TEST_F(SshdTest, UserCertificateFromAnotherAuthorityIsRefused) {
  StartSshd();
  ClientConfig cfg = MakeConfig(*keys_);
  // The same user key with a certificate from otherCA, which TrustedUserCAKeys does not list;
  // publickey fails and the error names the methods left.
  cfg.signer = keys_->UserSigner(keys_->otherUserCert);
  auto c = Connect(sshd_.Address(), cfg);
  ASSERT_FALSE(c);
  const std::string& m = c.Err().Message();
  EXPECT_NE(m.find("ssh: unable to authenticate as \"root\""), std::string::npos) << m;
  EXPECT_NE(m.find("methods that can continue: publickey"), std::string::npos) << m;
}

TEST_F(SshdTest, WrongHostAuthorityIsRefused) {
  StartSshd();
  ClientConfig cfg = MakeConfig(*keys_);
  // The checker is given the user CA's key, so the genuine host certificate fails verification
  // before authentication starts.
  cfg.hostKeyCallback = HostCertificateChecker(keys_->PublicOf(keys_->userCA + ".pub"));
  auto c = Connect(sshd_.Address(), cfg);
  ASSERT_FALSE(c);
  EXPECT_NE(c.Err().Message().find("not signed by the enrolled host authority"), std::string::npos)
      << c.Err().Message();
}

// 1 GiB each way at once through sshd and the echo server, while sshd rekeys every 4 MiB.
TEST_F(SshdTest, GigabyteBothWaysAcrossRekeys) {
  // Extra sshd line: rekey after 4 MiB of data, with no time limit.
  StartSshd({"RekeyLimit 4M 0"});
  auto c = MustConnect(MakeConfig(*keys_));
  ASSERT_NE(c, nullptr);
  auto chr = c->OpenChannel(Context(), "direct-tcpip", DirectTcpip("127.0.0.1", echo_.Port()));
  ASSERT_TRUE(chr) << chr.Err().Message();
  auto ch = *chr;
  constexpr uint64_t kTotal = uint64_t{1} << 30;
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> writeFailed{false};
  // Writing runs on its own thread because the echo sends data back as it arrives; a single thread
  // that only wrote would stop draining the returned data.
  std::thread writer([&] {
    std::vector<uint8_t> buf(256 << 10);
    for (uint64_t off = 0; off < kTotal; off += buf.size()) {
      // Each 256 KiB chunk is filled for its absolute offset, so the reader's CheckPattern detects
      // lost, repeated or reordered bytes.
      FillPattern(off, buf.data(), buf.size());
      if (auto err = ch->Write(Context(), buf.data(), buf.size())) {
        ADD_FAILURE() << "write at " << off << ": " << err.Message();
        writeFailed = true;
        return;
      }
    }
    // CloseWrite after the last chunk lets the echo server's EOF come back, which ends the read
    // loop with n == 0.
    EXPECT_FALSE(ch->CloseWrite());
  });
  std::vector<uint8_t> buf(256 << 10);
  uint64_t got = 0;
  while (got < kTotal) {
    auto n = ch->Read(Context(), buf.data(), buf.size());
    ASSERT_TRUE(n) << n.Err().Message();
    // An early EOF leaves the loop; the EXPECT_EQ below then reports how much is missing.
    if (*n == 0) break;
    int64_t bad = CheckPattern(got, buf.data(), *n);
    ASSERT_EQ(bad, -1) << "content differs at offset " << bad;
    got += *n;
  }
  writer.join();
  ASSERT_FALSE(writeFailed);
  EXPECT_EQ(got, kTotal);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 2 GiB through sshd, which rekeys every 4 MiB it sends or receives: hundreds of exchanges.
  EXPECT_GT(c->KexCount(), 100u);
  std::printf("2 GiB through sshd in %.1f s (%.0f MiB/s each way), %llu key exchanges\n", secs,
              1024 / secs, static_cast<unsigned long long>(c->KexCount()));
}

// Our own re-exchange, started by byte count, with strict sequence numbering.
TEST_F(SshdTest, ClientStartedRekeys) {
  StartSshd();
  ClientConfig cfg = MakeConfig(*keys_);
  // A 1 MiB threshold against 16 MiB each way.
  cfg.rekeyBytes = 1 << 20;
  auto c = MustConnect(cfg);
  ASSERT_NE(c, nullptr);
  auto chr = c->OpenChannel(Context(), "direct-tcpip", DirectTcpip("127.0.0.1", echo_.Port()));
  ASSERT_TRUE(chr) << chr.Err().Message();
  auto ch = *chr;
  constexpr size_t kTotal = 16u << 20;
  std::thread writer([&] {
    std::vector<uint8_t> buf(64 << 10);
    for (size_t off = 0; off < kTotal; off += buf.size()) {
      FillPattern(off, buf.data(), buf.size());
      ASSERT_FALSE(ch->Write(Context(), buf.data(), buf.size()));
    }
  });
  std::vector<uint8_t> buf(64 << 10);
  size_t got = 0;
  while (got < kTotal) {
    auto n = ch->Read(Context(), buf.data(), buf.size());
    ASSERT_TRUE(n) << n.Err().Message();
    ASSERT_GT(*n, 0u);
    ASSERT_EQ(CheckPattern(got, buf.data(), *n), -1);
    got += *n;
  }
  writer.join();
  // Crossings of the threshold while an exchange runs start no other one: fewer than 16.
  EXPECT_GE(c->KexCount(), 8u);
}

// The exchange timer fires on an idle connection too; the session stays usable.
TEST_F(SshdTest, TimedRekeysOnAnIdleConnection) {
  StartSshd();
  ClientConfig cfg = MakeConfig(*keys_);
  // A 200 ms interval over an 1100 ms sleep allows at most five timed exchanges; four are
  // required.
  cfg.rekeyInterval = std::chrono::milliseconds(200);
  auto c = MustConnect(cfg);
  ASSERT_NE(c, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_GE(c->KexCount(), 4u);
  auto ch = c->OpenChannel(Context(), "direct-tcpip", DirectTcpip("127.0.0.1", echo_.Port()));
  ASSERT_TRUE(ch) << ch.Err().Message();
  ASSERT_FALSE((*ch)->Write(Context(), "after"));
  char b[8];
  // One Read is taken to bring all five echoed bytes.
  auto n = (*ch)->Read(Context(), b, sizeof b);
  ASSERT_TRUE(n) << n.Err().Message();
  EXPECT_EQ(std::string(b, *n), "after");
}

TEST_F(SshdTest, CloseWakesEveryWaiter) {
  StartSshd();
  auto c = MustConnect(MakeConfig(*keys_));
  ASSERT_NE(c, nullptr);
  auto ch = c->OpenChannel(Context(), "direct-tcpip", DirectTcpip("127.0.0.1", echo_.Port()));
  ASSERT_TRUE(ch);
  base::Error readErr, waitErr;
  // The reader blocks on a channel with no incoming data, the waiter in Wait; both must be woken
  // by Close.
  std::thread reader([&] {
    char b[16];
    auto n = (*ch)->Read(Context(), b, sizeof b);
    readErr = n ? base::Error() : n.Err();
  });
  std::thread waiter([&] { waitErr = c->Wait(); });
  // Gives both threads time to block before anything closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Close runs on two threads at once; every waiter must still see kClosed.
  std::thread closer([&] { c->Close(); });
  c->Close();
  closer.join();
  reader.join();
  waiter.join();
  for (const auto& e : {readErr, waitErr}) {
    EXPECT_TRUE(e.Is(base::ErrorKind::kClosed)) << e.Message();
    EXPECT_NE(e.Message().find("use of closed network connection"), std::string::npos)
        << e.Message();
  }
  // Once closed, requests fail at once with the same closed-connection message.
  auto r = c->SendRequest("x", true, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.Err().Message().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE((*ch)->Write(Context(), "x").Is(base::ErrorKind::kClosed));
}

TEST_F(SshdTest, ReadEndsOnCancellation) {
  StartSshd();
  auto c = MustConnect(MakeConfig(*keys_));
  ASSERT_NE(c, nullptr);
  auto ch = c->OpenChannel(Context(), "direct-tcpip", DirectTcpip("127.0.0.1", echo_.Port()));
  ASSERT_TRUE(ch);
  // WithCancel yields a derived context and its cancel function; the thread cancels 100 ms into
  // the blocked Read.
  auto [ctx, cancel] = base::WithCancel(Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  char b[8];
  // Nothing is sent on the channel, so only the cancellation can end this Read.
  auto n = (*ch)->Read(ctx, b, sizeof b);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.Err().Is(base::ErrorKind::kCancelled)) << n.Err().Message();
  // The channel still works after an abandoned read.
  ASSERT_FALSE((*ch)->Write(Context(), "ping"));
  auto m = (*ch)->Read(Context(), b, sizeof b);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(b, *m), "ping");
}

}  // namespace
}  // namespace vover::ssh::testing
