/*
 * Loads the device's Ed25519 key from beside the state file, or makes and stores it the first
 * time, and builds the SSH client configuration the mesh session logs in with.
 * loadOrGenerateDeviceKey holds one process-wide mutex across the read, the generation and the
 * write, so two callers cannot both find the file missing and store different keys.
 * buildMeshSSHConfig checks the enrolment and key, wraps the enrolled certificate around a signer
 * made from the device seed, and accepts only hosts certified by the enrolled host CA.
 * meshBannerCallback turns server banners into warnings and not-ready notifications.
 */
#include "vover/enrolment/credentials_openssl.hpp"

#include <cstring>
#include <mutex>

#include "base/file.hpp"
#include "log/log.hpp"
#include "ssh/crypto.hpp"
#include "ssh/hostcert.hpp"
#include "ssh/keys.hpp"
#include "ssh/signer.hpp"

namespace vover::daemon {

using base::Error;

namespace {

// A key file is a few hundred bytes.
constexpr size_t kMaxDeviceKeyFile = 64u << 10;

// A function-local static, so the mutex exists on first use whatever order the static objects of
// other files are set up in.
std::mutex& deviceKeyMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

base::Result<LoadedDeviceKey> loadOrGenerateDeviceKey(const std::string& statePath) {
  std::string path = deviceKeyPath(statePath);
  if (path.empty()) return Error::New("empty state path, cannot locate device key");
  // Taken after the path check and held until return, so finding the file missing and writing a
  // new key happen as one step.
  std::lock_guard<std::mutex> lk(deviceKeyMu());

  LoadedDeviceKey out;
  auto data = base::ReadFile(path, kMaxDeviceKeyFile);
  if (data) {
    auto k = parseEd25519PEM(*data);
    // The file text holds the private seed; it is wiped right after parsing, before a parse error
    // is returned as well.
    explicit_bzero(data->data(), data->size());
    if (!k) return k.Err().Wrap("parse device key");
    out.key = std::move(*k);
  } else if (data.Err().Is(base::ErrorKind::kNotFound)) {
    std::string seed, pub;
    if (Error err = ssh::crypto::Ed25519Generate(&seed, &pub)) {
      return err.Wrap("generate ed25519");
    }
    out.key = DeviceKey(std::move(seed), std::move(pub));
    auto pem = marshalEd25519PEM(out.key);
    if (!pem) return pem.Err();
    Error err = atomicWriteSecret(path, *pem);
    // The encoded key is wiped whether or not the write succeeded.
    explicit_bzero(pem->data(), pem->size());
    if (err) return err.Wrap("write device key");
  } else {
    return data.Err().Wrap("read device key");
  }
  // Both branches end here, so a loaded key and a new one get their public line the same way.
  auto text = sshPubKeyFromEd25519(out.key.publicKey);
  if (!text) return text.Err();
  out.publicKeyText = std::move(*text);
  return out;
}

ssh::BannerCallback meshBannerCallback(NotReadyCallback notReady) {
  return [notReady = std::move(notReady)](const std::string& banner) {
    if (banner.empty()) return;
    log::Warn("mesh SSH server banner", {{"banner", banner}});
    if (!notReady) return;
    std::string word = detectMeshNotReadyBanner(banner);
    if (!word.empty()) notReady(word, banner);
  };
}

base::Result<std::shared_ptr<const ssh::ClientConfig>> buildMeshSSHConfig(
    const MeshEnrollment* enrollment, const DeviceKey& deviceKey, const std::string& user,
    NotReadyCallback notReady) {
  if (enrollment == nullptr) return Error::New("mesh enrollment is nil");
  if (enrollment->UserCertSSH.empty()) return Error::New("user cert missing in enrollment");
  if (enrollment->HostCAPubKey.empty()) return Error::New("host CA pubkey missing in enrollment");
  if (deviceKey.Empty()) return Error::New("device private key missing");
  auto cert = ssh::ParseAuthorizedKey(enrollment->UserCertSSH);
  if (!cert) return cert.Err().Wrap("parse user cert");
  // A plain key in the certificate slot parses as an authorized key but cannot be joined to the
  // signer, so it is turned away here.
  if (!cert->key.IsCertificate()) return notACertificateError(cert->key);
  auto inner = ssh::NewEd25519Signer(deviceKey.seed);
  if (!inner) return inner.Err().Wrap("new signer from ed25519");
  auto signer = ssh::NewCertSigner(cert->key, *inner);
  if (!signer) return signer.Err().Wrap("new cert signer");
  auto ca = ssh::ParseAuthorizedKey(enrollment->HostCAPubKey);
  if (!ca) return ca.Err().Wrap("parse host CA pubkey");

  auto cfg = std::make_shared<ssh::ClientConfig>();
  cfg->user = user;
  cfg->signer = *signer;
  cfg->hostKeyCallback = ssh::HostCertificateChecker(ca->key);
  cfg->bannerCallback = meshBannerCallback(std::move(notReady));
  cfg->timeout = std::chrono::seconds(30);
  // No cipher list: the transport offers the fastest on this CPU first.
  return std::shared_ptr<const ssh::ClientConfig>(std::move(cfg));
}

}  // namespace vover::daemon
