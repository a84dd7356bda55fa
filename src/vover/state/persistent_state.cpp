/*
 * Reads and writes the daemon's state file as JSON through field tables, one for the enrolment and
 * one for the whole state, so both directions share the same keys and order. Loading starts from
 * the defaults and moves any unreadable, unparsable or other-version file aside before a later
 * save could overwrite it; the caller learns where it went, or gets keepOff when it could not be
 * moved. Saving trims the key texts, fills in the format version when it is empty and writes
 * through an atomic temporary-file rename with owner-only permissions.
 */
#include "vover/state/persistent_state.hpp"

#include <cerrno>
#include <cstdio>
#include <tuple>
#include <utility>

#include "base/file.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "vover/state/up_request.hpp"

namespace vover::daemon {

using base::Error;

// Every other field keeps its member default.
PersistentState PersistentState::Defaults() {
  PersistentState st;
  st.Version = std::string(kStateVersion);
  st.State = std::string(kPersistDown);
  return st;
}

bool PersistentState::IsEnrolled() const {
  return MeshEnrollment.has_value() && !MeshEnrollment->UserCertSSH.empty();
}

// An absent enrolment counts as expired, so callers need no separate check; a time exactly at
// CertValidBefore is not yet expired.
bool PersistentState::IsCertExpired(base::Time now) const {
  return !MeshEnrollment.has_value() || now.After(MeshEnrollment->CertValidBefore);
}

namespace {

// RFC 3339 has four-digit years. An instant near either end, rendered in the local zone, could
// leave them, and the next start could not read the file; such instants are pulled in by a day,
// which no local offset can cross.
base::Json timeJson(const base::Time& in) {
  base::Time t = in;
  if (t.IsZero()) return t.Format();
  static const base::Time kFirst = base::Time::FromUnix(-62167132800);            // 0000-01-02
  static const base::Time kLast = base::Time::FromUnix(253402214399, 999999999);  // 9999-12-30
  if (t.Before(kFirst)) t = kFirst;
  if (t.After(kLast)) t = kLast;
  return t.Format();
}

// Keys in file order; only wg_private_key is left out when empty, and the other keys are always
// written.
constexpr auto enrollmentFields() {
  using base::json::Field;
  using R = MeshEnrollment;
  return std::tuple{
      Field("user_cert_ssh", &R::UserCertSSH),
      Field("cert_valid_after", &R::CertValidAfter).Encode(timeJson),
      Field("cert_valid_before", &R::CertValidBefore).Encode(timeJson),
      Field("device_token", &R::DeviceToken),
      Field("device_token_expires_at", &R::DeviceTokenExpiresAt).Encode(timeJson),
      Field("host_ca_pubkey", &R::HostCAPubKey),
      Field("user_ca_pubkey", &R::UserCAPubKey),
      Field("wg_private_key", &R::WGPrivateKey).OmitEmpty(),
  };
}

constexpr auto stateFields() {
  using base::json::Field;
  using R = PersistentState;
  // The shared connection options sit between data_plane and the bypass cache, so the up request
  // and the state file use the same keys for them.
  return std::tuple_cat(
      std::tuple{
          Field("version", &R::Version),
          Field("state", &R::State),
          Field("zelk_address", &R::ZelkAddress).OmitEmpty(),
          Field("data_plane", &R::DataPlane).OmitEmpty(),
      },
      connectionOptionFields<R>(),
      std::tuple{
          Field("mesh_cp_bypass_cache", &R::MeshCPBypassCache).OmitEmpty(),
          Field("mesh_enrollment", &R::MeshEnrollment).OmitEmpty(),
          Field("owner_uid", &R::OwnerUID).OmitEmpty(),
      });
}

}  // namespace

Error FromJson(const base::Json& j, MeshEnrollment& e) {
  return base::json::DecodeFields(j, e, enrollmentFields());
}

base::Json ToJson(const MeshEnrollment& e) {
  return base::json::EncodeFields(e, enrollmentFields());
}

namespace {

// The parser quotes the text it stopped at; in this file that can be part of a device token or
// a private key, and the error goes to the log.
Error withoutExcerpt(const Error& err) {
  const std::string& msg = err.Message();
  // Cuts the message at the parser's excerpt marker and keeps the error kind; an error without the
  // marker comes back unchanged.
  auto pos = msg.find("; last read:");
  if (pos == std::string::npos) return err;
  return Error::New(msg.substr(0, pos), err.Kind());
}

std::string trimKeyText(std::string_view s) {
  return std::string(base::TrimRight(s, "\r\n "));
}

// Moves a bad state file out of the way, so that the next save cannot replace the only copy of
// the device's enrolment. Returns the new name.
base::Result<std::string> moveAside(const std::string& path, base::Time now) {
  std::string base = path + ".bad-" + now.FormatFileStamp();
  std::string target = base;
  // Tries the stamped name, then the suffixes -1 to -100, 101 names in all, before giving up.
  for (int i = 1; base::PathExists(target); i++) {
    if (i > 100) return Error::New("no free name for the bad state file");
    target = base + "-" + std::to_string(i);
  }
  // A failed rename leaves the file where it was; the caller then sets keepOff.
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    return Error::FromErrno(errno, "moving bad state file aside");
  }
  return target;
}

}  // namespace

