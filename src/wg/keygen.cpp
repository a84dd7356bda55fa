/*
 * Turns WireGuard private keys into public keys over X25519, and creates new keypairs from random
 * bytes. A new private key is clamped before its public key is derived. The keypair returns the
 * public key in base64.
 */
#include <cerrno>

#include "base/file.hpp"
#include "ssh/crypto.hpp"
#include "wg/keys.hpp"

namespace vover::wg {

base::Result<Key> PublicKeyOf(const Key& privateKey) {
  auto pub = ssh::crypto::X25519Public(
      std::string_view(reinterpret_cast<const char*>(privateKey.data()), privateKey.size()));
  if (!pub) return pub.Err();
  // The output must be exactly kKeyLen bytes before it is copied byte by byte into a Key.
  if (pub->size() != kKeyLen) return base::Error::New("x25519: unexpected public key length");
  Key k;
  for (size_t i = 0; i < kKeyLen; i++) k[i] = static_cast<uint8_t>((*pub)[i]);
  return k;
}

base::Result<WGKeypair> generateWGKeypair() {
  WGKeypair kp;
  if (!base::RandomBytes(kp.privateKey.data(), kp.privateKey.size())) {
    return base::Error::FromErrno(errno, "getrandom").Wrap("generate wg privkey");
  }
  ClampPrivateKey(kp.privateKey);
  auto pub = PublicKeyOf(kp.privateKey);
  if (!pub) return pub.Err();
  kp.publicKey = KeyToBase64(*pub);
  return kp;
}

}  // namespace vover::wg
