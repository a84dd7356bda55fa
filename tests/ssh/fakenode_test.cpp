// The transport against the Go fake mesh node (x/crypto/ssh): global requests both ways,
// the host-certificate checks, custom channels, refusals and node-side rekeying.
#include <gtest/gtest.h>

#include <thread>

#include "base/byteorder.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/client.hpp"
#include "ssh/crypto.hpp"
#include "support.hpp"

namespace vover::ssh::testing {
namespace {

using base::Context;
using nlohmann::json;

// The fixture makes keys in SetUp, and StartNode runs node_ with a JSON script plus the authority
// arguments.
class FakeNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = MakeKeys();
    ASSERT_NE(keys_, nullptr);
  }
  // The node with a host certificate signed by the enrolled host authority, checking user
  // certificates against the user authority.
  std::vector<std::string> NodeArgs(std::vector<std::string> extra = {}) {
    // The host authority is passed as given and the user authority as its .pub file.
    std::vector<std::string> a = {"-hostca", keys_->hostCA, "-userca", keys_->userCA + ".pub"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void StartNode(const json& script = json::object(), std::vector<std::string> extra = {}) {
    ASSERT_TRUE(node_.Start(NodeArgs(std::move(extra)), script));
  }
  // On failure this records a test failure with the node's log and returns nullptr, so callers
  // check for nullptr before use.
  std::shared_ptr<Client> MustConnect(const ClientConfig& cfg) {
    auto c = Connect(node_.Address(), cfg);
    EXPECT_TRUE(c) << c.Err().Message() << "\n" << node_.Log();
    return c ? *c : nullptr;
  }
  // Builds the client configuration for user zelk from the fixture's keys.
  ClientConfig Config() { return MakeConfig(*keys_, "zelk"); }

  std::unique_ptr<Keys> keys_;
  FakeNode node_;
};

TEST_F(FakeNodeTest, GlobalRequestsBothWays) {
  // "replies" holds canned answers to requests we send; "push" holds requests the node sends after
  // connecting, in this order.
  json script = {
      {"replies",
       {{"echo@vover.test", {{"ok", true}, {"payload", "pong"}}},
        {"refuse@vover.test", {{"ok", false}, {"payload", "no details, sorry"}}}}},
      {"push",
       {{{"name", "event-a@vover.test"}, {"want_reply", false}, {"payload", "{\"a\":1}"}},
        {{"name", "ask@vover.test"}, {"want_reply", true}, {"payload", "question"}},
        {{"name", "dropped@vover.test"}, {"want_reply", true}, {"payload", ""}},
        {{"name", "event-b@vover.test"}, {"want_reply", false}, {"payload", "B"}}}}};
  StartNode(script);
  auto c = MustConnect(Config());
  ASSERT_NE(c, nullptr);
  // The node's library version has no strict key exchange, so the flag must be off.
  EXPECT_FALSE(c->Info().strictKex) << "x/crypto 0.4.0 has no strict key exchange";

  // With want_reply set, SendRequest returns the peer's ok flag and payload.
  auto r = c->SendRequest("echo@vover.test", true, "ping");
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->payload, "pong");
  r = c->SendRequest("refuse@vover.test", true, "x");
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->payload, "no details, sorry") << "data on a failure reply is kept";
  // A request the node has no reply for is answered false. Its payload holds bytes 0, 1 and 2,
  // which the node reports in hex.
  r = c->SendRequest("unknown@vover.test", true, std::string("\0\1\2", 3));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // With want_reply false, the call returns once the request is sent; the node's event log
  // confirms it arrived.
  r = c->SendRequest("notify@vover.test", false, "fire and forget");
  ASSERT_TRUE(r);
  auto seen = node_.WaitEvent([](const json& e) {
    return e.value("event", "") == "request" && e.value("name", "") == "notify@vover.test";
  });
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["payload"], "fire and forget");
  EXPECT_EQ(seen["want_reply"], false);
  auto binary = node_.WaitEvent([](const json& e) {
    return e.value("event", "") == "request" && e.value("name", "") == "unknown@vover.test";
  });
  EXPECT_EQ(binary.value("payload_hex", ""), "000102");

  // The node's requests arrive in order; the one we drop is answered false.
  auto reqs = c->Requests();
  std::vector<std::string> names;
  for (int i = 0; i < 4; i++) {
    // Requests yields the node's global requests; RecvFor waits up to five seconds for each one.
    auto q = reqs.RecvFor(Context(), std::chrono::seconds(5));
    ASSERT_TRUE(q) << "request " << i;
    names.push_back(q->Name());
    if (q->Name() == "event-a@vover.test") {
      EXPECT_EQ(q->Payload(), "{\"a\":1}");
      EXPECT_FALSE(q->WantReply());
    }
    if (q->Name() == "ask@vover.test") {
      EXPECT_EQ(q->Payload(), "question");
      // Reply returns an empty error. The second Reply also returns no error, but the node sees
      // only the first answer.
      EXPECT_FALSE(q->Reply(true, "answer"));
      EXPECT_FALSE(q->Reply(false, "second answer is ignored"));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"event-a@vover.test", "ask@vover.test",
                                             "dropped@vover.test", "event-b@vover.test"}));
  // The node records the answer it received for each pushed request that wanted a reply.
  auto ask = node_.WaitEvent([](const json& e) {
    return e.value("event", "") == "push_reply" && e.value("name", "") == "ask@vover.test";
  });
  ASSERT_FALSE(ask.is_null());
  EXPECT_EQ(ask["ok"], true);
  EXPECT_EQ(ask["payload"], "answer");
  auto dropped = node_.WaitEvent([](const json& e) {
    return e.value("event", "") == "push_reply" && e.value("name", "") == "dropped@vover.test";
  });
  ASSERT_FALSE(dropped.is_null());
  EXPECT_EQ(dropped["ok"], false);

  // Pushed at run time through the node's control socket.
  std::thread answer([&] {
    // Command's result carries the node's view of the reply, so the request must be answered on
    // another thread while this thread waits in Command.
    auto q = reqs.RecvFor(Context(), std::chrono::seconds(5));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Name(), "runtime@vover.test");
    q->Reply(true, "late " + q->Payload());
  });
  auto res = node_.Command({{"cmd", "push"},
                            {"name", "runtime@vover.test"},
                            {"want_reply", true},
                            {"payload", "hello"}});
  answer.join();
  EXPECT_EQ(res.value("ok", false), true) << res.dump();
  EXPECT_EQ(res.value("payload", ""), "late hello");
}

