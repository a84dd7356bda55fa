// A refused control-plane call's body comes from outside: decoding it as the error record
// and formatting the error text may not crash on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_decode.hpp"
#include "core/server_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int status = size > 0 ? 100 + data[0] * 2 : 500;
  auto err = vover::core::ErrorFromResponse(status, text);
  (void)vover::core::IsPermanentError(err);
  vover::core::ServerError e;
  if (!vover::base::json::DecodeText(text, e)) (void)vover::base::DumpJson(vover::core::ToJson(e));
  return 0;
}
