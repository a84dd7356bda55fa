// Protocol edge cases against a scripted in-process server: request ordering, malformed and
// misplaced messages, strict key exchange, flow control, deadlines and cancellation.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/byteorder.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/client.hpp"
#include "ssh/wire.hpp"
#include "support.hpp"
#include "test_server.hpp"

namespace vover::ssh::testing {
namespace {

using base::Context;
using base::ErrorKind;
using vover::testing::ReadText;

// Builds a message payload as the type byte followed by whatever the optional callback appends
// through a Writer on the same string. For example, payloadOf(msg::kNewKeys) is that single byte.
std::string payloadOf(uint8_t type, const std::function<void(Writer&)>& f = nullptr) {
  std::string s(1, static_cast<char>(type));
  Writer w(&s);
  if (f) f(w);
  return s;
}

class TransportTest : public ::testing::Test {
 protected:
  // The keys are made once for the whole suite. They are kept as a raw static pointer so that
  // every test shares them until TearDownTestSuite deletes them.
  static void SetUpTestSuite() { keys_ = MakeKeys().release(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // The server gets the Ed25519 seed from the host private key file, plus the host certificate as
  // a public key.
  TestServerOptions ServerOptions() {
    TestServerOptions o;
    auto priv = ParseOpenSSHPrivateKey(ReadText(keys_->hostKey));
    EXPECT_TRUE(priv) << priv.Err().Message();
    o.hostSeed = priv->ed25519Seed;
    o.hostCert = keys_->PublicOf(keys_->hostCert);
    return o;
  }
  // The five-second timeout bounds every client handshake, so a test that goes wrong fails instead
  // of hanging.
  ClientConfig Config() {
    ClientConfig c = MakeConfig(*keys_);
    c.timeout = std::chrono::seconds(5);
    return c;
  }

  // A connected pair: the client end goes to Handshake, the server end to a TestServer.
  void Pair() {
    // A stream socketpair stands in for a TCP connection. Each call overwrites both fds.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    clientFd_ = sv[0];
    serverFd_ = sv[1];
  }

  // Runs both handshakes; the server's result is in serverErr.
  base::Result<std::shared_ptr<Client>> Establish(TestServerOptions o, ClientConfig cfg,
                                                  base::Error* serverErr = nullptr,
                                                  bool full = true) {
    // Each call makes a new socket pair and replaces server_, so later server_ calls talk to this
    // connection only. Both sides must run at once because each waits for the other's messages.
    // The join happens before the return, so *serverErr is set by the time the caller reads it.
    // With full false the server stops after the KEXINITs.
    Pair();
    server_ = std::make_unique<TestServer>(serverFd_, std::move(o));
    std::thread t([&, full] {
      base::Error e = full ? server_->Handshake() : server_->VersionOnly();
      if (serverErr) *serverErr = e;
    });
    auto c = Handshake(Context(), clientFd_, "127.0.0.1:22", cfg);
    t.join();
    return c;
  }

  // Returns nullptr when either side failed, so callers check it with ASSERT_NE before using the
  // client.
  std::shared_ptr<Client> MustEstablish(ClientConfig cfg) {
    base::Error serr;
    auto c = Establish(ServerOptions(), std::move(cfg), &serr);
    EXPECT_FALSE(serr) << serr.Message();
    EXPECT_TRUE(c) << c.Err().Message();
    return c ? *c : nullptr;
  }

  // Opens a channel and answers it as the server with the given window and packet size.
  std::shared_ptr<Channel> OpenAnswered(Client& c, uint32_t window, uint32_t maxPacket,
                                        uint32_t* clientId, uint32_t* clientWindow = nullptr) {
    // OpenChannel waits for the confirmation, so it runs on another thread while this thread plays
    // the server. The confirmation addresses the client's sender id and gives the server's own
    // channel number as 77, which the tests later expect as the recipient of the client's
    // messages.
    auto fut = std::async(std::launch::async, [&] { return c.OpenChannel(Context(), "t@test"); });
    auto open = server_->RecvType(msg::kChannelOpen);
    EXPECT_TRUE(open);
    if (!open) return nullptr;
    ChannelOpenMsg m;
    EXPECT_TRUE(DecodeChannelOpen(*open, &m));
    *clientId = m.sender;
    if (clientWindow) *clientWindow = m.window;
    EXPECT_FALSE(server_->Send(payloadOf(msg::kChannelOpenConfirmation, [&](Writer& w) {
      w.U32(m.sender).U32(77).U32(window).U32(maxPacket);
    })));
    auto ch = fut.get();
    EXPECT_TRUE(ch) << ch.Err().Message();
    return ch ? *ch : nullptr;
  }

  static Keys* keys_;
  int clientFd_ = -1, serverFd_ = -1;
  std::unique_ptr<TestServer> server_;
};

Keys* TransportTest::keys_ = nullptr;

// Replies to global requests must leave in the order the requests arrived, whatever order the
// application answers them in. The request sent without wanting a reply takes no slot in that
// order.
TEST_F(TransportTest, RepliesLeaveInArrivalOrder) {
  auto c = MustEstablish(Config());
  ASSERT_NE(c, nullptr);
  // Five requests that want replies, pipelined, and one that does not.
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(server_->Send(EncodeGlobalRequest("r" + std::to_string(i), true, "p")));
    if (i == 2) {
      ASSERT_FALSE(server_->Send(EncodeGlobalRequest("quiet", false, "")));
    }
  }
  std::vector<IncomingRequest> got;
  for (int i = 0; i < 6; i++) {
    auto q = c->Requests().RecvFor(Context(), std::chrono::seconds(5));
    ASSERT_TRUE(q);
    if (q->Name() != "quiet") got.push_back(*q);
  }
  ASSERT_EQ(got.size(), 5u);
  got[3].Reply(true, "3");
  got[1].Reply(true, "1");
  // Replacing the request drops it without an answer, and its slot is filled with a failure reply
  // with empty data, as the expected list shows.
  got[2] = IncomingRequest();  // dropped unanswered
  got[4].Reply(false, "4");
  got[0].Reply(true, "0");
  std::vector<std::string> replies;
  for (int i = 0; i < 5; i++) {
    auto p = server_->Recv();
    ASSERT_TRUE(p) << p.Err().Message();
    replies.push_back(*p);
  }
  EXPECT_EQ(replies,
            (std::vector<std::string>{EncodeRequestReply(true, "0"), EncodeRequestReply(true, "1"),
                                      EncodeRequestReply(false, ""), EncodeRequestReply(true, "3"),
                                      EncodeRequestReply(false, "4")}));
}

// With a queue of two, the client can hold q0 and q1 while q2 and q3 arrive and are refused.
TEST_F(TransportTest, FullRequestQueueRefusesInOrder) {
  ClientConfig cfg = Config();
  cfg.requestQueue = 2;
  auto c = MustEstablish(cfg);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 4; i++) {
    ASSERT_FALSE(server_->Send(EncodeGlobalRequest("q" + std::to_string(i), true, "")));
  }
  auto reqs = c->Requests();
  // Polls for up to about one second until both queue slots are filled.
  for (int i = 0; i < 100 && reqs.Size() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Time for the reader to take q2 and q3 while the queue is still full.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The refusals of q2 and q3 wait behind the unanswered q0 and q1.
  auto none = server_->Recv(100);
  EXPECT_FALSE(none) << "a reply overtook an unanswered request";
  for (int i = 0; i < 2; i++) {
    auto q = reqs.TryRecv();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Name(), "q" + std::to_string(i));
    q->Reply(true, "");
  }
  std::vector<std::string> replies;
  for (int i = 0; i < 4; i++) {
    auto p = server_->Recv();
    ASSERT_TRUE(p) << p.Err().Message();
    replies.push_back(*p);
  }
  // The two accepts come first, in request order, and then the two refusals that were held back
  // behind them.
  std::string t = EncodeRequestReply(true, ""), f = EncodeRequestReply(false, "");
  EXPECT_EQ(replies, (std::vector<std::string>{t, t, f, f}));
}

// The request is handed to a channel that RefuseRequests consumes, and the server must receive a
// failure reply.
TEST_F(TransportTest, RefuseRequestsAnswersFalse) {
  auto c = MustEstablish(Config());
  ASSERT_NE(c, nullptr);
  base::Chan<IncomingRequest> forwarded(4);
  RefuseRequests(forwarded);
  ASSERT_FALSE(server_->Send(EncodeGlobalRequest("unhandled@test", true, "x")));
  auto q = c->Requests().RecvFor(Context(), std::chrono::seconds(5));
  ASSERT_TRUE(q);
  ASSERT_TRUE(forwarded.TrySend(*q));
  // Drops the test's own handle, leaving the request only in the forwarded channel.
  q.reset();
  auto p = server_->Recv();
  ASSERT_TRUE(p) << p.Err().Message();
  EXPECT_EQ(*p, EncodeRequestReply(false, ""));
  forwarded.Close();
}

TEST_F(TransportTest, MalformedOrMisplacedMessagesEndTheConnection) {
  struct Case {
    const char* name;
    std::string payload;
    const char* error;
  } cases[] = {
      {"truncated channel data", std::string("\x5e\0\0\0", 4), "malformed SSH_MSG_CHANNEL_DATA"},
      {"data for an unknown channel",
       payloadOf(msg::kChannelData, [](Writer& w) { w.U32(7).String("x"); }),
       "SSH_MSG_CHANNEL_DATA for unknown channel 7"},
      {"truncated global request",
       std::string("\x50\0\0\0\x05"
                   "a",
                   6),
       "malformed SSH_MSG_GLOBAL_REQUEST"},
      {"exchange reply out of place",
       payloadOf(msg::kKexEcdhReply, [](Writer& w) { w.String("").String("").String(""); }),
       "unexpected SSH_MSG_KEX_ECDH_REPLY"},
      {"second authentication success", payloadOf(msg::kUserauthSuccess),
       "unexpected SSH_MSG_USERAUTH_SUCCESS"},
      {"client-side exchange message",
       payloadOf(msg::kKexEcdhInit, [](Writer& w) { w.String("x"); }),
       "unexpected SSH_MSG_KEX_ECDH_INIT"},
      {"NEWKEYS without an exchange", payloadOf(msg::kNewKeys), "unexpected SSH_MSG_NEWKEYS"},
      {"malformed KEXINIT",
       std::string("\x14"
                   "short",
                   6),
       "malformed SSH_MSG_KEXINIT"},
      {"confirmation for an unknown channel",
       payloadOf(msg::kChannelOpenConfirmation, [](Writer& w) { w.U32(9).U32(1).U32(10).U32(10); }),
       "open confirmation for unknown channel 9"},
      {"window adjust for an unknown channel",
       payloadOf(msg::kChannelWindowAdjust, [](Writer& w) { w.U32(3).U32(10); }),
       "for unknown channel 3"},
      {"trailing bytes on EOF", payloadOf(msg::kChannelEof, [](Writer& w) { w.U32(0).Byte(1); }),
       "malformed SSH_MSG_CHANNEL_EOF"},
  };
  // Each case needs a fresh connection because the previous one is ended by its bad message. Each
  // must end with an kInvalid error on the client and a protocol-error DISCONNECT sent to the
  // server. In the first case the type byte is followed by three zero bytes, one short of the
  // four-byte channel number. In the global request the string claims five bytes but carries one.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = MustEstablish(Config());
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(server_->Send(tc.payload));
    base::Error err = c->Wait();
    EXPECT_NE(err.Message().find(tc.error), std::string::npos) << err.Message();
    EXPECT_TRUE(err.Is(ErrorKind::kInvalid)) << err.Message();
    auto d = server_->RecvType(msg::kDisconnect);
    ASSERT_TRUE(d) << d.Err().Message();
    DisconnectMsg dm;
    ASSERT_TRUE(DecodeDisconnect(*d, &dm));
    EXPECT_EQ(dm.reason, kDisconnectProtocolError);
  }
}

TEST_F(TransportTest, UnknownMessageGetsUnimplemented) {
  auto c = MustEstablish(Config());
  ASSERT_NE(c, nullptr);
  // The client must answer an unknown message number with UNIMPLEMENTED carrying that packet's
  // sequence number, and keep the connection open.
  ASSERT_FALSE(server_->Send(std::string("\xc8zz", 3)));  // message 200
  auto u = server_->RecvType(msg::kUnimplemented);
  ASSERT_TRUE(u) << u.Err().Message();
  uint32_t seq;
  ASSERT_TRUE(DecodeUnimplemented(*u, &seq));
  // Strict mode restarted the numbering at NEWKEYS: service accept 0, success 1, this 2.
  EXPECT_EQ(seq, 2u);
  EXPECT_FALSE(c->Closed());
}

// Under strict key exchange, an IGNORE packet before the server's KEXINIT fails the handshake, but
// the same options with strict off succeed.
TEST_F(TransportTest, StrictExchangeAdmitsNothingBeforeKexinit) {
  TestServerOptions o = ServerOptions();
  o.beforeKexInit = {payloadOf(msg::kIgnore, [](Writer& w) { w.String("padding"); })};
  auto c = Establish(o, Config());
  ASSERT_FALSE(c);
  EXPECT_NE(c.Err().Message().find("strict key exchange violation"), std::string::npos)
      << c.Err().Message();
  // Without strict mode the same message is harmless.
  o.strict = false;
  // Establish again replaces server_ and the socket pair, so the two attempts do not share state.
  auto ok = Establish(o, Config());
  ASSERT_TRUE(ok) << ok.Err().Message();
  EXPECT_FALSE((*ok)->Info().strictKex);
}

// The strict and ext-info markers must never be negotiated as a method, even when both sides list
// the same marker.
TEST_F(TransportTest, AMarkerIsNeverTheKeyExchange) {
  TestServerOptions o = ServerOptions();
  // A server that lists only markers, ours among them, has no method in common with us.
  o.kex = {kKexStrictClient, kKexStrictServer, "ext-info-s", "ext-info-c"};
  auto c = Establish(o, Config());
  ASSERT_FALSE(c);
  EXPECT_NE(c.Err().Message().find("ssh: no common algorithm for key exchange"), std::string::npos)
      << c.Err().Message();
  // With a method among them, that method is the one chosen.
  o.kex = {kKexStrictClient, "ext-info-s", kKexCurve25519LibSSH, kKexStrictServer};
  // Here the only real method in the list is the libssh name for curve25519, so it is chosen, and
  // the strict marker still turns strict mode on.
  auto ok = Establish(o, Config());
  ASSERT_TRUE(ok) << ok.Err().Message();
  EXPECT_EQ((*ok)->Info().kex, kKexCurve25519LibSSH);
  EXPECT_TRUE((*ok)->Info().strictKex);
}

TEST_F(TransportTest, TheServersGuessFlagIsIgnoredWhenTheClientMovesFirst) {
  // The server prefers another method than ours and says a guessed packet follows; in ECDH the
  // server has nothing to guess, and its next packet is the real reply.
  TestServerOptions o = ServerOptions();
  // The server lists the libssh alias first while the client's preferred name comes second. The
  // client's choice wins, and the first_kex_packet_follows flag sent with a wrong guess does not
  // make the client discard the real reply.
  o.kex = {kKexCurve25519LibSSH, kKexCurve25519, kKexStrictServer};
  o.firstKexFollows = true;
  base::Error serr;
  auto c = Establish(o, Config(), &serr);
  ASSERT_TRUE(c) << c.Err().Message();
  EXPECT_FALSE(serr) << serr.Message();
  EXPECT_EQ((*c)->Info().kex, kKexCurve25519);
}

TEST_F(TransportTest, ASequenceWrapInTheFirstExchangeIsRefused) {
  // Both sides start both counters at the same value. In the incoming case three IGNOREs use
  // 0xFFFFFFFD to 0xFFFFFFFF, so the server's KEXINIT wraps the client's receive counter to 0. In
  // the outgoing case the client's KEXINIT takes 0xFFFFFFFF, so its next packet wraps.
  struct Case {
    const char* name;
    uint32_t start;
    int ignoresBeforeKexInit;
    const char* error;
  } cases[] = {
      {"incoming", 0xFFFFFFFD, 3,
       "ssh: incoming sequence number wrapped during initial key exchange"},
      {"outgoing", 0xFFFFFFFF, 0,
       "ssh: outgoing sequence number wrapped during initial key exchange"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    TestServerOptions o = ServerOptions();
    o.strict = false;  // strict mode would refuse the padding packets on their own
    o.initialSequence = cs.start;
    for (int i = 0; i < cs.ignoresBeforeKexInit; i++) {
      o.beforeKexInit.push_back(payloadOf(msg::kIgnore, [](Writer& w) { w.String("pad"); }));
    }
    ClientConfig cfg = Config();
    // The client's starting number must match the server's, or every packet would fail its MAC
    // check instead of reaching the wrap check.
    cfg.initialSequence = cs.start;
    auto c = Establish(o, cfg);
    ASSERT_FALSE(c);
    EXPECT_NE(c.Err().Message().find(cs.error), std::string::npos) << c.Err().Message();
  }
}

TEST_F(TransportTest, ASequenceWrapAfterTheFirstExchangeIsFine) {
  TestServerOptions o = ServerOptions();
  o.strict = false;  // the numbers run on from the first packet
  // Starting at 0xFFFFFFF8, eight request round trips alone take each counter past 0xFFFFFFFF. The
  // wrap therefore happens after the handshake, where it must be accepted.
  o.initialSequence = 0xFFFFFFF8;
  ClientConfig cfg = Config();
  cfg.initialSequence = o.initialSequence;
  base::Error serr;
  auto c = Establish(o, cfg, &serr);
  ASSERT_TRUE(c) << c.Err().Message() << " / " << serr.Message();
  for (int i = 0; i < 8; i++) {
    // SendRequest waits for the reply, so it runs on another thread while this thread answers as
    // the server.
    auto fut = std::async(std::launch::async,
                          [&] { return (*c)->SendRequest("ping@test", true, "", Context()); });
    ASSERT_TRUE(server_->RecvType(msg::kGlobalRequest));
    ASSERT_FALSE(server_->Send(payloadOf(msg::kRequestSuccess)));
    auto r = fut.get();
    ASSERT_TRUE(r) << i << ": " << r.Err().Message();
    EXPECT_TRUE(r->ok);
  }
  EXPECT_FALSE((*c)->Closed());
}

// A DISCONNECT arriving before KEXINIT must surface as a kClosed error carrying the reason code
// and text. The escape byte in the text appears as the literal \x1b, not as a raw control
// character.
TEST_F(TransportTest, DisconnectReasonReachesTheError) {
  TestServerOptions o = ServerOptions();
  o.beforeKexInit = {EncodeDisconnect(2, "cert was issued for a different host\x1b[31m")};
  // full is false because the client fails before any key exchange, so the server only gets as far
  // as the version line.
  auto c = Establish(o, Config(), nullptr, false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.Err().Message(),
            "ssh: disconnect, reason 2: cert was issued for a different host\\x1b[31m");
  EXPECT_TRUE(c.Err().Is(ErrorKind::kClosed));
}

// For every default cipher, flipping one ciphertext byte must fail authentication on the client,
// which then sends a DISCONNECT with the MAC-error reason.
TEST_F(TransportTest, TamperedPacketFailsAuthentication) {
  for (const auto& cipher : DefaultCiphers()) {
    SCOPED_TRACE(cipher);
    TestServerOptions o = ServerOptions();
    o.cipher = cipher;
    base::Error serr;
    auto c = Establish(o, Config(), &serr);
    ASSERT_TRUE(c) << c.Err().Message() << " / " << serr.Message();
    server_->CorruptNext();
    ASSERT_FALSE(server_->Send(payloadOf(msg::kIgnore, [](Writer& w) { w.String("data"); })));
    base::Error err = (*c)->Wait();
    EXPECT_EQ(err.Message(), "ssh: message authentication failed");
    auto d = server_->RecvType(msg::kDisconnect);
    ASSERT_TRUE(d);
    DisconnectMsg dm;
    ASSERT_TRUE(DecodeDisconnect(*d, &dm));
    EXPECT_EQ(dm.reason, kDisconnectMacError);
  }
}

// The banner reaches the callback exactly once even though authentication fails. The error names
// the user, the key type that was refused and the methods the server says can continue.
TEST_F(TransportTest, AuthenticationRefusalNamesTheServersMethods) {
  TestServerOptions o = ServerOptions();
  o.refuseAuth = true;
  o.banner = "maintenance window\n";
  ClientConfig cfg = Config();
  std::vector<std::string> banners;
  cfg.bannerCallback = [&](const std::string& b) { banners.push_back(b); };
  auto c = Establish(o, cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.Err().Message(),
            "ssh: unable to authenticate as \"root\": the server refused the "
            "ssh-ed25519-cert-v01@openssh.com key (methods that can continue: "
            "publickey,keyboard-interactive)");
  EXPECT_EQ(banners, std::vector<std::string>{"maintenance window\n"});
}

// The bytes are written into the socket before the client starts, and the client must reject each
// with the given error. In "short padding" the length 12 keeps the 16-byte block aligned but
// claims 2 bytes of padding, so the padding check is the one that fails.
TEST_F(TransportTest, BadIdentificationAndFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"old protocol", "SSH-1.5-old\r\n", "incompatible server version \"SSH-1.5-old\""},
      {"no identification", "", nullptr},
      {"huge packet", std::string("SSH-2.0-x\r\n\x7f\xff\xff\xff", 15),
       "invalid packet length 2147483647"},
      {"unaligned packet", std::string("SSH-2.0-x\r\n\0\0\0\x09", 15), "invalid packet length 9"},
      {"short padding", std::string("SSH-2.0-x\r\n\0\0\0\x0c\x02\x14zzzzzzzzzz", 27),
       "malformed packet padding"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string bytes = tc.bytes;
    const char* want = tc.error;
    // Seventy lines of about 1820 bytes in total, none of which starts with "SSH-", must end in
    // the no-identification error instead of a read that waits for more.
    if (!want) {
      bytes.clear();
      for (int i = 0; i < 70; i++) bytes += "HTTP/1.1 400 Bad Request\r\n";
      want = "ssh: server sent no identification line";
    }
    Pair();
    // The whole write fits in the socket buffer before any reader runs, so it does not block.
    ASSERT_EQ(::write(serverFd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto c = Handshake(Context(), clientFd_, "127.0.0.1:22", Config());
    ::close(serverFd_);
    ASSERT_FALSE(c);
    EXPECT_NE(c.Err().Message().find(want), std::string::npos) << c.Err().Message();
  }
}

// No server ever answers: the handshake must end by itself with a kTimeout error at the configured
// 500ms. The bounds leave slack for scheduling.
TEST_F(TransportTest, SilentServerEndsAtTheDeadline) {
  Pair();
  ClientConfig cfg = Config();
  cfg.timeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  auto c = Handshake(Context(), clientFd_, "127.0.0.1:22", cfg);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(serverFd_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.Err().Is(ErrorKind::kTimeout)) << c.Err().Message();
  EXPECT_EQ(c.Err().Message(), "ssh: handshake did not complete within 500ms");
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The server writes only its version line and then stays silent, so the client is left waiting
// until the cancel 150ms later ends the handshake with kCancelled.
TEST_F(TransportTest, CancellationEndsTheHandshake) {
  Pair();
  // The server answers the version and the key exchange offer, then goes quiet.
  std::thread srv([&] {
    std::string v = "SSH-2.0-quiet\r\n";
    [[maybe_unused]] ssize_t n = ::write(serverFd_, v.data(), v.size());
  });
  auto [ctx, cancel] = base::WithCancel(Context());
  // The init-capture copies cancel, because a structured binding cannot be captured directly
  // before C++20.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel();
  });
  auto c = Handshake(ctx, clientFd_, "127.0.0.1:22", Config());
  t.join();
  srv.join();
  ::close(serverFd_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.Err().Is(ErrorKind::kCancelled)) << c.Err().Message();
  EXPECT_EQ(c.Err().Message(), "ssh: handshake: context canceled");
}

// A configuration with no host key callback is refused before the handshake starts, and the
// client's socket is still closed.
TEST_F(TransportTest, ConfigurationWithoutHostCheckIsRefused) {
  Pair();
  ClientConfig cfg = Config();
  cfg.hostKeyCallback = nullptr;
  auto c = Handshake(Context(), clientFd_, "127.0.0.1:22", cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.Err().Message(), "ssh: a host key callback is required");
  // The connection was closed: the server end sees EOF.
  char b;
  // A read of 0 bytes means end of stream: the client closed its end of the pair.
  EXPECT_EQ(::read(serverFd_, &b, 1), 0);
  ::close(serverFd_);
}

// The server grants a window of 1000 bytes and a packet limit of 300. The 2500-byte write must
// stop at 1000 bytes, sent as 300+300+300+100, until a window adjust of 1500 lets the rest
// through.
TEST_F(TransportTest, WritesFollowThePeersWindowAndPacketSize) {
  auto c = MustEstablish(Config());
  ASSERT_NE(c, nullptr);
  uint32_t id;
  auto ch = OpenAnswered(*c, 1000, 300, &id);
  ASSERT_NE(ch, nullptr);
  std::string data(2500, '\0');
  FillPattern(0, reinterpret_cast<uint8_t*>(data.data()), data.size());
  auto wrote = std::async(std::launch::async, [&] { return ch->Write(Context(), data); });
  std::string got;
  // Gathers CHANNEL_DATA until at least `until` bytes have arrived, checking each packet's
  // recipient and size limit.
  auto take = [&](size_t until) {
    while (got.size() < until) {
      auto p = server_->RecvType(msg::kChannelData);
      ASSERT_TRUE(p) << p.Err().Message();
      ChannelDataMsg m;
      ASSERT_TRUE(DecodeChannelData(*p, &m));
      EXPECT_EQ(m.recipient, 77u);
      EXPECT_LE(m.data.size(), 300u);
      got.append(m.data);
    }
  };
  take(1000);
  EXPECT_EQ(got.size(), 1000u);
  // The write must still be blocked, since the window is used up.
  EXPECT_EQ(wrote.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the write went past the window";
  ASSERT_FALSE(server_->Send(EncodeWindowAdjust(id, 1500)));
  take(2500);
  EXPECT_FALSE(wrote.get());
  EXPECT_EQ(got, data);
}

// The client offers a 64K window with 16K packets. The server sends three 16K chunks, 48K in all,
// which fit within the window.
TEST_F(TransportTest, ReadsGrantWindowAndOverrunIsRefused) {
  ClientConfig cfg = Config();
  cfg.channelWindow = 64 << 10;
  cfg.channelMaxPacket = 16 << 10;
  auto c = MustEstablish(cfg);
  ASSERT_NE(c, nullptr);
  uint32_t id, window;
  auto ch = OpenAnswered(*c, 1 << 20, 32768, &id, &window);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(window, 64u << 10);
  std::string chunk(16 << 10, 'a');
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(
        server_->Send(payloadOf(msg::kChannelData, [&](Writer& w) { w.U32(id).String(chunk); })));
  }
  std::string buf(48 << 10, '\0');
  size_t have = 0;
  // Reads until all 48K have arrived, because one Read may return fewer bytes than asked.
  while (have < buf.size()) {
    auto n = ch->Read(Context(), buf.data() + have, buf.size() - have);
    ASSERT_TRUE(n);
    have += *n;
  }
  // Half the window was read back: it is granted again.
  auto adj = server_->RecvType(msg::kChannelWindowAdjust);
  ASSERT_TRUE(adj) << adj.Err().Message();
  uint32_t rid, bytes;
  ASSERT_TRUE(DecodeWindowAdjust(*adj, &rid, &bytes));
  EXPECT_EQ(rid, 77u);
  EXPECT_GE(bytes, 32u << 10);
  // Window left: 64K - 48K + granted. Sending beyond it is a protocol error.
  uint32_t left = (64u << 10) - (48u << 10) + bytes;
  // With a grant of 48K, for example, 64K is left, so 65537 bytes go out as four 16K packets and a
  // final 1-byte packet, and that last packet is the overrun.
  std::string over(left + 1, 'b');
  for (size_t off = 0; off < over.size(); off += chunk.size()) {
    std::string part = over.substr(off, chunk.size());
    ASSERT_FALSE(
        server_->Send(payloadOf(msg::kChannelData, [&](Writer& w) { w.U32(id).String(part); })));
  }
  base::Error err = c->Wait();
  EXPECT_NE(err.Message().find("peer sent beyond the window"), std::string::npos) << err.Message();
}

// Extended data must stay out of Read, and EOF must make Read return 0. After the peer's EOF
// writes are still allowed. The peer's CLOSE is answered, later writes fail, and the channel
// number is released.
TEST_F(TransportTest, PeerEofAndCloseEndTheChannel) {
  auto c = MustEstablish(Config());
  ASSERT_NE(c, nullptr);
  uint32_t id;
  auto ch = OpenAnswered(*c, 1 << 20, 32768, &id);
  ASSERT_NE(ch, nullptr);
  ASSERT_FALSE(
      server_->Send(payloadOf(msg::kChannelData, [&](Writer& w) { w.U32(id).String("tail"); })));
  ASSERT_FALSE(server_->Send(
      payloadOf(msg::kChannelExtendedData, [&](Writer& w) { w.U32(id).U32(1).String("stderr"); })));
  ASSERT_FALSE(server_->Send(EncodeChannelOnly(msg::kChannelEof, id)));
  char b[16];
  auto n = ch->Read(Context(), b, sizeof b);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(b, *n), "tail") << "standard error data is not mixed in";
  n = ch->Read(Context(), b, sizeof b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // Half-closed by the peer: we may still write.
  ASSERT_FALSE(ch->Write(Context(), "still"));
  ASSERT_TRUE(server_->RecvType(msg::kChannelData));
  ASSERT_FALSE(server_->Send(EncodeChannelOnly(msg::kChannelClose, id)));
  auto closed = server_->RecvType(msg::kChannelClose);
  ASSERT_TRUE(closed) << "the close is answered";
  uint32_t rid;
  ASSERT_TRUE(DecodeChannelOnly(*closed, msg::kChannelClose, &rid));
  EXPECT_EQ(rid, 77u);
  // Once the peer has closed the channel, a write fails with a message naming the peer's close,
  // but Close still returns no error.
  base::Error w = ch->Write(Context(), "late");
  EXPECT_EQ(w.Message(), "ssh: channel closed by the peer");
  EXPECT_FALSE(ch->Close());
  // The channel's number is free again: a message for it is now an error.
  ASSERT_FALSE(server_->Send(EncodeWindowAdjust(id, 5)));
  EXPECT_NE(c->Wait().Message().find("for unknown channel"), std::string::npos);
}

}  // namespace
}  // namespace vover::ssh::testing
