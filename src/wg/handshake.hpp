#pragma once

// The initiator's side of WireGuard's handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with
// WireGuard's identifier and labels, an all-zero pre-shared key): initiations with mac1 and,
// once a cookie is held, mac2; responses checked for our index, mac1 and the authenticating
// empty payload; cookie replies opened against the mac1 of the initiation they answer; and
// the keepalive that confirms the new session to the responder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "wg/crypto.hpp"
#include "wg/keys.hpp"
#include "wg/messages.hpp"

namespace vover::wg::noise {

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

// A cookie is good for 120 s at the responder; it is used only while clearly younger.
inline constexpr base::Duration kCookieLifetime = std::chrono::seconds(115);
// Initiations whose answer is still awaited; the oldest is forgotten beyond this.
inline constexpr size_t kMaxPending = 64;

// The chaining key and hash every handshake towards `responderStatic` starts from.
struct InitialState {
  crypto::Hash chainingKey;
  crypto::Hash hash;
};
InitialState InitialStateFor(const Key& responderStatic);

// The MAC keys of a static public key: mac1 of messages sent to its owner, and the key of the
// cookie replies its owner sends.
crypto::Hash Mac1Key(const Key& staticPublic);
crypto::Hash CookieKey(const Key& staticPublic);

class Initiator {
 public:
  // Fails (without any key in the text) when the private key has no usable public key or the
  // peer's key gives no shared secret.
  static base::Result<std::unique_ptr<Initiator>> New(const Key& privateKey,
                                                      const Key& peerPublicKey);
  ~Initiator();
  Initiator(const Initiator&) = delete;
  Initiator& operator=(const Initiator&) = delete;

  // A new initiation with a fresh ephemeral key and sender index.
  base::Result<Initiation> CreateInitiation(const Timestamp& timestamp, base::SteadyTime now);
  // The same with the ephemeral key and index given (known-answer tests).
  base::Result<Initiation> CreateInitiationWith(const Key& ephemeralPrivate, uint32_t sender,
                                                const Timestamp& timestamp, base::SteadyTime now);

  enum class Outcome {
    kIgnored,    // not for us, forged, malformed, or of no use
    kCookie,     // a cookie reply to one of ours: mac2 from the next initiation on
    kHandshake,  // a response completing one of our handshakes: Keepalive() is ready
  };
  Outcome Consume(std::span<const uint8_t> datagram, base::SteadyTime now);

  // After kHandshake: the transport message with counter 0 and an empty payload.
  const Keepalive& KeepaliveMessage() const { return keepalive_; }
  bool HasCookie(base::SteadyTime now) const;
  size_t Pending() const { return pending_.size(); }

 private:
  struct PendingHandshake {
    uint32_t sender = 0;
    crypto::Hash chainingKey{};
    crypto::Hash hash{};
    Key ephemeralPrivate{};
    crypto::Mac mac1{};
  };
  Initiator() = default;
  PendingHandshake* find(uint32_t sender);
  Outcome consumeResponse(std::span<const uint8_t> msg, const ResponseFields& r);
  Outcome consumeCookieReply(const CookieReplyFields& c, base::SteadyTime now);

  Key privateKey_{};
  Key publicKey_{};
  Key peerPublic_{};
  crypto::Hash staticShared_{};  // DH(our static, peer static)
  InitialState initial_{};
  crypto::Hash mac1KeyPeer_{};  // mac1 of what we send
  crypto::Hash mac1KeyOurs_{};  // mac1 of what the peer sends us
  crypto::Hash cookieKeyPeer_{};
  std::deque<PendingHandshake> pending_;
  std::optional<crypto::Mac> cookie_;
  base::SteadyTime cookieAt_{};
  Keepalive keepalive_{};
};

}  // namespace vover::wg::noise
