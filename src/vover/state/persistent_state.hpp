#pragma once

// The state file "vover.state": whether the mesh should be up, the last connection's options,
// the infrastructure bypass cache, the device's enrolment and the local API's owner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace vover::daemon {

inline constexpr std::string_view kStateFileName = "vover.state";
inline constexpr std::string_view kStateVersion = "1";
inline constexpr std::string_view kPersistUp = "up";
inline constexpr std::string_view kPersistDown = "down";

// The device's credentials.
struct MeshEnrollment {
  std::string UserCertSSH;
  base::Time CertValidAfter;
  base::Time CertValidBefore;
  std::string DeviceToken;
  base::Time DeviceTokenExpiresAt;
  std::string HostCAPubKey;
  std::string UserCAPubKey;
  std::string WGPrivateKey;

  bool operator==(const MeshEnrollment&) const = default;
};

struct PersistentState {
  std::string Version;
  std::string State;
  std::string ZelkAddress;
  std::string DataPlane;
  bool AdvertiseExitNode = false;
  std::vector<std::string> AdvertiseRoutes;
  std::string ExitNode;
  std::vector<std::string> ExitNodeCountryExclude;
  std::vector<std::string> ExitNodeCountryInclude;
  std::vector<std::string> ExitNodeExtraExcludeRoutes;
  std::vector<std::string> ExitNodeExtraIncludeRoutes;
  bool FallbackToDirect = false;
  std::string FallbackToDirectGrace;
  std::vector<std::string> MeshCPBypassCache;
  std::optional<daemon::MeshEnrollment> MeshEnrollment;
  std::optional<uint32_t> OwnerUID;

  // Version "1", state "down", everything else empty.
  static PersistentState Defaults();

  // An enrolment with a user certificate.
  bool IsEnrolled() const;
  // No enrolment, or `now` after its cert_valid_before.
  bool IsCertExpired(base::Time now) const;

  bool operator==(const PersistentState&) const = default;
};

base::Error FromJson(const base::Json& j, MeshEnrollment& out);
// Times in the local zone, pulled in by a day at either end of four-digit years.
base::Json ToJson(const MeshEnrollment& e);

// The file's text: two-space indent, keys in their documented order, no trailing newline.
std::string MarshalPersistentState(const PersistentState& st);
// Parses into an empty record: unknown keys ignored, absent keys empty.
base::Error UnmarshalPersistentState(std::string_view text, PersistentState& out);

struct LoadedState {
  PersistentState state;
  // A file that could not be read or parsed ("reading zelkd state: ..." or "parsing zelkd
  // state: ..."); `state` then holds the defaults.
  base::Error err;
  // Where a bad file or one of another version was moved, so that no save replaces it.
  std::string movedTo;
  // A bad file could not be moved aside: the caller must not save over it.
  bool keepOff = false;
};

// Loads the file at `path`. A missing file gives the defaults. A file that cannot be read or
// parsed, or has another format version, is moved aside to "<path>.bad-<time stamp>" (the
// stamp from `now`), and the defaults are used.
LoadedState loadPersistentState(const std::string& path, base::Time now);

// Saves `st` atomically (mode 0600, directory 0700 when created). Trims the ends of the
// enrolment's certificate and key texts in `st` itself, so memory and file agree.
base::Error savePersistentState(const std::string& path, PersistentState& st);

}  // namespace vover::daemon
