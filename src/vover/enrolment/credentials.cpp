/*
 * Handles the device's Ed25519 identity and its SSH user certificate. It places the key file
 * beside the state file, converts the key to and from OpenSSH PEM and writes secrets with
 * owner-only permissions. It also reads the mesh extensions out of a certificate and checks that
 * the certificate was issued for the device key. shouldRotate and detectMeshNotReadyBanner are
 * pure checks on an enrolment and on a server banner.
 */
#include "vover/enrolment/credentials.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/keys.hpp"

namespace vover::daemon {

using base::Error;

DeviceKey::~DeviceKey() {
  // The seed is the device's identity; do not leave it in freed memory.
  if (!seed.empty()) explicit_bzero(seed.data(), seed.size());
}

namespace {

std::string joinPath(std::string dir, std::string_view name) {
  // A slash is added only when it is missing, so "a/" and "a" both give "a/name"; an empty dir
  // gives "/name".
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + std::string(name);
}

}  // namespace

std::string deviceKeyDir(std::string_view statePath) {
  // With no state path there is no key location, and callers get an empty path rather than a
  // relative one.
  if (statePath.empty()) return "";
  return joinPath(base::DirName(statePath), kDeviceKeyDirName);
}

std::string deviceKeyPath(std::string_view statePath) {
  if (statePath.empty()) return "";
  return joinPath(deviceKeyDir(statePath), kDeviceKeyFileName);
}

base::Result<DeviceKey> parseEd25519PEM(std::string_view fileText) {
  // The PEM check comes first, so text without any PEM block fails as invalid before the OpenSSH
  // parser sees it.
  if (!ssh::DecodePem(fileText)) return Error::New("no PEM block", base::ErrorKind::kInvalid);
  auto k = ssh::ParseOpenSSHPrivateKey(fileText);
  if (!k) return k.Err();
  // Only Ed25519 keys with a 32-byte seed are device keys; anything else is rejected, with its
  // type named.
  if (k->keyType != ssh::kKeyEd25519 || k->ed25519Seed.size() != 32) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "unexpected key type {}", k->keyType);
  }
  return DeviceKey(std::move(k->ed25519Seed), k->publicKey.ed25519);
}

base::Result<std::string> marshalEd25519PEM(const DeviceKey& key) {
  if (key.seed.size() != 32 || key.publicKey.size() != 32) {
    return Error::New("marshal OpenSSH private key: invalid ed25519 key length",
                      base::ErrorKind::kInvalid);
  }
  // A fresh random check value is drawn for each marshal, so the same key gives different file
  // text each time.
  uint32_t check = 0;
  if (!base::RandomBytes(&check, sizeof check)) {
    return Error::FromErrno(errno, "getrandom").Wrap("marshal OpenSSH private key");
  }
  return ssh::MarshalOpenSSHEd25519(key.seed, key.publicKey, "", check);
}

base::Result<std::string> sshPubKeyFromEd25519(std::string_view publicKey) {
  if (publicKey.size() != 32) {
    return base::KindErrorf(base::ErrorKind::kInvalid,
                            "wrap ssh public key: ed25519 public key is {} bytes, want 32",
                            publicKey.size());
  }
  return ssh::MarshalAuthorizedKey(ssh::MakeEd25519PublicKey(publicKey));
}

Error atomicWriteSecret(const std::string& path, std::string_view data) {
  base::AtomicWriteOptions o;
  o.mode = 0600;
  o.dirMode = 0700;
  // Temporary file names start with the target's base name and a dot, and end in .tmp.
  o.tempPrefix = base::BaseName(path) + ".";
  o.tempSuffix = ".tmp";
  return base::WriteFileAtomic(path, data, o);
}

Error notACertificateError(const ssh::PublicKey& key) {
  return base::KindErrorf(base::ErrorKind::kInvalid, "expected an SSH certificate, got key type {}",
                          key.type);
}

