/*
 * Plays the server side of an SSH handshake on one socket: version lines, KEXINIT, a curve25519
 * exchange signed for the host certificate, NEWKEYS, then service accept and a single
 * authentication answer. Handshake runs VersionOnly, kex and the authentication steps in that
 * order. Bytes read accumulate in in_; Recv takes whole packets out of it through open_, Send
 * builds them through seal_, each direction with its own sequence number. The shared secret,
 * exchange hash and session ID kept by kex let a test derive the same keys.
 */
#include "test_server.hpp"

#include <poll.h>
#include <unistd.h>

#include "base/byteorder.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/crypto.hpp"
#include "ssh/kex.hpp"
#include "ssh/packet.hpp"
#include "ssh/wire.hpp"

namespace vover::ssh::testing {

using base::Errorf;

// Both directions start unencrypted, with sequence numbers at initialSequence.
TestServer::TestServer(int fd, TestServerOptions opts) : fd_(fd), o_(std::move(opts)) {
  seal_ = NewNoneCipher();
  open_ = NewNoneCipher();
  sendSeq_ = recvSeq_ = o_.initialSequence;
}

// The server owns fd and closes it.
TestServer::~TestServer() {
  ::close(fd_);
}

// Loops over partial writes; a zero or failed write is an error.
base::Error TestServer::SendRaw(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd_, b.data(), b.size());
    if (n <= 0) return Errorf("test server: write failed");
    b.remove_prefix(n);
  }
  return {};
}

base::Error TestServer::readSome(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  // A poll error is reported the same way as a timeout.
  if (::poll(&p, 1, timeoutMs) <= 0) return Errorf("test server: read timed out");
  char buf[65536];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  // A read of 0 is the peer's EOF, reported with kind kClosed.
  if (n <= 0) return base::Error::New("test server: connection closed", base::ErrorKind::kClosed);
  in_.append(buf, n);
  return {};
}

