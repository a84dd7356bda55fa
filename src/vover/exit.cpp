// The exit node client. Until the assignment is built no exit is assigned: a pending assignment
// has nothing to retry, and an assignment pushed by the node is only answered. The helpers
// below are shared with subnet consumption and route advertising.
#include <string>
#include <vector>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "core/mesh_proto.hpp"
#include "vover/daemon.hpp"
#include "vover/trace.hpp"

namespace vover::daemon {

namespace {

constexpr base::Duration kDeviceTokenTimeout = std::chrono::seconds(30);

}  // namespace

base::Result<Daemon::deviceTokenAPI> Daemon::buildDeviceTokenAPI() {
  std::string token, address;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (persistent.MeshEnrollment) token = persistent.MeshEnrollment->DeviceToken;
    address = persistent.ZelkAddress;
  }
  if (token.empty()) return base::Error::New("missing device token in enrollment");
  if (address.empty()) return base::Error::New("zelk_address is empty");
  auto api = newDeviceTokenAPI(address, token, kDeviceTokenTimeout);
  if (!api) return api.Err();
  return deviceTokenAPI{std::move(*api), std::move(token), std::move(address)};
}

bool isExitPermissionDenied(std::string_view text) {
  return text.find("AdvertiseUseDenied") != std::string_view::npos ||
         text.find("owner of the advertise node must grant") != std::string_view::npos;
}

base::Result<std::string> Daemon::resolveExitNodeTarget(const std::string& exitNode) {
  std::string t = normalizeMeshName(exitNode);
  if (t.empty()) return base::Error::New("target is empty");
  const std::string q = base::Quote(exitNode);
  if (auto a = base::Addr::Parse(t)) {
    base::Addr u = a->Unmap();
    if (u.Is4()) return u.String();
    std::vector<Peer> list;
    {
      std::lock_guard<std::mutex> lk(mu);
      list = peers;
    }
    for (const auto& p : list) {
      auto pa = base::Addr::Parse(p.IPv6);
      if (!pa || *pa != *a) continue;
      if (p.IP.empty())
        return base::Errorf("peer with mesh IPv6 {} has no v4 mesh IP in peer-list", q);
      return p.IP;
    }
    return base::Errorf("mesh IPv6 {} not found in peer-list (run 'zelk mesh peers')", q);
  }
  std::vector<Peer> list;
  {
    std::lock_guard<std::mutex> lk(mu);
    list = peers;
  }
  // Peers of one name but different addresses: list order must not pick the device that
  // sees all traffic, so the user names the exit by address instead.
  std::vector<const Peer*> matches;
  for (const auto& p : list) {
    if (!base::EqualFold(p.Hostname, t)) continue;
    bool seen = false;
    for (const Peer* m : matches) seen = seen || m->IP == p.IP;
    if (!seen) matches.push_back(&p);
  }
  if (matches.empty()) {
    return base::Errorf(
        "peer hostname {} not found in mesh peer-list (run 'zelk mesh peers' to see available "
        "peers)",
        q);
  }
  if (matches.size() > 1) {
    std::string ips;
    for (const Peer* m : matches) {
      if (!ips.empty()) ips += ", ";
      ips += m->IP.empty() ? std::string("no mesh IP") : m->IP;
    }
    return base::Errorf(
        "peer hostname {} matches {} peers in mesh peer-list ({}); name the exit by its mesh IP", q,
        matches.size(), ips);
  }
  if (matches[0]->IP.empty()) return base::Errorf("peer {} has no mesh IP in peer-list", q);
  return matches[0]->IP;
}

Daemon::exitPeerKindResult Daemon::exitPeerKind(const std::string& ip) {
  std::lock_guard<std::mutex> lk(mu);
  for (const auto& p : peers) {
    if (p.IP == ip) return {true, p.IsExitNode};
  }
  return {false, false};
}

void Daemon::retryPendingExitAssignment() {}

void Daemon::applyAdvertiseAndExit(const base::Context&, const UpRequest&,
                                   const core::TunSetupResponse&) {}

void Daemon::handleMeshExitAssignment(const ConnRef&, client::IncomingRequest& req) {
  core::MeshExitAssignmentEvent ev;
  bool ok = !core::DecodePayload(req.Payload(), ev);
  if (req.WantReply()) (void)req.Reply(ok, "");
}

}  // namespace vover::daemon
