#include "tunroute/linux_router.hpp"

#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/exec.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "netlink/addr.hpp"
#include "netlink/conntrack.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "netlink/nft_set_codec.hpp"
#include "netlink/route.hpp"
#include "netlink/rule.hpp"
#include "netutil/congestion.hpp"
#include "tunroute/cidrext.hpp"

namespace vover::tunroute {

NftRunner runNft = ExecNft;

namespace {

// The mesh interface's fixed name: a default route through it is never the native path.
constexpr std::string_view kMeshIfName = "zelk";
constexpr uint32_t kTableMain = RT_TABLE_MAIN;
constexpr uint32_t kFullMask = 0xffffffffu;

base::Error notOnPath(const std::string& prog) {
  return base::KindErrorf(base::ErrorKind::kNotFound,
                          "exec: \"{}\": executable file not found in $PATH", prog);
}

// Standard output and standard error of a run, trimmed and cut for an error text.
std::string collectedOutput(const base::ExecResult& r) {
  std::string all = r.stdoutText + r.stderrText;
  return base::Truncate(base::TrimSpace(all), kNftOutputMax);
}

base::ExecResult runProgram(const std::vector<std::string>& argv, base::Duration timeout) {
  base::ExecOptions opts;
  opts.timeout = timeout;
  return base::Exec(base::Context::Background(), argv, opts);
}

base::Prefix defaultPrefix(bool v6) {
  static constexpr uint8_t kZero[16] = {};
  return base::Prefix(v6 ? base::Addr::FromV6Bytes(kZero) : base::Addr::FromV4Bytes(kZero), 0);
}

netlink::Rule makeRule(uint8_t family, uint32_t priority, uint32_t table) {
  netlink::Rule r;
  r.Family = family;
  r.Priority = priority;
  r.Table = table;
  return r;
}

netlink::Rule suppressRule(uint8_t family) {
  netlink::Rule r = makeRule(family, kPrioSuppress, kTableMain);
  r.SuppressPrefixlen = 0;
  return r;
}

netlink::Rule markRule(uint8_t family, uint32_t table) {
  netlink::Rule r = makeRule(family, kPrioCountryMark, table);
  r.Mark = kFwMark;
  r.Mask = kFullMask;
  return r;
}

// corvdLoopRule: keeps the node's own IPv6 address on the native path.
netlink::Rule corvdLoopRule(const base::Addr& node) {
  netlink::Rule r = makeRule(AF_INET6, kPrioCorvdV6, kTableMain);
  r.Dst = base::Prefix::Host(node);
  return r;
}

netlink::Rule infraBypassRule(bool v6) {
  return makeRule(v6 ? AF_INET6 : AF_INET, kPrioInfraBypass, kTableInfraBypass);
}

// A route as it is deleted: device, destination, table.
netlink::Route devRoute(const base::Prefix& dst, int link, uint32_t table) {
  netlink::Route r;
  r.Dst = dst;
  r.LinkIndex = link;
  r.Table = table;
  return r;
}

netlink::Route bypassRoute(const base::Addr& a, const base::Addr& gw, int link) {
  netlink::Route r;
  r.Dst = base::Prefix::Host(a);
  r.Gateway = gw;
  r.LinkIndex = link;
  r.Table = kTableInfraBypass;
  return r;
}

std::vector<std::string> iptablesSNATMatch(const IfName& ifname, const base::Addr& ip) {
  return {"-o", ifname.String(), "!", "-s", ip.String(), "-j", "SNAT", "--to-source", ip.String()};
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

// One run: "add" before each "delete" makes the deletion succeed whether or not the table is
// there, so one missing table does not keep the others.
void cleanupStaleCountryNftTables() {
  NftScript del;
  for (const NftIdent& table :
       {kCountryClassifierTable, kCountryIncludeNatTable, kCountryExcludeNatTable}) {
    del.Line("add table inet {}", table).Line("delete table inet {}", table);
  }
  (void)runNft(del);
}

// Replies of a rerouted flow arrive on the interface its marked packets left by, while the
// unmarked route back points the other way, so a strict reverse-path filter drops them. The
// classifier keeps the mark on the flow's conntrack entry and gives it back to the replies
// before that check, which uses it only with src_valid_mark. The split raises the setting when
// it is off and puts it back; this set in the classifier table records that it did, so the
// purge after a crash puts it back too.
constexpr NftIdent kSrcValidMarkRecord = "restore_src_valid_mark";
constexpr const char* kSrcValidMarkPath = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

std::optional<bool> readSrcValidMark() {
  auto text = base::ReadFile(kSrcValidMarkPath, 64);
  if (!text) return std::nullopt;
  return base::TrimSpace(*text) != "0";
}

base::Error writeSrcValidMark(bool on) {
  int fd = ::open(kSrcValidMarkPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, std::string("open ") + kSrcValidMarkPath);
  const char* v = on ? "1\n" : "0\n";
  ssize_t n = ::write(fd, v, 2);
  int e = errno;
  ::close(fd);
  if (n != 2) return base::Error::FromErrno(e, std::string("write ") + kSrcValidMarkPath);
  return {};
}

// Connection tracking keeps a rerouted flow's NAT after the split is gone: an include flow
// would leave natively still rewritten to the mesh address, an exclude flow enter the tunnel
// rewritten to the LAN address. The classifier marks the entries of the flows it reroutes, so
// the split's teardown and the purge after a crash find exactly those.
void deleteCountryFlows(netlink::Handle* ct) {
  if (ct == nullptr) return;
  for (uint8_t family : {AF_INET, AF_INET6}) {
    auto deleted = netlink::ConntrackDeleteIf(
        *ct, family, [](const netlink::ConntrackEntry& e) { return e.Mark && *e.Mark == kFwMark; });
    if (!deleted) {
      log::Debug("country-split: conntrack cleanup failed", {{"error", deleted.Err()}});
    } else if (*deleted > 0) {
      log::Debug("country-split: conntrack entries removed",
                 {{"count", static_cast<uint64_t>(*deleted)}});
    }
  }
}

void restoreStaleSrcValidMark() {
  NftScript probe;
  probe.Line("list set inet {} {}", kCountryClassifierTable, kSrcValidMarkRecord);
  if (!runNft(probe)) (void)writeSrcValidMark(false);
}

constexpr std::string_view kCountrySetV4 = "country_v4";
constexpr std::string_view kCountrySetV6 = "country_v6";

// A split's prefixes by family, in canonical form, and whether a family is dropped.
struct countryFamilies {
  std::vector<base::Prefix> v4, v6;
  bool drop4 = false, drop6 = false;
};

countryFamilies splitCountryCIDRsByFamily(const std::vector<std::string>& entries) {
  countryFamilies f;
  for (const auto& p : cidrext::MergePrefixes(cidrext::parsePrefixes(entries))) {
    (p.Address().Is4() ? f.v4 : f.v6).push_back(p);
  }
  return f;
}

// The classifier's fixed part: table, sets, chains and rules. The sets' elements follow in an
// nf_tables netlink batch of their own (loadCountrySetsLocked), as nft's parser needs many
// times the time and memory of the kernel for a large list. A first install replaces any table
// of that name whole, so no definition or element left by an earlier run survives; its rules
// match nothing until the batch fills the sets, which is the state before the install (the
// previous split is torn down by then). A refresh re-asserts the rules in one run with the old
// elements still in place, then changes the elements in one transaction: the packet path sees
// the old split or the new one, never none. (Replacing the whole table instead leaves a moment
// when a large new set matches nothing.) When the rules themselves change between the two
// steps (a family gains or loses its entries, or turns to dropping), the new rule meets the old
// elements for that moment.
void appendClassifier(NftScript& s, const countryFamilies& f, bool srcValidMarkRecord,
                      bool replace) {
  const NftIdent t = kCountryClassifierTable;
  const NftHex mark{kFwMark};
  s.Line("add table inet {}", t);
  if (replace) s.Line("delete table inet {}", t).Line("add table inet {}", t);
  s.Line("add set inet {} country_v4 { type ipv4_addr; flags interval; auto-merge; }", t)
      .Line("add set inet {} country_v6 { type ipv6_addr; flags interval; auto-merge; }", t)
      .Line("add chain inet {} output { type route hook output priority -150; }", t)
      .Line("add chain inet {} prerouting { type filter hook prerouting priority -150; }", t);
  if (srcValidMarkRecord) s.Line("add set inet {} {} { type mark; }", t, kSrcValidMarkRecord);
  if (!replace) {
    s.Line("flush chain inet {} output", t).Line("flush chain inet {} prerouting", t);
  }
  if (!f.v4.empty() && f.drop4) {
    s.Line("add rule inet {} output ip daddr @country_v4 drop", t);
  } else if (!f.v4.empty()) {
    s.Line("add rule inet {} output ip daddr @country_v4 meta mark set {} ct mark set {}", t, mark,
           mark)
        .Line("add rule inet {} prerouting meta nfproto ipv4 ct mark {} meta mark set {}", t, mark,
              mark);
  }
  if (!f.v6.empty() && f.drop6) {
    s.Line("add rule inet {} output meta nfproto ipv6 ip6 daddr @country_v6 drop", t);
  } else if (!f.v6.empty()) {
    // IPv6 has no reverse-path check to restore the mark for; the entry's mark still tells
    // the teardown which flows were the split's.
    s.Line(
        "add rule inet {} output meta nfproto ipv6 ip6 daddr @country_v6 meta mark set {} ct mark "
        "set {}",
        t, mark, mark);
  }
}

using countryElements = std::array<std::vector<netlink::NftIntervalElem>, 2>;  // v4, v6

// The elements the sets get for the families' prefixes.
base::Result<countryElements> countryWantedElements(const countryFamilies& f) {
  countryElements out;
  for (bool v6 : {false, true}) {
    auto intervals = netlink::MergeIntervals(v6, v6 ? f.v6 : f.v4);
    if (!intervals) return intervals.Err();
    out[v6] = netlink::IntervalElements(v6, *intervals);
  }
  return out;
}

// The elements the sets hold now, as the kernel lists them.
base::Result<countryElements> countrySetElements(netlink::Handle& nf) {
  countryElements out;
  for (bool v6 : {false, true}) {
    netlink::Message req = netlink::EncodeSetElemDump(NFPROTO_INET, kCountryClassifierTable.Text(),
                                                      v6 ? kCountrySetV6 : kCountrySetV4);
    if (auto err = nf.Do(req, [&](const netlink::MessageView& m) {
          return netlink::DecodeSetElems(m, v6, out[v6]);
        })) {
      return err;
    }
  }
  return out;
}

std::optional<uint32_t> rulesetGen(netlink::Handle& nf) {
  std::optional<uint32_t> gen;
  netlink::Message req = netlink::EncodeGetGen();
  auto err = nf.Do(req, [&](const netlink::MessageView& m) -> base::Error {
    auto g = netlink::DecodeGen(m);
    if (!g) return g.Err();
    gen = *g;
    return {};
  });
  if (err) return std::nullopt;
  return gen;
}

// The mode's NAT table; re-running it leaves the same rules. replace: both NAT tables go first
// (the other mode's included), in the same transaction.
void appendCountryNat(NftScript& s, CountrySplitMode mode, const Config& c, const IfName& ifname,
                      bool replace) {
  const bool include = mode == CountrySplitMode::kInclude;
  const NftIdent t = include ? kCountryIncludeNatTable : kCountryExcludeNatTable;
  if (replace) {
    for (const NftIdent& nat : {kCountryIncludeNatTable, kCountryExcludeNatTable}) {
      s.Line("add table inet {}", nat).Line("delete table inet {}", nat);
    }
  }
  s.Line("add table inet {}", t)
      .Line("add chain inet {} postrouting { type nat hook postrouting priority srcnat; }", t)
      .Line("flush chain inet {} postrouting", t);
  if (include) {
    s.Line("add rule inet {} postrouting oifname \"{}\" ip saddr != {} snat to {}", t, ifname,
           c.Subnet, c.ClientIP);
    if (c.IPv6Subnet && c.ClientIPv6) {
      s.Line("add rule inet {} postrouting oifname \"{}\" ip6 saddr != {} snat to {}", t, ifname,
             *c.IPv6Subnet, *c.ClientIPv6);
    }
    return;
  }
  s.Line("add rule inet {} postrouting oifname != \"{}\" ip saddr {} masquerade", t, ifname,
         c.Subnet);
  if (c.IPv6Subnet) {
    s.Line("add rule inet {} postrouting oifname != \"{}\" ip6 saddr {} masquerade", t, ifname,
           *c.IPv6Subnet);
  }
}

class linuxRouter final : public Router, public CountrySplitProgressReporter {
 public:
  linuxRouter() {
    auto h = netlink::Handle::Open(NETLINK_ROUTE);
    if (h) {
      nl_ = std::shared_ptr<netlink::Handle>(std::move(*h));
    } else {
      nlErr_ = h.Err();
    }
    // In the same namespace as the routes; without it the NAT bindings stay to time out.
    if (auto c = netlink::Handle::Open(NETLINK_NETFILTER)) {
      ct_ = std::shared_ptr<netlink::Handle>(std::move(*c));
    } else {
      log::Debug("client SNAT: no conntrack netlink socket", {{"error", c.Err()}});
    }
  }

  base::Error ApplySubnetRoutes(const std::vector<std::string>& prefixes) override;
  std::vector<std::string> InstalledSubnetRoutes() override;
  base::Error Cleanup() override;
  base::Error ClearCountrySplit() override;
  base::Error ClearExitNode() override;
  base::Error ClearInfraBypass() override;
  base::Error ClearSubnetRoutes() override;
  base::Error Configure(const Config& cfg) override;
  base::Error PurgeStaleState() override;
  base::Error SetCountrySplit(CountrySplitMode mode, const std::vector<std::string>& prefixes,
                              std::optional<base::Addr> exitPeerIP) override;
  base::Error SetExitNode(const base::Addr& corvdIP) override;
  base::Error SetInfraBypass(const std::vector<base::Addr>& addrs) override;
  std::pair<int64_t, int64_t> CountrySplitProgress() const override {
    return {countryAdded.load(), countryTotal.load()};
  }

 private:
  struct Gateway {
    base::Addr addr;
    netlink::Link link;
  };

  // Kernel work, all on this router's netlink socket.
  base::Result<netlink::Link> linkByName(const std::string& name);
  base::Result<netlink::Link> linkByIndex(int index);
  base::Error routeAdd(const netlink::Route& r);
  base::Error routeReplace(const netlink::Route& r);
  base::Error routeDel(const netlink::Route& r);
  base::Error ruleAdd(const netlink::Rule& r);
  base::Error ruleDel(const netlink::Rule& r);

  // A mesh route with the congestion-control attribute when the kernel has "bbr".
  netlink::Route meshRoute(const base::Prefix& dst, int link, const base::Addr& src,
                           uint32_t table) const;
  void setConnectedCongctl(const netlink::Link& link, const base::Prefix& network,
                           const base::Addr& src);
  base::Error setupClientSNAT(const IfName& ifname, const base::Addr& ip);
  // The client source NAT teardown with the bindings of its addresses (and `also`).
  void teardownClientNatLocked(std::optional<base::Addr> also);
  base::Result<Gateway> defaultGateway(bool v6);

  base::Error cleanupLocked(bool keepBypass);
  void teardownExitNodeLocked();
  // keepTables: for an install that follows at once and replaces the tables in its own run;
  // the raised src_valid_mark and its record stay for it.
  void teardownCountrySplitLocked(bool keepTables = false);
  void deleteIncludeDefaultRouteLocked();
  base::Error applyCountrySplitLocked(CountrySplitMode mode, const countryFamilies& f,
                                      const IfName& ifname, bool refresh);
  // The sets' elements through nf_tables netlink, on the netfilter socket.
  // refresh: the sets hold an earlier list; only the difference is sent. genBefore: the
  // ruleset's generation before this load's nft run.
  base::Error loadCountrySetsLocked(const countryFamilies& f, bool refresh,
                                    std::optional<uint32_t> genBefore);
  base::Error updateCountrySetsLocked(const countryElements& want,
                                      std::optional<uint32_t> genBefore);
  void rememberCountrySetsLocked(countryElements elems);
  void forgetCountrySetsLocked();
  base::Error addIncludeDefaultRoutesLocked();
  base::Error addCountryMarkRulesLocked(uint32_t table);
  bool hasNativeDefaultInMain(bool v6);
  void raiseSrcValidMarkLocked();
  void clearInfraBypassLocked();
  base::Error applyInfraBypassFamilyLocked(const std::map<std::string, base::Addr>& want, bool v6);
  void ensureSuppressLocked();
  void releaseSuppressLocked();

  std::shared_ptr<netlink::Handle> nl_;
  base::Error nlErr_;
  std::shared_ptr<netlink::Handle> ct_;

  std::mutex mu;
  bool configured = false;
  Config cfg;
  bool exitNodeActive = false;
  base::Addr exitCorvdIP;
  bool suppressActive = false;
  std::vector<base::Prefix> subnetRoutes;
  bool countrySplitActive = false;
  CountrySplitMode countrySplitMode = CountrySplitMode::kNone;
  bool infraBypassActive = false;
  bool infraBypassActiveV6 = false;
  std::optional<std::map<std::string, base::Addr>> infraBypassRoutes;
  std::atomic<int64_t> countryAdded{0};
  std::atomic<int64_t> countryTotal{0};
  // The split raised src_valid_mark and puts it back at its teardown.
  bool srcValidMarkRaised = false;
  // A classifier was loaded: its teardown removes the tracked flows it marked.
  bool countryFlowsMarked = false;
  // What the classifier's sets hold after the last load, and the ruleset's generation right
  // after it.
  countryElements countryElems;
  std::optional<uint32_t> countryGen;
};

// ---- kernel helpers

base::Result<netlink::Link> linuxRouter::linkByName(const std::string& name) {
  if (!nl_) return nlErr_;
  return netlink::LinkByName(*nl_, name);
}

base::Result<netlink::Link> linuxRouter::linkByIndex(int index) {
  if (!nl_) return nlErr_;
  return netlink::LinkByIndex(*nl_, index);
}

base::Error linuxRouter::routeAdd(const netlink::Route& r) {
  return nl_ ? netlink::RouteAdd(*nl_, r) : nlErr_;
}

base::Error linuxRouter::routeReplace(const netlink::Route& r) {
  return nl_ ? netlink::RouteReplace(*nl_, r) : nlErr_;
}

base::Error linuxRouter::routeDel(const netlink::Route& r) {
  return nl_ ? netlink::RouteDel(*nl_, r) : nlErr_;
}

base::Error linuxRouter::ruleAdd(const netlink::Rule& r) {
  return nl_ ? netlink::RuleAdd(*nl_, r) : nlErr_;
}

base::Error linuxRouter::ruleDel(const netlink::Rule& r) {
  return nl_ ? netlink::RuleDel(*nl_, r) : nlErr_;
}

netlink::Route linuxRouter::meshRoute(const base::Prefix& dst, int link, const base::Addr& src,
                                      uint32_t table) const {
  netlink::Route r;
  r.Dst = dst;
  r.LinkIndex = link;
  if (src.Valid() && src.Is4() == dst.Address().Is4()) r.Src = src;
  r.Table = table;
  r.Congestion = netutil::DefaultCongestionIfAvailable();
  return r;
}

// setConnectedCongctl gives "bbr" to the connected route the kernel made when the address was
// assigned, so that mesh-internal traffic gets it too. Only that route: on the mesh interface,
// made by the kernel for the assigned address, and the only one its replace would match (the
// kernel replaces by destination and metric, whatever the device). Any other route in main is
// the host's, and stays as it is.
void linuxRouter::setConnectedCongctl(const netlink::Link& link, const base::Prefix& network,
                                      const base::Addr& src) {
  if (!network.Valid() || !netutil::CongestionAvailable("bbr") || !nl_) return;
  const bool v6 = !network.Address().Is4();
  // The kernel's metric of connected routes: 0 for IPv4, 256 for IPv6.
  const uint32_t metric = v6 ? 256 : 0;
  auto routes = netlink::RouteList(*nl_, v6 ? AF_INET6 : AF_INET, kTableMain);
  if (!routes) {
    log::Warn("set congctl on connected mesh route (mesh-internal bbr)",
              {{"error", routes.Err()}, {"subnet", network.String()}});
    return;
  }
  const netlink::Route* own = nullptr;
  int sameKey = 0;
  for (const auto& r : *routes) {
    if (r.Dst != network || r.Priority != metric) continue;
    ++sameKey;
    bool kernels = r.LinkIndex == link.Index && r.Protocol == RTPROT_KERNEL &&
                   r.Type == RTN_UNICAST && !r.Gateway.Valid();
    if (kernels && !v6) kernels = r.Scope == RT_SCOPE_LINK && r.Src == src;
    if (kernels) own = &r;
  }
  if (own == nullptr || sameKey != 1) {
    log::Debug("no connected mesh route of our own in main, congctl left alone",
               {{"subnet", network.String()}});
    return;
  }
  netlink::Route r = *own;
  r.Congestion = "bbr";
  if (auto err = routeReplace(r)) {
    log::Warn("set congctl on connected mesh route (mesh-internal bbr)",
              {{"error", err}, {"subnet", network.String()}});
  }
}

// ---- Configure, subnet routes, Cleanup

base::Error linuxRouter::Configure(const Config& c) {
  std::lock_guard<std::mutex> lk(mu);
  if (configured) {
    // The bypass is not part of the overlay: it stays, or traffic to the mesh node and the
    // control plane would go into the tunnel until the next bypass refresh.
    if (auto err = cleanupLocked(/*keepBypass=*/true)) {
      log::Warn("failed to cleanup previous configuration before reconfiguration",
                {{"error", err}});
    }
  }
  // The name goes into nft rules and iptables arguments later; the kernel allows names that
  // nft would read as syntax.
  auto ifname = IfName::Parse(c.InterfaceName);
  if (!ifname) return ifname.Err();
  auto link = linkByName(c.InterfaceName);
  if (!link) return base::Wrapf(link.Err(), "interface {} not found", base::Quote(c.InterfaceName));

  const base::Prefix subnet = c.Subnet.Masked();
  if (auto err = routeAdd(meshRoute(subnet, link->Index, c.ClientIP, kTableMesh))) {
    return base::Wrapf(err, "failed to add subnet route {} to table {}", subnet.String(),
                       kTableMesh);
  }
  setConnectedCongctl(*link, subnet, c.ClientIP);
  if (auto err = ruleAdd(makeRule(AF_INET, kPrioMesh, kTableMesh))) {
    // Take the route back, or every later Configure fails with "file exists" on it.
    (void)routeDel(devRoute(subnet, link->Index, kTableMesh));
    return base::Wrapf(err, "failed to add lookup rule for table {} (pref {})", kTableMesh,
                       kPrioMesh);
  }

  if (c.IPv6Subnet) {
    const base::Prefix v6 = c.IPv6Subnet->Masked();
    const base::Addr src6 = c.ClientIPv6.value_or(base::Addr());
    if (auto err = routeAdd(meshRoute(v6, link->Index, src6, kTableMesh))) {
      log::Warn("failed to add v6 subnet route — IPv6 overlay degraded",
                {{"error", err}, {"v6_subnet", v6.String()}});
    }
    setConnectedCongctl(*link, v6, src6);
    if (auto err = ruleAdd(makeRule(AF_INET6, kPrioMesh, kTableMesh))) {
      log::Warn("failed to add v6 lookup rule — IPv6 overlay degraded", {{"error", err}});
    }
  }

  cfg = c;
  ensureSuppressLocked();
  configured = true;
  return {};
}

void linuxRouter::ensureSuppressLocked() {
  if (suppressActive) return;
  if (auto err = ruleAdd(suppressRule(AF_INET))) {
    log::Warn("add suppress_prefixlength rule", {{"error", err}});
  }
  if (auto err = ruleAdd(suppressRule(AF_INET6))) {
    log::Warn("add v6 suppress_prefixlength rule", {{"error", err}});
  }
  suppressActive = true;
}

void linuxRouter::releaseSuppressLocked() {
  if (!suppressActive) return;
  (void)ruleDel(suppressRule(AF_INET));
  (void)ruleDel(suppressRule(AF_INET6));
  suppressActive = false;
}

base::Error linuxRouter::ApplySubnetRoutes(const std::vector<std::string>& prefixes) {
  std::lock_guard<std::mutex> lk(mu);
  if (!configured) return base::Error::New("router not configured");
  auto link = linkByName(cfg.InterfaceName);
  if (!link) {
    return base::Wrapf(link.Err(), "interface {} not found", base::Quote(cfg.InterfaceName));
  }

  // Everything is parsed before anything changes; texts of one network collapse.
  std::map<std::string, base::Prefix> wanted;
  for (const auto& entry : prefixes) {
    auto p = base::Prefix::Parse(base::TrimSpace(entry));
    if (!p) return base::Wrapf(p.Err(), "invalid subnet route {}", base::Quote(entry));
    base::Prefix net = p->Masked();
    wanted.emplace(net.String(), net);
  }

  std::vector<base::Prefix> kept;
  for (const auto& installed : subnetRoutes) {
    std::string key = installed.String();
    if (wanted.erase(key) > 0) {
      kept.push_back(installed);
      continue;
    }
    if (auto err = routeDel(devRoute(installed, link->Index, kTableMesh))) {
      log::Debug("subnet route delete failed", {{"error", err}, {"prefix", key}});
    }
  }
  subnetRoutes = std::move(kept);

  for (const auto& [key, net] : wanted) {
    // An IPv6 network takes the mesh IPv6 address as its source (none when there is none).
    const base::Addr src =
        net.Address().Is4() ? cfg.ClientIP : cfg.ClientIPv6.value_or(base::Addr());
    // One refused network (the mesh network itself is already in the table) must not keep
    // the others out: it is reported and left out of the record.
    if (auto err = routeAdd(meshRoute(net, link->Index, src, kTableMesh))) {
      log::Warn("subnet route refused, skipped",
                {{"error", base::Wrapf(err, "add subnet route {}", key)}, {"prefix", key}});
      continue;
    }
    subnetRoutes.push_back(net);
  }
  return {};
}

std::vector<std::string> linuxRouter::InstalledSubnetRoutes() {
  std::lock_guard<std::mutex> lk(mu);
  std::vector<std::string> out;
  out.reserve(subnetRoutes.size());
  for (const auto& net : subnetRoutes) out.push_back(net.String());
  return out;
}

base::Error linuxRouter::ClearSubnetRoutes() {
  return ApplySubnetRoutes({});
}

base::Error linuxRouter::Cleanup() {
  std::lock_guard<std::mutex> lk(mu);
  return cleanupLocked(/*keepBypass=*/false);
}

base::Error linuxRouter::cleanupLocked(bool keepBypass) {
  if (!configured) return {};
  if (exitNodeActive) teardownExitNodeLocked();
  if (countrySplitActive) teardownCountrySplitLocked();
  if (auto link = linkByName(cfg.InterfaceName)) {
    for (const auto& net : subnetRoutes) (void)routeDel(devRoute(net, link->Index, kTableMesh));
  }
  subnetRoutes.clear();
  releaseSuppressLocked();
  if (!keepBypass) clearInfraBypassLocked();

  base::Error first;
  // A removal of something already gone is no failure; a failed lookup is.
  auto note = [&](const char* action, const base::Error& err, bool removal = true) {
    if (!err || (removal && err.Is(base::ErrorKind::kNotFound))) return;
    log::Warn("route cleanup error", {{"error", err}, {"action", action}});
    if (!first) first = base::Wrapf(err, "{}", action);
  };
  note("delete lookup rule for table 7170", ruleDel(makeRule(AF_INET, kPrioMesh, kTableMesh)));
  auto link = linkByName(cfg.InterfaceName);
  if (!link) {
    note("find interface for subnet route deletion", link.Err(), /*removal=*/false);
  } else {
    note("delete subnet route from table 7170",
         routeDel(devRoute(cfg.Subnet.Masked(), link->Index, kTableMesh)));
  }
  if (cfg.IPv6Subnet) {
    note("delete v6 lookup rule for table 7170",
         ruleDel(makeRule(AF_INET6, kPrioMesh, kTableMesh)));
    if (link) {
      note("delete v6 subnet route from table 7170",
           routeDel(devRoute(cfg.IPv6Subnet->Masked(), link->Index, kTableMesh)));
    }
  }
  configured = false;
  return first;
}

base::Error linuxRouter::PurgeStaleState() {
  // The addresses come from what a crashed run left: the table and the rules name them.
  deleteSNATBindings(ct_.get(), teardownClientSNAT());
  struct StaleRule {
    uint32_t priority;
    uint32_t table;
    bool mark;
    bool suppress;
  };
  static constexpr StaleRule kRules[] = {
      {kPrioMesh, kTableMesh, false, false},
      {kPrioCorvdV6, kTableMain, false, false},
      {kPrioSuppress, kTableMain, false, true},
      {kPrioCountryMark, kTableMain, true, false},
      {kPrioCountryMark, kTableCountryInclude, true, false},
      {kPrioInfraBypass, kTableInfraBypass, false, false},
  };
  for (const auto& s : kRules) {
    for (uint8_t family : {AF_INET, AF_INET6}) {
      netlink::Rule r = makeRule(family, s.priority, s.table);
      if (s.mark) {
        r.Mark = kFwMark;
        r.Mask = kFullMask;
      }
      if (s.suppress) r.SuppressPrefixlen = 0;
      (void)ruleDel(r);
    }
  }
  restoreStaleSrcValidMark();
  cleanupStaleCountryNftTables();
  deleteCountryFlows(ct_.get());
  if (!nl_) return {};
  for (uint8_t family : {AF_INET, AF_INET6}) {
    for (uint32_t table : {kTableMesh, kTableInfraBypass, kTableCountryInclude}) {
      auto routes = netlink::RouteList(*nl_, family, table);
      if (!routes || routes->empty()) continue;
      (void)netlink::RouteApply(*nl_, netlink::RouteOp::kDel, *routes);
    }
  }
  return {};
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

// ---- country split

base::Error linuxRouter::SetCountrySplit(CountrySplitMode mode,
                                         const std::vector<std::string>& prefixes,
                                         std::optional<base::Addr> exitPeerIP) {
  std::lock_guard<std::mutex> lk(mu);
  if (mode != CountrySplitMode::kInclude && mode != CountrySplitMode::kExclude) {
    return base::Errorf("country-split: unknown mode {}", base::Quote(CountrySplitModeText(mode)));
  }
  // A cleaned-up router belongs to a torn-down connection: its cfg names tables and an
  // interface that may be another connection's by now.
  if (!configured) return base::Error::New("router not configured");
  if (prefixes.empty()) {
    teardownCountrySplitLocked();
    return {};
  }
  if (mode == CountrySplitMode::kInclude && !exitPeerIP) {
    return base::Error::New("country-split: include mode requires peer IP");
  }
  if (prefixes.size() > kMaxCountrySplitPrefixes) {
    return base::Errorf("country-split: {} prefixes, more than {}", prefixes.size(),
                        kMaxCountrySplitPrefixes);
  }
  auto ifname = IfName::Parse(cfg.InterfaceName);
  if (!ifname) return ifname.Err();

  countryFamilies f = splitCountryCIDRsByFamily(prefixes);
  if (mode == CountrySplitMode::kExclude) {
    // Without a native default the listed traffic has nowhere to go but the tunnel it is
    // meant to avoid.
    f.drop4 = !f.v4.empty() && !hasNativeDefaultInMain(false);
    f.drop6 = !f.v6.empty() && !hasNativeDefaultInMain(true);
  }

  // A refresh keeps the installed split until the new one takes its place in one transaction;
  // a first install or a change of mode starts from nothing.
  const bool refresh = countrySplitActive && countrySplitMode == mode;
  if (!refresh) {
    teardownCountrySplitLocked(/*keepTables=*/true);
    raiseSrcValidMarkLocked();
  }
  if (auto err = applyCountrySplitLocked(mode, f, *ifname, refresh)) {
    if (!refresh) teardownCountrySplitLocked();
    return err;
  }

  const auto n = static_cast<int64_t>(prefixes.size());
  const uint32_t table = mode == CountrySplitMode::kInclude ? kTableCountryInclude : kTableMain;
  countrySplitActive = true;
  countrySplitMode = mode;
  countryTotal.store(n);
  countryAdded.store(n);
  log::Info("country-split classifier applied",
            {{"cidr_count", n}, {"mode", CountrySplitModeText(mode)}, {"target_table", table}});
  return {};
}

// The routes and mark rules first, so that nothing is marked before its path exists, then the
// NAT table and the classifier in one nft run. What is there already stays.
base::Error linuxRouter::applyCountrySplitLocked(CountrySplitMode mode, const countryFamilies& f,
                                                 const IfName& ifname, bool refresh) {
  const bool include = mode == CountrySplitMode::kInclude;
  if (include) {
    if (auto err = addIncludeDefaultRoutesLocked()) return err;
  }
  if (auto err = addCountryMarkRulesLocked(include ? kTableCountryInclude : kTableMain)) {
    return err;
  }
  NftScript s;
  appendCountryNat(s, mode, cfg, ifname, /*replace=*/!refresh);
  appendClassifier(s, f, srcValidMarkRaised, /*replace=*/!refresh);
  countryFlowsMarked = true;
  // Taken before this run moves it on: unchanged since the last load, nobody else has touched
  // the ruleset in between.
  const std::optional<uint32_t> genBefore =
      refresh && ct_ ? rulesetGen(*ct_) : std::optional<uint32_t>();
  if (auto err = runNft(s)) return base::Wrapf(err, "nft apply country-split ruleset");
  if (auto err = loadCountrySetsLocked(f, refresh, genBefore)) {
    return base::Wrapf(err, "nft apply country-split ruleset");
  }
  return {};
}

base::Error linuxRouter::loadCountrySetsLocked(const countryFamilies& f, bool refresh,
                                               std::optional<uint32_t> genBefore) {
  if (!ct_) return base::Error::New("no netfilter netlink socket");
  auto want = countryWantedElements(f);
  if (!want) return want.Err();
  if (refresh) {
    auto err = updateCountrySetsLocked(*want, genBefore);
    if (!err) {
      rememberCountrySetsLocked(std::move(*want));
      return {};
    }
    // The refill below gives the same sets whatever they held.
    log::Debug("country-split: set update failed, refilling the sets", {{"error", err}});
  }
  netlink::NftSetBatch b;
  const std::string_view t = kCountryClassifierTable.Text();
  b.FlushSet(NFPROTO_INET, t, kCountrySetV4);
  b.FlushSet(NFPROTO_INET, t, kCountrySetV6);
  b.PutElements(NFPROTO_INET, t, kCountrySetV4, false, (*want)[0]);
  b.PutElements(NFPROTO_INET, t, kCountrySetV6, true, (*want)[1]);
  std::vector<uint8_t> bytes = b.Finish();
  if (auto err = ct_->DoNetfilterBatch(bytes)) {
    forgetCountrySetsLocked();
    return err;
  }
  rememberCountrySetsLocked(std::move(*want));
  return {};
}

// A refresh changes only the elements that differ between what the sets hold and the new
// list: a list that differs by 1% costs the kernel 1% of a full refill, in one transaction all
// the same. What the sets hold is what the last load left while the ruleset has not moved
// since (the batch is refused if it moves now), else what the kernel lists; elements added
// behind the router's back are among those taken out.
base::Error linuxRouter::updateCountrySetsLocked(const countryElements& want,
                                                 std::optional<uint32_t> genBefore) {
  std::optional<uint32_t> gen;
  countryElements listed;
  const countryElements* have = &countryElems;
  if (countryGen && genBefore && *genBefore == *countryGen) {
    gen = rulesetGen(*ct_);
    if (!gen) return base::Error::New("no ruleset generation");
  } else {
    auto got = countrySetElements(*ct_);
    if (!got) return got.Err();
    listed = std::move(*got);
    have = &listed;
  }
  netlink::NftSetBatch b(gen);
  const std::string_view t = kCountryClassifierTable.Text();
  for (bool v6 : {false, true}) {
    const std::string_view set = v6 ? kCountrySetV6 : kCountrySetV4;
    auto d = netlink::DiffElements((*have)[v6], want[v6]);
    b.PutElements(NFPROTO_INET, t, set, v6, d.del, /*del=*/true);
    b.PutElements(NFPROTO_INET, t, set, v6, d.add);
  }
  if (b.Commands() == 0) return {};
  std::vector<uint8_t> bytes = b.Finish();
  return ct_->DoNetfilterBatch(bytes);
}

// The generation is read just after the batch: a change by someone else in between would be
// taken for this load's own.
void linuxRouter::rememberCountrySetsLocked(countryElements elems) {
  countryElems = std::move(elems);
  countryGen = rulesetGen(*ct_);
}

void linuxRouter::forgetCountrySetsLocked() {
  countryElems = {};
  countryGen.reset();
}

base::Error linuxRouter::addIncludeDefaultRoutesLocked() {
  auto link = linkByName(cfg.InterfaceName);
  if (!link) {
    return base::Wrapf(link.Err(), "include-mode: interface {} not found",
                       base::Quote(cfg.InterfaceName));
  }
  auto err =
      routeAdd(meshRoute(defaultPrefix(false), link->Index, cfg.ClientIP, kTableCountryInclude));
  if (err && !err.Is(base::ErrorKind::kExists)) {
    return base::Wrapf(err, "include-mode: add default in table {}", kTableCountryInclude);
  }
  if (cfg.ClientIPv6) {
    auto err6 = routeAdd(
        meshRoute(defaultPrefix(true), link->Index, *cfg.ClientIPv6, kTableCountryInclude));
    if (err6 && !err6.Is(base::ErrorKind::kExists)) {
      log::Warn("include-mode: add default v6 in table failed (non-fatal)", {{"error", err6}});
    }
  }
  return {};
}

base::Error linuxRouter::addCountryMarkRulesLocked(uint32_t table) {
  auto err = ruleAdd(markRule(AF_INET, table));
  if (err && !err.Is(base::ErrorKind::kExists)) {
    return base::Wrapf(err, "add country-split ip rule (fwmark {} pref {} → table {})",
                       fmt::format("0x{:x}", kFwMark), kPrioCountryMark, table);
  }
  auto err6 = ruleAdd(markRule(AF_INET6, table));
  if (err6 && !err6.Is(base::ErrorKind::kExists)) {
    log::Warn("add country-split ip6 rule failed (non-fatal)", {{"error", err6}});
  }
  return {};
}

bool linuxRouter::hasNativeDefaultInMain(bool v6) {
  if (!nl_) return true;
  // Without the mesh interface every interface is native.
  int meshIndex = -1;
  if (auto link = linkByName(cfg.InterfaceName)) meshIndex = link->Index;
  auto routes = netlink::RouteList(*nl_, v6 ? AF_INET6 : AF_INET, kTableMain);
  if (!routes) return true;
  for (const auto& r : *routes) {
    // A blackhole or unreachable default is no path.
    if (r.Type != RTN_UNICAST || r.LinkIndex == meshIndex) continue;
    if (!r.Dst.Valid() || r.Dst.Bits() == 0) return true;
  }
  return false;
}

void linuxRouter::raiseSrcValidMarkLocked() {
  if (srcValidMarkRaised) return;
  auto on = readSrcValidMark();
  if (!on || *on) return;
  // Recorded before it changes, so that no crash leaves it changed without a record.
  NftScript rec;
  rec.Line("add table inet {}", kCountryClassifierTable)
      .Line("add set inet {} {} { type mark; }", kCountryClassifierTable, kSrcValidMarkRecord);
  if (auto err = runNft(rec)) {
    log::Warn(
        "country-split: src_valid_mark not raised, strict reverse-path filtering drops replies",
        {{"error", err}});
    return;
  }
  if (auto err = writeSrcValidMark(true)) {
    log::Warn(
        "country-split: src_valid_mark not raised, strict reverse-path filtering drops replies",
        {{"error", err}});
    return;
  }
  srcValidMarkRaised = true;
}

base::Error linuxRouter::ClearCountrySplit() {
  std::lock_guard<std::mutex> lk(mu);
  teardownCountrySplitLocked();
  return {};
}

void linuxRouter::teardownCountrySplitLocked(bool keepTables) {
  for (uint32_t table : {kTableMain, kTableCountryInclude}) {
    for (uint8_t family : {AF_INET, AF_INET6}) (void)ruleDel(markRule(family, table));
  }
  deleteIncludeDefaultRouteLocked();
  if (!keepTables) {
    // Put back before its record goes with the tables.
    if (srcValidMarkRaised) {
      if (auto err = writeSrcValidMark(false)) {
        log::Warn("country-split: put back src_valid_mark", {{"error", err}});
      }
      srcValidMarkRaised = false;
    }
    cleanupStaleCountryNftTables();
    if (countryFlowsMarked) {
      deleteCountryFlows(ct_.get());
      countryFlowsMarked = false;
    }
  }
  forgetCountrySetsLocked();
  countrySplitActive = false;
  countrySplitMode = CountrySplitMode::kNone;
  countryAdded.store(0);
  countryTotal.store(0);
}

void linuxRouter::deleteIncludeDefaultRouteLocked() {
  auto link = linkByName(cfg.InterfaceName);
  if (!link) return;
  (void)routeDel(devRoute(defaultPrefix(false), link->Index, kTableCountryInclude));
  (void)routeDel(devRoute(defaultPrefix(true), link->Index, kTableCountryInclude));
}

// ---- infrastructure bypass

base::Error linuxRouter::SetInfraBypass(const std::vector<base::Addr>& addrs) {
  std::lock_guard<std::mutex> lk(mu);
  std::map<std::string, base::Addr> want4, want6;
  for (const auto& a : addrs) {
    base::Addr u = a.Unmap();
    if (u.Is4()) {
      want4.emplace(u.String(), u);
    } else if (u.Is6()) {
      want6.emplace(u.String(), u);
    }
  }
  if (!infraBypassRoutes) infraBypassRoutes.emplace();
  for (auto it = infraBypassRoutes->begin(); it != infraBypassRoutes->end();) {
    if (want4.count(it->first) > 0 || want6.count(it->first) > 0) {
      ++it;
      continue;
    }
    if (auto a = base::Addr::Parse(it->first)) (void)routeDel(bypassRoute(*a, it->second, 0));
    it = infraBypassRoutes->erase(it);
  }
  if (auto err = applyInfraBypassFamilyLocked(want4, false)) return err;
  if (auto err = applyInfraBypassFamilyLocked(want6, true)) {
    log::Debug("infra bypass v6: skipped", {{"error", err}});
  }
  return {};
}

base::Error linuxRouter::applyInfraBypassFamilyLocked(const std::map<std::string, base::Addr>& want,
                                                      bool v6) {
  bool& active = v6 ? infraBypassActiveV6 : infraBypassActive;
  if (want.empty()) {
    if (active) {
      if (auto err = ruleDel(infraBypassRule(v6))) {
        log::Debug("infra bypass: rule del (empty desired)", {{"error", err}});
      }
      active = false;
    }
    return {};
  }
  auto gw = defaultGateway(v6);
  if (!gw) return base::Wrapf(gw.Err(), "infra bypass: get default gateway");
  log::Debug("infra bypass: applying", {{"gw", gw->addr.String()},
                                        {"iface", gw->link.Name},
                                        {"want_ips", static_cast<int64_t>(want.size())},
                                        {"v6", v6}});
  if (!active) {
    // A rule an earlier run left behind serves as well as a new one.
    if (auto err = ruleAdd(infraBypassRule(v6)); err && !err.Is(base::ErrorKind::kExists)) {
      return base::Wrapf(err, "infra bypass: rule add");
    }
    active = true;
  }
  for (const auto& [text, a] : want) {
    if (v6 ? (!a.Is6() || a.Is4In6()) : !a.Is4()) continue;
    if (auto err = routeReplace(bypassRoute(a, gw->addr, gw->link.Index))) {
      // A route recorded earlier keeps its record, so the clean-up still finds it.
      log::Warn("infra bypass: route replace", {{"error", err}, {"ip", text}});
      continue;
    }
    (*infraBypassRoutes)[text] = gw->addr;
  }
  return {};
}

base::Result<linuxRouter::Gateway> linuxRouter::defaultGateway(bool v6) {
  if (!nl_) return nlErr_;
  auto routes = netlink::RouteList(*nl_, v6 ? AF_INET6 : AF_INET, kTableMain);
  if (!routes) return routes.Err().Wrap(v6 ? "list main v6 routes" : "list main routes");
  const netlink::Route* best = nullptr;
  for (const auto& r : *routes) {
    bool isDefault =
        r.Dst.Bits() == 0 && r.Dst.Address().IsUnspecified() && r.Dst.Address().Is6() == v6;
    if (!isDefault || !r.Gateway.Valid() || r.LinkIndex <= 0) continue;
    auto link = linkByIndex(r.LinkIndex);
    if (!link || link->Name == kMeshIfName) continue;
    if (best == nullptr || r.Priority < best->Priority) best = &r;
  }
  if (best == nullptr) {
    return base::Error::New(v6 ? "no usable IPv6 default route in main table"
                               : "no usable IPv4 default route in main table");
  }
  auto link = linkByIndex(best->LinkIndex);
  if (!link) return base::Wrapf(link.Err(), "link by index {}", best->LinkIndex);
  return Gateway{best->Gateway, *link};
}

base::Error linuxRouter::ClearInfraBypass() {
  std::lock_guard<std::mutex> lk(mu);
  clearInfraBypassLocked();
  return {};
}

void linuxRouter::clearInfraBypassLocked() {
  if (infraBypassRoutes) {
    for (const auto& [text, gw] : *infraBypassRoutes) {
      if (auto a = base::Addr::Parse(text)) (void)routeDel(bypassRoute(*a, gw, 0));
    }
  }
  infraBypassRoutes.reset();
  if (infraBypassActive) {
    if (auto err = ruleDel(infraBypassRule(false))) {
      log::Debug("infra bypass: rule del on clear", {{"error", err}});
    }
    infraBypassActive = false;
  }
  if (infraBypassActiveV6) {
    if (auto err = ruleDel(infraBypassRule(true))) {
      log::Debug("infra bypass v6: rule del on clear", {{"error", err}});
    }
    infraBypassActiveV6 = false;
  }
}

}  // namespace

base::Error ExecNft(const NftScript& script) {
  if (script.Err()) return base::Wrapf(script.Err(), "nft");
  base::ExecOptions opts;
  opts.stdinText = script.Text();
  opts.timeout = kNftTimeout;
  auto r = base::Exec(base::Context::Background(), {"nft", "-f", "-"}, opts);
  if (r.err) {
    return base::Error::WithCause(fmt::format("nft: {}: {}", r.err.Message(), collectedOutput(r)),
                                  r.err);
  }
  return {};
}

std::string ConsumedPrefixCutOff(const base::Prefix& prefix, const std::vector<NativeAddr>& keep) {
  if (!prefix.Valid()) return {};
  auto h = netlink::Handle::Open(NETLINK_ROUTE);
  if (!h) return {};
  const bool v6 = !prefix.Address().Is4();
  const uint8_t family = v6 ? AF_INET6 : AF_INET;
  auto mainRoutes = netlink::RouteList(**h, family, kTableMain);
  if (!mainRoutes) return {};
  auto bypass = netlink::RouteList(**h, family, kTableInfraBypass);

  std::vector<NativeAddr> check = keep;
  // The uplink's gateway and the host's own addresses on it: on a cloud host with a /32 and
  // an on-link gateway, main reaches even those only by the default route.
  for (const auto& r : *mainRoutes) {
    if (r.Dst.Bits() != 0 || r.Type != RTN_UNICAST || r.LinkIndex <= 0) continue;
    if (r.Gateway.Valid()) check.push_back({r.Gateway, "the default gateway"});
    if (auto addrs = netlink::AddrList(**h, family, r.LinkIndex)) {
      for (const auto& a : *addrs) {
        if (a.Scope == RT_SCOPE_UNIVERSE)
          check.push_back({a.Local.Address(), "the host's own address"});
      }
    }
  }
  const base::Prefix net = prefix.Masked();
  for (const auto& k : check) {
    const base::Addr a = k.addr.Unmap();
    if (!a.Valid() || a.Is4() == v6 || !net.Contains(a)) continue;
    // The bypass table keeps its host routes outside the mesh whatever 7170 holds.
    if (bypass && std::any_of(bypass->begin(), bypass->end(),
                              [&](const netlink::Route& r) { return r.Dst.Contains(a); })) {
      continue;
    }
    int best = -1;
    for (const auto& r : *mainRoutes) {
      if (r.Dst.Contains(a)) best = std::max(best, r.Dst.Bits());
    }
    // Rule 2020 lets main's specific routes win over a consumed prefix, never its default.
    if (best == 0) {
      return fmt::format("it covers {} {}, which the host reaches only by its default route",
                         k.what, a.String());
    }
  }
  return {};
}

base::Result<HostRoutes> ReadHostRoutes() {
  auto h = netlink::Handle::Open(NETLINK_ROUTE);
  if (!h) return h.Err().Wrap("read host routes");
  HostRoutes out;
  std::map<int, std::string> names;
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    auto routes = netlink::RouteList(**h, family, kTableMain);
    if (!routes) {
      // A kernel without IPv6 has no IPv6 table to list.
      if (family == AF_INET6) continue;
      return routes.Err().Wrap("list main routes");
    }
    for (const auto& r : *routes) {
      if (r.Type != RTN_UNICAST || r.LinkIndex <= 0) continue;
      auto name = names.find(r.LinkIndex);
      if (name == names.end()) {
        auto link = netlink::LinkByIndex(**h, r.LinkIndex);
        name = names.emplace(r.LinkIndex, link ? link->Name : std::to_string(r.LinkIndex)).first;
      }
      if (name->second == kMeshIfName) continue;
      if (r.Dst.Bits() == 0) {
        if (r.Gateway.Valid()) out.defaultGateways.push_back(r.Gateway);
      } else if (!r.Gateway.Valid()) {
        out.connected.push_back({r.Dst.Masked(), name->second});
      }
    }
  }
  return out;
}

std::shared_ptr<Router> New() {
  return std::make_shared<linuxRouter>();
}

}  // namespace vover::tunroute