base::Error TestServer::Send(std::string_view payload) {
  PacketCipher& c = *seal_;
  // The packet is a 4-byte length, padding byte, payload, zeroed padding and tag; len counts the
  // padding byte, payload and padding.
  uint8_t pad = PaddingFor(payload.size(), c.BlockSize(), c.LengthInBlocks());
  size_t len = 1 + payload.size() + pad;
  std::string pkt(4 + len + c.TagSize(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(pkt.data());
  base::StoreBE32(p, static_cast<uint32_t>(len));
  p[4] = pad;
  std::copy(payload.begin(), payload.end(), pkt.begin() + 5);
  // Seal works in place and writes the tag after len; the sequence number advances for every
  // packet, unencrypted ones included.
  c.Seal(sendSeq_++, p, len);
  // Flips one bit after sealing, once, so the client receives a damaged packet.
  if (corrupt_) {
    pkt[6] ^= 0x40;
    corrupt_ = false;
  }
  return SendRaw(pkt);
}

base::Result<std::string> TestServer::Recv(int timeoutMs) {
  for (;;) {
    PacketCipher& c = *open_;
    if (in_.size() >= 4) {
      auto* p = reinterpret_cast<uint8_t*>(in_.data());
      // The length is decrypted as soon as 4 bytes are in and checked against the cipher's block
      // rules before waiting for the rest.
      uint32_t len = c.DecryptLength(recvSeq_, p);
      if (!PacketLengthValid(len, c.BlockSize(), c.LengthInBlocks()))
        return Errorf("test server: bad packet length {}", len);
      size_t total = 4 + len + c.TagSize();
      if (in_.size() >= total) {
        // Opened only once the whole packet and tag are buffered; recvSeq_ advances only after the
        // tag checks.
        if (!c.Open(recvSeq_, p, len)) return Errorf("test server: bad MAC");
        recvSeq_++;
        std::string_view payload;
        if (!SplitPacketBody(std::string_view(in_).substr(4, len), &payload))
          return Errorf("test server: bad padding");
        std::string out(payload);
        in_.erase(0, total);
        return out;
      }
    }
    if (auto err = readSome(timeoutMs)) return err;
  }
}

base::Result<std::string> TestServer::RecvType(uint8_t type, int timeoutMs) {
  for (;;) {
    auto p = Recv(timeoutMs);
    if (!p) return p;
    // Packets of other types are dropped until the wanted one arrives.
    if (static_cast<uint8_t>((*p)[0]) == type) return p;
  }
}

base::Error TestServer::VersionOnly() {
  if (auto err = SendRaw("SSH-2.0-vover_testserver\r\n")) return err;
  for (;;) {
    size_t nl = in_.find('\n');
    if (nl != std::string::npos) {
      clientVersion_ = in_.substr(0, nl);
      // A trailing CR is removed from the client's version line.
      if (!clientVersion_.empty() && clientVersion_.back() == '\r') clientVersion_.pop_back();
      in_.erase(0, nl + 1);
      break;
    }
    if (auto err = readSome(5000)) return err;
  }
  // These packets go out with the none cipher, ahead of KEXINIT.
  for (const auto& p : o_.beforeKexInit) {
    if (auto err = Send(p)) return err;
  }
  KexInitMsg m;
  crypto::Random(m.cookie.data(), 16);
  m.kex = {kKexCurve25519};
  if (o_.strict) m.kex.push_back(kKexStrictServer);
  // A non-empty o_.kex replaces the whole list, strict marker included.
  if (!o_.kex.empty()) m.kex = o_.kex;
  m.firstKexFollows = o_.firstKexFollows;
  m.hostKey = {kKeyEd25519Cert};
  m.cipherCtoS = m.cipherStoC = {o_.cipher};
  m.macCtoS = m.macStoC = {"hmac-sha2-256"};
  m.compCtoS = m.compStoC = {"none"};
  // The exact encoded bytes are kept because the exchange hash covers both KEXINIT payloads.
  serverKexInit_ = EncodeKexInit(m);
  if (auto err = Send(serverKexInit_)) return err;
  auto ci = RecvType(msg::kKexInit);
  if (!ci) return ci.Err();
  clientKexInit_ = *ci;
  return {};
}

base::Error TestServer::kex() {
  auto init = RecvType(msg::kKexEcdhInit);
  if (!init) return init.Err();
  Reader r(std::string_view(*init).substr(1));
  std::string_view qc;
  if (!r.String(&qc)) return Errorf("test server: bad ECDH_INIT");
  auto eph = crypto::X25519Generate();
  auto shared = crypto::X25519Shared(eph->privateKey, qc);
  if (!shared) return shared.Err();
  ExchangeInputs in{clientVersion_,   "SSH-2.0-vover_testserver",
                    clientKexInit_,   serverKexInit_,
                    o_.hostCert.wire, qc,
                    eph->publicKey,   *shared};
  std::string h = ExchangeHash(in);
  // The session ID is the first exchange hash and is kept across later exchanges.
  if (sessionId_.empty()) sessionId_ = h;
  auto sig = crypto::Ed25519Sign(o_.hostSeed, h);
  std::string sigBlob = MarshalSignature(Signature{kKeyEd25519, *sig});
  KexEcdhReplyMsg reply{o_.hostCert.wire, eph->publicKey, sigBlob};
  if (auto err = Send(EncodeKexEcdhReply(reply))) return err;
  if (auto err = Send(EncodeNewKeys())) return err;
  shared_ = *shared;
  hash_ = h;
  std::string k = SharedSecretMpint(*shared);
  const std::string& c = o_.cipher;
  // The server seals with key D and IV B and opens with key C and IV A, the reverse of the client.
  auto sealer = NewPacketCipher(c, DeriveKey(k, h, 'D', sessionId_, CipherKeyLength(c)),
                                DeriveKey(k, h, 'B', sessionId_, CipherIVLength(c)), true);
  auto opener = NewPacketCipher(c, DeriveKey(k, h, 'C', sessionId_, CipherKeyLength(c)),
                                DeriveKey(k, h, 'A', sessionId_, CipherIVLength(c)), false);
  // Outgoing keys switch right after our NEWKEYS; in strict mode the send sequence restarts at 0.
  seal_ = std::move(*sealer);
  if (o_.strict) sendSeq_ = 0;
  auto nk = RecvType(msg::kNewKeys);
  if (!nk) return nk.Err();
  // Incoming keys switch only after the client's NEWKEYS is received with the old ones.
  open_ = std::move(*opener);
  if (o_.strict) recvSeq_ = 0;
  return {};
}

base::Error TestServer::Handshake() {
  if (auto err = VersionOnly()) return err;
  if (auto err = kex()) return err;
  auto sr = RecvType(msg::kServiceRequest);
  if (!sr) return sr.Err();
  std::string accept(1, static_cast<char>(msg::kServiceAccept));
  Writer(&accept).String("ssh-userauth");
  if (auto err = Send(accept)) return err;
  auto ar = RecvType(msg::kUserauthRequest);
  if (!ar) return ar.Err();
  // The banner precedes the authentication answer.
  if (!o_.banner.empty()) {
    std::string b(1, static_cast<char>(msg::kUserauthBanner));
    Writer(&b).String(o_.banner).String("");
    if (auto err = Send(b)) return err;
  }
  if (o_.refuseAuth) {
    std::string f(1, static_cast<char>(msg::kUserauthFailure));
    // Partial success is false.
    Writer(&f).NameList({"publickey", "keyboard-interactive"}).Bool(false);
    return Send(f);
  }
  return Send(std::string(1, static_cast<char>(msg::kUserauthSuccess)));
}

}  // namespace vover::ssh::testing
