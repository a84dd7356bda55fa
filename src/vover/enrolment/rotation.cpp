// The certificate rotation: the device's user certificate (and its WireGuard key) renewed in
// the background before the certificate runs out.
#include <optional>
#include <string>

#include "hostinfo/hostinfo.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "wg/keys.hpp"

namespace vover::daemon {

using base::Error;

void Daemon::StartBackground(const base::Context& ctx) {
  base::Context bctx;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (shuttingDown) return;
    // Shutdown ends the task even when ctx lives on, so the daemon can be destroyed.
    auto [c, cancel] = base::WithCancel(ctx);
    bctx = c;
    enrol.backgroundCancel = cancel;
  }
  tasks.Go("cert-rotation", [this, bctx] { runCertRotationLoop(bctx); });
}

void Daemon::runCertRotationLoop(const base::Context& ctx) {
  tryRotateCert(ctx);
  // Started once the first attempt is over: the ticks then keep their rhythm whatever an
  // attempt takes. Between ticks no thread waits; each attempt is a task of its own.
  base::Every(clock, ctx, kCertRotationPeriod, tasks.Runner("cert-rotation"), [this, ctx] {
    tryRotateCert(ctx);
    return true;
  });
}

void Daemon::tryRotateCert(const base::Context& ctx) {
  std::string address;
  std::optional<MeshEnrollment> e;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    address = persistent.ZelkAddress;
    if (persistent.MeshEnrollment) {
      e.emplace();
      e->UserCertSSH = persistent.MeshEnrollment->UserCertSSH;
      e->CertValidAfter = persistent.MeshEnrollment->CertValidAfter;
      e->CertValidBefore = persistent.MeshEnrollment->CertValidBefore;
      e->DeviceToken = persistent.MeshEnrollment->DeviceToken;
    }
    gen = enrol.enrollmentGen;
  }
  if (!e || e->UserCertSSH.empty()) return;
  if (address.empty()) {
    log::Debug("cert rotation: zelk_address is empty, skipping");
    return;
  }
  if (!shouldRotate(&*e, clock.WallNow())) return;
  log::Info("mesh user cert approaching expiry, rotating", {{"valid_before", e->CertValidBefore}});
  if (Error err = rotateCert(ctx, address, e->DeviceToken, gen)) {
    log::Warn("mesh user cert rotation failed, will retry", {{"error", err}});
    clock.Sleep(ctx, kCertRotationRetryWait);
    return;
  }
  log::Info("mesh user cert rotated successfully");
}

Error Daemon::rotateCert(const base::Context&, const std::string& address,
                         const std::string& deviceToken, uint64_t gen) {
  if (deviceToken.empty()) return Error::New("device_token missing in enrollment");
  // The SSH key stays; only its certificate is renewed.
  auto key = loadDeviceKey();
  if (!key) return key.Err().Wrap("load device key");
  auto wgKey = generateWGKeypair();
  if (!wgKey) return wgKey.Err().Wrap("generate wg keypair for rotate");
  auto info = hostinfo::Collect(hostRoot);
  if (!info) return info.Err().Wrap("collect hostinfo");
  if (Error err = hostinfo::ValidateRuntime(info->Runtime)) return err.Wrap("validate runtime");

  ControlPlaneOptions o;
  o.address = address;
  o.timeout = kRotateTimeout;
  o.headers.emplace_back(kDeviceTokenHeader, deviceToken);
  auto cp = newControlPlane(std::move(o));
  if (!cp) return cp.Err().Wrap("cert rotate request");
  auto r = (*cp)->CertRotate({key->publicKeyText, wgKey->publicKey, hostInfoToAPI(*info)});
  if (!r) return r.Err().Wrap("cert rotate request");
  if (r->UserCert.empty()) return Error::New("empty user cert in rotate response");
  if (Error err = checkCertForDeviceKey(r->UserCert, key->key.publicKey)) {
    return err.Wrap("invalid user cert in rotate response");
  }

  std::lock_guard<std::mutex> lk(mu);
  if (!persistent.MeshEnrollment) {
    return Error::New("enrollment disappeared during rotation (logout?)");
  }
  // A new enrolment during the call has credentials of its own: this reply belongs to the old.
  if (enrol.enrollmentGen != gen) {
    return Error::New("enrollment replaced during rotation, rotated cert dropped");
  }
  MeshEnrollment& e = *persistent.MeshEnrollment;
  e.UserCertSSH = r->UserCert;
  e.CertValidAfter = r->CertValidAfter;
  e.CertValidBefore = r->CertValidBefore;
  e.WGPrivateKey = wg::KeyToBase64(wgKey->privateKey);
  if (!r->DeviceToken.empty()) e.DeviceToken = r->DeviceToken;
  if (!r->DeviceTokenExpiresAt.IsZero()) e.DeviceTokenExpiresAt = r->DeviceTokenExpiresAt;
  enrol.enrollmentGen++;
  if (Error err = saveStateLocked()) return err.Wrap("save persistent state after rotation");
  return Error();
}

}  // namespace vover::daemon
