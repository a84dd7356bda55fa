#include "vover/state/persistent_state.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file.hpp"
#include "base/json_decode.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"

namespace vover::daemon {

using base::Error;

PersistentState PersistentState::Defaults() {
  PersistentState st;
  st.Version = std::string(kStateVersion);
  st.State = std::string(kPersistDown);
  return st;
}

bool PersistentState::IsEnrolled() const {
  return MeshEnrollment.has_value() && !MeshEnrollment->UserCertSSH.empty();
}

bool PersistentState::IsCertExpired(base::Time now) const {
  return !MeshEnrollment.has_value() || now.After(MeshEnrollment->CertValidBefore);
}

namespace {

// RFC 3339 has four-digit years. An instant near either end, rendered in the local zone, could
// leave them, and the next start could not read the file; such instants are pulled in by a day,
// which no local offset can cross.
std::string timeText(base::Time t) {
  if (t.IsZero()) return t.Format();
  static const base::Time kFirst = base::Time::FromUnix(-62167132800);            // 0000-01-02
  static const base::Time kLast = base::Time::FromUnix(253402214399, 999999999);  // 9999-12-30
  if (t.Before(kFirst)) t = kFirst;
  if (t.After(kLast)) t = kLast;
  return t.Format();
}

base::Json enrollmentJson(const MeshEnrollment& e) {
  base::Json j = base::Json::object();
  j["user_cert_ssh"] = e.UserCertSSH;
  j["cert_valid_after"] = timeText(e.CertValidAfter);
  j["cert_valid_before"] = timeText(e.CertValidBefore);
  j["device_token"] = e.DeviceToken;
  j["device_token_expires_at"] = timeText(e.DeviceTokenExpiresAt);
  j["host_ca_pubkey"] = e.HostCAPubKey;
  j["user_ca_pubkey"] = e.UserCAPubKey;
  base::PutText(j, "wg_private_key", e.WGPrivateKey);
  return j;
}

}  // namespace

Error FromJson(const base::Json& j, MeshEnrollment& e) {
  base::json::ObjectReader r(j);
  r.Field("user_cert_ssh", e.UserCertSSH)
      .Field("cert_valid_after", e.CertValidAfter)
      .Field("cert_valid_before", e.CertValidBefore)
      .Field("device_token", e.DeviceToken)
      .Field("device_token_expires_at", e.DeviceTokenExpiresAt)
      .Field("host_ca_pubkey", e.HostCAPubKey)
      .Field("user_ca_pubkey", e.UserCAPubKey)
      .Field("wg_private_key", e.WGPrivateKey);
  return r.Finish();
}

namespace {

// The parser quotes the text it stopped at; in this file that can be part of a device token or
// a private key, and the error goes to the log.
Error withoutExcerpt(const Error& err) {
  const std::string& msg = err.Message();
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
  for (int i = 1; base::PathExists(target); i++) {
    if (i > 100) return Error::New("no free name for the bad state file");
    target = base + "-" + std::to_string(i);
  }
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    return Error::FromErrno(errno, "moving bad state file aside");
  }
  return target;
}

}  // namespace

std::string MarshalPersistentState(const PersistentState& st) {
  base::Json j = base::Json::object();
  j["version"] = st.Version;
  j["state"] = st.State;
  base::PutText(j, "zelk_address", st.ZelkAddress);
  base::PutText(j, "data_plane", st.DataPlane);
  if (st.AdvertiseExitNode) j["advertise_exit_node"] = true;
  base::PutList(j, "advertise_routes", st.AdvertiseRoutes);
  base::PutText(j, "exit_node", st.ExitNode);
  base::PutList(j, "exit_node_country_exclude", st.ExitNodeCountryExclude);
  base::PutList(j, "exit_node_country_include", st.ExitNodeCountryInclude);
  base::PutList(j, "exit_node_extra_exclude_routes", st.ExitNodeExtraExcludeRoutes);
  base::PutList(j, "exit_node_extra_include_routes", st.ExitNodeExtraIncludeRoutes);
  if (st.FallbackToDirect) j["fallback_to_direct"] = true;
  base::PutText(j, "fallback_to_direct_grace", st.FallbackToDirectGrace);
  base::PutList(j, "mesh_cp_bypass_cache", st.MeshCPBypassCache);
  if (st.MeshEnrollment) j["mesh_enrollment"] = enrollmentJson(*st.MeshEnrollment);
  if (st.OwnerUID) j["owner_uid"] = *st.OwnerUID;
  return base::DumpJsonIndent(j, 2);
}

Error UnmarshalPersistentState(std::string_view text, PersistentState& out) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return withoutExcerpt(parsed.Err());
  PersistentState st;
  base::json::ObjectReader r(*parsed);
  r.Field("version", st.Version)
      .Field("state", st.State)
      .Field("zelk_address", st.ZelkAddress)
      .Field("data_plane", st.DataPlane)
      .Field("advertise_exit_node", st.AdvertiseExitNode)
      .Field("advertise_routes", st.AdvertiseRoutes)
      .Field("exit_node", st.ExitNode)
      .Field("exit_node_country_exclude", st.ExitNodeCountryExclude)
      .Field("exit_node_country_include", st.ExitNodeCountryInclude)
      .Field("exit_node_extra_exclude_routes", st.ExitNodeExtraExcludeRoutes)
      .Field("exit_node_extra_include_routes", st.ExitNodeExtraIncludeRoutes)
      .Field("fallback_to_direct", st.FallbackToDirect)
      .Field("fallback_to_direct_grace", st.FallbackToDirectGrace)
      .Field("mesh_cp_bypass_cache", st.MeshCPBypassCache)
      .Field("mesh_enrollment", st.MeshEnrollment)
      .Field("owner_uid", st.OwnerUID);
  if (Error err = r.Finish()) return err;
  out = std::move(st);
  return Error();
}

LoadedState loadPersistentState(const std::string& path, base::Time now) {
  LoadedState out;
  out.state = PersistentState::Defaults();
  if (path.empty()) {
    out.err = Error::New("empty zelkd state path");
    return out;
  }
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
    e.UserCertSSH = trimKeyText(e.UserCertSSH);
    e.HostCAPubKey = trimKeyText(e.HostCAPubKey);
    e.UserCAPubKey = trimKeyText(e.UserCAPubKey);
  }
  std::string text;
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
