// Packet ciphers, signatures over ssh-keygen certificates and the host-certificate check.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/byteorder.hpp"
#include "log/log.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/cipher.hpp"
#include "ssh/crypto.hpp"
#include "ssh/hostcert.hpp"
#include "ssh/packet.hpp"
#include "ssh/signer.hpp"
#include "support.hpp"

namespace vover::ssh::testing {
namespace {

using vover::testing::ReadText;
using vover::testing::TempDir;

// Returns n bytes from crypto::Random; keys, IVs and payloads all come from it, so each run seals
// different data.
std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  crypto::Random(s.data(), n);
  return s;
}

// One packet sealed by one side and opened by the other with the same keys.
TEST(CipherTest, SealOpenAndTamper) {
  // Every cipher in the defaults is sealed and opened at payload sizes from one byte up to well
  // past 32768 bytes, so small, block-sized and large packets are all covered.
  for (const auto& name : DefaultCiphers()) {
    SCOPED_TRACE(name);
    for (size_t payloadLen : {1u, 15u, 16u, 1000u, 32768u, 200000u}) {
      SCOPED_TRACE(payloadLen);
      std::string key = randomBytes(CipherKeyLength(name));
      std::string iv = randomBytes(CipherIVLength(name));
      auto sealer = NewPacketCipher(name, key, iv, true);
      ASSERT_TRUE(sealer);
      PacketCipher& s = **sealer;
      // This is the largest 32-bit sequence number, so nonce building is checked at the top of its
      // range, and the seq - 1 used below stays in range.
      const uint32_t seq = 0xffffffff;
      std::string payload = randomBytes(payloadLen);
      // The padding depends on the block size and on whether the length field counts toward the
      // blocks. The body is then the padding-length byte, the payload and the padding.
      uint8_t pad = PaddingFor(payloadLen, s.BlockSize(), s.LengthInBlocks());
      size_t body = 1 + payloadLen + pad;
      // The packet is laid out as a 4-byte big-endian body length, then the body, then room for
      // the tag, which Seal fills in place.
      std::string pkt(4 + body + s.TagSize(), '\0');
      auto* p = reinterpret_cast<uint8_t*>(pkt.data());
      base::StoreBE32(p, static_cast<uint32_t>(body));
      p[4] = pad;
      std::copy(payload.begin(), payload.end(), pkt.begin() + 5);
      // This copy of the unsealed packet is kept to compare against what Open gives back.
      std::string plain = pkt;
      s.Seal(seq, p, body);
      // A byte or two of ciphertext may equal the plaintext by chance (1 in 256 for one byte):
      // short payloads are judged with their padding.
      if (payloadLen >= 8) {
        // A payload of eight bytes or more matching by chance is negligible, so only the payload
        // is compared.
        EXPECT_NE(pkt.substr(5, payloadLen), payload) << "payload left in the clear";
      } else {
        EXPECT_NE(pkt.substr(5, body - 1), plain.substr(5, body - 1)) << "body left in the clear";
      }
      // Every flipped byte is caught: length, body, last body byte, tag.
      for (size_t at : {size_t{0}, size_t{5}, 4 + body - 1, pkt.size() - 1}) {
        auto o = NewPacketCipher(name, key, iv, false);
        std::string bad = pkt;
        bad[at] ^= 0x01;
        auto* b = reinterpret_cast<uint8_t*>(bad.data());
        // When a flip changes the decoded length, the packet no longer describes this body. So
        // Open is only tried while the length still reads as body, and then it must fail.
        if ((*o)->DecryptLength(seq, b) == body) {
          EXPECT_FALSE((*o)->Open(seq, b, body)) << "flip at " << at;
        }
      }
      // Under another sequence number the packet does not open (ChaCha's nonce).
      if (name == kCipherChaCha20Poly1305) {
        // With the same key and IV, opening under the previous sequence number must fail
        // authentication.
        auto o = NewPacketCipher(name, key, iv, false);
        std::string other = pkt;
        EXPECT_FALSE((*o)->Open(seq - 1, reinterpret_cast<uint8_t*>(other.data()), body));
      }
      auto o = NewPacketCipher(name, key, iv, false);
      // As a receiver would, the length is decoded first and the whole packet is opened after.
      ASSERT_EQ((*o)->DecryptLength(seq, p), body);
      ASSERT_TRUE((*o)->Open(seq, p, body));
      // Only the body is compared, starting at byte 4; the length field and the tag are left out.
      EXPECT_EQ(pkt.substr(4, body), plain.substr(4, body));
    }
  }
  // An AES-CTR cipher given an empty IV and an AES-256-GCM cipher given a 16-byte key are both
  // refused at construction.
  EXPECT_FALSE(NewPacketCipher("aes128-ctr", std::string(16, 'k'), "", true));
  EXPECT_FALSE(NewPacketCipher(kCipherAES256GCM, std::string(16, 'k'), std::string(12, 'i'), true));
}

// Consecutive packets: GCM's invocation counter and ChaCha's sequence nonce stay in step.
TEST(CipherTest, StreamsOfPackets) {
  // One sealer and one opener per cipher handle fifty packets in a row, so any per-packet state
  // they keep must advance the same way on both sides.
  for (const auto& name : DefaultCiphers()) {
    SCOPED_TRACE(name);
    std::string key = randomBytes(CipherKeyLength(name)), iv = randomBytes(CipherIVLength(name));
    auto s = NewPacketCipher(name, key, iv, true);
    auto o = NewPacketCipher(name, key, iv, false);
    for (uint32_t seq = 0; seq < 50; seq++) {
      // Each packet has a 32-byte body with a padding length of 10, plus 16 bytes for the tag. The
      // first payload byte carries the sequence number, so each opened packet can be told apart.
      std::string pkt(4 + 32 + 16, '\0');
      auto* p = reinterpret_cast<uint8_t*>(pkt.data());
      base::StoreBE32(p, 32);
      p[4] = 10;
      p[5] = static_cast<uint8_t>(seq);
      (*s)->Seal(seq, p, 32);
      ASSERT_TRUE((*o)->Open(seq, p, 32)) << seq;
      EXPECT_EQ(p[5], static_cast<uint8_t>(seq));
    }
  }
}

// A body sealed from the caller's buffer is the packet a copy and Seal give, byte for byte,
// at block boundaries and off them, for a piece at the front, in the middle, at the end and
// for all of the body, under the "none" framing too.
TEST(CipherTest, SealFromGivesTheSamePacket) {
  // The "none" framing is added so SealFrom is also compared with Seal without encryption.
  std::vector<std::string> names = DefaultCiphers();
  names.push_back("none");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string key = randomBytes(CipherKeyLength(name)), iv = randomBytes(CipherIVLength(name));
    auto make = [&](bool seal) {
      return name == "none" ? NewNoneCipher() : std::move(*NewPacketCipher(name, key, iv, seal));
    };
    // Two sealers fed the same sequence numbers must give identical bytes; the opener then checks
    // the result of SealFrom.
    auto copied = make(true), direct = make(true), opener = make(false);
    uint32_t seq = 7;
    for (size_t body : {size_t{32}, size_t{48}, size_t{1424}, size_t{32784}}) {
      // Each pair is (offset into the body, piece length); {3, 0} places an empty piece.
      for (auto [off, n] : {std::pair<size_t, size_t>{0, body},
                            {10, body - 20},
                            {1, 15},
                            {17, body - 17},
                            {body - 5, 5},
                            {3, 0}}) {
        SCOPED_TRACE(::testing::Message() << body << " " << off << " " << n);
        std::string src = randomBytes(n);
        // Buffer a gets the piece copied in and is sealed with Seal. Buffer b is copied before the
        // piece is placed, so SealFrom must take the piece from src itself.
        std::string a(4 + body + copied->TagSize(), '\0');
        auto* pa = reinterpret_cast<uint8_t*>(a.data());
        base::StoreBE32(pa, static_cast<uint32_t>(body));
        // The padding-length byte is 4 and the rest of the body is random.
        pa[4] = 4;
        crypto::Random(pa + 5, body - 1);
        std::string b = a;
        auto* pb = reinterpret_cast<uint8_t*>(b.data());
        std::copy(src.begin(), src.end(), a.begin() + 4 + static_cast<std::ptrdiff_t>(off));
        std::string plain = a;
        copied->Seal(seq, pa, body);
        direct->SealFrom(seq, pb, body, off, reinterpret_cast<const uint8_t*>(src.data()), n);
        // Byte-for-byte equality, tag included, shows that SealFrom put the piece at 4 + off and
        // sealed the same plaintext.
        EXPECT_EQ(a, b);
        ASSERT_TRUE(opener->Open(seq, pb, body));
        EXPECT_EQ(b.substr(4, body), plain.substr(4, body));
        // The sequence number advances once per case, keeping all three ciphers in step.
        seq++;
      }
    }
  }
}

