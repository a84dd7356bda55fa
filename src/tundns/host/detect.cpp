/*
 * Chooses and builds the host's DNS backends. detectKind takes the owner of resolv.conf as primary
 * when that owner's program or bus service is present; otherwise it falls back in order to an
 * active systemd-resolved with its bus service, NetworkManager's bus service, the resolvconf
 * program, or none. buildChain makes the primary, then adds systemd-resolved and resolvconf when
 * they are not yet in the chain and their makers succeed, and always ends with the direct backend.
 * DetectChain wires the real host probes and constructors into both steps.
 */
#include "tundns/host/detect.hpp"

#include <algorithm>

#include "base/exec.hpp"
#include "log/log.hpp"
#include "tundns/host/dbus_backends.hpp"
#include "tundns/host/file_backends.hpp"
#include "tundns/host/program.hpp"

namespace vover::tundns::host {

namespace {

using namespace std::chrono_literals;

constexpr const char* kResolvedName = kResolvedBusName;
constexpr const char* kNMName = kNetworkManagerBusName;

// Matches on Name(), so the names buildChain asks for must equal what the backends report.
bool hasBackend(const std::vector<std::unique_ptr<Manager>>& chain, const std::string& name) {
  return std::any_of(chain.begin(), chain.end(), [&](const auto& m) { return m->Name() == name; });
}

}  // namespace

Kind detectKind(const DetectProbes& p) {
  switch (p.owner()) {
    case Owner::kResolvconf:
      if (p.resolvconfFound()) return Kind::kResolvconf;
      break;
    case Owner::kNetworkManager:
      if (p.serviceAvailable(kNMName)) return Kind::kNetworkManager;
      break;
    case Owner::kSystemdResolved:
      if (p.serviceAvailable(kResolvedName)) return Kind::kSystemdResolved;
      break;
    case Owner::kNone:
      break;
  }
  // Reached when there is no owner or the owner's tool is missing: owner NetworkManager without
  // its bus service, but resolved active and on the bus, gives kSystemdResolved.
  if (p.resolvedActive() && p.serviceAvailable(kResolvedName)) return Kind::kSystemdResolved;
  if (p.serviceAvailable(kNMName)) return Kind::kNetworkManager;
  if (p.resolvconfFound()) return Kind::kResolvconf;
  return Kind::kNone;
}

std::vector<std::unique_ptr<Manager>> buildChain(Kind primary, const ChainMakers& makers) {
  std::vector<std::unique_ptr<Manager>> chain;
  switch (primary) {
    case Kind::kSystemdResolved:
      if (auto m = makers.newSystemdResolved()) {
        chain.push_back(std::move(*m));
      } else {
        log::Debug("systemd-resolved backend unavailable", {{"error", m.Err()}});
      }
      break;
    case Kind::kNetworkManager:
      if (auto m = makers.newNetworkManager()) {
        chain.push_back(std::move(*m));
      } else {
        log::Debug("NetworkManager backend unavailable", {{"error", m.Err()}});
      }
      break;
    case Kind::kResolvconf:
      // A missing resolvconf program is not logged here, unlike the two bus backends.
      if (auto m = makers.newResolvconf()) chain.push_back(std::move(*m));
      break;
    case Kind::kNone:
      break;
  }
  // NetworkManager is never added as a fallback; a failed systemd-resolved primary makes this call
  // its maker a second time.
  if (!hasBackend(chain, "systemd-resolved")) {
    if (auto m = makers.newSystemdResolved()) chain.push_back(std::move(*m));
  }
  if (!hasBackend(chain, "resolvconf")) {
    if (auto m = makers.newResolvconf()) chain.push_back(std::move(*m));
  }
  // Added whatever came before, so the chain is never empty and direct is always last.
  chain.push_back(makers.newDirect());
  return chain;
}

bool isSystemdResolvedActive() {
  // Any error from the run, not just a nonzero exit, counts as inactive.
  return !runProgram({"systemctl", "is-active", "--quiet", "systemd-resolved.service"}, "", 5s).err;
}

std::vector<std::unique_ptr<Manager>> DetectChain() {
  DetectProbes probes{
      scanResolvConfOwner,
      [] { return base::LookPath("resolvconf"); },
      isSystemdResolvedActive,
      dbusServiceAvailable,
  };
  ChainMakers makers{newSystemdResolved, newNetworkManager, newResolvconf, newDirect};
  return buildChain(detectKind(probes), makers);
}

}  // namespace vover::tundns::host
