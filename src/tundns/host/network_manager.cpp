// NetworkManager: the stub as the DNS server of the device's applied connection, changed in
// place and reapplied, so the device's other settings and the profile on disk stay as they are.
#include <cstring>
#include <optional>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "tundns/host/bus.hpp"
#include "tundns/host/dbus_backends.hpp"
#include "tundns/host/resolv_conf.hpp"

namespace vover::tundns::host {

namespace {

constexpr const char* kNMDest = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDeviceIface = "org.freedesktop.NetworkManager.Device";
// The priority in front of every ordinary connection (VPNs default to 50, others to 100)
// that still keeps their servers: a negative one would remove them.
constexpr int32_t kForwardPriority = 1;
// Used only when NetworkManager routes by domain, where only the match domains reach the stub.
constexpr int32_t kSplitPriority = -100;

// The DNS keys of the "ipv4" setting this backend owns while applied; absent keys stay absent.
struct ipv4DNS {
  std::optional<std::vector<uint32_t>> dns;  // "dns": addresses in network order
  // Apply sets dns-data, dns-search and dns-priority but never "dns"; that key is only filled when
  // captured, so Restore can write it back.
  std::optional<std::vector<std::string>> dnsData;
  std::optional<std::vector<std::string>> dnsSearch;
  std::optional<int32_t> dnsPriority;
};

// These four keys are taken out of the copied "ipv4" setting and written again by appendOwned.
bool ownedKey(const char* key) {
  return std::strcmp(key, "dns") == 0 || std::strcmp(key, "dns-data") == 0 ||
         std::strcmp(key, "dns-search") == 0 || std::strcmp(key, "dns-priority") == 0;
}

// Reads one owned key's variant into `into`; a value of another type is skipped.
int captureKey(sd_bus_message* in, const char* key, ipv4DNS* into) {
  const char* contents = nullptr;
  // The variant's inner signature decides whether the value has the expected type.
  int r = sd_bus_message_peek_type(in, nullptr, &contents);
  if (r < 0) return r;
  std::string sig = contents != nullptr ? contents : "";
  bool isDns = std::strcmp(key, "dns") == 0;
  bool isPriority = std::strcmp(key, "dns-priority") == 0;
  // A key of an unexpected type is dropped from both the copy and the capture, so Restore leaves
  // it absent.
  if ((isDns && sig != "au") || (isPriority && sig != "i") ||
      (!isDns && !isPriority && sig != "as")) {
    return sd_bus_message_skip(in, "v");
  }
  r = sd_bus_message_enter_container(in, 'v', sig.c_str());
  if (r < 0) return r;
  if (isDns) {
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read_array(in, 'u', &data, &size);
    if (r < 0) return r;
    // The array comes back as bytes: 8 bytes are 2 addresses. The empty check keeps memcpy off a
    // possibly null pointer.
    std::vector<uint32_t> v(size / sizeof(uint32_t));
    if (!v.empty()) std::memcpy(v.data(), data, v.size() * sizeof(uint32_t));
    into->dns = std::move(v);
  } else if (isPriority) {
    int32_t p = 0;
    r = sd_bus_message_read(in, "i", &p);
    if (r < 0) return r;
    into->dnsPriority = p;
  } else {
    std::vector<std::string> v;
    r = readStrings(in, &v);
    if (r < 0) return r;
    if (std::strcmp(key, "dns-data") == 0) {
      into->dnsData = std::move(v);
    } else {
      into->dnsSearch = std::move(v);
    }
  }
  return sd_bus_message_exit_container(in);
}

// The lambda shares r, every step runs only while r is non-negative, and the first failure is
// returned; absent keys write nothing, so an empty set returns 0.
int appendOwned(sd_bus_message* out, const ipv4DNS& set) {
  int r = 0;
  auto strings = [&](const char* key, const std::vector<std::string>& v) {
    r = sd_bus_message_open_container(out, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(out, "s", key);
    if (r >= 0) r = sd_bus_message_open_container(out, 'v', "as");
    if (r >= 0) r = appendStrings(out, v);
    if (r >= 0) r = sd_bus_message_close_container(out);
    if (r >= 0) r = sd_bus_message_close_container(out);
  };
  if (set.dns) {
    r = sd_bus_message_open_container(out, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(out, "s", "dns");
    if (r >= 0) r = sd_bus_message_open_container(out, 'v', "au");
    if (r >= 0) {
      r = sd_bus_message_append_array(out, 'u', set.dns->data(),
                                      set.dns->size() * sizeof(uint32_t));
    }
    if (r >= 0) r = sd_bus_message_close_container(out);
    if (r >= 0) r = sd_bus_message_close_container(out);
  }
  if (r >= 0 && set.dnsData) strings("dns-data", *set.dnsData);
  if (r >= 0 && set.dnsSearch) strings("dns-search", *set.dnsSearch);
  if (r >= 0 && set.dnsPriority)
    r = sd_bus_message_append(out, "{sv}", "dns-priority", "i", *set.dnsPriority);
  return r;
}

// Copies the applied connection (a{sa{sv}}) of a GetAppliedConnection reply into a Reapply
// call, with the owned keys of "ipv4" replaced by `set`, then the version id and no flags.
// The former values of the owned keys go to `captured` when it is given.
int buildReapply(sd_bus_message* in, sd_bus_message* out, const ipv4DNS& set, ipv4DNS* captured) {
  // Reads from the start of the reply, whatever reading was done on it before.
  int r = sd_bus_message_rewind(in, 1);
  if (r >= 0) r = sd_bus_message_enter_container(in, 'a', "{sa{sv}}");
  if (r >= 0) r = sd_bus_message_open_container(out, 'a', "{sa{sv}}");
  bool sawIPv4 = false;
  while (r >= 0) {
    r = sd_bus_message_enter_container(in, 'e', "sa{sv}");
    // Zero means the end of the settings array, which ends the loop without an error.
    if (r <= 0) break;
    const char* setting = nullptr;
    r = sd_bus_message_read(in, "s", &setting);
    if (r >= 0) r = sd_bus_message_open_container(out, 'e', "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(out, "s", setting);
    if (r < 0) break;
    // Settings other than "ipv4" are copied whole.
    if (std::strcmp(setting, "ipv4") != 0) {
      r = sd_bus_message_copy(out, in, 0);
    } else {
      sawIPv4 = true;
      ipv4DNS old;
      r = sd_bus_message_enter_container(in, 'a', "{sv}");
      if (r >= 0) r = sd_bus_message_open_container(out, 'a', "{sv}");
      while (r >= 0) {
        r = sd_bus_message_enter_container(in, 'e', "sv");
        if (r <= 0) break;
        const char* key = nullptr;
        r = sd_bus_message_read(in, "s", &key);
        if (r < 0) break;
        // Owned keys are captured rather than copied; appendOwned writes their new values after
        // all other keys.
        if (ownedKey(key)) {
          r = captureKey(in, key, &old);
        } else {
          r = sd_bus_message_open_container(out, 'e', "sv");
          if (r >= 0) r = sd_bus_message_append(out, "s", key);
          if (r >= 0) r = sd_bus_message_copy(out, in, 0);
          if (r >= 0) r = sd_bus_message_close_container(out);
        }
        if (r >= 0) r = sd_bus_message_exit_container(in);
      }
      if (r >= 0) r = appendOwned(out, set);
      if (r >= 0) r = sd_bus_message_close_container(out);
      if (r >= 0) r = sd_bus_message_exit_container(in);
      // The capture happens only once the setting was read without error.
      if (r >= 0 && captured != nullptr) *captured = std::move(old);
    }
    if (r >= 0) r = sd_bus_message_close_container(out);
    if (r >= 0) r = sd_bus_message_exit_container(in);
  }
  // A connection without "ipv4" gets one holding only the owned keys; the capture is empty, so
  // Restore writes an "ipv4" setting with none of them.
  if (r >= 0 && !sawIPv4) {
    r = sd_bus_message_open_container(out, 'e', "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(out, "s", "ipv4");
    if (r >= 0) r = sd_bus_message_open_container(out, 'a', "{sv}");
    if (r >= 0) r = appendOwned(out, set);
    if (r >= 0) r = sd_bus_message_close_container(out);
    if (r >= 0) r = sd_bus_message_close_container(out);
    if (r >= 0 && captured != nullptr) *captured = ipv4DNS{};
  }
  if (r >= 0) r = sd_bus_message_close_container(out);
  if (r >= 0) r = sd_bus_message_exit_container(in);
  // The version id follows the settings; Reapply is given it back so NetworkManager can refuse if
  // the connection changed between the two calls.
  uint64_t version = 0;
  if (r >= 0) r = sd_bus_message_read(in, "t", &version);
  if (r >= 0) r = sd_bus_message_append(out, "tu", version, 0u);
  return r;
}

// Owns one reference to a message and drops it on destruction; copying is deleted so it is never
// dropped twice.
struct HeldMessage {
  sd_bus_message* m = nullptr;
  HeldMessage() = default;
  HeldMessage(const HeldMessage&) = delete;
  HeldMessage& operator=(const HeldMessage&) = delete;
  ~HeldMessage() { sd_bus_message_unref(m); }
};

class networkManager : public Manager {
 public:
  // The bus is shared by the whole process and must outlive this object.
  explicit networkManager(SystemBus& bus) : conn(bus), nmObj{kNMDest, kNMPath} {}

  base::Error Apply(const Config& config) override {
    std::string path;
    base::Error err = conn.Call(
        nmObj, "org.freedesktop.NetworkManager", "GetDeviceByIpIface",
        [&](sd_bus_message* m) {
          return sd_bus_message_append(m, "s", config.TunInterface.c_str());
        },
        [&](sd_bus_message* reply) {
          const char* p = nullptr;
          int r = sd_bus_message_read(reply, "o", &p);
          if (r < 0) return decodeError(r);
          path = p;
          return base::Error();
        });
    // Fails when NetworkManager has no device for the interface name.
    if (err) return base::Wrapf(err, "GetDeviceByIpIface {}", base::Quote(config.TunInterface));
    // Kept even if a later step fails, though applied stays false then.
    devicePath = path;

    auto hp = base::SplitHostPort(config.ServerAddr);
    if (!hp) return base::Wrapf(hp.Err(), "parse ServerAddr {}", base::Quote(config.ServerAddr));
    auto ip = base::Addr::Parse(hp->first);
    // An IPv4-mapped IPv6 address is accepted and written in its IPv4 form.
    if (!ip || !ip->Unmap().Is4()) {
      return base::KindErrorf(base::ErrorKind::kInvalid, "parse DNS server IPv4 {}",
                              base::Quote(hp->first));
    }
    // NetworkManager sends queries to port 53 of the address.
    if (base::Error perr = requirePort53(Name(), hp->second)) return perr;

    bool split = routesByDomain();
    ipv4DNS set;
    set.dnsData = std::vector<std::string>{ip->Unmap().String()};
    std::vector<std::string> search;
    // Match domains get NetworkManager's routing-only "~" prefix: MatchDomains {"mesh"} and
    // SearchDomains {"corp"} give ["~mesh", "corp"].
    for (const auto& d : config.MatchDomains) search.push_back("~" + d);
    for (const auto& d : config.SearchDomains) search.push_back(d);
    set.dnsSearch = std::move(search);
    set.dnsPriority = split ? kSplitPriority : kForwardPriority;

    ipv4DNS old;
    // captured and applied change only after a successful Reapply, so a failed Apply leaves the
    // former capture in place.
    if (base::Error rerr = reapply(set, &old))
      return base::Wrapf(rerr, "Reapply on {}", devicePath);
    captured = std::move(old);
    splitCapable = split;
    applied = true;
    return base::Error();
  }

  std::string Name() const override { return "NetworkManager"; }

  base::Error Restore() override {
    if (!applied || devicePath.empty()) return base::Error();
    // Cleared before the call, so a failed restore is not tried again by a later Restore.
    applied = false;
    if (base::Error err = reapply(captured, nullptr)) {
      return base::Wrapf(err, "Reapply (restore) on {}", devicePath);
    }
    return base::Error();
  }

  // Starts true and is set by Apply, so before Apply it says nothing about the host.
  bool SupportsSplitDNS() const override { return splitCapable; }

 private:
  // Whether NetworkManager hands DNS to a resolver that routes by domain. Otherwise it writes
  // resolv.conf itself, where the stub must take every name.
  bool routesByDomain() {
    std::string mode;
    BusObject dnsObj{kNMDest, std::string(kNMPath) + "/DnsManager"};
    base::Error err = conn.Call(
        dnsObj, "org.freedesktop.DBus.Properties", "Get",
        [](sd_bus_message* m) {
          return sd_bus_message_append(m, "ss", "org.freedesktop.NetworkManager.DnsManager",
                                       "Mode");
        },
        [&](sd_bus_message* reply) {
          const char* s = nullptr;
          // The property arrives as a variant holding a string.
          int r = sd_bus_message_read(reply, "v", "s", &s);
          if (r < 0) return decodeError(r);
          mode = s;
          return base::Error();
        });
    if (err) {
      log::Debug("NetworkManager DNS mode unknown, forwarding every name", {{"error", err}});
      return false;
    }
    // In these modes NetworkManager hands DNS to a local resolver that can route by domain.
    return mode == "systemd-resolved" || mode == "dnsmasq";
  }

  // The device's applied connection with the owned keys set, reapplied under its version id.
  base::Error reapply(const ipv4DNS& set, ipv4DNS* old) {
    BusObject dev{kNMDest, devicePath};
    // The reply must live past the first call's parse, because the second call's build reads it.
    HeldMessage applied;
    base::Error err = conn.Call(
        dev, kDeviceIface, "GetAppliedConnection",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 0u); },
        [&](sd_bus_message* reply) {
          // The extra reference keeps the reply alive after Call releases its own.
          applied.m = sd_bus_message_ref(reply);
          return base::Error();
        });
    if (err) return base::Wrapf(err, "GetAppliedConnection");
    // The two calls are separate; the version id copied by buildReapply ties the Reapply to the
    // connection that was read.
    return conn.Call(dev, kDeviceIface, "Reapply",
                     [&](sd_bus_message* m) { return buildReapply(applied.m, m, set, old); });
  }

  SystemBus& conn;
  BusObject nmObj;
  std::string devicePath;
  bool applied = false;
  bool splitCapable = true;
  ipv4DNS captured;
};

}  // namespace

// Connects the shared bus and pings NetworkManager's object, so the backend is only made when the
// service answers.
base::Result<std::unique_ptr<Manager>> newNetworkManager() {
  SystemBus& bus = SystemBus::Shared();
  if (base::Error err = bus.Connect()) return base::Wrapf(err, "dbus system bus");
  BusObject obj{kNMDest, kNMPath};
  if (base::Error err = bus.Call(obj, "org.freedesktop.DBus.Peer", "Ping")) {
    return base::Wrapf(err, "NetworkManager peer ping");
  }
  return std::unique_ptr<Manager>(new networkManager(bus));
}

}  // namespace vover::tundns::host
