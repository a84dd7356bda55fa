// The kernel WireGuard interface "zelk": rtnetlink for the link, its addresses and its queueing,
// the WireGuard family for the key and the one peer. Each operation opens its own sockets, in
// the network namespace of the calling thread.
#include "wg/wgdata.hpp"

#include <linux/netlink.h>

#include <mutex>
#include <utility>

#include "base/clock.hpp"
#include "log/log.hpp"
#include "netlink/addr.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "netlink/qdisc.hpp"
#include "tunlink/iface.hpp"
#include "wg/genl_client.hpp"
#include "wg/peer_request.hpp"

namespace vover::wg {

namespace {

using base::Error;

// How long WaitHandshake sleeps between reads of the device's peers.
constexpr base::Duration kHandshakePoll = std::chrono::milliseconds(500);

Error notInitialized() {
  return Error::New("wgdata: device not initialized");
}

Error endpointRequired() {
  return Error::New("wgdata: endpoint is required");
}

base::Result<std::unique_ptr<netlink::Handle>> openRoute() {
  auto h = netlink::Handle::Open(NETLINK_ROUTE);
  if (!h) return h.Err().Wrap("open rtnetlink");
  return h;
}

base::Result<std::unique_ptr<ConfigClient>> openClient() {
  auto c = ConfigClient::Open();
  if (!c) return c.Err().Wrap("open wireguard client");
  return c;
}

// The Device over the kernel link that Setup built. Every method takes mu_. The peer-changing
// methods push a whole peer request and store the new state only after the kernel has accepted it.
class kernelDevice : public Device {
 public:
  kernelDevice(netlink::Link link, Config cfg) : link_(std::move(link)), cfg_(std::move(cfg)) {}

  Error Destroy() override;
  Error UpdatePeer(const Key& serverPubKey, const base::AddrPort& endpoint) override;
  Error SetExitAllowedIPs(bool enabled) override;
  Error SetConsumedAllowedIPs(const std::vector<base::Prefix>& subnets) override;
  Error WaitHandshake(const base::Context& ctx, base::Duration timeout) override;

 private:
  // Pushes the one peer with the allowed IPs these values give; the fields are the caller's
  // to store on success.
  Error reconfigureLocked(const Key& key, const base::AddrPort& endpoint, bool exitEnabled,
                          const std::vector<base::Prefix>& consumed, PeerUpdate mode);

  // Held for the whole of every operation (but across no sleep of WaitHandshake), so the
  // stored fields and the allowed IPs pushed to the kernel always agree.
  std::mutex mu_;
  std::optional<netlink::Link> link_;  // none after Destroy
  Config cfg_;
  // These start as Setup leaves the kernel: no default routes and no consumed subnets among the
  // allowed IPs.
  bool exitEnabled_ = false;
  std::vector<base::Prefix> consumedSubnets_;
};

// Opens a fresh WireGuard client on each call and builds the request with no private key, where
// Setup passes the configured one. The allowed IPs come from the stored subnets plus the exit flag
// and the consumed list passed in.
Error kernelDevice::reconfigureLocked(const Key& key, const base::AddrPort& endpoint,
                                      bool exitEnabled, const std::vector<base::Prefix>& consumed,
                                      PeerUpdate mode) {
  auto client = openClient();
  if (!client) return client.Err();
  DeviceConfig req =
      peerRequest(std::nullopt, key, endpoint,
                  buildAllowedIPs(cfg_.Subnet, cfg_.IPv6Subnet, exitEnabled, consumed), mode);
  if (Error err = (*client)->ConfigureDevice(req)) {
    return base::Wrapf(err, "configure wireguard device {}", kInterfaceName);
  }
  return {};
}

Error kernelDevice::UpdatePeer(const Key& serverPubKey, const base::AddrPort& endpoint) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!link_) return notInitialized();
  if (!endpoint.Valid()) return endpointRequired();
  // A new key or not, the peer is replaced: the next handshake wait then proves a handshake
  // made after this call.
  if (Error err = reconfigureLocked(serverPubKey, endpoint, exitEnabled_, consumedSubnets_,
                                    PeerUpdate::kReplacePeers)) {
    return err;
  }
  // Endpoints are compared by their text. The result only decides whether to log, since the kernel
  // was reconfigured either way.
  const bool changed = serverPubKey != cfg_.PeerPubKey || !cfg_.Endpoint ||
                       endpoint.String() != cfg_.Endpoint->String();
  cfg_.PeerPubKey = serverPubKey;
  cfg_.Endpoint = endpoint;
  if (changed) {
    log::Info("wgdata: peer reconfigured", {{"iface", kInterfaceName},
                                            {"pubkey", KeyToBase64(serverPubKey)},
                                            {"endpoint", endpoint.String()}});
  }
  return {};
}

