// Generated keys against wireguard-tools: `wg pubkey` of our private key is our public key.
#include <gtest/gtest.h>

#include <set>

#include "base/base64.hpp"
#include "base/exec.hpp"
#include "wg/keys.hpp"

namespace vover::wg {
namespace {

// Feeds the key text plus a newline to `wg pubkey` on stdin and returns stdout up to its first
// newline. A failed run is recorded as a test failure, but whatever output exists is still
// returned.
std::string wgPubkey(const std::string& privText) {
  base::ExecOptions o;
  o.stdinText = privText + "\n";
  auto r = base::Exec(base::Context::Background(), {"wg", "pubkey"}, o);
  EXPECT_FALSE(r.err) << r.err.Message() << ": " << r.OutputExcerpt();
  return std::string(r.stdoutText.substr(0, r.stdoutText.find('\n')));
}

TEST(WGKeygenTest, PublicKeyMatchesWgPubkey) {
  std::set<std::string> seen;
  for (int i = 0; i < 5; i++) {
    auto kp = generateWGKeypair();
    ASSERT_TRUE(kp) << kp.Err().Message();
    // Generated private keys must come out clamped: the low three bits of byte 0 are clear, and of
    // the top two bits of byte 31 only bit 6 is set.
    EXPECT_EQ(kp->privateKey[0] & 7, 0);
    EXPECT_EQ(kp->privateKey[31] & 0xc0, 0x40);
    std::string priv = KeyToBase64(kp->privateKey);
    // 32 bytes encode to 44 base64 characters, with one '=' pad.
    EXPECT_EQ(priv.size(), 44u);
    EXPECT_EQ(priv.back(), '=');
    EXPECT_EQ(kp->publicKey.size(), 44u);
    EXPECT_EQ(wgPubkey(priv), kp->publicKey);
    // The set spans all five rounds, so any repeated private key fails.
    EXPECT_TRUE(seen.insert(priv).second) << "keys repeat";
    // The stored text reads back as the same key.
    auto back = parseWGPrivateKey(priv);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, kp->privateKey);
  }
}

TEST(WGKeygenTest, KeyFromWgGenkey) {
  auto r = base::Exec(base::Context::Background(), {"wg", "genkey"});
  ASSERT_FALSE(r.err) << r.OutputExcerpt();
  // The first 44 characters are the key text, which drops the newline that `wg genkey` prints.
  std::string priv(r.stdoutText.substr(0, 44));
  auto k = parseWGPrivateKey(priv);
  ASSERT_TRUE(k && k->has_value()) << priv;
  auto pub = PublicKeyOf(**k);
  ASSERT_TRUE(pub) << pub.Err().Message();
  EXPECT_EQ(KeyToBase64(*pub), wgPubkey(priv));
}

}  // namespace
}  // namespace vover::wg