TEST_F(FakeNodeTest, AbandonedRequestKeepsRepliesInStep) {
  json script = {{"replies",
                  {{"slow@vover.test", {{"ok", true}, {"payload", "slow"}, {"delay_ms", 400}}},
                   {"fast@vover.test", {{"ok", true}, {"payload", "fast"}}}}}};
  StartNode(script);
  auto c = MustConnect(Config());
  ASSERT_NE(c, nullptr);
  // A 100 ms deadline is set against a reply delayed by 400 ms, so the first call times out while
  // its reply is still coming.
  auto [ctx, cancel] = base::WithTimeout(Context(), std::chrono::milliseconds(100));
  auto r = c->SendRequest("slow@vover.test", true, "", ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Err().Is(base::ErrorKind::kTimeout)) << r.Err().Message();
  // The late reply to the abandoned request must not be taken for this one's.
  r = c->SendRequest("fast@vover.test", true, "");
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(r->payload, "fast");
}

TEST_F(FakeNodeTest, BannerGoesToTheCallback) {
  StartNode({{"banner", "node is in MAINTENANCE\n"}});
  ClientConfig cfg = Config();
  std::vector<std::string> banners;
  cfg.bannerCallback = [&](const std::string& b) { banners.push_back(b); };
  auto c = MustConnect(cfg);
  ASSERT_NE(c, nullptr);
  // The banner text reaches the callback exactly once, before Connect returns.
  EXPECT_EQ(banners, (std::vector<std::string>{"node is in MAINTENANCE\n"}));
}

