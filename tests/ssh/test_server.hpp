#pragma once

// A minimal SSH server on the transport's own codecs and ciphers, for protocol edge cases
// that the real peers cannot produce: pipelined requests, malformed or misplaced messages,
// strict-exchange violations, window overruns. It runs the server side of one connection on
// the calling thread with blocking reads bounded by a time limit.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ssh/cipher.hpp"
#include "ssh/keys.hpp"
#include "ssh/messages.hpp"

namespace vover::ssh::testing {

struct TestServerOptions {
  std::string hostSeed;  // Ed25519 seed of the host key
  PublicKey hostCert;    // its certificate
  bool strict = true;
  std::string cipher = "chacha20-poly1305@openssh.com";
  std::string banner;
  // Raw packets (unencrypted payloads) sent before the server's KEXINIT.
  std::vector<std::string> beforeKexInit;
  bool refuseAuth = false;
  // The key-exchange list of the server's KEXINIT; empty for curve25519-sha256 (and the strict
  // marker when `strict`).
  std::vector<std::string> kex;
  bool firstKexFollows = false;
  // The first sequence number both ways (the client's ClientConfig::initialSequence).
  uint32_t initialSequence = 0;
};

class TestServer {
 public:
  TestServer(int fd, TestServerOptions opts);
  ~TestServer();

  // Version exchange, key exchange, service request and authentication.
  base::Error Handshake();
  // Only the version line and the KEXINITs; then the test takes over with raw frames.
  base::Error VersionOnly();
  base::Error Send(std::string_view payload);
  // The next payload, skipping none; an error at the limit or on a closed connection.
  base::Result<std::string> Recv(int timeoutMs = 5000);
  // The next payload whose message number is `type`, discarding others (window adjusts...).
  base::Result<std::string> RecvType(uint8_t type, int timeoutMs = 5000);
  base::Error SendRaw(std::string_view bytes);
  // Flips one byte of the next sealed packet's ciphertext.
  void CorruptNext() { corrupt_ = true; }
  int Fd() const { return fd_; }
  // The last exchange's shared secret (the raw X25519 output) and hash, and the session id.
  const std::string& SharedSecret() const { return shared_; }
  const std::string& ExchangeHashValue() const { return hash_; }
  const std::string& SessionId() const { return sessionId_; }

 private:
  base::Error readSome(int timeoutMs);
  base::Error kex();

  int fd_;
  TestServerOptions o_;
  std::string in_;
  std::string clientVersion_, clientKexInit_, serverKexInit_;
  std::string sessionId_;
  std::string shared_, hash_;
  std::unique_ptr<PacketCipher> seal_, open_;
  uint32_t sendSeq_ = 0, recvSeq_ = 0;
  bool corrupt_ = false;
};

}  // namespace vover::ssh::testing
