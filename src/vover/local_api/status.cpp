// The status report, assembled from the record under the daemon mutex.
#include "vover/local_api/status.hpp"

#include <nlohmann/json.hpp>

#include "core/naming.hpp"
#include "log/log.hpp"
#include "vover/daemon.hpp"
#include "vover/enrolment/credentials.hpp"
#include "vover/session/session.hpp"

namespace vover::daemon {

namespace {

// The mesh's IPv4 network when the session has not told it.
constexpr std::string_view kDefaultMeshSubnet = "100.100.0.0/16";
// The team prefix as the status writes it.
constexpr std::string_view kTeamIPv6Subnet = "fd7a:656c:6b00:0100::/64";

}  // namespace

// peers, advertise_status and active_exit_peer are built by hand because they hold records or a
// map, and each is omitted under the same empty rule as the Put helpers.
base::Json ToJson(const StatusResponse& s) {
  base::Json j = base::Json::object();
  j["state"] = s.State;
  base::PutText(j, "client_ip", s.ClientIP);
  base::PutText(j, "client_ipv6", s.ClientIPv6);
  base::PutText(j, "hostname", s.Hostname);
  base::PutText(j, "gateway", s.Gateway);
  base::PutText(j, "ipv6_gateway", s.IPv6Gateway);
  base::PutText(j, "subnet", s.Subnet);
  base::PutText(j, "ipv6_subnet", s.IPv6Subnet);
  if (!s.Peers.empty()) {
    base::Json peers = base::Json::array();
    for (const auto& p : s.Peers) peers.push_back(ToJson(p));
    j["peers"] = std::move(peers);
  }
  base::PutNumber(j, "uptime_seconds", s.UptimeSeconds);
  base::PutText(j, "tun_device", s.TunDevice);
  base::PutText(j, "data_plane", s.DataPlane);
  base::PutText(j, "data_plane_mode", s.DataPlaneMode);
  base::PutText(j, "ssh_address", s.SSHAddress);
  base::PutText(j, "node_hostname", s.NodeHostname);
  base::PutText(j, "error_message", s.ErrorMessage);
  j["enrolled"] = s.Enrolled;
  base::PutNumber(j, "team_id", s.TeamID);
  base::PutText(j, "team_name", s.TeamName);
  base::PutText(j, "user_email", s.UserEmail);
  base::PutText(j, "device_id", s.DeviceID);
  base::PutFlag(j, "advertise_exit_node", s.AdvertiseExitNode);
  base::PutList(j, "advertise_routes", s.AdvertiseRoutes);
  if (!s.AdvertiseStatus.empty()) {
    base::Json m = base::Json::object();
    for (const auto& [k, v] : s.AdvertiseStatus) m[k] = v;
    j["advertise_status"] = std::move(m);
  }
  base::PutText(j, "exit_node", s.ExitNode);
  if (s.ActiveExitPeer) j["active_exit_peer"] = ToJson(*s.ActiveExitPeer);
  base::PutList(j, "consumed_subnets", s.ConsumedSubnets);
  base::PutText(j, "forwarding_blocked", s.ForwardingBlocked);
  base::PutText(j, "forwarding_hint", s.ForwardingHint);
  base::PutNumber(j, "country_routes_applied", s.CountryRoutesApplied);
  base::PutNumber(j, "country_routes_total", s.CountryRoutesTotal);
  base::PutList(j, "exit_node_country_include", s.ExitNodeCountryInclude);
  base::PutList(j, "exit_node_country_exclude", s.ExitNodeCountryExclude);
  base::PutList(j, "exit_node_routes_include", s.ExitNodeRoutesInclude);
  base::PutList(j, "exit_node_routes_exclude", s.ExitNodeRoutesExclude);
  base::PutFlag(j, "fallback_to_direct", s.FallbackToDirect);
  base::PutNumber(j, "fallback_to_direct_grace_seconds", s.FallbackToDirectGraceSeconds);
  base::PutFlag(j, "fallback_triggered", s.FallbackTriggered);
  // The time is written as text through Format and appears only when fallback has triggered.
  if (s.FallbackTriggeredAt) j["fallback_triggered_at"] = s.FallbackTriggeredAt->Format();
  return j;
}

// Every field is copied under mu in one pass, so the report is a consistent snapshot. Values taken
// from the user certificate are filled in at the end, and only where the live session left the
// field empty.
StatusResponse Daemon::Status() {
  std::lock_guard<std::mutex> lk(mu);
  StatusResponse s;
  s.State = std::string(StateName(state));
  s.ClientIP = mesh.clientIP;
  s.ClientIPv6 = mesh.clientIPv6;
  const MeshEnrollment* enrollment =
      persistent.MeshEnrollment ? &*persistent.MeshEnrollment : nullptr;
  s.Hostname = meshHostnameFromCert(enrollment);
  s.Gateway = mesh.gateway;
  s.IPv6Gateway = mesh.ipv6Gateway;
  s.Subnet = mesh.subnet;
  s.IPv6Subnet = mesh.ipv6Subnet;
  s.Peers = mesh.peers;
  // uptimeLocked needs mu to be held. When it returns nothing, UptimeSeconds stays 0 and the key
  // is omitted.
  if (auto up = uptimeLocked()) {
    s.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(*up).count();
  }
  s.TunDevice = mesh.tunDevice;
  // When both devices exist, the WG data plane is reported. When neither exists, DataPlane stays
  // empty and is omitted.
  if (mesh.wgDev) {
    s.DataPlane = std::string(kDataPlaneWG);
  } else if (mesh.tunDev) {
    s.DataPlane = std::string(kDataPlaneSSH);
  }
  // DataPlaneMode is the persisted setting, as distinct from DataPlane, which reflects the device
  // actually open. A setting that does not normalise leaves it empty.
  if (auto mode = NormalizeDataPlane(persistent.DataPlane)) s.DataPlaneMode = *mode;
  s.SSHAddress = mesh.sshAddr;
  s.NodeHostname = mesh.nodeHostname;
  s.ErrorMessage = errMsg;
  s.TeamName = mesh.teamName;
  s.UserEmail = mesh.userEmail;
  s.AdvertiseExitNode = persistent.AdvertiseExitNode;
  s.AdvertiseRoutes = persistent.AdvertiseRoutes;
  if (advertise.advertiseStatus) s.AdvertiseStatus = *advertise.advertiseStatus;
  s.ExitNode = persistent.ExitNode;
  if (exit.activeExitPeer) s.ActiveExitPeer = *exit.activeExitPeer;
  s.ConsumedSubnets = subnets.appliedSubnetRoutes;
  s.ForwardingBlocked = advertise.advertiseForwardBlocker;
  s.ForwardingHint = advertise.advertiseForwardHint;
  // Only a router that implements the progress interface reports progress. For example, 120 of 300
  // gives applied 120 and total 300, while a total of 0 leaves both fields at zero so their keys
  // are omitted.
  if (const auto* progress =
          dynamic_cast<const tunroute::CountrySplitProgressReporter*>(mesh.router.get())) {
    auto [applied, total] = progress->CountrySplitProgress();
    if (total > 0) {
      s.CountryRoutesApplied = applied;
      s.CountryRoutesTotal = total;
    }
  }
  s.ExitNodeCountryInclude = persistent.ExitNodeCountryInclude;
  s.ExitNodeCountryExclude = persistent.ExitNodeCountryExclude;
  s.ExitNodeRoutesInclude = persistent.ExitNodeExtraIncludeRoutes;
  s.ExitNodeRoutesExclude = persistent.ExitNodeExtraExcludeRoutes;
  s.FallbackToDirect = persistent.FallbackToDirect;
  // The grace is reported only when fallback is enabled and the grace is positive; for example, a
  // 90 s grace gives 90.
  if (fallback.fallbackEnabled && fallback.fallbackGrace > base::Duration::zero()) {
    s.FallbackToDirectGraceSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(fallback.fallbackGrace).count();
  }
  s.FallbackTriggered = fallback.fallbackTriggered;
  if (fallback.fallbackTriggered) s.FallbackTriggeredAt = fallback.fallbackTriggeredAt;
  s.Enrolled = persistent.IsEnrolled();
  // A device that is not enrolled has no certificate to read, so team_id and device_id stay
  // absent.
  if (!s.Enrolled) return s;

  auto ext = parseCertExtensions(enrollment->UserCertSSH);
  // An unreadable certificate still yields a report: the status request succeeds without the
  // certificate fields, and the problem is logged as a warning.
  if (!ext) {
    log::Warn("parse user cert extensions for Status", {{"error", ext.Err()}});
    return s;
  }
  s.TeamID = ext->TeamID;
  s.DeviceID = ext->DeviceID;
  // The certificate's address is used only when the live session has not assigned one.
  if (s.ClientIP.empty()) s.ClientIP = ext->ClientIP;
  // The default mesh network is filled in only when there is a client address to go with it.
  if (s.Subnet.empty() && !s.ClientIP.empty()) s.Subnet = std::string(kDefaultMeshSubnet);
  if (s.ClientIPv6.empty()) {
    // The IPv6 address is derived from the IPv4 one under the team prefix. If ClientIP does not
    // parse, for example when it is empty, both IPv6 fields stay as they were.
    if (auto v4 = base::Addr::Parse(s.ClientIP)) {
      if (auto v6 = core::IPv6FromIPv4(core::TeamIPv6Prefix(), *v4)) {
        s.ClientIPv6 = v6->String();
        if (s.IPv6Subnet.empty()) s.IPv6Subnet = std::string(kTeamIPv6Subnet);
      }
    }
  }
  return s;
}

}  // namespace vover::daemon
