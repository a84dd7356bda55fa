#include "tundns/host/detect.hpp"

#include <algorithm>

#include "base/exec.hpp"
#include "log/log.hpp"
#include "tundns/host/bus.hpp"
#include "tundns/host/dbus_backends.hpp"
#include "tundns/host/file_backends.hpp"
#include "tundns/host/program.hpp"

namespace vover::tundns::host {

namespace {

using namespace std::chrono_literals;

constexpr const char* kResolvedName = "org.freedesktop.resolve1";
constexpr const char* kNMName = "org.freedesktop.NetworkManager";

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
      if (auto m = makers.newResolvconf()) chain.push_back(std::move(*m));
      break;
    case Kind::kNone:
      break;
  }
  if (!hasBackend(chain, "systemd-resolved")) {
    if (auto m = makers.newSystemdResolved()) chain.push_back(std::move(*m));
  }
  if (!hasBackend(chain, "resolvconf")) {
    if (auto m = makers.newResolvconf()) chain.push_back(std::move(*m));
  }
  chain.push_back(makers.newDirect());
  return chain;
}

bool isSystemdResolvedActive() {
  return !runProgram({"systemctl", "is-active", "--quiet", "systemd-resolved.service"}, "", 5s).err;
}

bool dbusServiceAvailable(const std::string& busName) {
  SystemBus& bus = SystemBus::Shared();
  if (bus.Connect()) return false;
  BusObject daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};
  bool owned = false;
  base::Error err = bus.Call(
      daemon, "org.freedesktop.DBus", "NameHasOwner",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", busName.c_str()); },
      [&](sd_bus_message* reply) {
        int b = 0;
        int r = sd_bus_message_read(reply, "b", &b);
        if (r < 0) return decodeError(r);
        owned = b != 0;
        return base::Error();
      });
  if (err) return false;
  if (owned) return true;
  std::vector<std::string> names;
  err = bus.Call(daemon, "org.freedesktop.DBus", "ListActivatableNames", {},
                 [&](sd_bus_message* reply) {
                   int r = readStrings(reply, &names);
                   return r < 0 ? decodeError(r) : base::Error();
                 });
  if (err) return false;
  return std::find(names.begin(), names.end(), busName) != names.end();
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