TEST_F(FakeNodeTest, HostCertificateChecks) {
  // Each case starts its own node with the given flags; HOSTCA and OTHERCA are replaced by key
  // paths below.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"valid, no principals", {"-hostca", "HOSTCA", "-cert-valid-before", "0"}, nullptr},
      {"dialled host listed",
       {"-hostca", "HOSTCA", "-cert-principals", "node.example,127.0.0.1"},
       nullptr},
      {"plain host key", {"-plain-hostkey"}, "no common algorithm for host key"},
      {"another authority", {"-hostca", "OTHERCA"}, "not signed by the enrolled host authority"},
      {"expired",
       {"-hostca", "HOSTCA", "-cert-valid-after", "-7200", "-cert-valid-before", "-3600"},
       "host certificate has expired"},
      {"not yet valid",
       {"-hostca", "HOSTCA", "-cert-valid-after", "3600", "-cert-valid-before", "7200"},
       "host certificate is not yet valid"},
      {"principal mismatch",
       {"-hostca", "HOSTCA", "-cert-principals", "node.example"},
       "host \"127.0.0.1\" is not among the principals"},
      {"critical option",
       {"-hostca", "HOSTCA", "-cert-critical", "force-command=/bin/true"},
       "critical option \"force-command\""},
      {"bad signature",
       {"-hostca", "HOSTCA", "-cert-bad-signature"},
       "host certificate signature is invalid"},
      {"user certificate",
       {"-hostca", "HOSTCA", "-cert-type", "user"},
       "certificate presented as a host key has type 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user authority is always passed, so user authentication is not what fails.
    std::vector<std::string> args = {"-userca", keys_->userCA + ".pub"};
    for (auto a : c.args) {
      if (a == "HOSTCA") a = keys_->hostCA;
      if (a == "OTHERCA") a = keys_->otherCA;
      args.push_back(a);
    }
    // A separate node runs per case because each needs a different host key setup.
    FakeNode node;
    ASSERT_TRUE(node.Start(args));
    auto cl = Connect(node.Address(), Config());
    if (!c.error) {
      EXPECT_TRUE(cl) << cl.Err().Message();
      continue;
    }
    ASSERT_FALSE(cl);
    EXPECT_NE(cl.Err().Message().find(c.error), std::string::npos) << cl.Err().Message();
    // The node saw the handshake fail, not succeed.
    EXPECT_FALSE(node.WaitEvent("handshake_failed").is_null()) << node.Log();
    EXPECT_TRUE(node.WaitEvent("connected", std::chrono::milliseconds(0)).is_null());
  }
}

TEST_F(FakeNodeTest, UserCertificateFromAnotherAuthorityIsRefused) {
  StartNode();
  ClientConfig cfg = Config();
  // This signer's user certificate is the one signed by the other authority, which the node does
  // not accept.
  cfg.signer = keys_->UserSigner(keys_->otherUserCert);
  auto c = Connect(node_.Address(), cfg);
  ASSERT_FALSE(c);
  EXPECT_NE(c.Err().Message().find("ssh: unable to authenticate as \"zelk\""), std::string::npos)
      << c.Err().Message();
  // The node's auth event carries its own reason for refusing.
  auto auth = node_.WaitEvent("auth");
  EXPECT_NE(auth.value("error", "").find("ssh: certificate signed by unrecognized authority"),
            std::string::npos)
      << auth.dump();
}

TEST_F(FakeNodeTest, CipherWithoutCommonChoiceFails) {
  StartNode();
  ClientConfig cfg = Config();
  cfg.ciphers = {kCipherAES256GCM};  // x/crypto 0.4.0 lacks it
  auto c = Connect(node_.Address(), cfg);
  ASSERT_FALSE(c);
  // Negotiation fails on the client-to-server cipher, the first direction that is checked.
  EXPECT_NE(c.Err().Message().find("no common algorithm for client to server cipher"),
            std::string::npos)
      << c.Err().Message();
  // With a cipher both sides know, the handshake succeeds and the server-to-client direction uses
  // it.
  cfg.ciphers = {kCipherAES128GCM};
  auto ok = Connect(node_.Address(), cfg);
  ASSERT_TRUE(ok) << ok.Err().Message();
  EXPECT_EQ((*ok)->Info().cipherStoC, kCipherAES128GCM);
}

// The node is x/crypto 0.4.0: chacha20-poly1305 and aes128-gcm, no aes256-gcm.
TEST_F(FakeNodeTest, CipherFollowsTheCpu) {
  StartNode();
  struct Case {
    const char* what;
    CpuCaps caps;
    const char* want;
  } cases[] = {
      {"AES and carry-less multiply", {true, true}, kCipherAES128GCM},
      {"no AES instructions", {false, false}, kCipherChaCha20Poly1305},
  };
  // CipherPreference orders ciphers by the given capabilities. With AES and carry-less multiply,
  // AES-128-GCM comes first; without them, ChaCha20-Poly1305 does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientConfig cfg = Config();
    cfg.ciphers = CipherPreference(c.caps);
    auto conn = MustConnect(cfg);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->Info().cipherCtoS, c.want);
    EXPECT_EQ(conn->Info().cipherStoC, c.want);
    // A request after the handshake shows that packets flow under the chosen cipher.
    auto r = conn->SendRequest("after-kex@vover.test", true, "");
    EXPECT_TRUE(r) << r.Err().Message();
  }
  // A configuration that names no cipher offers this machine's order.
  auto conn = MustConnect(Config());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Info().cipherCtoS, HostCipherPreference().front());
}

