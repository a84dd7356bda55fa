// JSON from outside (API bodies, control-plane replies, mesh payloads, the state file) goes
// through ParseJson and the checked decoders; neither may crash on any input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_decode.hpp"

namespace {
struct Rec {
  std::string s;
  int32_t i = 0;
  uint16_t u = 0;
  bool b = false;
  vover::base::Time t;
  std::vector<std::string> list;
  std::map<std::string, int64_t> map;
  std::optional<double> d;
};
vover::base::Error FromJson(const vover::base::Json& j, Rec& r) {
  vover::base::json::ObjectReader rd(j);
  rd.Field("s", r.s).Field("i", r.i).Field("u", r.u).Field("b", r.b).Field("t", r.t);
  rd.Field("list", r.list).Field("map", r.map).Field("d", r.d);
  return rd.Finish();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Rec r;
  (void)vover::base::json::DecodeText(text, r);
  auto parsed = vover::base::ParseJson(text);
  if (parsed) (void)vover::base::DumpJson(*parsed);
  return 0;
}
