// Exit routing (the default routes of table 7170 and the node's loop rule) and the client
// source NAT that goes with it.
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/exec.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "netlink/conntrack.hpp"
#include "tunroute/linux_router_impl.hpp"

namespace vover::tunroute::detail {

namespace {

base::Error notOnPath(const std::string& prog) {
  return base::KindErrorf(base::ErrorKind::kNotFound,
                          "exec: \"{}\": executable file not found in $PATH", prog);
}

base::ExecResult runProgram(const std::vector<std::string>& argv, base::Duration timeout) {
  base::ExecOptions opts;
  opts.timeout = timeout;
  return base::Exec(base::Context::Background(), argv, opts);
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The addresses the "snat" statements of an nft JSON listing rewrite to.
void snatAddrsOfJson(const base::Json& j, std::vector<base::Addr>& out) {
  if (j.is_array()) {
    for (const auto& v : j) snatAddrsOfJson(v, out);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "snat" && it->is_object() && it->contains("addr") &&
        (*it)["addr"].is_string()) {
      if (auto a = base::Addr::Parse((*it)["addr"].get<std::string>())) out.push_back(*a);
      continue;
    }
    snatAddrsOfJson(*it, out);
  }
}

// The address of an iptables "--to-source ADDR[-ADDR][:PORT[-PORT]]".
std::optional<base::Addr> toSourceAddr(const std::vector<std::string>& words) {
  for (size_t i = 0; i + 1 < words.size(); i++) {
    if (words[i] != "--to-source") continue;
    std::string_view v = words[i + 1];
    v = v.substr(0, v.find_first_of(":-"));
    if (auto a = base::Addr::Parse(v)) return *a;
  }
  return std::nullopt;
}

}  // namespace

// The client source NAT teardown: the nft table, then every iptables SNAT rule of the mesh
// interface names of this and of older versions, whatever address it names. Returns the
// addresses those rules rewrote to, read before they went, so that their connection-tracking
// bindings can go too.
std::vector<base::Addr> teardownClientSNAT() {
  std::vector<base::Addr> addrs;
  if (base::LookPath("nft")) {
    auto listed = runProgram(
        {"nft", "-j", "list", "table", "ip", std::string(kClientNatTable.Text())}, kNftTimeout);
    if (!listed.err) {
      if (auto j = base::ParseJson(listed.stdoutText)) snatAddrsOfJson(*j, addrs);
    }
  }
  NftScript del;
  del.Line("delete table ip {}", kClientNatTable);
  (void)runNft(del);
  if (!base::LookPath("iptables")) return addrs;
  auto listed = runProgram({"iptables", "-t", "nat", "-S", "POSTROUTING"}, kIptablesTimeout);
  if (listed.err) return addrs;
  for (std::string line : base::Split(listed.stdoutText, '\n')) {
    if (line.find("-j SNAT") == std::string::npos) continue;
    if (line.find("-o zelk ") == std::string::npos && line.find("-o zelk0") == std::string::npos) {
      continue;
    }
    // Only an appended rule is turned into its deletion; any other line is left alone.
    size_t at = line.find("-A POSTROUTING");
    if (at == std::string::npos) continue;
    line.replace(at, 14, "-D POSTROUTING");
    std::vector<std::string> words = base::Fields(line);
    if (auto a = toSourceAddr(words)) addrs.push_back(*a);
    (void)runProgram(concat({"iptables", "-t", "nat"}, words), kIptablesTimeout);
  }
  return addrs;
}

// Connection tracking keeps a flow's source NAT for the flow's life (days for TCP): without
// the rule, such a flow would leave natively still rewritten to the mesh address. Deletes the
// entries whose reply goes to one of the addresses while their original source is another.
void deleteSNATBindings(netlink::Handle* ct, const std::vector<base::Addr>& addrs) {
  if (ct == nullptr || addrs.empty()) return;
  auto deleted = netlink::ConntrackDeleteIf(*ct, AF_INET, [&](const netlink::ConntrackEntry& e) {
    for (const auto& a : addrs) {
      if (e.ReplyDst == a.Unmap() && e.OrigSrc != a.Unmap()) return true;
    }
    return false;
  });
  if (!deleted) {
    log::Debug("client SNAT: conntrack cleanup failed", {{"error", deleted.Err()}});
  } else if (*deleted > 0) {
    log::Debug("client SNAT: conntrack entries removed",
               {{"count", static_cast<uint64_t>(*deleted)}});
  }
}

// ---- exit node

base::Error linuxRouter::SetExitNode(const base::Addr& corvdIP) {
  std::lock_guard<std::mutex> lk(mu);
  if (!configured) return base::Error::New("router not configured");
  if (!corvdIP.Valid()) return base::Error::New("corvdNodeIP is required for SetExitNode");
  // An active exit is re-applied in place (another node, another peer): were it torn down
  // first, new connections would leave natively until the routes are back.
  const bool inPlace = exitNodeActive;
  const base::Addr node = corvdIP.Unmap();
  const base::Addr oldNode = exitCorvdIP.Valid() ? exitCorvdIP.Unmap() : base::Addr();
  const bool loopRule = !node.Is4();
  const bool oldLoopRule = inPlace && oldNode.Valid() && !oldNode.Is4();
  bool addedLoopRule = false;
  // A failed set-up takes back what it added, or the next SetExitNode fails on it; one that
  // failed in place leaves no exit at all rather than half of one.
  auto fail = [&](base::Error err) {
    if (addedLoopRule) (void)ruleDel(corvdLoopRule(node));
    if (inPlace) {
      teardownExitNodeLocked();
    } else if (cfg.ClientIP.Valid()) {
      teardownClientNatLocked(cfg.ClientIP);
    }
    return err;
  };

  auto link = linkByName(cfg.InterfaceName);
  if (!link) {
    return fail(base::Wrapf(link.Err(), "interface {} not found", base::Quote(cfg.InterfaceName)));
  }
  auto ifname = IfName::Parse(cfg.InterfaceName);
  if (!ifname) return fail(ifname.Err());

  // The new node's loop rule goes in before the old one goes. One already there (the node's
  // own from before) is the rule wanted: it stays in place, and is this exit's from now on.
  if (loopRule && !(oldLoopRule && oldNode == node)) {
    if (auto err = ruleAdd(corvdLoopRule(node)); err && !err.Is(base::ErrorKind::kExists)) {
      return fail(base::Wrapf(err, "add v6 loop prevention rule"));
    }
    addedLoopRule = true;
  }
  // One nft run is one transaction: re-applying flushes and refills the table at once.
  if (cfg.ClientIP.Valid()) {
    if (auto err = setupClientSNAT(*ifname, cfg.ClientIP)) {
      log::Warn(
          "failed to setup client SNAT via nft; pre-existing TCP sessions and sockets bound to "
          "LAN IP will be dropped by node as src spoof",
          {{"error", err}});
    }
  }
  netlink::Route def4 = meshRoute(defaultPrefix(false), link->Index, cfg.ClientIP, kTableMesh);
  if (auto err = inPlace ? routeReplace(def4) : routeAdd(def4)) {
    return fail(base::Wrapf(err, "add default route table {}", kTableMesh));
  }
  if (cfg.IPv6Subnet && cfg.ClientIPv6) {
    netlink::Route def6 = meshRoute(defaultPrefix(true), link->Index, *cfg.ClientIPv6, kTableMesh);
    if (auto err = inPlace ? routeReplace(def6) : routeAdd(def6)) {
      log::Warn("add v6 default route in table 7170 failed (v6 exit degraded)", {{"error", err}});
    }
  }
  if (oldLoopRule && oldNode != node) (void)ruleDel(corvdLoopRule(oldNode));
  exitNodeActive = true;
  exitCorvdIP = corvdIP;
  return {};
}

base::Error linuxRouter::ClearExitNode() {
  std::lock_guard<std::mutex> lk(mu);
  if (exitNodeActive) teardownExitNodeLocked();
  return {};
}

void linuxRouter::teardownExitNodeLocked() {
  if (auto link = linkByName(cfg.InterfaceName)) {
    (void)routeDel(devRoute(defaultPrefix(false), link->Index, kTableMesh));
    if (cfg.IPv6Subnet) (void)routeDel(devRoute(defaultPrefix(true), link->Index, kTableMesh));
  }
  teardownClientNatLocked(cfg.ClientIP.Valid() ? std::optional<base::Addr>(cfg.ClientIP)
                                               : std::nullopt);
  if (exitCorvdIP.Valid() && !exitCorvdIP.Unmap().Is4()) {
    (void)ruleDel(corvdLoopRule(exitCorvdIP.Unmap()));
  }
  exitNodeActive = false;
  exitCorvdIP = base::Addr();
}

void linuxRouter::teardownClientNatLocked(std::optional<base::Addr> also) {
  std::vector<base::Addr> addrs = teardownClientSNAT();
  if (also) addrs.push_back(*also);
  deleteSNATBindings(ct_.get(), addrs);
}

base::Error linuxRouter::setupClientSNAT(const IfName& ifname, const base::Addr& ip) {
  base::Error nftErr;
  if (!base::LookPath("nft")) {
    nftErr = base::Wrapf(notOnPath("nft"), "nft not found");
  } else {
    NftScript s;
    s.Line("add table ip {}", kClientNatTable)
        .Line("flush table ip {}", kClientNatTable)
        .Line(
            "add chain ip {} postrouting { type nat hook postrouting priority srcnat; policy "
            "accept; }",
            kClientNatTable)
        .Line("add rule ip {} postrouting oifname \"{}\" ip saddr != {} snat to {}",
              kClientNatTable, ifname, ip, ip);
    nftErr = runNft(s);
  }
  if (!nftErr) return {};
  log::Debug("nft SNAT setup failed, falling back to iptables", {{"error", nftErr}});

  if (!base::LookPath("iptables")) return base::Wrapf(notOnPath("iptables"), "iptables not found");
  const auto match = iptablesSNATMatch(ifname, ip);
  auto check =
      runProgram(concat({"iptables", "-t", "nat", "-C", "POSTROUTING"}, match), kIptablesTimeout);
  if (!check.err) return {};
  auto add =
      runProgram(concat({"iptables", "-t", "nat", "-A", "POSTROUTING"}, match), kIptablesTimeout);
  if (add.err) {
    return base::Error::WithCause(
        fmt::format("iptables -A: {}: {}", add.err.Message(), collectedOutput(add)), add.err);
  }
  return {};
}

}  // namespace vover::tunroute::detail
