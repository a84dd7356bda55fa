// The country-split classifier: the nft classifier and NAT tables, the sets' elements over
// nf_tables netlink, the mark rules and routes, src_valid_mark, and the teardown of all that.
#include <fcntl.h>
#include <linux/netfilter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "netlink/conntrack.hpp"
#include "netlink/nft_set_codec.hpp"
#include "tunroute/cidrext.hpp"
#include "tunroute/linux_router_impl.hpp"

namespace vover::tunroute::detail {

namespace {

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

constexpr std::string_view kCountrySetV4 = "country_v4";
constexpr std::string_view kCountrySetV6 = "country_v6";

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

}  // namespace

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

}  // namespace vover::tunroute::detail
