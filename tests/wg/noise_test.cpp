// The handshake's primitives against published known answers and values computed by
// noise_vectors.py (Python's own BLAKE2s and HMAC), and the initiator against an in-process
// responder, with the forgeries it must ignore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noise_support.hpp"
#include "wg/crypto.hpp"
#include "wg/handshake.hpp"
#include "wg/hchacha20.hpp"
#include "wg/messages.hpp"
#include "wg/tai64n.hpp"

namespace vover::wg {
namespace {

#include "noise_vectors.inc"

using crypto::Bytes;
using testsupport::Arr;
using testsupport::Hex;
using testsupport::KeyFromSeed;
using testsupport::TestResponder;
using testsupport::ToHex;
using namespace std::chrono_literals;

// Builds a Bytes from the vector's data pointer and size, so test inputs made with Seq can be
// passed straight to the hash and AEAD calls.
Bytes B(const std::vector<uint8_t>& v) {
  return Bytes(v.data(), v.size());
}
// Reinterprets the string's characters as bytes; no terminating NUL is included, so "abc" gives
// exactly three bytes.
Bytes B(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Deterministic filler: byte i is (i*mul + add) mod 256, so Seq(32, 1, 0) is 00..1f and Seq(32, 1,
// 32) is 20..3f. Seq(80, 5, 1) wraps at i = 51, where 51*5+1 = 256 becomes 00. The Python side
// must build the same inputs for the constants in noise_vectors.inc to match.
std::vector<uint8_t> Seq(size_t n, int mul, int add) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * mul + add) & 0xff);
  return v;
}

// --- Known answers -------------------------------------------------------------------------

TEST(WGCryptoTest, Blake2sRFC7693) {
  // RFC 7693 appendix B: BLAKE2s-256("abc").
  EXPECT_EQ(ToHex(crypto::Blake2s256({B(std::string("abc"))})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as their concatenation.
  EXPECT_EQ(crypto::Blake2s256({B(std::string("a")), Bytes(), B(std::string("bc"))}),
            crypto::Blake2s256({B(std::string("abc"))}));
  // With no parts at all, Blake2s256 hashes the empty message, so the expected value is the digest
  // of zero bytes.
  EXPECT_EQ(ToHex(crypto::Blake2s256({})),
            "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

// Four cases. A 32-byte key over a 64-byte message fills exactly one BLAKE2s block. An 80-byte key
// is longer than the 64-byte block, which HMAC first hashes down to a digest. An empty message
// must still give a full MAC.
TEST(WGCryptoTest, KeyedBlake2sAndHmacMatchPython) {
  auto key32 = Seq(32, 1, 0);
  EXPECT_EQ(ToHex(crypto::KeyedBlake2s128(B(key32), B(Seq(64, 1, 0)))), kKeyedBlake2s128);
  EXPECT_EQ(ToHex(crypto::HmacBlake2s(B(key32), B(std::string("vover handshake")))), kHmacBlake2s);
  EXPECT_EQ(ToHex(crypto::HmacBlake2s(B(Seq(80, 5, 1)), B(std::string("vover handshake")))),
            kHmacBlake2sLongKey);
  EXPECT_EQ(ToHex(crypto::HmacBlake2s(B(key32), Bytes())), kHmacBlake2sEmpty);
}

// Kdf is checked with one, two and three outputs, each against its own Python constants. The
// chaining key goes through hex and back only to get the fixed 32-byte array type.
TEST(WGCryptoTest, KdfChainMatchesPython) {
  auto ck = Arr<32>(ToHex(Seq(32, 1, 0)));
  auto in = Seq(32, 1, 32);
  crypto::Hash a, b, c;
  // a, b and c are reused across calls, so each call must overwrite every output it is given.
  crypto::Kdf(ck, B(in), &a);
  EXPECT_EQ(ToHex(a), kKdf1);
  crypto::Kdf(ck, B(in), &a, &b);
  EXPECT_EQ(ToHex(a), kKdf2a);
  EXPECT_EQ(ToHex(b), kKdf2b);
  crypto::Kdf(ck, B(in), &a, &b, &c);
  EXPECT_EQ(ToHex(a), kKdf3a);
  EXPECT_EQ(ToHex(b), kKdf3b);
  EXPECT_EQ(ToHex(c), kKdf3c);
  // Empty input key material is legal and gives its own, different outputs.
  crypto::Kdf(ck, Bytes(), &a, &b);
  EXPECT_EQ(ToHex(a), kKdf2EmptyA);
  EXPECT_EQ(ToHex(b), kKdf2EmptyB);
  // The output may overwrite the chaining key it is derived from, as the handshake does.
  crypto::Hash same = ck;
  // Here `same` is both the chaining key read and the first output written. The result must still
  // equal the unaliased call's, so Kdf has to finish reading the key before the first output lands
  // on it.
  crypto::Kdf(same, B(in), &same, &b);
  EXPECT_EQ(ToHex(same), kKdf2a);
  EXPECT_EQ(ToHex(b), kKdf2b);
}

TEST(WGCryptoTest, X25519RFC7748) {
  struct Case {
    const char *scalar, *u, *out;
  } cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: the shared secret, both ways.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    // Streaming the scalar labels a failure with the case that produced it.
    EXPECT_EQ(ToHex(testsupport::DH(Arr<32>(c.scalar), Arr<32>(c.u))), c.out) << c.scalar;
  }
  // Section 6.1: public keys.
  EXPECT_EQ(ToHex(testsupport::PublicOf(
                Arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Both public keys are the u inputs of the shared-secret rows above. kAlicePublic and kBobPublic
  // below reuse them.
  EXPECT_EQ(ToHex(testsupport::PublicOf(
                Arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Section 5.2, iterated: k = X25519(k, u), u = old k, starting from 9.
  Key k{}, u{};
  // The base point u = 9 in 32-byte little-endian form: byte 0 is 9 and all other bytes are zero.
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; i++) {
    // next is computed before u is overwritten, so u receives the old k, as the iteration
    // requires.
    Key next = testsupport::DH(k, u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  // The value after 1000 iterations; a single wrong step anywhere in the chain would change it.
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// The RFC 8439 section 2.8.2 plaintext, shared by the ChaCha20-Poly1305 and XChaCha20-Poly1305
// tests.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

TEST(WGCryptoTest, ChaCha20Poly1305RFC8439) {
  // Section 2.8.2.
  auto key = Arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = Hex("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // Sealed output is the ciphertext followed by a 16-byte Poly1305 tag, hence plaintext size + 16.
  std::vector<uint8_t> sealed(kSunscreen.size() + 16);
  crypto::ChaCha20Poly1305Seal(key, nonce.data(), B(kSunscreen), B(ad), sealed.data());
  EXPECT_EQ(ToHex(sealed), want);
  std::vector<uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(crypto::ChaCha20Poly1305Open(key, nonce.data(), B(sealed), B(ad), opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
  // One flipped ciphertext bit must make Open fail. It is flipped back next, so the following case
  // changes only the associated data.
  sealed[5] ^= 1;
  EXPECT_FALSE(crypto::ChaCha20Poly1305Open(key, nonce.data(), B(sealed), B(ad), opened.data()));
  sealed[5] ^= 1;
  ad[0] ^= 1;
  EXPECT_FALSE(crypto::ChaCha20Poly1305Open(key, nonce.data(), B(sealed), B(ad), opened.data()));
  // Shorter than a tag.
  EXPECT_FALSE(
      crypto::ChaCha20Poly1305Open(key, nonce.data(), Bytes(sealed.data(), 15), {}, opened.data()));

  // The counter form is the nonce 0x00000000 followed by the little-endian counter.
  std::vector<uint8_t> a(16), b(16);
  // The counter 0x0102030405060708 written little-endian after four zero bytes gives the nonce
  // 00000000 0807060504030201. With an empty plaintext, the 16-byte output is the tag alone.
  crypto::AeadSeal(key, 0x0102030405060708ull, {}, B(ad), a.data());
  auto n = Hex("000000000807060504030201");
  crypto::ChaCha20Poly1305Seal(key, n.data(), {}, B(ad), b.data());
  EXPECT_EQ(a, b);
  // With no plaintext to write, a null output pointer is accepted. A counter one higher must fail
  // the tag check.
  EXPECT_TRUE(crypto::AeadOpen(key, 0x0102030405060708ull, B(a), B(ad), nullptr));
  EXPECT_FALSE(crypto::AeadOpen(key, 0x0102030405060709ull, B(a), B(ad), nullptr));
}

TEST(WGCryptoTest, HChaCha20AndXChaCha20Poly1305Draft) {
  // draft-irtf-cfrg-xchacha-03, section 2.2.1.
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // HChaCha20 takes a 32-byte key and a 16-byte nonce and returns a 32-byte subkey.
  auto nonce = Hex("000000090000004a0000000031415927");
  EXPECT_EQ(ToHex(crypto::HChaCha20(key.data(), nonce.data())),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  // Appendix A.3.1.
  auto xkey = Arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // XChaCha20 uses a 24-byte nonce.
  auto xnonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::string want =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
      "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
      "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  std::vector<uint8_t> sealed(kSunscreen.size() + 16);
  crypto::XAeadSeal(xkey, xnonce.data(), B(kSunscreen), B(ad), sealed.data());
  EXPECT_EQ(ToHex(sealed), want);
  std::vector<uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(crypto::XAeadOpen(xkey, xnonce.data(), B(sealed), B(ad), opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
  // The last byte lies in the tag.
  sealed.back() ^= 1;
  EXPECT_FALSE(crypto::XAeadOpen(xkey, xnonce.data(), B(sealed), B(ad), opened.data()));
  // A failed open leaves no plaintext behind.
  EXPECT_EQ(opened, std::vector<uint8_t>(kSunscreen.size(), 0));
}

// --- The protocol's constants and MACs (Python) --------------------------------------------

const Key kBobPublic = Arr<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// These are the RFC 7748 section 6.1 public keys, reused as the responder (Bob) and initiator
// (Alice) keys for which the Python constants were computed.
const Key kAlicePublic =
    Arr<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

TEST(WGNoiseTest, InitialStateAndMacKeysMatchPython) {
  // The initial chaining key is the hash of the construction string alone.
  EXPECT_EQ(ToHex(crypto::Blake2s256({B(std::string(noise::kConstruction))})), kInitialChainingKey);
  auto s = noise::InitialStateFor(kBobPublic);
  EXPECT_EQ(ToHex(s.chainingKey), kInitialChainingKey);
  EXPECT_EQ(ToHex(s.hash), kInitialHashBob);
  // The chaining key hashed with the identifier gives kInitialHash. InitialStateFor then folds in
  // the responder's public key, giving the Bob-specific hash checked above.
  EXPECT_EQ(ToHex(crypto::Blake2s256({s.chainingKey, B(std::string(noise::kIdentifier))})),
            kInitialHash);
  EXPECT_EQ(ToHex(noise::Mac1Key(kBobPublic)), kMac1KeyBob);
  EXPECT_EQ(ToHex(noise::CookieKey(kBobPublic)), kCookieKeyBob);

  // A synthetic initiation-sized buffer, not a real message. mac1 covers every byte before offset
  // kMac1.
  auto init = Seq(noise::kInitiationSize, 7, 3);
  EXPECT_EQ(ToHex(crypto::KeyedBlake2s128(noise::Mac1Key(kBobPublic),
                                          Bytes(init.data(), noise::initiation::kMac1))),
            kInitiationMac1);
  auto cookie = Seq(16, 1, 100);
  // The 16-byte cookie keys mac2. mac2 covers every byte before kMac2, so it includes the mac1
  // field.
  EXPECT_EQ(ToHex(crypto::KeyedBlake2s128(B(cookie), Bytes(init.data(), noise::initiation::kMac2))),
            kInitiationMac2);
  auto resp = Seq(noise::kResponseSize, 11, 5);
  // A response's mac1 is keyed from the initiator's public key, since the response is addressed to
  // the initiator.
  EXPECT_EQ(ToHex(crypto::KeyedBlake2s128(noise::Mac1Key(kAlicePublic),
                                          Bytes(resp.data(), noise::response::kMac1))),
            kResponseMac1);
}

// --- The initiator -------------------------------------------------------------------------

class WGInitiatorTest : public ::testing::Test {
 protected:
  Key ourPriv = KeyFromSeed(1);
  // Derived from ourPriv so tests can compare it with the static key the responder decrypts.
  Key ourPub = testsupport::PublicOf(ourPriv);
  TestResponder responder{KeyFromSeed(2)};
  base::SteadyTime now = base::SteadyClock::now();
  // A fixed TAI64N timestamp; every initiation in these tests carries this same value.
  noise::Timestamp ts = noise::EncodeTAI64N(1700000000, 42);

  std::unique_ptr<noise::Initiator> make() {
    // New takes our private key and the responder's public key. A failure is reported with its
    // message.
    auto in = noise::Initiator::New(ourPriv, responder.Public());
    EXPECT_TRUE(in) << in.Err().Message();
    return std::move(*in);
  }
};

TEST_F(WGInitiatorTest, InitiationCarriesOurKeyAndTimestamp) {
  auto in = make();
  // The explicit ephemeral key and sender index make the message's clear bytes predictable.
  auto m = in->CreateInitiationWith(KeyFromSeed(3), 0xdeadbeef, ts, now);
  ASSERT_TRUE(m);
  // The first 8 bytes are type 1 as a little-endian 32-bit word (01000000), then the sender index
  // 0xdeadbeef little-endian (efbeadde).
  EXPECT_EQ(ToHex(Bytes(m->data(), 8)), "01000000efbeadde");
  // Bytes 8..40 carry the ephemeral public key in the clear.
  EXPECT_EQ(ToHex(Bytes(m->data() + 8, 32)), ToHex(testsupport::PublicOf(KeyFromSeed(3))));
  auto seen = responder.ConsumeInitiation(*m);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->initiatorStatic, ourPub);
  EXPECT_EQ(seen->timestamp, ts);
  EXPECT_EQ(seen->sender, 0xdeadbeefu);
  // mac1 as the Python values compute it; mac2 zero without a cookie.
  auto mac1 = crypto::KeyedBlake2s128(noise::Mac1Key(responder.Public()), Bytes(m->data(), 116));
  EXPECT_EQ(ToHex(Bytes(m->data() + 116, 16)), ToHex(mac1));
  // 32 hex zeros are 16 zero bytes.
  EXPECT_EQ(ToHex(Bytes(m->data() + 132, 16)), std::string(32, '0'));

  // Fresh ephemerals and indexes.
  auto a = in->CreateInitiation(ts, now);
  auto b = in->CreateInitiation(ts, now);
  ASSERT_TRUE(a && b);
  // Bytes 4..40 cover the sender index and the ephemeral key; both must differ between the two
  // calls.
  EXPECT_NE(ToHex(Bytes(a->data() + 4, 36)), ToHex(Bytes(b->data() + 4, 36)));
  EXPECT_TRUE(responder.ConsumeInitiation(*a));
  // m, a and b are all still waiting for responses. The responder reading one of them does not
  // change the initiator's count.
  EXPECT_EQ(in->Pending(), 3u);
}

TEST_F(WGInitiatorTest, ResponseCompletesAndKeepaliveAuthenticates) {
  auto in = make();
  auto m = in->CreateInitiationWith(KeyFromSeed(3), 7, ts, now);
  ASSERT_TRUE(m);
  auto seen = responder.ConsumeInitiation(*m);
  ASSERT_TRUE(seen);
  // The response carries 0x11223344 as the responder's own index and an ephemeral key from seed 4.
  // ans also returns the key the responder receives with.
  auto ans = responder.CreateResponse(*seen, 0x11223344, KeyFromSeed(4));
  EXPECT_EQ(in->Consume(ans.msg, now), noise::Initiator::Outcome::kHandshake);
  const auto& ka = in->KeepaliveMessage();
  // The keepalive header: type 4, the responder's index 0x11223344 little-endian as receiver, then
  // an 8-byte counter of 0.
  EXPECT_EQ(ToHex(Bytes(ka.data(), 16)), "04000000443322110000000000000000");
  // The remaining 16 bytes are the tag of an empty payload under counter 0, sealed with the key
  // the responder receives with.
  EXPECT_TRUE(crypto::AeadOpen(ans.receiveKey, 0, Bytes(ka.data() + 16, 16), {}, nullptr));
  // Done: the same response again is of no use.
  EXPECT_EQ(in->Consume(ans.msg, now), noise::Initiator::Outcome::kIgnored);
}

TEST_F(WGInitiatorTest, ResponseToAnEarlierInitiationCounts) {
  auto in = make();
  auto first = in->CreateInitiation(ts, now);
  auto second = in->CreateInitiation(ts, now);
  ASSERT_TRUE(first && second);
  auto seen = responder.ConsumeInitiation(*first);
  ASSERT_TRUE(seen);
  // The response echoes the first initiation's index, so the initiator has to find it among all
  // pending handshakes, not just the newest.
  auto ans = responder.CreateResponse(*seen, 1, KeyFromSeed(4));
  EXPECT_EQ(in->Consume(ans.msg, now), noise::Initiator::Outcome::kHandshake);
}

TEST_F(WGInitiatorTest, ForgedResponsesAreIgnored) {
  auto in = make();
  auto m = in->CreateInitiationWith(KeyFromSeed(3), 7, ts, now);
  ASSERT_TRUE(m);
  auto seen = responder.ConsumeInitiation(*m);
  ASSERT_TRUE(seen);
  auto real = responder.CreateResponse(*seen, 0x11223344, KeyFromSeed(4)).msg;
  using Msg = std::array<uint8_t, noise::kResponseSize>;
  // Recomputes mac1 with our public key, so a forgery passes the mac1 check and must be rejected
  // by a deeper check.
  auto remac = [&](Msg x) {
    TestResponder::SetResponseMac1(x, ourPub);
    return x;
  };
  // x is taken by value, so real is never modified.
  auto flip = [](Msg x, size_t at) {
    x[at] ^= 1;
    return x;
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> forged;
  auto add = [&](std::string name, const Msg& x) {
    forged.emplace_back(std::move(name), std::vector<uint8_t>(x.begin(), x.end()));
  };
  add("wrong index", remac(flip(real, noise::response::kReceiver)));
  // kEmpty + 3 falls inside the encrypted empty payload, so only the AEAD tag check can catch it.
  add("bad tag", remac(flip(real, noise::response::kEmpty + 3)));
  add("other ephemeral", remac(flip(real, noise::response::kEphemeral + 5)));
  // No remac here: the stale mac1 itself must cause the rejection.
  add("bad mac1", flip(real, noise::response::kMac1));
  add("mac1 for another key", [&] {
    Msg x = real;
    // mac1 keyed with the responder's own public key instead of ours.
    TestResponder::SetResponseMac1(x, responder.Public());
    return x;
  }());
  // An all-zero ephemeral (a low-order point) gives no shared secret.
  add("zero ephemeral", remac([&] {
        Msg x = real;
        std::fill_n(x.begin() + noise::response::kEphemeral, 32, 0);
        return x;
      }()));
  add("wrong type", remac([&] {
        Msg x = real;
        // Type 4 is the transport type seen in the keepalive header above, not a response.
        x[0] = 4;
        return x;
      }()));
  forged.emplace_back("truncated", std::vector<uint8_t>(real.begin(), real.end() - 1));
  auto over = std::vector<uint8_t>(real.begin(), real.end());
  over.push_back(0);
  forged.emplace_back("oversized", over);
  // The right tag, the wrong handshake: a response made for another initiation of ours,
  // relabelled with this one's index.
  {
    // A second pending initiation with index 8, so its genuine response has a valid tag for a
    // different handshake.
    auto other = in->CreateInitiationWith(KeyFromSeed(5), 8, ts, now);
    ASSERT_TRUE(other);
    auto seen2 = responder.ConsumeInitiation(*other);
    ASSERT_TRUE(seen2);
    auto x = responder.CreateResponse(*seen2, 9, KeyFromSeed(6)).msg;
    // Only the low byte is rewritten. Since 8 fits in that byte, the receiver index becomes 7, the
    // first initiation's.
    x[noise::response::kReceiver] = 7;
    add("relabelled", remac(x));
  }
  // Every forgery is tried in turn. Afterwards real must still complete, which shows no forgery
  // used up or corrupted the pending state.
  for (const auto& [name, data] : forged) {
    EXPECT_EQ(in->Consume(Bytes(data.data(), data.size()), now),
              noise::Initiator::Outcome::kIgnored)
        << name;
  }
  // None of them spoiled the handshake they named.
  EXPECT_EQ(in->Consume(real, now), noise::Initiator::Outcome::kHandshake);
}

TEST_F(WGInitiatorTest, CookieReplySetsMac2FromTheNextInitiation) {
  auto in = make();
  auto m = in->CreateInitiationWith(KeyFromSeed(3), 7, ts, now);
  ASSERT_TRUE(m);
  auto seen = responder.ConsumeInitiation(*m);
  ASSERT_TRUE(seen);
  auto cookie = Arr<16>("00112233445566778899aabbccddeeff");
  // The cookie reply is built for the first initiation, whose index is 7.
  auto reply = responder.CreateCookieReply(*seen, cookie, 1);

  // Forgeries first: each is ignored and leaves no cookie.
  auto bad = reply;
  // In the layout these offsets assume, byte 4 starts the receiver index, byte 8 the nonce, and
  // byte 40 lies inside the encrypted cookie.
  bad[40] ^= 1;
  EXPECT_EQ(in->Consume(bad, now), noise::Initiator::Outcome::kIgnored) << "corrupted cookie";
  bad = reply;
  bad[4] ^= 1;
  EXPECT_EQ(in->Consume(bad, now), noise::Initiator::Outcome::kIgnored) << "wrong index";
  bad = reply;
  bad[8] ^= 1;
  EXPECT_EQ(in->Consume(bad, now), noise::Initiator::Outcome::kIgnored) << "other nonce";
  {
    // Bound to another initiation's mac1.
    auto other = in->CreateInitiationWith(KeyFromSeed(5), 8, ts, now);
    auto seen2 = responder.ConsumeInitiation(*other);
    ASSERT_TRUE(seen2);
    auto x = responder.CreateCookieReply(*seen2, cookie, 1);
    // The reply is sealed against the other initiation's mac1. Relabelled to index 7, it is opened
    // against m's mac1 and must fail.
    x[4] = 7;
    EXPECT_EQ(in->Consume(x, now), noise::Initiator::Outcome::kIgnored) << "other mac1";
  }
  // After four rejected replies there is still no cookie, so mac2 stays zero.
  EXPECT_FALSE(in->HasCookie(now));
  auto plain = in->CreateInitiation(ts, now);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ToHex(Bytes(plain->data() + 132, 16)), std::string(32, '0'));

  EXPECT_EQ(in->Consume(reply, now), noise::Initiator::Outcome::kCookie);
  EXPECT_TRUE(in->HasCookie(now));
  // One second after the reply the cookie is still in force.
  auto next = in->CreateInitiation(ts, now + 1s);
  ASSERT_TRUE(next);
  // mac2 covers the first 132 bytes, including mac1. That is why mac1 can be checked first and is
  // left unchanged.
  auto mac2 = crypto::KeyedBlake2s128(cookie, Bytes(next->data(), 132));
  EXPECT_EQ(ToHex(Bytes(next->data() + 132, 16)), ToHex(mac2));
  // mac1 is unchanged by mac2 and still valid.
  EXPECT_TRUE(responder.ConsumeInitiation(*next));
  // A cookie ages out before the responder's 120 s.
  auto late = in->CreateInitiation(ts, now + 116s);
  ASSERT_TRUE(late);
  EXPECT_EQ(ToHex(Bytes(late->data() + 132, 16)), std::string(32, '0'));
}

TEST_F(WGInitiatorTest, PendingHandshakesAreBounded) {
  auto in = make();
  auto first = in->CreateInitiationWith(KeyFromSeed(3), 1, ts, now);
  ASSERT_TRUE(first);
  // The first initiation plus kMaxPending more: the count stays at kMaxPending, so one was
  // evicted.
  for (size_t i = 0; i < noise::kMaxPending; i++) ASSERT_TRUE(in->CreateInitiation(ts, now));
  EXPECT_EQ(in->Pending(), noise::kMaxPending);
  // The oldest is forgotten: its answer no longer counts.
  auto seen = responder.ConsumeInitiation(*first);
  ASSERT_TRUE(seen);
  auto ans = responder.CreateResponse(*seen, 2, KeyFromSeed(4));
  EXPECT_EQ(in->Consume(ans.msg, now), noise::Initiator::Outcome::kIgnored);
}

TEST_F(WGInitiatorTest, UnusableKeysAreErrorsWithoutKeyText) {
  Key zero{};
  // An all-zero peer key fails at construction. The message contains no key text.
  auto r = noise::Initiator::New(ourPriv, zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "the peer public key gives no shared secret");
  Key lowOrder{};
  // u = 1 must be rejected as well; only failure is checked, not the message text.
  lowOrder[0] = 1;  // u = 1: a point of small order
  auto r2 = noise::Initiator::New(ourPriv, lowOrder);
  EXPECT_FALSE(r2);
}

}  // namespace
}  // namespace vover::wg
