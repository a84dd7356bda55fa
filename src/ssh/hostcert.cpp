/*
 * Checks an SSH server's host certificate against an enrolled authority and formats certificate
 * validity times for messages. CheckHostCertificate runs each check in a fixed order and returns
 * at the first failure. HostCertificateChecker turns it into a host-key callback that uses the
 * wall clock unless a clock is given. Copies of that callback share one flag, so a certificate
 * without principals is warned about only once.
 */
#include "ssh/hostcert.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "log/log.hpp"
#include "ssh/signer.hpp"

namespace vover::ssh {
namespace {

std::string certTime(uint64_t t) {
  if (t == kCertTimeInfinity) return "forever";
  // Values too large to pass through int64_t are printed as bare numbers rather than formatted as
  // times.
  if (t > static_cast<uint64_t>(INT64_MAX / 2)) return std::to_string(t);
  return base::Time::FromUnix(static_cast<int64_t>(t)).Format();
}

std::string hostOf(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  // An address without a port that SplitHostPort cannot split is compared whole.
  if (hp) return hp->first;
  return std::string(address);
}

}  // namespace

std::string CertificateTimeProblem(const Certificate& cert, int64_t nowUnix) {
  // Negative clock values count as zero. validAfter is inclusive and validBefore is exclusive. For
  // example, with validAfter 100 and validBefore 200, times 100 to 199 are valid and 200 has
  // expired.
  uint64_t now = nowUnix < 0 ? 0 : static_cast<uint64_t>(nowUnix);
  if (now < cert.validAfter)
    return "is not yet valid (valid after " + certTime(cert.validAfter) + ")";
  if (cert.validBefore != kCertTimeInfinity && now >= cert.validBefore)
    return "has expired (valid before " + certTime(cert.validBefore) + ")";
  return "";
}

base::Error CheckHostCertificate(const PublicKey& key, const PublicKey& authority,
                                 std::string_view address, int64_t nowUnix) {
  if (!key.cert) {
    return base::Errorf("ssh: host key of type {} is not a certificate", key.type);
  }
  const Certificate& c = *key.cert;
  if (c.certType != kHostCert) {
    return base::Errorf("ssh: certificate presented as a host key has type {}", c.certType);
  }
  // An authority with an empty wire encoding matches nothing, so an unconfigured authority rejects
  // every certificate.
  if (authority.wire.empty() || c.signatureKey.wire != authority.wire) {
    return base::Errorf("ssh: host certificate is not signed by the enrolled host authority");
  }
  // A certificate with no principals passes for any host; only a non-empty list is searched.
  if (!c.principals.empty()) {
    std::string host = hostOf(address);
    if (std::find(c.principals.begin(), c.principals.end(), host) == c.principals.end()) {
      return base::Errorf("ssh: host {} is not among the principals of the host certificate",
                          base::Quote(host));
    }
  }
  if (!c.criticalOptions.empty()) {
    return base::Errorf("ssh: host certificate carries the critical option {}",
                        base::Quote(c.criticalOptions.front().first));
  }
  if (auto t = CertificateTimeProblem(c, nowUnix); !t.empty()) {
    return base::Errorf("ssh: host certificate {}", t);
  }
  if (auto err = VerifyCertificateSignature(c)) {
    return base::Error::WithCause("ssh: host certificate signature is invalid: " + err.Message(),
                                  err);
  }
  return {};
}

HostKeyCallback HostCertificateChecker(PublicKey authority, std::function<int64_t()> nowUnix) {
  // Shared by every copy of the returned callback, so copies still warn only once between them.
  auto warned = std::make_shared<std::atomic<bool>>(false);
  return [authority = std::move(authority), nowUnix = std::move(nowUnix), warned](
             const std::string& address, const PublicKey& key) {
    int64_t now = nowUnix ? nowUnix() : base::Time::Now().Unix();
    base::Error err = CheckHostCertificate(key, authority, address, now);
    // Accepted as before (nodes may rely on it), but such a certificate could stand in for
    // every node: the operator should hear of it, once per connection.
    if (!err && key.cert->principals.empty() && !warned->exchange(true)) {
      log::Warn("ssh: host certificate lists no principals and is valid for any node",
                {{"key_id", key.cert->keyId}, {"serial", key.cert->serial}, {"addr", address}});
    }
    return err;
  };
}

}  // namespace vover::ssh