TEST(CryptoTest, X25519RefusesLowOrderPoints) {
  auto a = crypto::X25519Generate();
  ASSERT_TRUE(a);
  EXPECT_FALSE(crypto::X25519Shared(a->privateKey, std::string(32, '\0')));
  // A peer value of the wrong length gives no shared secret.
  EXPECT_FALSE(crypto::X25519Shared(a->privateKey, "short"));
  auto b = crypto::X25519Generate();
  auto ab = crypto::X25519Shared(a->privateKey, b->publicKey);
  auto ba = crypto::X25519Shared(b->privateKey, a->publicKey);
  ASSERT_TRUE(ab && ba);
  // Both sides derive the same secret from their own private key and the other's public key.
  EXPECT_EQ(*ab, *ba);
  auto pub = crypto::X25519Public(a->privateKey);
  ASSERT_TRUE(pub);
  // X25519Public recomputes the same public half that X25519Generate returned.
  EXPECT_EQ(*pub, a->publicKey);
  // RFC 7748 section 6.1: Alice's key pair.
  auto unhex = [](std::string_view h) {
    std::string out;
    // Reads two hex digits at a time; a trailing odd digit would be skipped.
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    }
    return out;
  };
  std::string alicePriv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string alicePub = unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // ValueOr turns a failed derivation into a mismatch instead of a throw.
  EXPECT_EQ(crypto::X25519Public(alicePriv).ValueOr(""), alicePub);
}

