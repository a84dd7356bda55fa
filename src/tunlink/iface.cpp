#include "tunlink/iface.hpp"

#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <unistd.h>

#include "base/strings.hpp"
#include "log/log.hpp"
#include "netlink/addr.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "netlink/qdisc.hpp"

namespace vover::tunlink {

using base::Error;

namespace {

constexpr uint32_t kTxQueueLen = 1000;

base::Result<std::unique_ptr<netlink::Handle>> openRoute() {
  return netlink::Handle::Open(NETLINK_ROUTE);
}

// The setting's name with every "." made "/" under the root: an interface name holds no "/"
// (the kernel refuses it), so the path stays inside the root.
void writeSetting(const std::string& procRoot, std::string name) {
  for (char& c : name) {
    if (c == '.') c = '/';
  }
  std::string path = procRoot + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, "0", 1);
  ::close(fd);
}

}  // namespace

Error configureTunIP(const std::string& iface, const std::string& ip) {
  auto h = openRoute();
  if (!h) return base::Wrapf(h.Err(), "interface {} not found", iface);
  auto link = netlink::LinkByName(**h, iface);
  if (!link) return base::Wrapf(link.Err(), "interface {} not found", iface);
  auto addr = base::Addr::Parse(ip);
  if (!addr || !addr->Is4()) return base::Errorf("invalid IP: {}", ip);
  netlink::Address a;
  a.LinkIndex = link->Index;
  a.Local = base::Prefix::Host(*addr);
  if (Error err = netlink::AddrAdd(**h, a)) return base::Wrapf(err, "assigning IP {}/32", ip);
  if (Error err = netlink::LinkSetTxQueueLen(**h, link->Index, kTxQueueLen)) {
    log::Warn("failed to set txqueuelen on TUN", {{"error", err}, {"dev", iface}});
  }
  if (Error err = netlink::LinkSetUp(**h, link->Index)) {
    return base::Wrapf(err, "bringing up interface {}", iface);
  }
  if (Error err = netlink::SetFqQdisc(**h, *link)) {
    log::Warn("set fq qdisc on TUN (pacing)", {{"error", err}, {"dev", iface}});
  }
  return Error();
}

Error configureTunIPv6(const std::string& iface, const base::Addr& ip, const base::Prefix& subnet) {
  auto h = openRoute();
  if (!h) return base::Wrapf(h.Err(), "interface {} not found", iface);
  auto link = netlink::LinkByName(**h, iface);
  if (!link) return base::Wrapf(link.Err(), "interface {} not found", iface);
  enableIPv6OnIface(iface);
  netlink::Address a;
  a.LinkIndex = link->Index;
  a.Local = base::Prefix(ip, subnet.Bits());
  // The address keeps the subnet's length, but the kernel makes no route for it in main: the
  // router routes the subnet in its own table, and a route in main would sit among the host's
  // own (a wide subnet ahead of its default route).
  a.Flags = IFA_F_NOPREFIXROUTE;
  if (Error err = netlink::AddrAdd(**h, a)) {
    return base::Wrapf(err, "assigning v6 IP {}", a.Local.String());
  }
  return Error();
}

void enableIPv6OnIface(const std::string& iface, const std::string& procRoot) {
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") {
    return;
  }
  writeSetting(procRoot, "net.ipv6.conf." + iface + ".disable_ipv6");
  writeSetting(procRoot, "net.ipv6.conf." + iface + ".accept_dad");
}

Error removeNonTunLink(const std::string& name) {
  auto h = openRoute();
  if (!h) return h.Err();
  auto link = netlink::LinkByName(**h, name);
  if (!link) return link.Err().Kind() == base::ErrorKind::kNotFound ? Error() : link.Err();
  if (link->Kind == "tun") return Error();
  log::Warn("removing stale interface", {{"dev", name}, {"kind", link->Kind}});
  if (Error err = netlink::LinkDel(**h, link->Index)) {
    return base::Wrapf(err, "delete stale interface {}", name);
  }
  return Error();
}

}  // namespace vover::tunlink
