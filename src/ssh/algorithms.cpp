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

}  // namespace

const std::vector<std::string>& DefaultCiphers() {
  static const std::vector<std::string> v = {kCipherChaCha20Poly1305, kCipherAES256GCM,
                                             kCipherAES128GCM};
  return v;
}

bool CipherSupported(const std::string& name) {
  return contains(DefaultCiphers(), name);
}

base::Result<Algorithms> Negotiate(const KexInitMsg& client, const KexInitMsg& server, bool first) {
  Algorithms a;
  auto kex = pick("key exchange", client.kex, server.kex);
  if (!kex) return kex.Err();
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
  if (server.firstKexFollows) {
    bool right = !server.kex.empty() && !client.kex.empty() && server.kex[0] == client.kex[0] &&
                 !server.hostKey.empty() && !client.hostKey.empty() &&
                 server.hostKey[0] == client.hostKey[0];
    a.ignoreGuess = !right;
  }
  return a;
}

}  // namespace vover::ssh