std::string MarshalPersistentState(const PersistentState& st) {
  return base::DumpJsonIndent(base::json::EncodeFields(st, stateFields()), 2);
}

Error UnmarshalPersistentState(std::string_view text, PersistentState& out) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return withoutExcerpt(parsed.Err());
  // Decoding goes into a fresh record that is moved into out only on success, so a failed parse
  // leaves out untouched and keys absent from the text come out empty rather than keeping out's
  // old values.
  PersistentState st;
  if (Error err = base::json::DecodeFields(*parsed, st, stateFields())) return err;
  out = std::move(st);
  return Error();
}

LoadedState loadPersistentState(const std::string& path, base::Time now) {
  LoadedState out;
  // Every return starts from the defaults; only a parsed file of the right version replaces them.
  out.state = PersistentState::Defaults();
  if (path.empty()) {
    out.err = Error::New("empty zelkd state path");
    return out;
  }
  // Used on each path where a bad file is still on disk.
  auto quarantine = [&] {
    auto moved = moveAside(path, now);
    if (!moved) {
      log::Error("failed to move bad state file aside", {{"path", path}, {"error", moved.Err()}});
      out.keepOff = true;
      return;
    }
    out.movedTo = *moved;
    log::Warn("bad state file moved aside", {{"path", path}, {"moved_to", out.movedTo}});
  };

  auto text = base::ReadFile(path);
  if (!text) {
    // A not-found error counts as a missing file only when the path is indeed absent, and then the
    // defaults come back with no error. Any other read failure is reported, and the file is moved
    // aside only if something is still at the path.
    if (text.Err().Is(base::ErrorKind::kNotFound) && !base::PathExists(path)) return out;
    out.err = text.Err().Wrap("reading zelkd state");
    if (base::PathExists(path)) quarantine();
    return out;
  }
  PersistentState st;
  if (Error err = UnmarshalPersistentState(*text, st)) {
    out.err = err.Wrap("parsing zelkd state");
    quarantine();
    return out;
  }
  // Another version is not reported in err: the defaults are used and the file is moved aside, so
  // its enrolment is kept.
  if (st.Version != kStateVersion) {
    log::Warn("unknown zelkd state version, using defaults (re-enroll required)",
              {{"version", st.Version}});
    quarantine();
    return out;
  }
  out.state = std::move(st);
  return out;
}

Error savePersistentState(const std::string& path, PersistentState& st) {
  if (path.empty()) return Error::New("empty zelkd state path");
  if (st.MeshEnrollment) {
    auto& e = *st.MeshEnrollment;
    // Trimmed in st itself before marshalling, so the caller's record matches the text written.
    e.UserCertSSH = trimKeyText(e.UserCertSSH);
    e.HostCAPubKey = trimKeyText(e.HostCAPubKey);
    e.UserCAPubKey = trimKeyText(e.UserCAPubKey);
  }
  std::string text;
  // An empty version is written as the current one through a copy, leaving st.Version empty in the
  // caller.
  if (st.Version.empty()) {
    PersistentState copy = st;
    copy.Version = std::string(kStateVersion);
    text = MarshalPersistentState(copy);
  } else {
    text = MarshalPersistentState(st);
  }

  base::AtomicWriteOptions o;
  o.mode = 0600;
  o.dirMode = 0700;
  o.tempPrefix = "state-";
  o.tempSuffix = ".json.tmp";
  // Names the failed step in the returned error; the trailing return covers any value outside the
  // listed steps.
  o.stepText = [](base::AtomicStep s) -> std::string {
    switch (s) {
      case base::AtomicStep::kCreateDir:
        return "creating zelkd state dir";
      case base::AtomicStep::kCreateTemp:
        return "creating tmp state file";
      case base::AtomicStep::kChmod:
        return "chmod tmp state file";
      case base::AtomicStep::kWrite:
        return "writing tmp state file";
      case base::AtomicStep::kSync:
        return "syncing tmp state file";
      case base::AtomicStep::kClose:
        return "closing tmp state file";
      case base::AtomicStep::kRename:
        return "renaming tmp state file";
      case base::AtomicStep::kSyncDir:
        return "syncing zelkd state dir";
    }
    return "saving zelkd state";
  };
  return base::WriteFileAtomic(path, text, o);
}

}  // namespace vover::daemon