Error kernelDevice::SetExitAllowedIPs(bool enabled) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!link_) return notInitialized();
  // An unchanged flag sends nothing to the kernel.
  if (exitEnabled_ == enabled) return {};
  // cfg_.Endpoint is always set here: Setup refuses a config without one, and UpdatePeer stores
  // only valid endpoints.
  if (Error err = reconfigureLocked(cfg_.PeerPubKey, *cfg_.Endpoint, enabled, consumedSubnets_,
                                    PeerUpdate::kInPlace)) {
    return err;
  }
  // Stored only after the kernel accepted the push, so after a failure the old value stays and the
  // same call is tried again in full.
  exitEnabled_ = enabled;
  log::Info("wgdata: peer AllowedIPs updated for exit-routing",
            {{"iface", kInterfaceName}, {"exit_enabled", enabled}});
  return {};
}

Error kernelDevice::SetConsumedAllowedIPs(const std::vector<base::Prefix>& subnets) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!link_) return notInitialized();
  // Compared as sets by text form, so the same subnets in another order cause no push.
  if (sameIPNets(consumedSubnets_, subnets)) return {};
  if (Error err = reconfigureLocked(cfg_.PeerPubKey, *cfg_.Endpoint, exitEnabled_, subnets,
                                    PeerUpdate::kInPlace)) {
    return err;
  }
  consumedSubnets_ = subnets;
  log::Info("wgdata: peer AllowedIPs updated for consumed subnet-routes",
            {{"iface", kInterfaceName}, {"subnets", subnets.size()}});
  return {};
}

Error kernelDevice::WaitHandshake(const base::Context& ctx, base::Duration timeout) {
  // Saturating, so a very large timeout cannot overflow the deadline.
  const base::SteadyTime deadline = base::SaturatingAdd(base::SteadyClock::now(), timeout);
  auto client = openClient();
  if (!client) return client.Err();
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    std::optional<PeerInfo> shook;
    {
      // Only while reading: a teardown may remove the interface between the polls.
      std::lock_guard<std::mutex> lk(mu_);
      if (!link_) return notInitialized();
      auto dev = (*client)->GetDevice(kInterfaceName);
      if (!dev) return base::Wrapf(dev.Err(), "read wireguard device {}", kInterfaceName);
      // An index of 0 is not compared. Any other index that differs from the stored link means
      // another link now carries the name.
      if (dev->Ifindex != 0 && static_cast<int>(dev->Ifindex) != link_->Index) {
        return base::Errorf("read wireguard device {}: the interface was replaced", kInterfaceName);
      }
      // The first peer with any handshake time ends the wait. Because UpdatePeer replaces every
      // peer, that handshake belongs to the peer it set.
      for (const PeerInfo& p : dev->Peers) {
        if (!p.LastHandshake.IsZero()) {
          shook = p;
          break;
        }
      }
    }
    if (shook) {
      log::Info("wgdata: first handshake complete", {{"iface", kInterfaceName},
                                                     {"pubkey", KeyToBase64(shook->PublicKey)},
                                                     {"handshake", shook->LastHandshake}});
      return {};
    }
    // Checked after the read, so even a zero timeout reads the device once.
    if (base::SteadyClock::now() > deadline) {
      return base::Errorf("wgdata: no handshake within {}", base::FormatDuration(timeout));
    }
    // Sleep returns false when the context ends during the pause.
    if (!base::Sleep(ctx, kHandshakePoll)) return ctx.Err();
  }
}

Error kernelDevice::Destroy() {
  std::lock_guard<std::mutex> lk(mu_);
  // A second Destroy finds no link and succeeds without touching the kernel.
  if (!link_) return {};
  auto h = openRoute();
  if (!h) return base::Wrapf(h.Err(), "delete link {}", kInterfaceName);
  // By name and index together: a "zelk" with another index is not this device's, and
  // this device's link is then already gone.
  auto cur = netlink::LinkByName(**h, kInterfaceName);
  // A missing link is not an error: the device is then just marked gone.
  if (!cur && !cur.Err().Is(base::ErrorKind::kNotFound)) {
    return base::Wrapf(cur.Err(), "delete link {}", kInterfaceName);
  }
  if (cur && cur->Index == link_->Index) {
    Error err = netlink::LinkDel(**h, link_->Index);
    // A NotFound from the deletion itself is tolerated too.
    if (err && !err.Is(base::ErrorKind::kNotFound)) {
      return base::Wrapf(err, "delete link {}", kInterfaceName);
    }
  }
  // Also reached when no link with this index was found, so later calls return notInitialized.
  link_.reset();
  log::Info("wgdata: zelk destroyed", {{"iface", kInterfaceName}});
  return {};
}

