#include "ssh/algorithms.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace vover::ssh {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string show(const std::vector<std::string>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) s += ' ';
    s += list[i];
  }
  return s + "]";
}

base::Result<std::string> pick(const char* what, const std::vector<std::string>& client,
                               const std::vector<std::string>& server) {
  for (const auto& c : client) {
    if (contains(server, c)) return c;
  }
  return base::Errorf("ssh: no common algorithm for {}; we offered: {}, peer offered: {}", what,
                      show(client), show(server));
}

// Names in the key-exchange list that signal a feature and name no method.
bool isKexMarker(const std::string& name) {
  return name == kKexStrictClient || name == kKexStrictServer || name.rfind("ext-info-", 0) == 0;
}

// Whether the server sends the first packet of the method's exchange.
bool serverMovesFirst(const std::string& kex) {
  return kex != kKexCurve25519 && kex != kKexCurve25519LibSSH;
}

std::vector<std::string> kexMethods(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) {
    if (!isKexMarker(n)) out.push_back(n);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& DefaultCiphers() {
  static const std::vector<std::string> v = {kCipherChaCha20Poly1305, kCipherAES256GCM,
                                             kCipherAES128GCM};
  return v;
}

bool CipherSupported(const std::string& name) {
  return contains(DefaultCiphers(), name);
}

std::vector<std::string> CipherPreference(const CpuCaps& caps) {
  // GCM without a carry-less multiply runs GHASH in table code, slower than Poly1305.
  if (caps.aes && caps.clmul) return {kCipherAES128GCM, kCipherAES256GCM, kCipherChaCha20Poly1305};
  return {kCipherChaCha20Poly1305, kCipherAES256GCM, kCipherAES128GCM};
}

const std::vector<std::string>& HostCipherPreference() {
  static const std::vector<std::string> v = CipherPreference(HostCpuCaps());
  return v;
}

base::Result<Algorithms> Negotiate(const KexInitMsg& client, const KexInitMsg& server, bool first) {
  Algorithms a;
  // A marker is never a method, even when the server lists nothing else.
  auto kex = pick("key exchange", kexMethods(client.kex), kexMethods(server.kex));
  if (!kex) {
    return base::Errorf(
        "ssh: no common algorithm for key exchange; we offered: {}, peer offered: {}",
        show(client.kex), show(server.kex));
  }
  a.kex = *kex;
  auto hk = pick("host key", client.hostKey, server.hostKey);
  if (!hk) return hk.Err();
  a.hostKey = *hk;
  auto c1 = pick("client to server cipher", client.cipherCtoS, server.cipherCtoS);
  if (!c1) return c1.Err();
  a.cipherCtoS = *c1;
  auto c2 = pick("server to client cipher", client.cipherStoC, server.cipherStoC);
  if (!c2) return c2.Err();
  a.cipherStoC = *c2;
  // Only AEAD ciphers are offered, so the MAC lists are not negotiated.
  if (auto e = pick("client to server compression", client.compCtoS, server.compCtoS); !e)
    return e.Err();
  if (auto e = pick("server to client compression", client.compStoC, server.compStoC); !e)
    return e.Err();
  a.strict =
      first && contains(client.kex, kKexStrictClient) && contains(server.kex, kKexStrictServer);
  // A guessed packet can only come from the side that moves first. In the ECDH methods that is
  // the client, so a server that sets the flag has nothing to guess with: its next exchange
  // packet is its real reply, and dropping it would stall the handshake (OpenSSH ignores the
  // flag there too).
  if (server.firstKexFollows && serverMovesFirst(a.kex)) {
    bool right =
        server.kex[0] == a.kex && !server.hostKey.empty() && server.hostKey[0] == a.hostKey;
    a.ignoreGuess = !right;
  }
  return a;
}

}  // namespace vover::ssh