namespace {

// A decimal integer as strconv-style parsers read it: an optional sign ("+" or "-", signed
// types only) and digits, nothing else.
template <class T>
Error parseDecimal(std::string_view text, T& out) {
  std::string_view s = text;
  // A leading '+' is accepted for signed types only, because from_chars rejects it; "+-5" is
  // refused so the sign cannot be doubled.
  if (std::is_signed_v<T> && !s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return Error::New("invalid syntax", base::ErrorKind::kInvalid);
  }
  T v{};
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow is reported before the syntax check, so "99999999999" read into a 32-bit type is out
  // of range, not invalid.
  if (res.ec == std::errc::result_out_of_range) {
    return Error::New("value out of range", base::ErrorKind::kInvalid);
  }
  // Trailing characters fail: "12a" parses 12, but res.ptr stops before the 'a'. An empty string
  // or a lone '+' fails too.
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return Error::New("invalid syntax", base::ErrorKind::kInvalid);
  }
  out = v;
  return Error();
}

}  // namespace

base::Result<MeshCertExtensions> parseCertExtensions(std::string_view certText) {
  if (certText.empty()) return Error::New("empty user cert", base::ErrorKind::kInvalid);
  auto ak = ssh::ParseAuthorizedKey(certText);
  if (!ak) return ak.Err().Wrap("parse user cert");
  if (!ak->key.IsCertificate()) return notACertificateError(ak->key);
  const ssh::Certificate& c = *ak->key.cert;
  MeshCertExtensions x;
  // Missing text extensions become empty strings; missing numeric ones leave their defaults in
  // MeshCertExtensions.
  x.DeviceID = c.Extension("mesh-device-id").value_or("");
  x.ClientIP = c.Extension("mesh-client-ip").value_or("");
  x.WGPubKey = c.Extension("mesh-wg-pubkey").value_or("");
  x.Hostname = c.Extension("mesh-hostname").value_or("");
  std::string team = c.Extension("mesh-team-id").value_or("");
  if (!team.empty()) {
    if (Error err = parseDecimal(team, x.TeamID)) {
      return err.Wrap(fmt::format("parse team_id extension {}", base::Quote(team)));
    }
  }
  std::string vni = c.Extension("mesh-team-vni").value_or("");
  if (!vni.empty()) {
    if (Error err = parseDecimal(vni, x.TeamVNI)) {
      return err.Wrap(fmt::format("parse team_vni extension {}", base::Quote(vni)));
    }
  }
  return x;
}

Error checkCertForDeviceKey(std::string_view certText, std::string_view devicePublicKey) {
  if (certText.empty()) return Error::New("empty user cert", base::ErrorKind::kInvalid);
  auto ak = ssh::ParseAuthorizedKey(certText);
  if (!ak) return ak.Err().Wrap("parse user cert");
  if (!ak->key.IsCertificate()) return notACertificateError(ak->key);
  // The certificate's subject key must match the device key byte for byte in wire form; a device
  // key of the wrong length never matches.
  if (devicePublicKey.size() != 32 ||
      ak->key.cert->key.wire != ssh::MakeEd25519PublicKey(devicePublicKey).wire) {
    return Error::New("user cert is issued for another key", base::ErrorKind::kInvalid);
  }
  return Error();
}

bool shouldRotate(const MeshEnrollment* e, base::Time now) {
  if (e == nullptr || e->UserCertSSH.empty()) return false;
  // Rotation starts once less than a third of the lifetime remains, so a 30-day cert rotates from
  // day 20 on. A zero or negative lifetime asks for rotation at once, while no enrolment or no
  // cert never does.
  base::Duration lifetime = e->CertValidBefore.Sub(e->CertValidAfter);
  if (lifetime <= base::Duration::zero()) return true;
  base::Duration remaining = e->CertValidBefore.Sub(now);
  return remaining < lifetime / 3;
}

std::string detectMeshNotReadyBanner(std::string_view banner) {
  if (banner.empty()) return "";
  // The banner is lowercased, so a word in meshNotReadyWords matches only if it is itself
  // lowercase; the first match in list order is returned.
  std::string lower = base::ToLower(banner);
  for (std::string_view w : meshNotReadyWords) {
    if (lower.find(w) != std::string::npos) return std::string(w);
  }
  return "";
}

}  // namespace vover::daemon
