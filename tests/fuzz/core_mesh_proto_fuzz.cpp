// Every mesh payload comes from the node: decoding it as any record, and encoding what was
// accepted, may not crash on any input; an accepted record decodes again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/mesh_proto.hpp"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  T v{};
  if (vover::core::DecodePayload(text, v)) return;
  T back{};
  if (vover::core::DecodePayload(vover::core::EncodePayload(v), back) || !(back == v)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vover::core;
  if (size == 0) return 0;
  // The first byte picks the record, as a request's name would.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 17) {
    case 0:
      roundTrip<TunSetupResponse>(text);
      break;
    case 1:
      roundTrip<std::vector<MeshPeerInfo>>(text);
      break;
    case 2:
      roundTrip<MeshStateSyncResponse>(text);
      break;
    case 3:
      roundTrip<MeshPeerEvent>(text);
      break;
    case 4:
      roundTrip<MeshTopologyUpdateEvent>(text);
      break;
    case 5:
      roundTrip<MeshSessionRevokedEvent>(text);
      break;
    case 6:
      roundTrip<MeshNodeDrainingEvent>(text);
      break;
    case 7:
      roundTrip<MeshCertRevokedEvent>(text);
      break;
    case 8:
      roundTrip<MeshExitAssignmentEvent>(text);
      break;
    case 9:
      roundTrip<MeshRouteUpdateEvent>(text);
      break;
    case 10:
      roundTrip<MeshPathResponse>(text);
      break;
    case 11:
      roundTrip<SessionExpiringPayload>(text);
      break;
    case 12:
      roundTrip<TunnelTerminatePayload>(text);
      break;
    case 13:
      roundTrip<TunSetupRequest>(text);
      break;
    case 14:
      roundTrip<MeshPathRequest>(text);
      break;
    case 15:
      roundTrip<MeshCountryPresetUpdatedEvent>(text);
      break;
    default:
      (void)CheckHostName(text);
      break;
  }
  return 0;
}