TEST_F(FakeNodeTest, ServerOpenedChannelIsRefused) {
  StartNode({{"open_channels", {{{"type", "tun@vover.test"}, {"extra", "x"}}}}});
  auto c = MustConnect(Config());
  ASSERT_NE(c, nullptr);
  auto ev = node_.WaitEvent("open_result");
  ASSERT_FALSE(ev.is_null());
  // The client refuses the channel as an unknown type, and the node reports the error it got.
  EXPECT_EQ(ev.value("error", ""), "ssh: rejected: unknown channel type (unknown channel type)");
  // And again at run time, while the connection carries on.
  auto res = node_.Command({{"cmd", "open_channel"}, {"type", "session"}});
  EXPECT_NE(res.value("error", "").find("unknown channel type"), std::string::npos) << res.dump();
  // The connection still answers requests after these refusals.
  auto r = c->SendRequest("still-there@vover.test", true, "");
  EXPECT_TRUE(r) << r.Err().Message();
}

TEST_F(FakeNodeTest, NamedChannelsSinkSourceAndRefusals) {
  // The script sets up four channel behaviours: a sink that counts and hashes, a source of 3000000
  // bytes, an echo that sends the client a channel request, and a reject with reason 4.
  json script = {
      {"channels",
       {{"sink@vover.test", {{"mode", "sink"}}},
        {"source@vover.test", {{"mode", "source"}, {"bytes", 3000000}}},
        {"asks@vover.test",
         {{"mode", "echo"}, {"request", {{"name", "ping@vover.test"}, {"want_reply", true}}}}},
        {"busy@vover.test",
         {{"mode", "reject"}, {"reject_reason", 4}, {"reject_message", "too many tunnels"}}}}}};
  StartNode(script);
  auto c = MustConnect(Config());
  ASSERT_NE(c, nullptr);

  // Sink: the node counts and hashes what arrives.
  auto sink = c->OpenChannel(Context(), "sink@vover.test", "open data");
  ASSERT_TRUE(sink) << sink.Err().Message();
  // FillPattern writes a deterministic pattern starting at offset 0.
  std::string data(5000000, '\0');
  FillPattern(0, reinterpret_cast<uint8_t*>(data.data()), data.size());
  // Write returns an empty error on success, and CloseWrite sends EOF so the node can finish its
  // count.
  ASSERT_FALSE((*sink)->Write(Context(), data));
  ASSERT_FALSE((*sink)->CloseWrite());
  auto done = node_.WaitEvent([](const json& e) {
    return e.value("event", "") == "channel_done" && e.value("type", "") == "sink@vover.test";
  });
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["bytes"], 5000000);
  std::string digest = crypto::SHA256(data);
  std::string hex;
  // The digest is turned into lowercase hex to match the node's report.
  for (unsigned char ch : digest) hex += fmt::format("{:02x}", ch);
  EXPECT_EQ(done["sha256"], hex);
  auto opened = node_.WaitEvent([](const json& e) {
    return e.value("event", "") == "channel" && e.value("type", "") == "sink@vover.test";
  });
  // The extra data given to OpenChannel reaches the node along with the open.
  EXPECT_EQ(opened.value("extra", ""), "open data");
  // The node keeps its window smaller than our packets: data went in its own packet size.
  EXPECT_EQ((*sink)->PeerMaxPacket(), 32768u);

  // Source: the node's pattern arrives whole, then EOF.
  auto src = c->OpenChannel(Context(), "source@vover.test");
  ASSERT_TRUE(src);
  std::string got;
  char buf[65536];
  for (;;) {
    // Read returns 0 at EOF, and any error fails the test.
    auto n = (*src)->Read(Context(), buf, sizeof buf);
    ASSERT_TRUE(n) << n.Err().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  ASSERT_EQ(got.size(), 3000000u);
  for (size_t i = 0; i < got.size(); i++) {
    uint64_t x = i;
    // Each expected byte is computed from its index, so any lost, repeated or reordered byte shows
    // at its position.
    uint8_t want = static_cast<uint8_t>((x * 2654435761ull) >> 13) ^ static_cast<uint8_t>(x);
    ASSERT_EQ(static_cast<uint8_t>(got[i]), want) << "at " << i;
  }

  // The node's request on our channel is refused; the channel still echoes.
  auto asks = c->OpenChannel(Context(), "asks@vover.test");
  ASSERT_TRUE(asks);
  // The node's request on the channel got a negative reply.
  auto reply = node_.WaitEvent("channel_request_reply");
  ASSERT_FALSE(reply.is_null());
  EXPECT_EQ(reply["ok"], false);
  ASSERT_FALSE((*asks)->Write(Context(), "abc"));
  // A single Read is expected to return all three echoed bytes.
  auto n = (*asks)->Read(Context(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");

  auto busy = c->OpenChannel(Context(), "busy@vover.test");
  ASSERT_FALSE(busy);
  // Reject reason 4 shows as resource shortage, followed by the node's message.
  EXPECT_EQ(busy.Err().Message(), "ssh: rejected: resource shortage (too many tunnels)");
  auto unknown = c->OpenChannel(Context(), "nope@vover.test");
  ASSERT_FALSE(unknown);
  // A channel type not in the node's script is refused as an unknown channel type.
  EXPECT_EQ(unknown.Err().Message(), "ssh: rejected: unknown channel type (unknown channel type)");
}

// The node rekeys every 256 KiB while data flows both ways through an echo channel.
TEST_F(FakeNodeTest, NodeStartedRekeysKeepDataIntact) {
  StartNode({{"rekey_bytes", 256 << 10}, {"channels", {{"echo@vover.test", {{"mode", "echo"}}}}}});
  auto c = MustConnect(Config());
  ASSERT_NE(c, nullptr);
  auto chr = c->OpenChannel(Context(), "echo@vover.test");
  ASSERT_TRUE(chr);
  auto ch = *chr;
  // 24 MiB flows each way, 96 times the rekey threshold.
  constexpr size_t kTotal = 24u << 20;
  // The writer runs on its own thread so both directions flow at once. Writing everything before
  // reading would fill the channel windows and stall the echo.
  std::thread writer([&] {
    std::vector<uint8_t> buf(100000);
    for (size_t off = 0; off < kTotal; off += buf.size()) {
      // The last chunk is shorter when kTotal is not a multiple of the buffer size.
      size_t n = std::min(buf.size(), kTotal - off);
      FillPattern(off, buf.data(), n);
      ASSERT_FALSE(ch->Write(Context(), buf.data(), n));
    }
    ASSERT_FALSE(ch->CloseWrite());
  });
  std::vector<uint8_t> buf(1 << 16);
  size_t got = 0;
  for (;;) {
    auto n = ch->Read(Context(), buf.data(), buf.size());
    ASSERT_TRUE(n) << n.Err().Message();
    if (*n == 0) break;
    // CheckPattern at the running offset must return -1, meaning every byte of the chunk matches.
    ASSERT_EQ(CheckPattern(got, buf.data(), *n), -1);
    got += *n;
  }
  writer.join();
  EXPECT_EQ(got, kTotal);
  // The count includes the first key exchange and the node's rekeys; more than five shows several
  // happened during the transfer.
  EXPECT_GT(c->KexCount(), 5u);
}

TEST_F(FakeNodeTest, NodeClosingEndsTheConnection) {
  // The hold channel keeps the reader's Read blocked.
  StartNode({{"channels", {{"hold@vover.test", {{"mode", "hold"}}}}}});
  auto c = MustConnect(Config());
  ASSERT_NE(c, nullptr);
  auto ch = c->OpenChannel(Context(), "hold@vover.test");
  ASSERT_TRUE(ch);
  base::Error readErr;
  // The reader blocks in Read until the connection ends.
  std::thread reader([&] {
    char b[4];
    auto n = (*ch)->Read(Context(), b, sizeof b);
    if (!n) readErr = n.Err();
  });
  // The node closes the connection through its control socket.
  auto res = node_.Command({{"cmd", "close"}});
  EXPECT_EQ(res.value("ok", ""), "closed");
  // Wait returns the error that ended the connection.
  base::Error err = c->Wait();
  reader.join();
  EXPECT_TRUE(err.Is(base::ErrorKind::kClosed)) << err.Message();
  // The message must describe the peer's close, not a socket the client closed itself.
  EXPECT_EQ(err.Message().find("use of closed network connection"), std::string::npos)
      << "the peer closed, not us: " << err.Message();
  // The blocked Read fails with the same error as Wait.
  EXPECT_EQ(readErr.Message(), err.Message());
  // The requests channel is closed once the connection ends.
  EXPECT_TRUE(c->Requests().Closed());
}

}  // namespace
}  // namespace vover::ssh::testing