// Removes the half-built link of a failed Setup; its own failure changes nothing for the caller.
void deleteLink(netlink::Handle& h, int index) {
  if (Error err = netlink::LinkDel(h, index)) {
    log::Debug("wgdata: delete half-built link", {{"iface", kInterfaceName}, {"error", err}});
  }
}

}  // namespace

base::Result<std::shared_ptr<Device>> Setup(const Config& in) {
  // A working copy, so the MTU default does not alter the caller's config; the device keeps this
  // copy.
  Config cfg = in;
  if (cfg.MTU <= 0) cfg.MTU = kDefaultMTU;
  if (!cfg.Endpoint || !cfg.Endpoint->Valid()) return endpointRequired();

  auto h = openRoute();
  if (!h) return base::Wrapf(h.Err(), "create wireguard link {}", kInterfaceName);
  netlink::Handle& rt = **h;
  // Left by an earlier run that did not clean up.
  if (auto stale = netlink::LinkByName(rt, kInterfaceName)) {
    (void)netlink::LinkDel(rt, stale->Index);
  }
  // The result of the stale deletion is ignored; only this creation decides whether Setup goes on.
  if (Error err = netlink::LinkAddWireGuard(rt, kInterfaceName, static_cast<uint32_t>(cfg.MTU))) {
    return base::Wrapf(err, "create wireguard link {}", kInterfaceName);
  }
  // The new link's index is read back by name.
  auto link = netlink::LinkByName(rt, kInterfaceName);
  if (!link) {
    // Without its index the link can only be found by name again.
    if (auto again = netlink::LinkByName(rt, kInterfaceName)) deleteLink(rt, again->Index);
    return base::Wrapf(link.Err(), "find {}", kInterfaceName);
  }
  // From here on, every failure deletes the new link by its index before returning.
  auto fail = [&](Error err) -> base::Result<std::shared_ptr<Device>> {
    deleteLink(rt, link->Index);
    return err;
  };
  if (Error err = netlink::LinkSetUp(rt, link->Index)) {
    return fail(base::Wrapf(err, "set link {} up", kInterfaceName));
  }
  // A qdisc failure only logs a warning, and setup continues without it.
  if (Error err = netlink::SetFqQdisc(rt, *link)) {
    log::Warn("set fq qdisc on zelk (pacing)", {{"error", err}, {"iface", kInterfaceName}});
  }
  netlink::Address v4;
  v4.LinkIndex = link->Index;
  v4.Local = base::Prefix(cfg.ClientIP, cfg.Subnet.Bits());
  if (Error err = netlink::AddrAdd(rt, v4)) {
    return fail(base::Wrapf(err, "assign addr {} to {}", v4.Local.String(), kInterfaceName));
  }
  // IPv6 is configured only when both the address and its subnet are given; with just one of them,
  // IPv6 is skipped entirely.
  if (cfg.ClientIPv6 && cfg.IPv6Subnet) {
    tunlink::enableIPv6OnIface(kInterfaceName);
    netlink::Address v6;
    v6.LinkIndex = link->Index;
    v6.Local = base::Prefix(*cfg.ClientIPv6, cfg.IPv6Subnet->Bits());
    if (Error err = netlink::AddrAdd(rt, v6)) {
      return fail(base::Wrapf(err, "assign v6 addr {} to {}", v6.Local.String(), kInterfaceName));
    }
  }
  auto client = openClient();
  if (!client) return fail(client.Err());
  // The first push carries the private key and replaces any peers. Its allowed IPs hold only the
  // subnets, matching the false exit flag and empty consumed list a new kernelDevice starts with.
  DeviceConfig req = peerRequest(cfg.PrivateKey, cfg.PeerPubKey, *cfg.Endpoint,
                                 buildAllowedIPs(cfg.Subnet, cfg.IPv6Subnet, false, {}),
                                 PeerUpdate::kReplacePeers);
  if (Error err = (*client)->ConfigureDevice(req)) {
    return fail(base::Wrapf(err, "configure wireguard device {}", kInterfaceName));
  }
  log::Info("wgdata: zelk up as kernel WireGuard", {{"iface", kInterfaceName},
                                                    {"client_ip", cfg.ClientIP.String()},
                                                    {"subnet", cfg.Subnet.String()},
                                                    {"mtu", cfg.MTU},
                                                    {"endpoint", cfg.Endpoint->String()},
                                                    {"pubkey", KeyToBase64(cfg.PeerPubKey)}});
  // The device takes the link, whose index Destroy and WaitHandshake compare against, together
  // with the defaulted config.
  return std::shared_ptr<Device>(std::make_shared<kernelDevice>(std::move(*link), std::move(cfg)));
}

bool KernelWireGuardAvailable() {
  // Only whether the client opens matters; the opened client is dropped at once.
  return ConfigClient::Open().Ok();
}

}  // namespace vover::wg
