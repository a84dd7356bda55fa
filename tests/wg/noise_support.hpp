/*
 * Helpers for handshake tests: hex conversion, X25519 through the ssh crypto layer, deterministic
 * keys, and a responder built from the project's own primitives. A test feeds an initiation to
 * ConsumeInitiation, which checks mac1, opens the sealed static and timestamp, and records the
 * chaining key and hash in Seen. That Seen then drives either CreateResponse or CreateCookieReply,
 * so the two calls have to come in that order. Both builders place the initiator's sender index in
 * the receiver field.
 */
#pragma once

// Test helpers for the handshake: hex texts and a minimal responder built on our primitives,
// so the initiator's checks can be driven with valid and forged answers in process. Its
// agreement with a real responder is the interop tests' business.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ssh/crypto.hpp"
#include "wg/crypto.hpp"
#include "wg/handshake.hpp"
#include "wg/messages.hpp"

namespace vover::wg::testsupport {

// Reads two characters at a time, so a trailing odd character is dropped. std::stoi throws when a
// pair has no leading hex digit.
inline std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <class C>
std::string ToHex(const C& c) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : c) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A wrong length is a test failure. Only as many bytes as fit are copied, and the rest stay zero.
template <size_t N>
std::array<uint8_t, N> Arr(const std::string& hex) {
  auto v = Hex(hex);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(v.size(), N) << hex;
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// If X25519 fails or gives other than 32 bytes, the result is an all-zero key.
inline Key PublicOf(const Key& priv) {
  auto r = ssh::crypto::X25519Public(
      std::string_view(reinterpret_cast<const char*>(priv.data()), priv.size()));
  Key k{};
  if (r && r->size() == 32) std::copy(r->begin(), r->end(), k.begin());
  return k;
}

// A failed exchange leaves the result zeroed.
inline Key DH(const Key& priv, const Key& pub) {
  auto r = ssh::crypto::X25519Shared(
      std::string_view(reinterpret_cast<const char*>(priv.data()), priv.size()),
      std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  Key k{};
  if (r) std::copy(r->begin(), r->end(), k.begin());
  return k;
}

inline Key KeyFromSeed(uint8_t seed) {
  Key k;
  // Deterministic bytes seed*31+i*7+1, wrapping mod 256, so each seed gives a fixed,
  // distinct-looking key.
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

// The responder's half of the handshake, as the protocol describes it.
class TestResponder {
 public:
  explicit TestResponder(const Key& priv) : priv_(priv), pub_(PublicOf(priv)) {}
  const Key& Public() const { return pub_; }

  struct Seen {
    uint32_t sender = 0;
    Key initiatorStatic{};
    noise::Timestamp timestamp{};
    crypto::Mac mac1{};
    crypto::Hash c{}, h{};
    Key ephemeral{};
  };

  // Returns nothing if mac1, the static or the timestamp fails to check. mac1 is keyed from the
  // responder's public key and covers every byte before the mac1 field.
  std::optional<Seen> ConsumeInitiation(const noise::Initiation& m) const {
    using namespace noise;
    auto mac1 = crypto::KeyedBlake2s128(Mac1Key(pub_), crypto::Bytes(m.data(), initiation::kMac1));
    if (!crypto::ConstantTimeEqual(mac1, crypto::Bytes(m.data() + initiation::kMac1, 16))) {
      return std::nullopt;
    }
    Seen s;
    s.mac1 = mac1;
    // The sender index is little-endian at bytes 4..7.
    s.sender = static_cast<uint32_t>(m[4] | m[5] << 8 | m[6] << 16 | m[7] << 24);
    std::copy_n(m.begin() + initiation::kEphemeral, 32, s.ephemeral.begin());
    auto init = InitialStateFor(pub_);
    crypto::Hash c = init.chainingKey, h = init.hash, k{};
    // The ephemeral is mixed into both the chaining key and the hash. The responder's static DH
    // with it then yields the key that opens the static.
    crypto::Kdf(c, s.ephemeral, &c);
    h = crypto::Blake2s256({h, s.ephemeral});
    crypto::Kdf(c, DH(priv_, s.ephemeral), &c, &k);
    crypto::Bytes encStatic(m.data() + initiation::kStatic, 48);
    // 48 bytes are the 32-byte static key and its 16-byte tag. The hash serves as associated data.
    if (!crypto::AeadOpen(k, 0, encStatic, h, s.initiatorStatic.data())) return std::nullopt;
    h = crypto::Blake2s256({h, encStatic});
    // The static-static DH gives the key for the timestamp, whose 28 bytes are 12 timestamp bytes
    // and a tag.
    crypto::Kdf(c, DH(priv_, s.initiatorStatic), &c, &k);
    crypto::Bytes encTs(m.data() + initiation::kTimestamp, 28);
    if (!crypto::AeadOpen(k, 0, encTs, h, s.timestamp.data())) return std::nullopt;
    s.h = crypto::Blake2s256({h, encTs});
    s.c = c;
    return s;
  }

  struct Answer {
    std::array<uint8_t, noise::kResponseSize> msg{};
    crypto::Hash receiveKey{};  // what the initiator's first transport message is sealed with
  };

  Answer CreateResponse(const Seen& s, uint32_t sender, const Key& ephPriv) const {
    using namespace noise;
    Answer a;
    Key epub = PublicOf(ephPriv);
    crypto::Hash c = s.c, h = s.h, tau{}, k{}, send{};
    // The responder ephemeral is mixed in, then DH with the initiator's ephemeral and with its
    // static, in that order.
    crypto::Kdf(c, epub, &c);
    h = crypto::Blake2s256({h, epub});
    crypto::Kdf(c, DH(ephPriv, s.ephemeral), &c);
    crypto::Kdf(c, DH(ephPriv, s.initiatorStatic), &c);
    // This step splits into the next chaining key, tau, which goes into the hash, and the key that
    // seals the empty payload.
    crypto::Kdf(c, crypto::Hash{}, &c, &tau, &k);
    h = crypto::Blake2s256({h, tau});
    auto& m = a.msg;
    m[0] = kTypeResponse;
    for (int i = 0; i < 4; i++) {
      m[response::kSender + i] = static_cast<uint8_t>(sender >> (8 * i));
      m[response::kReceiver + i] = static_cast<uint8_t>(s.sender >> (8 * i));
    }
    std::copy(epub.begin(), epub.end(), m.begin() + response::kEphemeral);
    // An empty plaintext leaves just the 16-byte tag at kEmpty, binding the transcript hash.
    crypto::AeadSeal(k, 0, {}, h, m.data() + response::kEmpty);
    // mac1 is keyed from the initiator's static, since it is the message's receiver.
    SetResponseMac1(m, s.initiatorStatic);
    // The first output of the final split is the responder's receive key, and the second, its send
    // key, is discarded.
    crypto::Kdf(c, {}, &a.receiveKey, &send);
    return a;
  }

  // Covers bytes 0..59 only, so any change to them needs this rerun for the message to pass a mac1
  // check.
  static void SetResponseMac1(std::array<uint8_t, noise::kResponseSize>& m, const Key& to) {
    auto mac1 = crypto::KeyedBlake2s128(noise::Mac1Key(to),
                                        crypto::Bytes(m.data(), noise::response::kMac1));
    std::copy(mac1.begin(), mac1.end(), m.begin() + noise::response::kMac1);
  }

  std::array<uint8_t, noise::kCookieReplySize> CreateCookieReply(const Seen& s,
                                                                 const crypto::Mac& cookie,
                                                                 uint8_t nonceSeed) const {
    std::array<uint8_t, noise::kCookieReplySize> m{};
    m[0] = noise::kTypeCookieReply;
    for (int i = 0; i < 4; i++) m[4 + i] = static_cast<uint8_t>(s.sender >> (8 * i));
    // The 24 nonce bytes are seed, seed+1, and so on, each wrapping mod 256.
    for (int i = 0; i < 24; i++) m[8 + i] = static_cast<uint8_t>(nonceSeed + i);
    // The 16-byte cookie is sealed under a key from the responder's public key, with the
    // initiation's mac1 as associated data. The output, cookie and tag, fills bytes 32..63.
    crypto::XAeadSeal(noise::CookieKey(pub_), m.data() + 8, cookie, s.mac1, m.data() + 32);
    return m;
  }

 private:
  Key priv_, pub_;
};

}  // namespace vover::wg::testsupport
