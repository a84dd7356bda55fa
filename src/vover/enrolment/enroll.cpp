// Enrolment (headless and device code) and logout.
#include <string>
#include <utility>

#include "hostinfo/hostinfo.hpp"
#include "log/log.hpp"
#include "ssh/keys.hpp"
#include "vover/daemon.hpp"
#include "wg/keys.hpp"

namespace vover::daemon {

using base::Error;

namespace {

// Copies the reply fields that the headless and device-code flows share; WGPrivateKey stays empty
// for the caller to set.
MeshEnrollment enrollmentFromReply(const std::string& cert, const std::string& token,
                                   base::Time tokenExpiresAt, const std::string& hostCA,
                                   const std::string& userCA, base::Time validAfter,
                                   base::Time validBefore) {
  MeshEnrollment e;
  e.UserCertSSH = cert;
  e.DeviceToken = token;
  e.DeviceTokenExpiresAt = tokenExpiresAt;
  e.HostCAPubKey = hostCA;
  e.UserCAPubKey = userCA;
  e.CertValidAfter = validAfter;
  e.CertValidBefore = validBefore;
  return e;
}

// Both certificates name the same, known device.
bool sameDevice(const std::string& oldCert, const std::string& newCert) {
  // A certificate that fails to parse, or an empty device ID, gives false, so a key is never
  // carried over to a device that cannot be told apart.
  auto a = parseCertExtensions(oldCert);
  auto b = parseCertExtensions(newCert);
  return a && b && !a->DeviceID.empty() && a->DeviceID == b->DeviceID;
}

}  // namespace

// Checks run in a fixed order and stop at the first failure; a certificate for another key is
// refused before anything is stored, because the mesh session could not log in with it.
Error checkEnrollReply(const std::string& cert, const std::string& hostCA, const std::string& token,
                       const DeviceKey& key) {
  if (cert.empty()) return Error::New("empty user cert in enroll response");
  if (Error err = checkCertForDeviceKey(cert, key.publicKey)) {
    return err.Wrap("invalid user cert in enroll response");
  }
  if (hostCA.empty()) return Error::New("host_ca_pubkey missing in enroll response");
  if (auto ca = ssh::ParseAuthorizedKey(hostCA); !ca) {
    return ca.Err().Wrap("invalid host_ca_pubkey in enroll response");
  }
  if (token.empty()) return Error::New("device_token missing in enroll response");
  return Error();
}

// An unset factory and a factory that returns null give the same error.
base::Result<std::unique_ptr<ControlPlane>> Daemon::newControlPlane(ControlPlaneOptions opts) {
  if (!components.newControlPlane) return Error::New("control plane client is not available");
  std::unique_ptr<ControlPlane> cp = components.newControlPlane(opts);
  if (!cp) return Error::New("control plane client is not available");
  return cp;
}

// statePath is copied under mu and the key store is called after the lock is released, so mu is
// not held during the file access and key generation.
base::Result<LoadedDeviceKey> Daemon::loadDeviceKey() {
  std::string path;
  {
    std::lock_guard<std::mutex> lk(mu);
    path = statePath;
  }
  if (!components.loadDeviceKey) return Error::New("device key store is not available");
  return components.loadDeviceKey(path);
}

base::Result<wg::WGKeypair> Daemon::generateWGKeypair() {
  if (!components.generateWGKeypair) return Error::New("key generation is not available");
  return components.generateWGKeypair();
}

// A non-empty enrollKey selects the headless flow, which enrols and saves in this one call;
// otherwise the device-code flow starts, and the enrolment is saved later by EnrollPoll once the
// user approves.
base::Result<EnrollInitResponse> Daemon::EnrollInit(const base::Context&,
                                                    const std::string& address,
                                                    const std::string& enrollKey,
                                                    const std::string& environment,
                                                    const std::string& redirectURI) {
  if (address.empty()) return Error::New("zelk_address required");
  // The runtime is refused before any key is made or any request is sent.
  auto info = hostinfo::Collect(hostRoot);
  if (!info) return info.Err().Wrap("collect hostinfo");
  if (Error err = hostinfo::ValidateRuntime(info->Runtime)) return err;

  auto key = loadDeviceKey();
  if (!key) return key.Err().Wrap("device key");
  auto wgKey = generateWGKeypair();
  if (!wgKey) return wgKey.Err().Wrap("generate wg keypair");
  // Only the public half goes in the request; the private half is encoded here and travels to
  // wherever the enrolment is finally stored.
  std::string wgPriv = wg::KeyToBase64(wgKey->privateKey);
  api::MeshHostInfo host = hostInfoToAPI(*info);

  ControlPlaneOptions o;
  o.address = address;
  o.timeout = kEnrollCallTimeout;
  if (!enrollKey.empty()) {
    o.headers.emplace_back(kEnrollKeyHeader, enrollKey);
    auto cp = newControlPlane(std::move(o));
    if (!cp) return cp.Err().Wrap("headless enroll");
    api::MeshHeadlessEnrollOptions req{key->publicKeyText, wgKey->publicKey, host, environment};
    return enrollHeadless(**cp, address, *key, req, wgPriv);
  }
  auto cp = newControlPlane(std::move(o));
  if (!cp) return cp.Err().Wrap("device_code init");
  api::MeshDeviceCodeInitOptions req{key->publicKeyText, wgKey->publicKey, host, environment,
                                     redirectURI};
  return enrollDeviceCodeInit(**cp, req, wgPriv);
}

base::Result<EnrollInitResponse> Daemon::enrollHeadless(ControlPlane& cp,
                                                        const std::string& address,
                                                        const LoadedDeviceKey& key,
                                                        const api::MeshHeadlessEnrollOptions& req,
                                                        const std::string& wgPrivKey) {
  auto r = cp.HeadlessEnroll(req);
  if (!r) return r.Err().Wrap("headless enroll");
  // The reply is checked before anything is built or saved, so a bad reply leaves the current
  // enrolment as it was.
  if (Error err = checkEnrollReply(r->UserCert, r->HostCAPubKey, r->DeviceToken, key.key)) {
    return err;
  }
  MeshEnrollment e =
      enrollmentFromReply(r->UserCert, r->DeviceToken, r->DeviceTokenExpiresAt, r->HostCAPubKey,
                          r->UserCAPubKey, r->CertValidAfter, r->CertValidBefore);
  e.WGPrivateKey = wgPrivKey;
  // saveEnrollmentFromResult takes mu itself, since the caller does not hold it.
  if (Error err = saveEnrollmentFromResult(address, std::move(e))) return err;
  EnrollInitResponse out;
  out.Flow = std::string(kEnrollFlowHeadless);
  out.Enrolled = true;
  return out;
}

base::Result<EnrollInitResponse> Daemon::enrollDeviceCodeInit(
    ControlPlane& cp, const api::MeshDeviceCodeInitOptions& req, const std::string& wgPrivKey) {
  auto r = cp.DeviceCodeInit(req);
  if (!r) return r.Err().Wrap("device_code init");
  {
    std::lock_guard<std::mutex> lk(mu);
    // Kept for EnrollPoll, which moves it into the enrolment on approval; a second init replaces
    // it with the newer key.
    enrol.pendingWGPrivKey = wgPrivKey;
  }
  log::Info("mesh enroll: waiting for browser approval",
            {{"user_code", r->UserCode}, {"verification_uri", r->VerificationURI}});
  EnrollInitResponse out;
  out.Flow = std::string(kEnrollFlowDevice);
  out.DeviceCode = r->DeviceCode;
  out.UserCode = r->UserCode;
  out.VerificationURI = r->VerificationURI;
  out.VerificationURIComplete = r->VerificationURIComplete;
  out.ExpiresIn = r->ExpiresIn;
  out.Interval = r->Interval;
  return out;
}

base::Result<EnrollPollResponse> Daemon::EnrollPoll(const base::Context&,
                                                    const std::string& address,
                                                    const std::string& deviceCode) {
  if (address.empty() || deviceCode.empty()) {
    return Error::New("zelk_address and device_code required");
  }
  ControlPlaneOptions o;
  o.address = address;
  o.timeout = kEnrollCallTimeout;
  auto cp = newControlPlane(std::move(o));
  if (!cp) return cp.Err().Wrap("device_code poll");
  auto r = (*cp)->DeviceCodePoll({deviceCode});
  if (!r) return r.Err().Wrap("device_code poll");
  EnrollPollResponse out;
  out.Status = r->Status;
  out.Interval = r->Interval;
  // Any status other than "approved" returns only status and interval; the device key is not even
  // loaded and nothing is stored.
  if (r->Status != kDeviceCodeApproved) return out;

  auto key = loadDeviceKey();
  if (!key) return key.Err().Wrap("device key");
  // The device key is loaded again here, so the certificate is checked against the key that is on
  // disk at approval time.
  if (Error err = checkEnrollReply(r->UserCert, r->HostCAPubKey, r->DeviceToken, key->key)) {
    return err;
  }
  MeshEnrollment e =
      enrollmentFromReply(r->UserCert, r->DeviceToken, r->DeviceTokenExpiresAt, r->HostCAPubKey,
                          r->UserCAPubKey, r->CertValidAfter, r->CertValidBefore);
  // Held until return: consuming the pending key, choosing the fallback and saving happen as one
  // step under mu.
  std::lock_guard<std::mutex> lk(mu);
  if (!enrol.pendingWGPrivKey.empty()) {
    e.WGPrivateKey = std::move(enrol.pendingWGPrivKey);
    // The moved-from string is only valid, not surely empty; clearing it makes sure a second
    // approval cannot reuse the key.
    enrol.pendingWGPrivKey.clear();
  } else if (persistent.MeshEnrollment && !persistent.MeshEnrollment->WGPrivateKey.empty() &&
             sameDevice(persistent.MeshEnrollment->UserCertSSH, e.UserCertSSH)) {
    // A second approval, or one after a restart: the enrolled key may be the one the control
    // plane was told about; dropping it would leave the device without any.
    e.WGPrivateKey = persistent.MeshEnrollment->WGPrivateKey;
    log::Info("mesh enroll: no pending WireGuard key, keeping the enrolled one");
  } else {
    // WGPrivateKey stays empty; rotateCert writes a freshly made key on its next successful run.
    log::Warn(
        "mesh enroll: approved without a pending WireGuard key; WireGuard has no key until the "
        "next certificate rotation");
  }
  // mu is already held, so the locked variant is called directly.
  if (Error err = saveEnrollmentLocked(address, std::move(e))) return err;
  return out;
}

Error Daemon::saveEnrollmentFromResult(const std::string& address, MeshEnrollment enrollment) {
  std::lock_guard<std::mutex> lk(mu);
  return saveEnrollmentLocked(address, std::move(enrollment));
}

// The caller must hold mu. An empty address keeps the stored ZelkAddress. The generation bump
// makes a rotation that started under the old enrolment drop its reply, since rotateCert compares
// the generation it began with.
Error Daemon::saveEnrollmentLocked(const std::string& address, MeshEnrollment enrollment) {
  if (!address.empty()) persistent.ZelkAddress = address;
  persistent.MeshEnrollment = std::move(enrollment);
  enrol.enrollmentGen++;
  // The in-memory state keeps the new enrolment even when the file cannot be written.
  return saveStateLocked();
}

Error Daemon::Logout() {
  // One step: no other operation of the daemon runs between the teardown, the revoke and the
  // save.
  std::lock_guard<std::mutex> lk(mu);
  // The session is torn down before the credentials it uses are cleared.
  if (state != State::kStopped) downLocked();
  // Runs while the enrolment and its token are still present; a failure is only logged, so logout
  // always goes on to clear the local state.
  revokeDeviceOnCPLocked();
  persistent.MeshEnrollment.reset();
  // The owner is cleared along with the enrolment, so the next enrolment starts without one.
  persistent.OwnerUID.reset();
  // Bumped so a rotation in flight finds a new generation and drops its reply instead of bringing
  // the enrolment back.
  enrol.enrollmentGen++;
  return saveStateLocked();
}

// Called with mu held, so the control-plane call, bounded by kRevokeTimeout (8 s), blocks other
// daemon operations while it runs. It returns quietly when there is no token or no address to send
// it to.
void Daemon::revokeDeviceOnCPLocked() {
  if (!persistent.MeshEnrollment || persistent.MeshEnrollment->DeviceToken.empty() ||
      persistent.ZelkAddress.empty()) {
    return;
  }
  ControlPlaneOptions o;
  o.address = persistent.ZelkAddress;
  o.timeout = kRevokeTimeout;
  o.headers.emplace_back(kDeviceTokenHeader, persistent.MeshEnrollment->DeviceToken);
  auto cp = newControlPlane(std::move(o));
  // A client that cannot be built and a revoke that fails both end in the same warning.
  Error err = cp ? (*cp)->SelfRevoke() : cp.Err();
  if (err) {
    log::Warn("logout: self-revoke on control plane failed, clearing local enrollment anyway",
              {{"error", err}});
  }
}

}  // namespace vover::daemon
