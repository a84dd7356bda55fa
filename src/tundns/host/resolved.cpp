// systemd-resolved: the stub as the link's DNS server, the mesh zone as its routing domain,
// and never the default route for other names. The only backend that carries the stub's port.
#include <linux/netlink.h>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "tundns/host/bus.hpp"
#include "tundns/host/dbus_backends.hpp"
#include "tundns/host/resolv_conf.hpp"

namespace vover::tundns::host {

namespace {

// The per-link methods called below (SetLinkDNS, SetLinkDNSEx, SetLinkDomains,
// SetLinkDefaultRoute, RevertLink) and FlushCaches are all sent to this interface on the resolve1
// object.
constexpr const char* kManagerIface = "org.freedesktop.resolve1.Manager";

// Finds the link's kernel index through a route netlink handle opened for this call. resolved's
// link methods take the index, not the name. Fails when no link has that name.
base::Result<int> ifIndex(const std::string& name) {
  auto h = netlink::Handle::Open(NETLINK_ROUTE);
  if (!h) return h.Err();
  auto link = netlink::LinkByName(**h, name);
  if (!link) return link.Err();
  return link->Index;
}

// One entry of the (sb) array of SetLinkDomains. RoutingOnly true means the domain only routes
// queries to this link; false means it is also a search domain.
struct resolvedDomain {
  std::string Domain;
  bool RoutingOnly = false;
};

// Keeps the link index from Apply until Restore. The applied flag makes Restore act only after a
// successful Apply.
class systemdResolved : public Manager {
 public:
  explicit systemdResolved(SystemBus& bus)
      : conn(bus), obj{"org.freedesktop.resolve1", "/org/freedesktop/resolve1"} {}

  base::Error Apply(const Config& config) override {
    auto idx = ifIndex(config.TunInterface);
    if (!idx) return base::Wrapf(idx.Err(), "interface {}", base::Quote(config.TunInterface));
    // Stored before any bus call, so that revert() can use the index if a later step fails.
    ifIndex_ = *idx;

    auto hp = base::SplitHostPort(config.ServerAddr);
    if (!hp) return base::Wrapf(hp.Err(), "parse ServerAddr {}", base::Quote(config.ServerAddr));
    auto ip = base::Addr::Parse(hp->first);
    if (!ip) {
      return base::KindErrorf(base::ErrorKind::kInvalid, "parse DNS server IP {}",
                              base::Quote(hp->first));
    }
    base::Addr addr = ip->Unmap();
    uint16_t port = effectivePort(hp->second);

    int32_t index = ifIndex_;
    if (port != 53) {
      base::Error err = call("SetLinkDNSEx", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "i", index);
        // Containers are opened and closed in nesting order. Each step runs only while r >= 0, so
        // the first negative code is the one returned and the message is not used after an error.
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iayqs)");
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iayqs");
        if (r >= 0) r = appendAddress(m, addr);
        if (r >= 0) r = sd_bus_message_append(m, "qs", port, "");
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
      });
      // SetLinkDNS would leave the host asking port 53, where the stub does not listen.
      if (err) return base::Wrapf(err, "SetLinkDNSEx");
    } else {
      base::Error err = call("SetLinkDNS", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "i", index);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
        if (r >= 0) r = appendAddress(m, addr);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
      });
      if (err) return base::Wrapf(err, "SetLinkDNS");
    }

    std::vector<resolvedDomain> domains;
    for (const auto& d : config.MatchDomains) {
      // Match domains become routing-only entries, with a leading '~' stripped ("~zelk" becomes
      // "zelk"). Search domains follow as non-routing entries.
      domains.push_back({!d.empty() && d[0] == '~' ? d.substr(1) : d, true});
    }
    for (const auto& d : config.SearchDomains) domains.push_back({d, false});
    base::Error err = call("SetLinkDomains", [&](sd_bus_message* m) {
      int r = sd_bus_message_append(m, "i", index);
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sb)");
      for (size_t i = 0; r >= 0 && i < domains.size(); i++) {
        r = sd_bus_message_append(m, "(sb)", domains[i].Domain.c_str(),
                                  static_cast<int>(domains[i].RoutingOnly));
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
    if (err) {
      // The link already points at the stub; a failed Apply must not leave it so.
      revert();
      return base::Wrapf(err, "SetLinkDomains");
    }

    // Keeps the link out of the default route, so only its own domains reach the stub. A failure
    // here is only logged, and Apply still succeeds.
    err = call("SetLinkDefaultRoute",
               [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", index, 0); });
    if (err) log::Debug("SetLinkDefaultRoute failed", {{"error", err}});
    // Its error is ignored, so the cache flush is best effort.
    call("FlushCaches");
    applied = true;
    return base::Error();
  }

  std::string Name() const override { return "systemd-resolved"; }

  base::Error Restore() override {
    // An index of 0 means Apply never got as far as looking up the link.
    if (!applied || ifIndex_ == 0) return base::Error();
    // Cleared before the revert, so a failed revert is not tried again by a second Restore.
    applied = false;
    if (base::Error err = revert()) return base::Wrapf(err, "RevertLink {}", ifIndex_);
    call("FlushCaches");
    return base::Error();
  }

  bool SupportsSplitDNS() const override { return true; }

 private:
  static int appendAddress(sd_bus_message* m, const base::Addr& a) {
    int32_t family = a.Is4() ? 2 : 10;  // AF_INET, AF_INET6 as resolved numbers them
    int r = sd_bus_message_append(m, "i", family);
    // Appends the address bytes: 4 for IPv4 after Unmap in Apply, 16 for IPv6.
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', a.Data(), a.Size());
    return r;
  }

  // The default empty Build sends the method with no arguments, as FlushCaches is sent.
  base::Error call(const char* member, const SystemBus::Build& build = {}) {
    return conn.Call(obj, kManagerIface, member, build);
  }

  base::Error revert() {
    int32_t index = ifIndex_;
    return call("RevertLink",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", index); });
  }

  SystemBus& conn;
  BusObject obj;
  int ifIndex_ = 0;
  bool applied = false;
};

}  // namespace

base::Result<std::unique_ptr<Manager>> newSystemdResolved() {
  SystemBus& bus = SystemBus::Shared();
  if (base::Error err = bus.Connect()) return base::Wrapf(err, "dbus system bus");
  BusObject obj{"org.freedesktop.resolve1", "/org/freedesktop/resolve1"};
  // The Peer Ping checks that resolve1 answers on the bus before a backend is returned.
  if (base::Error err = bus.Call(obj, "org.freedesktop.DBus.Peer", "Ping")) {
    return base::Wrapf(err, "resolve1 peer ping");
  }
  return std::unique_ptr<Manager>(new systemdResolved(bus));
}

}  // namespace vover::tundns::host
