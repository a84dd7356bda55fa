/*
 * Checks the data-plane mode and converts up requests to and from JSON through one field table, so
 * decoding and encoding use the same keys in the same order.
 */
#include "vover/state/up_request.hpp"

#include "base/json_record.hpp"
#include "base/strings.hpp"

namespace vover::daemon {

base::Result<DataPlaneMode> NormalizeDataPlane(std::string_view mode) {
  // Only exact matches are accepted: "Auto" or " wg" falls through to the error, which quotes the
  // rejected text.
  if (mode.empty() || mode == kDataPlaneAuto) return DataPlaneMode(kDataPlaneAuto);
  if (mode == kDataPlaneWG) return DataPlaneMode(kDataPlaneWG);
  if (mode == kDataPlaneSSH) return DataPlaneMode(kDataPlaneSSH);
  return base::KindErrorf(base::ErrorKind::kInvalid,
                          "invalid data-plane {} (expected auto, wg or ssh)", base::Quote(mode));
}

namespace {

constexpr auto upRequestFields() {
  using base::json::Field;
  using R = UpRequest;
  // The three request-only keys come first, then the options shared with the state file.
  return std::tuple_cat(
      std::tuple{
          Field("zelk_address", &R::ZelkAddress).OmitEmpty(),
          Field("mesh_node_hostname", &R::MeshNodeHostname).OmitEmpty(),
          Field("data_plane", &R::DataPlane).OmitEmpty(),
      },
      connectionOptionFields<R>());
}

}  // namespace

base::Error FromJson(const base::Json& j, UpRequest& out) {
  return base::json::DecodeFields(j, out, upRequestFields());
}

base::Json ToJson(const UpRequest& r) {
  return base::json::EncodeFields(r, upRequestFields());
}

}  // namespace vover::daemon
