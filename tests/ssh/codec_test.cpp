// Wire encoding, message and packet codecs, algorithm negotiation and the OpenSSH key and
// certificate formats, with keys and certificates made by ssh-keygen.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/base64.hpp"
#include "base/exec.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/buffer.hpp"
#include "ssh/keys.hpp"
#include "ssh/messages.hpp"
#include "ssh/packet.hpp"
#include "ssh/wire.hpp"
#include "support.hpp"

namespace vover::ssh::testing {
namespace {

using vover::testing::ReadText;
using vover::testing::TempDir;
using vover::testing::WriteText;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(WireTest, MpintEncoding) {
  struct Case {
    std::string magnitude, wire;
  } cases[] = {
      {"", bytes({0, 0, 0, 0})},
      {bytes({0, 0}), bytes({0, 0, 0, 0})},
      {bytes({0x7f}), bytes({0, 0, 0, 1, 0x7f})},
      {bytes({0x80}), bytes({0, 0, 0, 2, 0, 0x80})},
      {bytes({0, 0x12, 0x34}), bytes({0, 0, 0, 2, 0x12, 0x34})},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(&out).MpintUnsigned(c.magnitude);
    EXPECT_EQ(out, c.wire);
    Reader r(out);
    std::string_view m;
    ASSERT_TRUE(r.MpintUnsigned(&m));
    size_t z = c.magnitude.find_first_not_of('\0');
    EXPECT_EQ(m, z == std::string::npos ? "" : c.magnitude.substr(z));
  }
  // Negative, or with a needless leading zero, or zero written as one byte.
  for (const auto& bad : {bytes({0, 0, 0, 1, 0x80}), bytes({0, 0, 0, 2, 0, 0x12}),
                          bytes({0, 0, 0, 1, 0}), bytes({0, 0, 0, 5, 1})}) {
    Reader r(bad);
    std::string_view m;
    EXPECT_FALSE(r.MpintUnsigned(&m));
    EXPECT_TRUE(r.Failed());
  }
}

TEST(WireTest, ReaderStopsAtTheEnd) {
  std::string s;
  Writer(&s).U32(7).String("abc").U64(0x0102030405060708ull).Bool(true);
  Reader r(s);
  uint32_t a;
  std::string b;
  uint64_t c;
  bool d;
  ASSERT_TRUE(r.U32(&a) && r.String(&b) && r.U64(&c) && r.Bool(&d));
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, "abc");
  EXPECT_EQ(c, 0x0102030405060708ull);
  EXPECT_TRUE(r.Empty());
  uint8_t x;
  EXPECT_FALSE(r.Byte(&x));
  // A string length beyond the input fails and keeps failing.
  std::string shortString = bytes({0, 0, 0, 9, 'a'});
  Reader r2(shortString);
  std::string_view v;
  EXPECT_FALSE(r2.String(&v));
  EXPECT_FALSE(r2.U32(&a));
  EXPECT_EQ(r2.Rest(), "");
}

TEST(WireTest, NameLists) {
  std::vector<std::string> names;
  for (const char* bad : {",a", "a,", "a,,b", "a b", "a\x01", "\x7f"}) {
    std::string s;
    Writer(&s).String(bad);
    Reader r(s);
    EXPECT_FALSE(r.NameList(&names)) << bad;
  }
  std::string s;
  Writer(&s).NameList({"a", "b@c.d"}).NameList({});
  Reader r(s);
  ASSERT_TRUE(r.NameList(&names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b@c.d"}));
  ASSERT_TRUE(r.NameList(&names));
  EXPECT_TRUE(names.empty());
}

TEST(MessageTest, RoundTripsAndTolerance) {
  KexInitMsg k;
  k.cookie[3] = 9;
  k.kex = {"curve25519-sha256", kKexStrictClient};
  k.hostKey = {kKeyEd25519Cert};
  k.cipherCtoS = k.cipherStoC = DefaultCiphers();
  k.macCtoS = k.macStoC = {"hmac-sha2-256"};
  k.compCtoS = k.compStoC = {"none"};
  KexInitMsg back;
  ASSERT_TRUE(DecodeKexInit(EncodeKexInit(k), &back));
  EXPECT_EQ(back.kex, k.kex);
  EXPECT_EQ(back.cookie, k.cookie);
  EXPECT_EQ(back.cipherStoC, k.cipherStoC);
  EXPECT_TRUE(back.langCtoS.empty());

  // A disconnect without its language tag is read.
  std::string d(1, static_cast<char>(msg::kDisconnect));
  Writer(&d).U32(11).String("bye");
  DisconnectMsg dm;
  ASSERT_TRUE(DecodeDisconnect(d, &dm));
  EXPECT_EQ(dm.reason, 11u);
  EXPECT_EQ(dm.description, "bye");

  ChannelOpenMsg o{"direct-tcpip", 3, 1000, 500, "extra bytes"};
  ChannelOpenMsg ob;
  std::string encoded = EncodeChannelOpen(o);
  ASSERT_TRUE(DecodeChannelOpen(encoded, &ob));
  EXPECT_EQ(ob.type, "direct-tcpip");
  EXPECT_EQ(ob.extra, "extra bytes");

  bool ok;
  std::string_view data;
  std::string rep = EncodeRequestReply(false, "why");
  ASSERT_TRUE(DecodeRequestReply(rep, &ok, &data));
  EXPECT_FALSE(ok);
  EXPECT_EQ(data, "why");
}

TEST(MessageTest, EveryTruncationIsRefused) {
  // Each well-formed message, cut at every length, must decode to false (or, for messages
  // ending in free-form data, to a shorter value) without reading past the end.
  std::string kexinit = EncodeKexInit(KexInitMsg{});
  std::string reply;
  {
    KexEcdhReplyMsg m{"host key", "server public", "signature"};
    reply = EncodeKexEcdhReply(m);
  }
  std::string failure(1, static_cast<char>(msg::kUserauthFailure));
  Writer(&failure).NameList({"publickey"}).Bool(false);
  // Without its (optional) language tag, so that no shorter prefix is complete.
  std::string openFail(1, static_cast<char>(msg::kChannelOpenFailure));
  Writer(&openFail).U32(1).U32(2).String("no");
  std::string data(1, static_cast<char>(msg::kChannelData));
  Writer(&data).U32(1).String("payload");
  std::string ext(1, static_cast<char>(msg::kChannelExtendedData));
  Writer(&ext).U32(1).U32(1).String("err");
  std::string adjust = EncodeWindowAdjust(1, 2);
  std::string confirm(1, static_cast<char>(msg::kChannelOpenConfirmation));
  Writer(&confirm).U32(1).U32(2).U32(3).U32(4);
  std::string creq(1, static_cast<char>(msg::kChannelRequest));
  Writer(&creq).U32(1).String("exit-status").Bool(false);
  std::string greq = EncodeGlobalRequest("name", true, "");

  auto check = [](const std::string& full, auto decode) {
    EXPECT_TRUE(decode(full)) << "full message";
    for (size_t n = 0; n < full.size(); n++) {
      EXPECT_FALSE(decode(full.substr(0, n))) << "cut at " << n;
    }
    // The wrong message number is refused too.
    std::string other = full;
    other[0] = static_cast<char>(static_cast<uint8_t>(other[0]) ^ 0x40);
    EXPECT_FALSE(decode(other));
  };
  check(kexinit, [](std::string_view p) {
    KexInitMsg m;
    return DecodeKexInit(p, &m);
  });
  check(reply, [](std::string_view p) {
    KexEcdhReplyMsg m;
    return DecodeKexEcdhReply(p, &m);
  });
  check(failure, [](std::string_view p) {
    UserauthFailureMsg m;
    return DecodeUserauthFailure(p, &m);
  });
  check(openFail, [](std::string_view p) {
    ChannelOpenFailureMsg m;
    return DecodeChannelOpenFailure(p, &m);
  });
  check(data, [](std::string_view p) {
    ChannelDataMsg m;
    return DecodeChannelData(p, &m);
  });
  check(ext, [](std::string_view p) {
    ChannelDataMsg m;
    return DecodeChannelExtendedData(p, &m);
  });
  check(adjust, [](std::string_view p) {
    uint32_t a, b;
    return DecodeWindowAdjust(p, &a, &b);
  });
  check(confirm, [](std::string_view p) {
    ChannelOpenConfirmMsg m;
    return DecodeChannelOpenConfirm(p, &m);
  });
  check(creq, [](std::string_view p) {
    ChannelRequestMsg m;
    return DecodeChannelRequest(p, &m);
  });
  check(greq, [](std::string_view p) {
    GlobalRequestMsg m;
    return DecodeGlobalRequest(p, &m);
  });
  // Trailing garbage where the message has no free-form tail.
  ChannelDataMsg m;
  EXPECT_FALSE(DecodeChannelData(data + "x", &m));
  uint32_t a, b;
  EXPECT_FALSE(DecodeWindowAdjust(adjust + "x", &a, &b));
}

TEST(CipherPreferenceTest, FastestFirstForTheCpu) {
  const std::vector<std::string> gcmFirst = {kCipherAES128GCM, kCipherAES256GCM,
                                             kCipherChaCha20Poly1305};
  const std::vector<std::string> chachaFirst = {kCipherChaCha20Poly1305, kCipherAES256GCM,
                                                kCipherAES128GCM};
  struct Case {
    const char* what;
    CpuCaps caps;
    std::vector<std::string> want;
  } cases[] = {
      {"no AES (MIPS router, old ARM)", CpuCapsFromArm64(0), chachaFirst},
      {"x86 with AES-NI and PCLMULQDQ", CpuCapsFromX86((1u << 25) | (1u << 1)), gcmFirst},
      {"x86 with AES-NI only: GHASH in software", CpuCapsFromX86(1u << 25), chachaFirst},
      {"x86 with PCLMULQDQ only", CpuCapsFromX86(1u << 1), chachaFirst},
      {"x86 with every other feature bit", CpuCapsFromX86(~((1u << 25) | (1u << 1))), chachaFirst},
      {"aarch64 with AES and PMULL", CpuCapsFromArm64((1u << 3) | (1u << 4)), gcmFirst},
      {"aarch64 with AES only", CpuCapsFromArm64(1u << 3), chachaFirst},
      {"aarch64 with ASIMD, SHA-2, CRC32 but no AES", CpuCapsFromArm64(0xFFFFFFE7ull), chachaFirst},
      {"32-bit ARMv8 with AES and PMULL", CpuCapsFromArm32(0x3), gcmFirst},
      {"32-bit ARMv8 with SHA and CRC32 only", CpuCapsFromArm32(0x1C), chachaFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = CipherPreference(c.caps);
    EXPECT_EQ(got, c.want);
    // Only the order changes: every cipher stays offered.
    std::sort(got.begin(), got.end());
    auto all = DefaultCiphers();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);
  }
  EXPECT_EQ(HostCipherPreference(), CipherPreference(HostCpuCaps()));
}

TEST(NegotiateTest, PicksTheClientsFirstCommonChoice) {
  KexInitMsg c, s;
  c.kex = {kKexCurve25519, kKexCurve25519LibSSH, kKexStrictClient};
  c.hostKey = {kKeyEd25519Cert};
  c.cipherCtoS = c.cipherStoC = DefaultCiphers();
  c.compCtoS = c.compStoC = {"none"};
  s = c;
  s.kex = {"sntrup761x25519-sha512@openssh.com", kKexCurve25519LibSSH, kKexStrictServer};
  s.hostKey = {"ssh-ed25519", kKeyEd25519Cert};
  s.cipherCtoS = {kCipherAES128GCM, kCipherAES256GCM};
  s.cipherStoC = {kCipherChaCha20Poly1305};
  auto a = Negotiate(c, s, true);
  ASSERT_TRUE(a) << a.Err().Message();
  EXPECT_EQ(a->kex, kKexCurve25519LibSSH);
  EXPECT_EQ(a->hostKey, kKeyEd25519Cert);
  EXPECT_EQ(a->cipherCtoS, kCipherAES256GCM);
  EXPECT_EQ(a->cipherStoC, kCipherChaCha20Poly1305);
  EXPECT_TRUE(a->strict);
  EXPECT_FALSE(Negotiate(c, s, false)->strict) << "strict mode is fixed by the first exchange";
  // In ECDH the client moves first: a server's guess flag has nothing to refer to.
  s.firstKexFollows = true;
  EXPECT_FALSE(Negotiate(c, s, true)->ignoreGuess);
  s.firstKexFollows = false;
  // Markers name no method, even when both sides list the same one.
  s.kex = {kKexStrictClient, kKexStrictServer, "ext-info-c", "ext-info-s"};
  auto markers = Negotiate(c, s, true);
  ASSERT_FALSE(markers);
  EXPECT_EQ(markers.Err().Message(),
            "ssh: no common algorithm for key exchange; we offered: [curve25519-sha256 "
            "curve25519-sha256@libssh.org kex-strict-c-v00@openssh.com], peer offered: "
            "[kex-strict-c-v00@openssh.com kex-strict-s-v00@openssh.com ext-info-c ext-info-s]");
  s.kex = {kKexCurve25519LibSSH, kKexStrictServer};

  s.hostKey = {"ssh-ed25519"};
  auto bad = Negotiate(c, s, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Message(),
            "ssh: no common algorithm for host key; we offered: "
            "[ssh-ed25519-cert-v01@openssh.com], peer offered: [ssh-ed25519]");
  s.hostKey = c.hostKey;
  s.compStoC = {"zlib"};
  EXPECT_FALSE(Negotiate(c, s, true));
}

// The reader's pattern: a chunk's room reserved before every read, whole packets consumed,
// a packet's tail left behind. The bytes come out as they went in, in order, and the storage
// settles at a few chunks however long it runs.
TEST(ByteBufferTest, KeepsOrderAndSettlesUnderTheReadersPattern) {
  ByteBuffer b;
  uint8_t next = 0, want = 0;
  uint32_t x = 7;
  const size_t chunk = 64 << 10;
  for (int round = 0; round < 2000; round++) {
    x = x * 1103515245 + 12345;
    uint8_t* t = b.Reserve(chunk);
    size_t got = 1 + (x >> 8) % chunk;
    for (size_t i = 0; i < got; i++) t[i] = next++;
    b.Commit(got);
    // Packets of up to 70 KB, as a peer's largest channel data: some rounds consume
    // nothing, some leave a long tail.
    size_t packet = 1 + (x >> 3) % (70 << 10);
    while (b.Size() >= packet) {
      for (size_t i = 0; i < packet; i++) ASSERT_EQ(b.Data()[i], want++) << "round " << round;
      b.Consume(packet);
    }
  }
  EXPECT_LE(b.Capacity(), size_t{512} << 10);
}

TEST(PacketTest, PaddingAndFraming) {
  for (size_t n = 1; n < 100; n++) {
    for (size_t block : {8u, 16u}) {
      uint8_t padAead = PaddingFor(n, block, false);
      EXPECT_GE(padAead, 4);
      EXPECT_EQ((1 + n + padAead) % block, 0u);
      EXPECT_TRUE(PacketLengthValid(static_cast<uint32_t>(1 + n + padAead), block, false));
      uint8_t padPlain = PaddingFor(n, block, true);
      EXPECT_EQ((5 + n + padPlain) % block, 0u);
    }
  }
  EXPECT_FALSE(PacketLengthValid(kMaxPacketLength + 8, 8, false));
  EXPECT_FALSE(PacketLengthValid(4, 8, true));
  EXPECT_FALSE(PacketLengthValid(17, 8, false));

  std::string framed = FramePlainPacket("\x15");
  std::string_view payload;
  size_t used = 0;
  for (size_t n = 0; n < framed.size(); n++) {
    EXPECT_EQ(ParsePlainPacket(framed.substr(0, n), &payload, &used), FrameStatus::kNeedMore);
  }
  std::string two = framed + "next";
  ASSERT_EQ(ParsePlainPacket(two, &payload, &used), FrameStatus::kOk);
  EXPECT_EQ(payload, "\x15");
  EXPECT_EQ(used, framed.size());
  std::string badPad = framed;
  badPad[4] = static_cast<char>(framed.size());  // padding longer than the packet
  EXPECT_EQ(ParsePlainPacket(badPad, &payload, &used), FrameStatus::kBad);
}

class KeyFormatTest : public ::testing::Test {
 protected:
  TempDir dir_{"vover-keys"};
  std::string Path(const std::string& n) { return dir_.File(n); }
};

TEST_F(KeyFormatTest, UserCertificateFromSshKeygen) {
  NewKey(Path("ca"));
  NewKey(Path("user"));
  Keygen({"-s",
          Path("ca"),
          "-I",
          "device-42",
          "-n",
          "zelk,root",
          "-z",
          "77",
          "-V",
          "20240101000000Z:20240102000000Z",
          "-O",
          "clear",
          "-O",
          "force-command=/bin/true",
          "-O",
          "permit-pty",
          "-O",
          "extension:mesh-device-id=dev-42",
          "-O",
          "extension:mesh-team-id=1234",
          "-O",
          "extension:mesh-hostname=",
          Path("user.pub")});
  std::string text = ReadText(Path("user-cert.pub"));
  auto ak = ParseAuthorizedKey(text);
  ASSERT_TRUE(ak) << ak.Err().Message();
  const PublicKey& k = ak->key;
  ASSERT_TRUE(k.IsCertificate());
  EXPECT_EQ(k.type, kKeyEd25519Cert);
  const Certificate& c = *k.cert;
  EXPECT_EQ(c.certType, kUserCert);
  EXPECT_EQ(c.keyId, "device-42");
  EXPECT_EQ(c.serial, 77u);
  EXPECT_EQ(c.principals, (std::vector<std::string>{"zelk", "root"}));
  EXPECT_EQ(c.validAfter, 1704067200u);
  EXPECT_EQ(c.validBefore, 1704153600u);
  ASSERT_EQ(c.criticalOptions.size(), 1u);
  EXPECT_EQ(c.criticalOptions[0],
            (std::pair<std::string, std::string>{"force-command", "/bin/true"}));
  EXPECT_EQ(c.Extension("mesh-device-id"), "dev-42");
  EXPECT_EQ(c.Extension("mesh-team-id"), "1234");
  EXPECT_EQ(c.Extension("mesh-hostname"), "");
  EXPECT_EQ(c.Extension("permit-pty"), "");
  EXPECT_FALSE(c.Extension("permit-user-rc")) << "-O clear dropped the defaults";
  EXPECT_EQ(c.key.wire, ParseAuthorizedKey(ReadText(Path("user.pub")))->key.wire);
  EXPECT_EQ(c.signatureKey.wire, ParseAuthorizedKey(ReadText(Path("ca.pub")))->key.wire);
  EXPECT_EQ(c.signature.format, kKeyEd25519);
  // Serialised back the same way.
  EXPECT_EQ(MarshalAuthorizedKey(k), text.substr(0, text.find(' ', text.find(' ') + 1)) + "\n");
}

TEST_F(KeyFormatTest, MalformedCertificates) {
  NewKey(Path("ca"));
  NewKey(Path("user"));
  Keygen({"-s", Path("ca"), "-I", "id", "-n", "zelk", Path("user.pub")});
  auto good = ParseAuthorizedKey(ReadText(Path("user-cert.pub")));
  ASSERT_TRUE(good);
  const std::string& wire = good->key.wire;
  for (size_t n = 0; n < wire.size(); n++) {
    EXPECT_FALSE(ParsePublicKey(wire.substr(0, n))) << "cut at " << n;
  }
  EXPECT_FALSE(ParsePublicKey(wire + "x")) << "trailing data";

  // Rebuild certificates with hand-made option blocks.
  auto withExtensions = [&](const std::string& packed) {
    const Certificate& c = *good->key.cert;
    std::string w;
    Writer wr(&w);
    wr.String(kKeyEd25519Cert)
        .String(c.nonce)
        .String(c.key.ed25519)
        .U64(c.serial)
        .U32(c.certType)
        .String(c.keyId);
    std::string pr;
    Writer(&pr).String("zelk");
    wr.String(pr)
        .U64(c.validAfter)
        .U64(c.validBefore)
        .String("")
        .String(packed)
        .String("")
        .String(c.signatureKey.wire)
        .String(MarshalSignature(c.signature));
    return ParsePublicKey(w);
  };
  std::string unwrapped;  // a value not wrapped in its own string
  Writer(&unwrapped).String("mesh-device-id").String("dev");
  EXPECT_FALSE(withExtensions(unwrapped));
  std::string unsorted;
  std::string empty;
  Writer(&unsorted).String("b").String(empty).String("a").String(empty);
  EXPECT_FALSE(withExtensions(unsorted));
  std::string dup;
  Writer(&dup).String("a").String(empty).String("a").String(empty);
  EXPECT_FALSE(withExtensions(dup));
  std::string fine, inner;
  Writer(&inner).String("dev");
  Writer(&fine).String("a").String(empty).String("mesh-device-id").String(inner);
  auto ok = withExtensions(fine);
  ASSERT_TRUE(ok) << ok.Err().Message();
  EXPECT_EQ(ok->cert->Extension("mesh-device-id"), "dev");
}

TEST_F(KeyFormatTest, AuthorizedKeyLines) {
  NewKey(Path("k"));
  std::string line = ReadText(Path("k.pub"));
  std::string b64 = line.substr(line.find(' ') + 1);
  b64 = b64.substr(0, b64.find_first_of(" \n"));
  auto plain = ParseAuthorizedKey("\n# comment\n  ssh-ed25519 " + b64 + " user@host  \n");
  ASSERT_TRUE(plain) << plain.Err().Message();
  EXPECT_EQ(plain->comment, "user@host");
  EXPECT_EQ(plain->key.ed25519.size(), 32u);
  auto withOpts =
      ParseAuthorizedKey("cert-authority,command=\"echo a b\" ssh-ed25519 " + b64 + "\n");
  ASSERT_TRUE(withOpts) << withOpts.Err().Message();
  EXPECT_EQ(withOpts->options, "cert-authority,command=\"echo a b\"");
  EXPECT_EQ(withOpts->key.wire, plain->key.wire);
  for (const std::string& bad : {std::string(""), std::string("# only a comment\n"),
                                 "ssh-rsa " + b64, "ssh-ed25519 " + b64.substr(1),
                                 std::string("ssh-ed25519 AAAA"), std::string("x y ssh-ed25519")}) {
    EXPECT_FALSE(ParseAuthorizedKey(bad)) << bad;
  }
  EXPECT_EQ(MarshalAuthorizedKey(MakeEd25519PublicKey(plain->key.ed25519)),
            "ssh-ed25519 " + b64 + "\n");
}

TEST_F(KeyFormatTest, OpenSSHPrivateKeyReadAndWrite) {
  NewKey(Path("k"));
  auto k = ParseOpenSSHPrivateKey(ReadText(Path("k")));
  ASSERT_TRUE(k) << k.Err().Message();
  EXPECT_EQ(k->keyType, kKeyEd25519);
  EXPECT_EQ(k->ed25519Seed.size(), 32u);
  EXPECT_EQ(k->comment, "");
  auto pub = ParseAuthorizedKey(ReadText(Path("k.pub")));
  EXPECT_EQ(k->publicKey.wire, pub->key.wire);

  // What we write, ssh-keygen reads back to the same public key.
  std::string pem = MarshalOpenSSHEd25519(k->ed25519Seed, k->publicKey.ed25519, "", 0x1234abcd);
  EXPECT_EQ(pem.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  auto again = ParseOpenSSHPrivateKey(pem);
  ASSERT_TRUE(again) << again.Err().Message();
  EXPECT_EQ(again->ed25519Seed, k->ed25519Seed);
  WriteText(Path("ours"), pem);
  ::chmod(Path("ours").c_str(), 0600);
  auto y = base::Exec(base::Context(), {"ssh-keygen", "-y", "-f", Path("ours")});
  ASSERT_FALSE(y.err) << y.OutputExcerpt();
  EXPECT_EQ(
      y.stdoutText.substr(0, y.stdoutText.find_last_not_of(" \n") + 1),
      MarshalAuthorizedKey(k->publicKey).substr(0, MarshalAuthorizedKey(k->publicKey).size() - 1));

  NewKey(Path("rsa"), "rsa");
  auto rsa = ParseOpenSSHPrivateKey(ReadText(Path("rsa")));
  ASSERT_TRUE(rsa) << rsa.Err().Message();
  EXPECT_EQ(rsa->keyType, kKeyRSA);
  EXPECT_TRUE(rsa->ed25519Seed.empty());

  Keygen({"-t", "ed25519", "-N", "secret", "-C", "", "-f", Path("enc")});
  auto enc = ParseOpenSSHPrivateKey(ReadText(Path("enc")));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.Err().Message(), "ssh: this private key is passphrase protected");

  EXPECT_EQ(ParseOpenSSHPrivateKey("plain text").Err().Message(), "ssh: no key found");
  // Check integers that differ mean a damaged (or wrongly decrypted) key.
  auto block = DecodePem(pem);
  ASSERT_TRUE(block);
  std::string damaged = block->bytes;
  std::string magic("openssh-key-v1\0", 15);
  Reader r(std::string_view(damaged).substr(magic.size()));
  std::string_view s;
  uint32_t n;
  ASSERT_TRUE(r.String(&s) && r.String(&s) && r.String(&s) && r.U32(&n) && r.String(&s));
  size_t checkAt = magic.size() + r.Pos() + 4;
  damaged[checkAt] ^= 1;
  auto bad = ParseOpenSSHPrivateKey(EncodePem("OPENSSH PRIVATE KEY", damaged));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.Err().Message().find("check mismatch"), std::string::npos);
  // Every truncation of the body fails cleanly.
  for (size_t cut = 0; cut < block->bytes.size(); cut += 7) {
    EXPECT_FALSE(
        ParseOpenSSHPrivateKey(EncodePem("OPENSSH PRIVATE KEY", block->bytes.substr(0, cut))))
        << cut;
  }
}

TEST(PemTest, Blocks) {
  auto b = DecodePem("junk\n-----BEGIN X-----\nYWJj\nZA==\n-----END X-----\ntrailer");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "X");
  EXPECT_EQ(b->bytes, "abcd");
  EXPECT_FALSE(DecodePem("-----BEGIN X-----\nYWJj\n-----END Y-----\n"));
  EXPECT_FALSE(DecodePem("-----BEGIN X-----\n!!!!\n-----END X-----\n"));
  EXPECT_FALSE(DecodePem("no block"));
  EXPECT_FALSE(DecodePem("-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nYWJj\n-----END X-----\n"));
  EXPECT_EQ(EncodePem("X", "abcd", 4), "-----BEGIN X-----\nYWJj\nZA==\n-----END X-----\n");
}

}  // namespace
}  // namespace vover::ssh::testing