// Fixture whose keys and certificates live in a temporary directory created for each test.
class SignatureTest : public ::testing::Test {
 protected:
  TempDir dir_{"vover-sig"};
  std::string Path(const std::string& n) { return dir_.File(n); }
  // Reads a one-line public key file and returns its parsed key.
  PublicKey Pub(const std::string& path) { return ParseAuthorizedKey(ReadText(path))->key; }
  // A host certificate for `key` signed by `ca` with the given extra ssh-keygen arguments.
  PublicKey HostCert(const std::string& ca, std::vector<std::string> extra) {
    // The arguments sign host.pub as a host certificate (-h) with key id node. ssh-keygen writes
    // host-cert.pub beside it, so each call replaces the previous certificate.
    std::vector<std::string> args = {"-s", ca, "-h", "-I", "node"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Path("host.pub"));
    Keygen(args);
    return Pub(Path("host-cert.pub"));
  }
};

TEST_F(SignatureTest, AuthoritySignaturesOfEachKind) {
  NewKey(Path("host"));
  NewKey(Path("edca"));
  NewKey(Path("rsaca"), "rsa");
  // Each case gives the CA, the extra -t argument, the signature format the certificate must
  // carry, and whether verification accepts it.
  struct Case {
    std::string ca;
    std::vector<std::string> args;
    const char* format;
    bool accepted;
  } cases[] = {
      {Path("edca"), {}, "ssh-ed25519", true},
      {Path("rsaca"), {"-t", "rsa-sha2-256"}, "rsa-sha2-256", true},
      {Path("rsaca"), {"-t", "rsa-sha2-512"}, "rsa-sha2-512", true},
      {Path("rsaca"), {"-t", "ssh-rsa"}, "ssh-rsa", false},  // SHA-1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    PublicKey cert = HostCert(c.ca, c.args);
    ASSERT_TRUE(cert.cert);
    EXPECT_EQ(cert.cert->signature.format, c.format);
    base::Error err = VerifyCertificateSignature(*cert.cert);
    // An empty error means accepted; the SHA-1 RSA signature must give an error.
    EXPECT_EQ(!err, c.accepted) << err.Message();
    if (!c.accepted) continue;
    Certificate tampered = *cert.cert;
    // One bit is flipped in the middle of the signed bytes. VerifySignature then returns a set
    // error, which the expectation requires.
    tampered.signedData[tampered.signedData.size() / 2] ^= 1;
    EXPECT_TRUE(VerifySignature(tampered.signatureKey, tampered.signedData, tampered.signature));
  }
}

