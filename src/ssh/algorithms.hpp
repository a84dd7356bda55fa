#pragma once

// Algorithm names and the negotiation of RFC 4253 section 7.1.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ssh/cpu_caps.hpp"
#include "ssh/messages.hpp"

namespace vover::ssh {

inline constexpr char kKexCurve25519[] = "curve25519-sha256";
inline constexpr char kKexCurve25519LibSSH[] = "curve25519-sha256@libssh.org";
// Strict key exchange: sequence numbers restart at every NEWKEYS and the initial exchange
// admits no other message.
inline constexpr char kKexStrictClient[] = "kex-strict-c-v00@openssh.com";
inline constexpr char kKexStrictServer[] = "kex-strict-s-v00@openssh.com";

inline constexpr char kKeyEd25519[] = "ssh-ed25519";
inline constexpr char kKeyRSA[] = "ssh-rsa";
inline constexpr char kKeyEd25519Cert[] = "ssh-ed25519-cert-v01@openssh.com";
inline constexpr char kKeyRSACert[] = "ssh-rsa-cert-v01@openssh.com";
inline constexpr char kSigRSASHA256[] = "rsa-sha2-256";
inline constexpr char kSigRSASHA512[] = "rsa-sha2-512";

inline constexpr char kCipherChaCha20Poly1305[] = "chacha20-poly1305@openssh.com";
inline constexpr char kCipherAES256GCM[] = "aes256-gcm@openssh.com";
inline constexpr char kCipherAES128GCM[] = "aes128-gcm@openssh.com";

// Every cipher here.
const std::vector<std::string>& DefaultCiphers();
bool CipherSupported(const std::string& name);

// Every cipher, fastest first for a CPU with these features: the AES-GCM pair where the CPU
// has AES and carry-less multiply instructions, ChaCha20-Poly1305 elsewhere.
std::vector<std::string> CipherPreference(const CpuCaps& caps);
// The order for this machine: what a client offers when its configuration names none.
const std::vector<std::string>& HostCipherPreference();

struct Algorithms {
  std::string kex;
  std::string hostKey;
  std::string cipherCtoS;
  std::string cipherStoC;
  // The server offered strict key exchange in the first exchange, and we asked for it.
  bool strict = false;
  // The server sent a guessed exchange packet that does not fit the negotiated method and
  // must be ignored.
  bool ignoreGuess = false;
};

// The first algorithm of the client's list in each category that the server also lists.
// `first` marks the connection's first exchange (strict mode is fixed there).
base::Result<Algorithms> Negotiate(const KexInitMsg& client, const KexInitMsg& server, bool first);

}  // namespace vover::ssh
