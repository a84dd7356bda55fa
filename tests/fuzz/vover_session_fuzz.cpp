// What a mesh node sends the session handler: the "tun-setup" reply, peer lists, topology
// pushes, draining graces and free texts. Decoding and every step the handler takes with the
// decoded values must never crash, and the peer list never holds the own address or a repeat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/clock.hpp"
#include "core/mesh_proto.hpp"
#include "vover/session/node_selector.hpp"
#include "vover/session/session.hpp"

namespace {

using namespace vover;

base::Result<base::Duration> noConnect(const base::Context&, const std::string&) {
  return base::Error::New("no network in the fuzzer");
}

void checkPeers(const std::vector<core::MeshPeerInfo>& list, const std::string& own) {
  auto peers = daemon::convertPeers(list, own);
  std::set<std::string> seen;
  for (const auto& p : peers) {
    if (p.IP == own || !seen.insert(p.IP).second) std::abort();
  }
  if (!daemon::samePeers(peers, peers)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  core::TunSetupResponse resp;
  if (!core::DecodePayload(text, resp)) checkPeers(resp.Peers, resp.ClientIP);
  std::vector<core::MeshPeerInfo> list;
  if (!core::DecodePayload(text, list)) checkPeers(list, list.empty() ? "" : list[0].IP);

  core::MeshTopologyUpdateEvent topo;
  if (!core::DecodePayload(text, topo)) {
    base::FakeClock clock;
    daemon::NodeSelector sel(clock, noConnect);
    sel.SetCandidatesFromTopology(topo.Nodes);
    (void)sel.AllSSHEndpoints();
    sel.ProbeAll(base::Context::Background());
    if (!topo.Nodes.empty()) sel.MarkCurrent(topo.Nodes[0].NodeID);
    for (int i = 0; i < 5; i++) (void)sel.Pick();
    (void)sel.CheckRebalance();
    (void)sel.debugSnapshot();
  }

  core::MeshNodeDrainingEvent drain;
  if (!core::DecodePayload(text, drain)) {
    base::FakeClock clock;
    daemon::NodeSelector sel(clock, noConnect);
    base::Duration grace = base::SaturatingAdd(
        base::SaturatingMul(std::chrono::seconds(1), drain.GracePeriodSec), daemon::kDrainingExtra);
    sel.MarkFailedFor("n", grace);
  }

  (void)daemon::parseCorvdNodeIP(text);
  (void)daemon::ipFromAddr(text);
  if (daemon::boundNodeText(text).size() > 6 * daemon::kMaxNodeText + 64) std::abort();
  if (daemon::isMeshConnectPermanent(text) == daemon::meshConnectHint(text).empty()) std::abort();
  return 0;
}
