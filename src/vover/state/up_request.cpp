#include "vover/state/up_request.hpp"

#include "base/json_decode.hpp"
#include "base/strings.hpp"

namespace vover::daemon {

base::Result<DataPlaneMode> NormalizeDataPlane(std::string_view mode) {
  if (mode.empty() || mode == kDataPlaneAuto) return DataPlaneMode(kDataPlaneAuto);
  if (mode == kDataPlaneWG) return DataPlaneMode(kDataPlaneWG);
  if (mode == kDataPlaneSSH) return DataPlaneMode(kDataPlaneSSH);
  return base::KindErrorf(base::ErrorKind::kInvalid,
                          "invalid data-plane {} (expected auto, wg or ssh)", base::Quote(mode));
}

base::Error FromJson(const base::Json& j, UpRequest& out) {
  base::json::ObjectReader r(j);
  r.Field("zelk_address", out.ZelkAddress)
      .Field("mesh_node_hostname", out.MeshNodeHostname)
      .Field("data_plane", out.DataPlane)
      .Field("advertise_exit_node", out.AdvertiseExitNode)
      .Field("advertise_routes", out.AdvertiseRoutes)
      .Field("exit_node", out.ExitNode)
      .Field("exit_node_country_exclude", out.ExitNodeCountryExclude)
      .Field("exit_node_country_include", out.ExitNodeCountryInclude)
      .Field("exit_node_extra_exclude_routes", out.ExitNodeExtraExcludeRoutes)
      .Field("exit_node_extra_include_routes", out.ExitNodeExtraIncludeRoutes)
      .Field("fallback_to_direct", out.FallbackToDirect)
      .Field("fallback_to_direct_grace", out.FallbackToDirectGrace);
  return r.Finish();
}

base::Json ToJson(const UpRequest& r) {
  base::Json j = base::Json::object();
  base::PutText(j, "zelk_address", r.ZelkAddress);
  base::PutText(j, "mesh_node_hostname", r.MeshNodeHostname);
  base::PutText(j, "data_plane", r.DataPlane);
  if (r.AdvertiseExitNode) j["advertise_exit_node"] = true;
  base::PutList(j, "advertise_routes", r.AdvertiseRoutes);
  base::PutText(j, "exit_node", r.ExitNode);
  base::PutList(j, "exit_node_country_exclude", r.ExitNodeCountryExclude);
  base::PutList(j, "exit_node_country_include", r.ExitNodeCountryInclude);
  base::PutList(j, "exit_node_extra_exclude_routes", r.ExitNodeExtraExcludeRoutes);
  base::PutList(j, "exit_node_extra_include_routes", r.ExitNodeExtraIncludeRoutes);
  if (r.FallbackToDirect) j["fallback_to_direct"] = true;
  base::PutText(j, "fallback_to_direct_grace", r.FallbackToDirectGrace);
  return j;
}

}  // namespace vover::daemon
