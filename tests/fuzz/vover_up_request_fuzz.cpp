// The body of "POST /api/v1/up" comes from any local caller: decoding must never crash, and a
// decoded request must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_decode.hpp"
#include "vover/state/up_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vover::daemon::UpRequest;
  std::string text(reinterpret_cast<const char*>(data), size);
  UpRequest r;
  if (vover::base::json::DecodeText(text, r)) return 0;
  (void)vover::daemon::NormalizeDataPlane(r.DataPlane);
  UpRequest again;
  if (vover::base::json::Decode(vover::daemon::ToJson(r), again)) std::abort();
  if (!(again == r)) std::abort();
  return 0;
}
