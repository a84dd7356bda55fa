#pragma once

// The options of one mesh connection: the body of "POST /api/v1/up", the record auto-resume
// rebuilds from the state file, and the daemon's lastReq.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"

namespace vover::daemon {

// "auto", "wg" (kernel WireGuard only) or "ssh" (the SSH frame relay only). Held as text,
// since a request may carry any text until NormalizeDataPlane has checked it.
using DataPlaneMode = std::string;
inline constexpr std::string_view kDataPlaneAuto = "auto";
inline constexpr std::string_view kDataPlaneWG = "wg";
inline constexpr std::string_view kDataPlaneSSH = "ssh";

// "" and "auto" give "auto"; "wg" and "ssh" themselves; the comparison is exact.
base::Result<DataPlaneMode> NormalizeDataPlane(std::string_view mode);

struct UpRequest {
  std::string ZelkAddress;
  std::string MeshNodeHostname;
  DataPlaneMode DataPlane;
  bool AdvertiseExitNode = false;
  std::vector<std::string> AdvertiseRoutes;
  std::string ExitNode;
  std::vector<std::string> ExitNodeCountryExclude;
  std::vector<std::string> ExitNodeCountryInclude;
  std::vector<std::string> ExitNodeExtraExcludeRoutes;
  std::vector<std::string> ExitNodeExtraIncludeRoutes;
  bool FallbackToDirect = false;
  std::string FallbackToDirectGrace;

  bool operator==(const UpRequest&) const = default;
};

// The keys of the connection options that the up request and the state file share, in their
// order: every one left out when empty.
template <class R>
constexpr auto connectionOptionFields() {
  using base::json::Field;
  return std::tuple{
      Field("advertise_exit_node", &R::AdvertiseExitNode).OmitEmpty(),
      Field("advertise_routes", &R::AdvertiseRoutes).OmitEmpty(),
      Field("exit_node", &R::ExitNode).OmitEmpty(),
      Field("exit_node_country_exclude", &R::ExitNodeCountryExclude).OmitEmpty(),
      Field("exit_node_country_include", &R::ExitNodeCountryInclude).OmitEmpty(),
      Field("exit_node_extra_exclude_routes", &R::ExitNodeExtraExcludeRoutes).OmitEmpty(),
      Field("exit_node_extra_include_routes", &R::ExitNodeExtraIncludeRoutes).OmitEmpty(),
      Field("fallback_to_direct", &R::FallbackToDirect).OmitEmpty(),
      Field("fallback_to_direct_grace", &R::FallbackToDirectGrace).OmitEmpty(),
  };
}

// Every key optional, unknown keys ignored, absent ones left at their zero value.
base::Error FromJson(const base::Json& j, UpRequest& out);
// Every empty field omitted.
base::Json ToJson(const UpRequest& r);

}  // namespace vover::daemon
