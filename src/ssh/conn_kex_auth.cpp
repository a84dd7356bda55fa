/*
 * Runs the client side of a curve25519 key exchange and then public-key authentication on the
 * reader task. startKex sends our KEXINIT; onKexInit records the peer's, negotiates and sends our
 * ephemeral key. onEcdhReply checks the host certificate and signature, derives the keys and sends
 * NEWKEYS under the new sealing cipher, then releases the control messages held back meanwhile.
 * onNewKeys switches the opening cipher and, after the first exchange, requests the userauth
 * service. onServiceAccept signs and sends the publickey request, and onAuthMessage reports
 * banners, success or failure; kexPhase_ and authPhase_ reject messages that arrive out of order.
 */
#include "ssh/conn.hpp"

#include "base/strings.hpp"
#include "log/log.hpp"
#include "ssh/conn_internal.hpp"
#include "ssh/kex.hpp"
#include "ssh/wire.hpp"

namespace vover::ssh::detail {

// ---------------------------------------------------------------------------------------
// Key exchange

Error Conn::startKex() {
  KexInitMsg m;
  crypto::Random(m.cookie.data(), m.cookie.size());
  m.kex = {kKexCurve25519, kKexCurve25519LibSSH};
  // The strict key exchange marker is offered only in the first exchange.
  if (!haveKeys_) m.kex.push_back(kKexStrictClient);
  m.hostKey = {kKeyEd25519Cert};
  m.cipherCtoS = cfg_.ciphers.empty() ? HostCipherPreference() : cfg_.ciphers;
  m.cipherStoC = m.cipherCtoS;
  // Every cipher offered is an AEAD, so no MAC is ever used; the lists must not be empty.
  m.macCtoS = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
  m.macStoC = m.macCtoS;
  m.compCtoS = {"none"};
  m.compStoC = {"none"};
  std::string payload = EncodeKexInit(m);
  {
    std::lock_guard<std::mutex> lk(outMu_);
    if (outClosed_) return endError();
    sealLocked(payload);
    // From here until our NEWKEYS, control messages are held back rather than sent.
    kexSending_ = true;
    flushLocked();
    if (writeErr_) return writeErr_;
  }
  myKexInitMsg_ = std::move(m);
  myKexInit_ = std::move(payload);
  kexInProgress_ = true;
  return {};
}

Error Conn::onKexInit(std::string_view p, uint32_t seq) {
  // A second KEXINIT before the current exchange finishes is a protocol error.
  if (peerInitReceived_)
    return protocolError("ssh: unexpected SSH_MSG_KEXINIT during a key exchange");
  KexInitMsg m;
  if (!DecodeKexInit(p, &m)) return protocolError("ssh: malformed SSH_MSG_KEXINIT");
  peerInitReceived_ = true;
  peerKexInit_.assign(p);
  // The peer started a rekey, so our own KEXINIT must go out before negotiating.
  if (!kexInProgress_) {
    if (auto err = startKex()) return err;
  }
  auto algs = Negotiate(myKexInitMsg_, m, !haveKeys_);
  if (!algs) return protocolError(algs.Err().Message(), kDisconnectKeyExchangeFailed);
  if (!haveKeys_) {
    strict_ = algs->strict;
    // Under strict key exchange the peer's KEXINIT must be its first packet, with sequence number
    // 0 and nothing else before it.
    if (strict_ && (seq != 0 || nonKexBeforeInit_)) {
      return protocolError("ssh: strict key exchange violation: KEXINIT was not the first packet");
    }
  }
  algs_ = *algs;
  // The peer sent a guessed exchange packet that the negotiation did not match; the next exchange
  // packet is discarded.
  ignoreNextKex_ = algs_.ignoreGuess;
  auto pair = crypto::X25519Generate();
  if (!pair) return pair.Err();
  // A new ephemeral pair is made for each exchange, and the old private key is wiped before it is
  // replaced.
  crypto::Wipe(&ephemeral_.privateKey);
  ephemeral_ = std::move(*pair);
  if (auto err = sendCtrl(EncodeKexEcdhInit(ephemeral_.publicKey))) return err;
  kexPhase_ = KexPhase::kAwaitReply;
  return {};
}

Error Conn::onEcdhReply(std::string_view p) {
  if (kexPhase_ != KexPhase::kAwaitReply)
    return protocolError("ssh: unexpected SSH_MSG_KEX_ECDH_REPLY");
  KexEcdhReplyMsg m;
  if (!DecodeKexEcdhReply(p, &m)) return protocolError("ssh: malformed SSH_MSG_KEX_ECDH_REPLY");
  auto hostKey = ParsePublicKey(m.hostKey);
  if (!hostKey) {
    return protocolError("ssh: malformed host key: " + hostKey.Err().Message(),
                         kDisconnectKeyExchangeFailed);
  }
  // The host key must be of the negotiated type and a certificate whose signing key is Ed25519.
  if (hostKey->type != algs_.hostKey || !hostKey->cert || hostKey->cert->key.type != kKeyEd25519) {
    return protocolError("ssh: host key of type " + base::Quote(hostKey->type) +
                             " does not match the negotiated " + base::Quote(algs_.hostKey),
                         kDisconnectKeyExchangeFailed);
  }
  auto shared = crypto::X25519Shared(ephemeral_.privateKey, m.serverPublic);
  // The private key is wiped as soon as the shared secret is computed, whether or not that
  // succeeded.
  crypto::Wipe(&ephemeral_.privateKey);
  if (!shared) return protocolError(shared.Err().Message(), kDisconnectKeyExchangeFailed);
  // K, and the keys made from it, are wiped on every way out of here.
  std::string k, ivOut, ivIn, keyOut, keyIn;
  struct WipeOnExit {
    std::vector<std::string*> secrets;
    ~WipeOnExit() {
      for (auto* s : secrets) crypto::Wipe(s);
    }
  } wipe{{&*shared, &k, &ivOut, &ivIn, &keyOut, &keyIn}};
  ExchangeInputs in;
  in.clientVersion = clientVersion_;
  in.serverVersion = info_.serverVersion;
  in.clientKexInit = myKexInit_;
  in.serverKexInit = peerKexInit_;
  in.hostKey = m.hostKey;
  in.clientPublic = ephemeral_.publicKey;
  in.serverPublic = m.serverPublic;
  in.sharedSecret = *shared;
  std::string h = ExchangeHash(in);
  if (!cfg_.hostKeyCallback) {
    return protocolError("ssh: no host key check configured", kDisconnectHostKeyNotVerifiable);
  }
  // The host key check runs on the address dialed, before the exchange signature is verified.
  if (auto err = cfg_.hostKeyCallback(address_, *hostKey)) {
    return disconnectWith(err, kDisconnectHostKeyNotVerifiable);
  }
  Signature sig;
  if (!ParseSignature(m.signature, &sig)) {
    return protocolError("ssh: malformed exchange signature", kDisconnectKeyExchangeFailed);
  }
  if (auto err = VerifySignature(hostKey->cert->key, h, sig)) {
    return protocolError("ssh: host key signature does not verify: " + err.Message(),
                         kDisconnectKeyExchangeFailed);
  }
  // The session id is the first exchange's hash and never changes on rekeys.
  if (sessionId_.empty()) sessionId_ = h;
  k = SharedSecretMpint(*shared);
  crypto::Wipe(&*shared);
  const std::string& cOut = algs_.cipherCtoS;
  const std::string& cIn = algs_.cipherStoC;
  // The letters A to D select the IV and key for each direction, as the SSH transport protocol
  // defines.
  ivOut = DeriveKey(k, h, 'A', sessionId_, CipherIVLength(cOut));
  ivIn = DeriveKey(k, h, 'B', sessionId_, CipherIVLength(cIn));
  keyOut = DeriveKey(k, h, 'C', sessionId_, CipherKeyLength(cOut));
  keyIn = DeriveKey(k, h, 'D', sessionId_, CipherKeyLength(cIn));
  crypto::Wipe(&k);
  auto sealer = NewPacketCipher(cOut, keyOut, ivOut, true);
  auto opener = NewPacketCipher(cIn, keyIn, ivIn, false);
  for (auto* s : {&ivOut, &ivIn, &keyOut, &keyIn}) crypto::Wipe(s);
  if (!sealer) return sealer.Err();
  if (!opener) return opener.Err();
  // The new opening key waits until the peer's NEWKEYS arrives.
  pendingIn_ = std::move(*opener);
  // The connection info records only the first exchange.
  if (!haveKeys_) {
    info_.kex = algs_.kex;
    info_.hostKeyAlgorithm = algs_.hostKey;
    info_.cipherCtoS = cOut;
    info_.cipherStoC = cIn;
    info_.strictKex = strict_;
    info_.sessionId = sessionId_;
    info_.hostKey = *hostKey;
  }
  Error err;
  {
    std::lock_guard<std::mutex> lk(outMu_);
    if (outClosed_) return endError();
    // NEWKEYS is sealed under the old cipher, then the new one takes over, so everything after it
    // uses the new keys. Strict mode also restarts the sequence number.
    sealLocked(EncodeNewKeys());
    outCipher_ = std::move(*sealer);
    if (strict_) outSeq_ = 0;
    kexSending_ = false;
    // The byte and packet counts restart under the new keys.
    outBytes_.store(0);
    outPackets_.store(0);
    // Control messages held back during the exchange go out in their original order, right after
    // NEWKEYS.
    for (const auto& d : deferred_) sealLocked(d);
    deferred_.clear();
    deferredBytes_ = 0;
    flushLocked();
    err = writeErr_;
  }
  // Wakes bulk senders that wait for the exchange to end.
  outCv_.notify_all();
  if (err) return err;
  kexPhase_ = KexPhase::kAwaitNewKeys;
  return {};
}

Error Conn::onNewKeys() {
  if (kexPhase_ != KexPhase::kAwaitNewKeys) return protocolError("ssh: unexpected SSH_MSG_NEWKEYS");
  inCipher_ = std::move(pendingIn_);
  if (strict_) inSeq_ = 0;
  if (!haveKeys_) {
    std::lock_guard<std::mutex> lk(outMu_);
    // initialKexOut_ belongs to the send path, so it changes under outMu_.
    initialKexOut_ = false;
  }
  kexPhase_ = KexPhase::kIdle;
  kexInProgress_ = false;
  peerInitReceived_ = false;
  inBytes_ = 0;
  inPackets_ = 0;
  rekeyAsked_.store(false);
  lastKex_ = base::SteadyClock::now();
  kexCount_++;
  log::Debug("ssh key exchange done",
             {{"addr", address_}, {"cipher", algs_.cipherCtoS}, {"strict", strict_}});
  if (!haveKeys_) {
    haveKeys_ = true;
    authPhase_ = AuthPhase::kServiceRequested;
    // Only the first exchange leads into authentication.
    return sendCtrl(EncodeServiceRequest("ssh-userauth"));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Authentication

Error Conn::onServiceAccept(std::string_view p) {
  std::string_view service;
  if (authPhase_ != AuthPhase::kServiceRequested || !DecodeServiceAccept(p, &service) ||
      service != "ssh-userauth") {
    return protocolError("ssh: unexpected SSH_MSG_SERVICE_ACCEPT");
  }
  const Signer& signer = *cfg_.signer;
  const std::string& alg = signer.Algorithm();
  const std::string& blob = signer.Key().wire;
  // The signature covers the session id, binding the request to this connection.
  auto sig = signer.Sign(UserauthSignedData(sessionId_, cfg_.user, "ssh-connection", alg, blob));
  if (!sig) return base::Wrapf(sig.Err(), "ssh: sign the authentication request");
  authPhase_ = AuthPhase::kAuthSent;
  return sendCtrl(EncodeUserauthPublickey(cfg_.user, "ssh-connection", alg, blob, *sig));
}

Error Conn::onAuthMessage(uint8_t t, std::string_view p) {
  if (t == msg::kUserauthBanner) {
    UserauthBannerMsg m;
    if (!DecodeUserauthBanner(p, &m))
      return protocolError("ssh: malformed SSH_MSG_USERAUTH_BANNER");
    // Banners are passed to the handshake waiter only until authentication succeeds.
    if (authPhase_ != AuthPhase::kDone)
      postHandshake(HandshakeEvent{false, std::string(m.message), {}});
    return {};
  }
  if (authPhase_ != AuthPhase::kAuthSent) return protocolError("ssh: unexpected " + MessageName(t));
  if (t == msg::kUserauthSuccess) {
    authPhase_ = AuthPhase::kDone;
    postHandshake(HandshakeEvent{true, {}, {}});
    return {};
  }
  if (t == msg::kUserauthFailure) {
    UserauthFailureMsg m;
    if (!DecodeUserauthFailure(p, &m))
      return protocolError("ssh: malformed SSH_MSG_USERAUTH_FAILURE");
    std::string methods = JoinNameList(m.methods);
    // A failure is returned as an error naming the methods the server still allows.
    return Error::New("ssh: unable to authenticate as " + base::Quote(cfg_.user) +
                      ": the server refused the " + cfg_.signer->Algorithm() +
                      " key (methods that can continue: " + (methods.empty() ? "none" : methods) +
                      ")");
  }
  return protocolError("ssh: unexpected " + MessageName(t));
}

}  // namespace vover::ssh::detail
