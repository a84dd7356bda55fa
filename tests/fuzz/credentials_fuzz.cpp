// Texts that reach the credential code from outside or from disk: the user certificate of an
// enrolment reply (its extensions), a node's banner, the device key file, the stored WireGuard
// key and the host name; a reply's certificate checked against the device key. None may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/naming.hpp"
#include "vover/enrolment/credentials.hpp"
#include "wg/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vover::daemon::parseCertExtensions(text);
  (void)vover::daemon::checkCertForDeviceKey(text,
                                             std::string_view("0123456789abcdef0123456789abcdef"));
  (void)vover::daemon::detectMeshNotReadyBanner(text);
  (void)vover::daemon::parseEd25519PEM(text);
  (void)vover::wg::parseWGPrivateKey(text);
  (void)vover::core::SanitizeHostname(text);
  return 0;
}