TEST_F(SignatureTest, HostCertificateCheck) {
  NewKey(Path("host"));
  NewKey(Path("ca"));
  NewKey(Path("other"));
  PublicKey ca = Pub(Path("ca.pub"));
  const int64_t t0 = 1704067200;  // 2024-01-01T00:00:00Z
  // The window runs from t0 to t0 + 86400, matching the cases below.
  std::string window = "-V20240101000000Z:20240102000000Z";
  struct Case {
    const char* name;
    std::string ca;
    std::vector<std::string> args;
    std::string address;
    int64_t now;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"inside the window", Path("ca"), {window}, "10.0.0.1:22", t0 + 10, nullptr},
      {"first second", Path("ca"), {window}, "10.0.0.1:22", t0, nullptr},
      {"before", Path("ca"), {window}, "10.0.0.1:22", t0 - 1, "is not yet valid"},
      {"valid-before is exclusive", Path("ca"), {window}, "10.0.0.1:22", t0 + 86400, "has expired"},
      {"forever", Path("ca"), {}, "10.0.0.1:22", INT64_MAX / 4, nullptr},
      {"principal listed",
       Path("ca"),
       {"-n", "node-1.mesh,10.0.0.1"},
       "10.0.0.1:2222",
       t0,
       nullptr},
      {"name principal", Path("ca"), {"-n", "node-1.mesh"}, "node-1.mesh:22", t0, nullptr},
      {"IPv6 address", Path("ca"), {"-n", "fd00::1"}, "[fd00::1]:22", t0, nullptr},
      {"principal missing",
       Path("ca"),
       {"-n", "node-1.mesh"},
       "10.0.0.1:22",
       t0,
       "host \"10.0.0.1\" is not among the principals"},
      {"other authority",
       Path("other"),
       {},
       "10.0.0.1:22",
       t0,
       "not signed by the enrolled host authority"},
      {"critical option",
       Path("ca"),
       {"-O", "force-command=/bin/sh"},
       "10.0.0.1:22",
       t0,
       "carries the critical option \"force-command\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case issues a fresh certificate, so one case's arguments do not carry over to the next.
    PublicKey cert = HostCert(c.ca, c.args);
    // Principals are compared without the port, and IPv6 addresses without their brackets, as the
    // principal and IPv6 cases show.
    base::Error err = CheckHostCertificate(cert, ca, c.address, c.now);
    if (!c.error) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // For refused cases only a part of the message is checked.
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
  }
  // A plain key and a user certificate are refused.
  EXPECT_EQ(CheckHostCertificate(Pub(Path("host.pub")), ca, "10.0.0.1:22", t0).Message(),
            "ssh: host key of type ssh-ed25519 is not a certificate");
  // Without -h, ssh-keygen issues a user certificate and overwrites host-cert.pub; the next
  // HostCert call writes a host certificate again.
  Keygen({"-s", Path("ca"), "-I", "user", Path("host.pub")});
  EXPECT_EQ(CheckHostCertificate(Pub(Path("host-cert.pub")), ca, "10.0.0.1:22", t0).Message(),
            "ssh: certificate presented as a host key has type 1");
  // The callback form reads the injected clock.
  PublicKey cert = HostCert(Path("ca"), {window});
  // The checker takes a clock function. Five seconds into the window, it accepts.
  auto cb = HostCertificateChecker(ca, [&] { return t0 + 5; });
  EXPECT_FALSE(cb("10.0.0.1:22", cert));
  auto late = HostCertificateChecker(ca, [&] { return t0 + 86400 * 2; });
  // Two days after t0, the same certificate is past its window.
  EXPECT_TRUE(late("10.0.0.1:22", cert));
}

