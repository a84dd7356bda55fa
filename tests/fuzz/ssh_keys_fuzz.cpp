// Key and certificate texts and blobs from outside: public keys, certificates (with their
// options), signatures, authorized-keys lines, PEM and OpenSSH private keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/keys.hpp"

using namespace vover::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto k = ParsePublicKey(in)) {
    (void)MarshalAuthorizedKey(*k);
    if (k->cert) (void)k->cert->Extension("mesh-device-id");
  }
  Signature sig;
  if (ParseSignature(in, &sig)) (void)MarshalSignature(sig);
  if (auto a = ParseAuthorizedKey(in)) (void)MarshalAuthorizedKey(a->key);
  (void)DecodePem(in);
  (void)ParseOpenSSHPrivateKey(in);
  // The same bytes as the body of a private-key PEM block.
  (void)ParseOpenSSHPrivateKey(EncodePem("OPENSSH PRIVATE KEY", in));
  return 0;
}
