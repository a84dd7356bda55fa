/*
 * Builds the initiator's side of the handshake and checks what the responder sends back. New
 * computes, once per peer, the keys every handshake reuses: our public key, the static-static
 * shared secret, the starting chaining key and hash, and the MAC keys. Each initiation runs the
 * chain from that start and queues a pending entry holding its sender index, chaining key, hash,
 * ephemeral private key and mac1. Consume looks up replies in that queue by receiver index. A
 * response that opens cleanly builds the keepalive and clears the queue, and a cookie reply stores
 * a cookie that later initiations use for mac2.
 */
#include "wg/handshake.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "ssh/crypto.hpp"

namespace vover::wg::noise {
namespace {

crypto::Bytes text(const char* s) {
  return crypto::Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

std::string_view view(const Key& k) {
  return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
}

// Wipes the source whether or not the length matches, so a failed copy leaves no secret behind in
// the string.
bool copyKey(std::string* from, Key* to) {
  bool ok = from->size() == to->size();
  if (ok) std::memcpy(to->data(), from->data(), to->size());
  ssh::crypto::Wipe(from);
  return ok;
}

// X25519; false for a point that gives no shared secret.
bool dh(const Key& priv, const Key& pub, crypto::Hash* out) {
  // Fails either when X25519Shared reports an error or when its output is not a full Hash in
  // length.
  auto r = ssh::crypto::X25519Shared(view(priv), view(pub));
  if (!r) return false;
  return copyKey(&*r, out);
}

}  // namespace

InitialState InitialStateFor(const Key& responderStatic) {
  InitialState s;
  // Every handshake towards the same responder has the same start, so New computes it once and
  // CreateInitiationWith copies it.
  s.chainingKey = crypto::Blake2s256({text(kConstruction)});
  s.hash = crypto::Blake2s256({s.chainingKey, text(kIdentifier)});
  s.hash = crypto::Blake2s256({s.hash, responderStatic});
  return s;
}

crypto::Hash Mac1Key(const Key& staticPublic) {
  return crypto::Blake2s256({text(kLabelMac1), staticPublic});
}

crypto::Hash CookieKey(const Key& staticPublic) {
  return crypto::Blake2s256({text(kLabelCookie), staticPublic});
}

base::Result<std::unique_ptr<Initiator>> Initiator::New(const Key& privateKey,
                                                        const Key& peerPublicKey) {
  std::unique_ptr<Initiator> in(new Initiator());
  in->privateKey_ = privateKey;
  in->peerPublic_ = peerPublicKey;
  auto pub = ssh::crypto::X25519Public(view(privateKey));
  // The stored private key is not clamped here; it is used exactly as given for both the public
  // key and the static DH.
  if (!pub || !copyKey(&*pub, &in->publicKey_)) {
    return base::Error::New("the private key has no public key", base::ErrorKind::kInvalid);
  }
  if (!dh(privateKey, peerPublicKey, &in->staticShared_)) {
    return base::Error::New("the peer public key gives no shared secret",
                            base::ErrorKind::kInvalid);
  }
  in->initial_ = InitialStateFor(peerPublicKey);
  in->mac1KeyPeer_ = Mac1Key(peerPublicKey);
  in->mac1KeyOurs_ = Mac1Key(in->publicKey_);
  in->cookieKeyPeer_ = CookieKey(peerPublicKey);
  return in;
}

Initiator::~Initiator() {
  crypto::Wipe(privateKey_);
  crypto::Wipe(staticShared_);
  for (auto& p : pending_) {
    crypto::Wipe(p.ephemeralPrivate);
    crypto::Wipe(p.chainingKey);
  }
  if (cookie_) crypto::Wipe(*cookie_);
}

bool Initiator::HasCookie(base::SteadyTime now) const {
  return cookie_.has_value() && now - cookieAt_ < kCookieLifetime;
}

Initiator::PendingHandshake* Initiator::find(uint32_t sender) {
  for (auto& p : pending_) {
    if (p.sender == sender) return &p;
  }
  return nullptr;
}

base::Result<Initiation> Initiator::CreateInitiation(const Timestamp& timestamp,
                                                     base::SteadyTime now) {
  auto eph = ssh::crypto::X25519Generate();
  if (!eph) return eph.Err().Wrap("ephemeral key");
  Key ephemeral{};
  // Only the private half is kept; CreateInitiationWith derives the public key from it again.
  ssh::crypto::Wipe(&eph->publicKey);
  if (!copyKey(&eph->privateKey, &ephemeral)) {
    return base::Error::New("ephemeral key: unexpected length");
  }
  uint32_t sender;
  // The index must differ from every pending entry's, or find could match a reply to the wrong
  // handshake.
  do {
    sender = ssh::crypto::RandomU32();
  } while (find(sender) != nullptr);
  auto m = CreateInitiationWith(ephemeral, sender, timestamp, now);
  crypto::Wipe(ephemeral);
  return m;
}

base::Result<Initiation> Initiator::CreateInitiationWith(const Key& ephemeralPrivate,
                                                         uint32_t sender,
                                                         const Timestamp& timestamp,
                                                         base::SteadyTime now) {
  InitiationFields f;
  f.sender = sender;
  auto epub = ssh::crypto::X25519Public(view(ephemeralPrivate));
  if (!epub || !copyKey(&*epub, &f.ephemeral)) {
    return base::Error::New("ephemeral key: no public key");
  }
  PendingHandshake p;
  p.sender = sender;
  p.ephemeralPrivate = ephemeralPrivate;
  crypto::Hash& c = p.chainingKey;
  crypto::Hash& h = p.hash;
  c = initial_.chainingKey;
  h = initial_.hash;

  // Kdf with a single output replaces c with the first derived key.
  crypto::Kdf(c, f.ephemeral, &c);
  h = crypto::Blake2s256({h, f.ephemeral});
  crypto::Hash es{}, k{};
  if (!dh(ephemeralPrivate, peerPublic_, &es)) {
    crypto::Wipe(p.ephemeralPrivate);
    return base::Error::New("ephemeral key gives no shared secret");
  }
  // Each seal gets a freshly derived k, so nonce counter 0 is used only once per key. The current
  // hash h is passed as associated data, which binds the ciphertext to the transcript so far.
  crypto::Kdf(c, es, &c, &k);
  crypto::AeadSeal(k, 0, publicKey_, h, f.encryptedStatic.data());
  h = crypto::Blake2s256({h, f.encryptedStatic});
  crypto::Kdf(c, staticShared_, &c, &k);
  crypto::AeadSeal(k, 0, timestamp, h, f.encryptedTimestamp.data());
  h = crypto::Blake2s256({h, f.encryptedTimestamp});
  crypto::Wipe(es);
  crypto::Wipe(k);

  Initiation m = EncodeInitiation(f);
  // mac1 covers the bytes before its own offset. mac2 covers everything up to kMac2, which
  // includes mac1, so mac1 must be written first.
  p.mac1 = crypto::KeyedBlake2s128(mac1KeyPeer_, crypto::Bytes(m.data(), initiation::kMac1));
  std::copy(p.mac1.begin(), p.mac1.end(), m.begin() + initiation::kMac1);
  if (HasCookie(now)) {
    auto mac2 = crypto::KeyedBlake2s128(*cookie_, crypto::Bytes(m.data(), initiation::kMac2));
    std::copy(mac2.begin(), mac2.end(), m.begin() + initiation::kMac2);
  }
  // The queue keeps its own copy, and the local secrets are wiped once that copy is made.
  pending_.push_back(p);
  crypto::Wipe(p.ephemeralPrivate);
  crypto::Wipe(p.chainingKey);
  // With more than kMaxPending entries, the oldest is wiped and dropped. A late response or cookie
  // reply for it is then ignored.
  if (pending_.size() > kMaxPending) {
    crypto::Wipe(pending_.front().ephemeralPrivate);
    crypto::Wipe(pending_.front().chainingKey);
    pending_.pop_front();
  }
  return m;
}

Initiator::Outcome Initiator::Consume(std::span<const uint8_t> datagram, base::SteadyTime now) {
  Reply r = ParseReply(datagram);
  switch (r.type) {
    case ReplyType::kResponse:
      return consumeResponse(datagram, r.response);
    case ReplyType::kCookieReply:
      return consumeCookieReply(r.cookieReply, now);
    case ReplyType::kOther:
      break;
  }
  return Outcome::kIgnored;
}

Initiator::Outcome Initiator::consumeResponse(std::span<const uint8_t> msg,
                                              const ResponseFields& r) {
  PendingHandshake* p = find(r.receiver);
  if (!p) return Outcome::kIgnored;
  // mac1 is keyed by our own public key and checked before any DH work, so an unmatched or bogus
  // datagram costs only one hash.
  auto mac1 = crypto::KeyedBlake2s128(mac1KeyOurs_, msg.first(response::kMac1));
  if (!crypto::ConstantTimeEqual(mac1, r.mac1)) return Outcome::kIgnored;

  // On copies: a forged response must not spoil the handshake it names.
  crypto::Hash c = p->chainingKey;
  crypto::Hash h = p->hash;
  crypto::Hash ee{}, se{}, tau{}, k{};
  bool ok = false;
  crypto::Kdf(c, r.ephemeral, &c);
  h = crypto::Blake2s256({h, r.ephemeral});
  // Both DHs use the responder's ephemeral key: one with our ephemeral private key and one with
  // our static private key. If either gives no shared secret, ok stays false and the message is
  // ignored.
  if (dh(p->ephemeralPrivate, r.ephemeral, &ee) && dh(privateKey_, r.ephemeral, &se)) {
    crypto::Kdf(c, ee, &c);
    crypto::Kdf(c, se, &c);
    const crypto::Hash zeroPsk{};
    // The all-zero pre-shared key is mixed in, which yields tau for the hash and k for opening the
    // payload.
    crypto::Kdf(c, zeroPsk, &c, &tau, &k);
    h = crypto::Blake2s256({h, tau});
    uint8_t none[1];
    // The payload is empty, so the open succeeds only when the tag authenticates the whole
    // transcript h.
    ok = crypto::AeadOpen(k, 0, r.encryptedEmpty, h, none);
  }
  if (ok) {
    crypto::Hash send{}, recv{};
    // Splitting with empty input gives the send and receive keys. Only the send key is used here,
    // to seal the keepalive, and both are wiped right after.
    crypto::Kdf(c, {}, &send, &recv);
    // The responder's sender index becomes the receiver field of the transport header, with
    // counter 0.
    auto header = EncodeTransportHeader(r.sender, 0);
    std::copy(header.begin(), header.end(), keepalive_.begin());
    crypto::AeadSeal(send, 0, {}, {}, keepalive_.data() + transport::kData);
    crypto::Wipe(send);
    crypto::Wipe(recv);
    // The handshake is done: nothing of the others is needed any more.
    for (auto& q : pending_) {
      crypto::Wipe(q.ephemeralPrivate);
      crypto::Wipe(q.chainingKey);
    }
    pending_.clear();
  }
  crypto::Wipe(c);
  crypto::Wipe(ee);
  crypto::Wipe(se);
  crypto::Wipe(tau);
  crypto::Wipe(k);
  return ok ? Outcome::kHandshake : Outcome::kIgnored;
}

Initiator::Outcome Initiator::consumeCookieReply(const CookieReplyFields& cr,
                                                 base::SteadyTime now) {
  PendingHandshake* p = find(cr.receiver);
  if (!p) return Outcome::kIgnored;
  crypto::Mac cookie{};
  // The cookie is opened with the peer's cookie key, the reply's 24-byte nonce, and the pending
  // entry's mac1 as associated data. This means it opens only as an answer to that exact
  // initiation.
  if (!crypto::XAeadOpen(cookieKeyPeer_, cr.nonce.data(), cr.encryptedCookie, p->mac1,
                         cookie.data())) {
    return Outcome::kIgnored;
  }
  // The old cookie is wiped before being replaced, and cookieAt_ starts the kCookieLifetime window
  // that HasCookie checks.
  if (cookie_) crypto::Wipe(*cookie_);
  cookie_ = cookie;
  cookieAt_ = now;
  crypto::Wipe(cookie);
  return Outcome::kCookie;
}

}  // namespace vover::wg::noise