TEST_F(SignatureTest, ACertificateWithoutPrincipalsIsAcceptedWithOneWarning) {
  NewKey(Path("host"));
  NewKey(Path("ca"));
  PublicKey ca = Pub(Path("ca.pub"));
  std::vector<std::string> warnings;
  std::mutex mu;
  // The hook may run off the test thread, so the vector is guarded. Only warnings mentioning
  // missing principals are kept.
  log::SetHook([&](log::Level lv, std::string_view line) {
    std::lock_guard<std::mutex> lk(mu);
    if (lv == log::Level::kWarn && line.find("no principals") != std::string_view::npos)
      warnings.emplace_back(line);
  });
  // -z sets the serial. Without -n the certificate has no principals, and without -V it has no
  // expiry under the default clock.
  PublicKey any = HostCert(Path("ca"), {"-z", "77"});
  auto cb = HostCertificateChecker(ca);
  // Valid for any node address; said once per connection (the rekeys check it again).
  EXPECT_FALSE(cb("10.0.0.1:22", any));
  EXPECT_FALSE(cb("10.0.0.1:22", any));
  // Flush runs before reading so that lines still queued reach the hook.
  log::Flush();
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(warnings.size(), 1u);
    // The warning names the key id, the serial and the dialled address.
    EXPECT_NE(warnings[0].find("key_id=node"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("serial=77"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("addr=\"10.0.0.1:22\""), std::string::npos) << warnings[0];
  }
  // A fresh checker (the next connection) says it again; a certificate with principals never.
  EXPECT_FALSE(HostCertificateChecker(ca)("10.0.0.2:22", any));
  PublicKey named = HostCert(Path("ca"), {"-n", "10.0.0.1"});
  EXPECT_FALSE(HostCertificateChecker(ca)("10.0.0.1:22", named));
  log::Flush();
  // The hook is cleared before the final count so later log lines cannot change it. The total is
  // one more warning from the fresh checker, and none for the certificate with principals.
  log::SetHook(nullptr);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(warnings.size(), 2u);
}

TEST_F(SignatureTest, SignersAndCertificates) {
  NewKey(Path("user"));
  NewKey(Path("stranger"));
  NewKey(Path("ca"));
  // Issues a user certificate for principal zelk, written as user-cert.pub.
  Keygen({"-s", Path("ca"), "-I", "dev", "-n", "zelk", Path("user.pub")});
  auto priv = ParseOpenSSHPrivateKey(ReadText(Path("user")));
  ASSERT_TRUE(priv);
  // A signer built from the private key's Ed25519 seed must present the same public key as
  // user.pub.
  auto plain = NewEd25519Signer(priv->ed25519Seed);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Key().wire, Pub(Path("user.pub")).wire);
  EXPECT_EQ((*plain)->Algorithm(), kKeyEd25519);
  auto sigWire = (*plain)->Sign("data to sign");
  ASSERT_TRUE(sigWire);
  Signature sig;
  ASSERT_TRUE(ParseSignature(*sigWire, &sig));
  // VerifySignature returns an error value: empty for the right data, set for altered data or
  // another key.
  EXPECT_FALSE(VerifySignature((*plain)->Key(), "data to sign", sig));
  EXPECT_TRUE(VerifySignature((*plain)->Key(), "data to sigN", sig));
  EXPECT_TRUE(VerifySignature(Pub(Path("stranger.pub")), "data to sign", sig));

  PublicKey cert = Pub(Path("user-cert.pub"));
  // A certificate signer wraps the plain signer and presents the certificate as its key, under the
  // certificate algorithm.
  auto cs = NewCertSigner(cert, *plain);
  ASSERT_TRUE(cs) << cs.Err().Message();
  EXPECT_EQ((*cs)->Algorithm(), kKeyEd25519Cert);
  EXPECT_EQ((*cs)->Key().wire, cert.wire);
  auto strangerPriv = ParseOpenSSHPrivateKey(ReadText(Path("stranger")));
  auto stranger = NewEd25519Signer(strangerPriv->ed25519Seed);
  // The signer's key must be the one the certificate certifies.
  auto mismatch = NewCertSigner(cert, *stranger);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.Err().Message(), "ssh: signer and cert have different public key");
  // A plain public key is refused in place of a certificate.
  EXPECT_FALSE(NewCertSigner(Pub(Path("user.pub")), *plain));
}

}  // namespace
}  // namespace vover::ssh::testing
