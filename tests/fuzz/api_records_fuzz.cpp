// Control-plane replies come from outside: decoding any text as any reply record may fail but
// must not crash. The first byte picks the record.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/mesh_records.hpp"

namespace {

// Decodes into a value-initialised record and discards the result; only a crash or a sanitizer
// report counts as a failure.
template <class T>
void decode(std::string_view text) {
  T out{};
  (void)vover::api::DecodeReply(text, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Empty input has no selector byte, so it is skipped.
  if (size == 0) return 0;
  // The text to decode excludes the selector byte.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace vover::api;
  // The remainder picks one of twelve cases. Values 0 to 10 each name a record and 11 falls to the
  // default, MeshNode. For example, 23 % 12 = 11 decodes a MeshNode, and 12 % 12 = 0 decodes a
  // device-code init result.
  switch (data[0] % 12) {
    case 0:
      decode<MeshDeviceCodeInitResult>(text);
      break;
    case 1:
      decode<MeshDeviceCodePollResult>(text);
      break;
    case 2:
      decode<MeshEnrolledResult>(text);
      break;
    case 3:
      decode<MeshCertRotateResult>(text);
      break;
    case 4:
      decode<MeshNodesResult>(text);
      break;
    case 5:
      decode<std::vector<MeshDeviceSummary>>(text);
      break;
    case 6:
      decode<std::vector<MeshRouteAdvertiseItem>>(text);
      break;
    case 7:
      decode<MeshTeamACLSimulateResult>(text);
      break;
    case 8:
      decode<MeshExitAssignmentResult>(text);
      break;
    case 9:
      decode<std::vector<MeshCountryPresetSummary>>(text);
      break;
    case 10:
      decode<MeshCountryPresetDetail>(text);
      break;
    default:
      decode<MeshNode>(text);
      break;
  }
  return 0;
}
