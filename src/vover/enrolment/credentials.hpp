#pragma once

// The device's credentials, the parts without OpenSSL: where the device key lives and how it is
// encoded, the mesh facts of the user certificate, when the certificate is due for renewal, and
// the banner words of a node that is not ready. The parts that need OpenSSL (key generation,
// the SSH client configuration) are in credentials_openssl.hpp.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "vover/state/persistent_state.hpp"

namespace vover::ssh {
struct PublicKey;
}  // namespace vover::ssh

namespace vover::daemon {

inline constexpr std::string_view kDeviceKeyDirName = "mesh";
inline constexpr std::string_view kDeviceKeyFileName = "device_key";

// The folder "mesh" beside the state file; "" for an empty path.
std::string deviceKeyDir(std::string_view statePath);
// deviceKeyDir joined with "device_key"; "" for an empty path.
std::string deviceKeyPath(std::string_view statePath);

// An Ed25519 private key. The seed is wiped when the value goes.
struct DeviceKey {
  std::string seed;       // 32 bytes
  std::string publicKey;  // 32 bytes

  DeviceKey() = default;
  DeviceKey(std::string s, std::string p) : seed(std::move(s)), publicKey(std::move(p)) {}
  DeviceKey(const DeviceKey&) = default;
  DeviceKey(DeviceKey&&) = default;
  DeviceKey& operator=(const DeviceKey&) = default;
  DeviceKey& operator=(DeviceKey&&) = default;
  ~DeviceKey();

  bool Empty() const { return seed.empty(); }
};

// The device key with its public line, as enrolment, rotation and the mesh dial use it.
struct LoadedDeviceKey {
  DeviceKey key;
  std::string publicKeyText;  // "ssh-ed25519 <base64>\n"
};

// The file's key: a PEM block must be there ("no PEM block"); the OpenSSH parser's error passes
// through; a key of another type is "unexpected key type %s" with its OpenSSH type name.
base::Result<DeviceKey> parseEd25519PEM(std::string_view fileText);
// The unencrypted OpenSSH encoding (cipher and KDF "none", empty comment) in PEM; a failure is
// "marshal OpenSSH private key: %w".
base::Result<std::string> marshalEd25519PEM(const DeviceKey& key);
// "ssh-ed25519 <base64>\n"; "wrap ssh public key: %w" for a key that is not 32 bytes.
base::Result<std::string> sshPubKeyFromEd25519(std::string_view publicKey);
// The bytes in a temporary "<base>.*.tmp" beside path (directory made with mode 0700), mode
// 0600, flushed, renamed over path; the temporary file never survives a failure.
base::Error atomicWriteSecret(const std::string& path, std::string_view data);

// The mesh facts the control plane writes into the user certificate.
struct MeshCertExtensions {
  std::string DeviceID;  // "mesh-device-id"
  int64_t TeamID = 0;    // "mesh-team-id"
  uint32_t TeamVNI = 0;  // "mesh-team-vni"
  std::string ClientIP;  // "mesh-client-ip"
  std::string WGPubKey;  // "mesh-wg-pubkey"
  std::string Hostname;  // "mesh-hostname"

  bool operator==(const MeshCertExtensions&) const = default;
};

// The extensions of a certificate in authorized-keys form: "empty user cert", "parse user cert:
// %w", the not-a-certificate error, "parse team_id extension %q: %w", "parse team_vni extension
// %q: %w". Absent or empty extensions give "" and 0.
base::Result<MeshCertExtensions> parseCertExtensions(std::string_view certText);

// A user certificate text that parses and certifies the device's own Ed25519 public key (32
// bytes): "empty user cert", "parse user cert: %w", the not-a-certificate error, or "user cert
// is issued for another key". A reply that fails this must never replace the enrolment: the
// mesh session could not log in with it.
base::Error checkCertForDeviceKey(std::string_view certText, std::string_view devicePublicKey);

// The error for a user certificate text that holds a plain key.
base::Error notACertificateError(const ssh::PublicKey& key);

// Due for renewal: an enrolment with a certificate whose remaining validity is below a third of
// its lifetime (or whose lifetime is not positive). Spans saturate instead of overflowing.
bool shouldRotate(const MeshEnrollment* enrollment, base::Time now);

// Words of a node's banner that say it cannot take sessions, in the order they are looked for.
inline constexpr std::array<std::string_view, 8> meshNotReadyWords = {
    "cordoned", "draining",      "maintenance", "stopped",
    "error",    "bootstrapping", "enrolling",   "starting",
};

// The first word of meshNotReadyWords found anywhere in the lower-cased banner; "" when none.
std::string detectMeshNotReadyBanner(std::string_view banner);

// Called with the matched word and the whole banner when a node announces it is not ready.
using NotReadyCallback = std::function<void(const std::string& word, const std::string& banner)>;

}  // namespace vover::daemon
