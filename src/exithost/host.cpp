/*
 * Carries out an exit node's host work: switching on IPv4 and IPv6 forwarding under /proc/sys,
 * installing and repairing the nftables NAT tables, and keeping records of those changes in the
 * state folder. EnsureAdvertiseExit, TeardownAdvertiseExit, Reconcile and Journal each take mu_
 * and then call the helpers ending in Locked, which expect the lock to be held already. Programs
 * run only through opts_.run, and PATH lookups and the uplink test go through opts_ as well; the
 * constructor fills in the real functions for any that are absent. EnsureAdvertiseExit stores the
 * interface, subnet and nft listings that Reconcile compares against later to repair drift, and
 * TeardownAdvertiseExit clears them.
 */
#include "exithost/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "netlink/route.hpp"

namespace vover::exithost {

namespace {

// The most of a program's output that goes into an error text.
constexpr size_t kOutputMax = 4096;

// Error text shaped like a PATH lookup failure, with kind kNotFound so callers can test for it.
base::Error notOnPath(const std::string& prog) {
  return base::KindErrorf(base::ErrorKind::kNotFound,
                          "exec: \"{}\": executable file not found in $PATH", prog);
}

// Both streams joined, trimmed and capped at kOutputMax, so one error text stays bounded however
// much a program prints.
std::string collected(const base::ExecResult& r) {
  return base::Truncate(base::TrimSpace(r.stdoutText + r.stderrText), kOutputMax);
}

std::string spaced(const std::vector<std::string>& v) {
  return base::Join(v, " ");
}

// /proc/sys files are written with one write of the whole value.
base::Error writeSysctl(const std::string& path, std::string_view value) {
  // errno from write is saved before close, because close may overwrite it. A write that returns
  // fewer bytes than the value is an error of its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  ssize_t n = ::write(fd, value.data(), value.size());
  int werr = errno;
  ::close(fd);
  if (n < 0) return base::Error::FromErrno(werr, "write " + path);
  if (static_cast<size_t>(n) != value.size()) return base::Errorf("short write to {}", path);
  return {};
}

// Any read failure gives "", so callers' comparisons with "0" or "1" fail and the file counts as
// neither.
std::string readTrimmed(const std::string& path) {
  auto text = base::ReadFile(path, 4096);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

// Keeps first-seen order and drops duplicates: adding "a" to ["a","b"] leaves it unchanged.
void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

// Any failure along the way (socket, route or link lookup) reads as no uplink. The name checks are
// prefix tests, since rfind at position 0 matches only at the start: "tun0" and "zelk1" are
// rejected, "eth0" passes.
bool HasIPv6Uplink() {
  auto h = netlink::Handle::Open(NETLINK_ROUTE);
  if (!h) return false;
  // Parsed once per process; the route the kernel would pick for this address decides which
  // interface counts as the uplink.
  static const base::Addr kGlobal = *base::Addr::Parse("2000::");
  auto route = netlink::RouteGet(**h, kGlobal);
  // A link index of 0 names no interface, so there is nothing to inspect.
  if (!route || route->LinkIndex == 0) return false;
  auto link = netlink::LinkByIndex(**h, route->LinkIndex);
  if (!link) return false;
  const std::string& name = link->Name;
  return name != "lo" && name.rfind("tun", 0) != 0 && name.rfind("zelk", 0) != 0;
}

// Only members left empty in opts are replaced, so tests can inject any subset of the three
// functions.
ExitHost::ExitHost(HostOptions opts) : opts_(std::move(opts)) {
  if (!opts_.run) {
    opts_.run = [](const std::vector<std::string>& argv, const std::string& stdinText,
                   base::Duration timeout) {
      base::ExecOptions o;
      o.stdinText = stdinText;
      o.timeout = timeout;
      // A background context: the run is bounded only by the timeout passed in.
      return base::Exec(base::Context::Background(), argv, o);
    };
  }
  if (!opts_.lookPath) opts_.lookPath = [](const std::string& p) { return base::LookPath(p); };
  if (!opts_.hasIPv6Uplink) opts_.hasIPv6Uplink = HasIPv6Uplink;
}

base::ExecResult ExitHost::run(const std::vector<std::string>& argv, const std::string& stdinText) {
  // Every program run gets the same kProgramTimeout.
  return opts_.run(argv, stdinText, kProgramTimeout);
}

bool ExitHost::onPath(const std::string& program) {
  return opts_.lookPath(program);
}

bool ExitHost::ipv6Uplink() {
  return opts_.hasIPv6Uplink();
}

// ---- NAT

base::Error ExitHost::runExitNft(const tunroute::NftScript& script) {
  // A script that failed while being built is never handed to nft.
  if (script.Err()) return base::Wrapf(script.Err(), "nft");
  // "-f -" makes nft read the script from standard input, so no temporary file is needed.
  auto r = run({"nft", "-f", "-"}, script.Text());
  if (r.err) {
    // The program's own output is appended so the message shows nft's reason, while the cause
    // stays the exec error.
    return base::Error::WithCause(fmt::format("nft: {}: {}", r.err.Message(), collected(r)), r.err);
  }
  return {};
}

std::optional<std::string> ExitHost::listNatTable(bool v6) {
  // Any failure, a missing table included, gives nullopt rather than an error.
  auto r = run({"nft", "list", "table", v6 ? "ip6" : "ip", std::string(kExitNatTableName)});
  if (r.err) return std::nullopt;
  return r.stdoutText;
}

void ExitHost::rememberNatLocked() {
  // Index 0 holds the ip listing and index 1 the ip6 listing; Reconcile uses the same indexing.
  natListing_[0] = listNatTable(false);
  natListing_[1] = listNatTable(true);
}

base::Error ExitHost::EnsureAdvertiseExit(const std::string& iface, const base::Prefix& subnet) {
  std::lock_guard<std::mutex> lk(mu_);
  // Forwarding is switched on before nft is even looked up, so it stays on when a later step
  // fails.
  if (auto switched = ensureIPForwardLocked(); !switched) {
    return base::Wrapf(switched.Err(), "ip_forward");
  }
  if (!onPath("nft")) {
    return base::Wrapf(notOnPath("nft"), "nft not found (exit-node advertise requires nftables)");
  }
  auto name = tunroute::IfName::Parse(iface);
  if (!name) return name.Err();
  const base::Prefix net = subnet.Masked();
  if (base::Error err = runExitNft(ExitNatScript(*name, net))) {
    return base::Wrapf(err, "apply exit nft ruleset");
  }
  log::Info("exit-node advertise: NAT installed (dual-stack)",
            {{"team_subnet", net.String()},
             {"team_subnet_v6", std::string(kMeshIPv6Prefix)},
             {"tun_iface", iface}});
  // Stored only after the ruleset applied; if an earlier step fails, Reconcile has nothing of this
  // call to repair.
  natIface_ = iface;
  natSubnet_ = net;
  rememberNatLocked();
  return {};
}

void ExitHost::TeardownAdvertiseExit() {
  std::lock_guard<std::mutex> lk(mu_);
  // Cleared before the nft check, so Reconcile stops repairing even when nft is absent and the
  // tables cannot be deleted.
  natIface_.clear();
  natListing_ = {};
  if (!onPath("nft")) return;
  // A table that is already gone is fine.
  (void)runExitNft(ExitNatDeleteScript(false));
  (void)runExitNft(ExitNatDeleteScript(true));
}

ReconcileReport ExitHost::Reconcile(const std::string& iface) {
  ReconcileReport rep;
  std::lock_guard<std::mutex> lk(mu_);
  // An empty natIface_ means no successful install is outstanding, and only the forwarding part
  // runs.
  if (!natIface_.empty()) {
    auto name = tunroute::IfName::Parse(natIface_);
    for (bool v6 : {false, true}) {
      auto now = listNatTable(v6);
      const auto& want = natListing_[v6 ? 1 : 0];
      // A table that could not be listed right after the install is only checked for presence.
      bool drifted = !now || (want && *now != *want);
      // An interface name that no longer parses leaves the drift unrepaired, since no script can
      // be built.
      if (!drifted || !name) continue;
      if (base::Error err = runExitNft(ExitNatFamilyScript(*name, natSubnet_, v6))) {
        log::Warn("exit-node: NAT ruleset repair failed",
                  {{"error", err}, {"family", v6 ? "ip6" : "ip"}});
        continue;
      }
      // The listing after repair becomes the new baseline, so a repaired table is not reported
      // again next time.
      natListing_[v6 ? 1 : 0] = listNatTable(v6);
      rep.natRepaired.push_back(v6 ? "ip6" : "ip");
    }
  }
  // Failures here are logged, not returned, so the forwarding step below still runs.
  if (auto switched = ensureIPForwardLocked()) {
    rep.sysctlRepaired = std::move(*switched);
  } else {
    log::Warn("exit-node: forwarding settings", {{"error", switched.Err()}});
  }
  rep.forwarding = ensureExitForwardingLocked(iface);
  return rep;
}

// ---- forwarding settings

base::Result<bool> ExitHost::ensureSysctlEnabled(const std::string& path, const std::string& name) {
  // Returns false when the value is already 1 and true after writing it; any other value, after
  // trimming, is overwritten with 1.
  auto text = base::ReadFile(path, 4096);
  if (!text) return base::Wrapf(text.Err(), "read {}", path);
  if (base::TrimSpace(*text) == "1") return false;
  log::Warn("exit-node advertise: enabling forwarding (was 0)", {{"sysctl", name}});
  if (base::Error err = writeSysctl(path, "1\n")) return base::Wrapf(err, "write {}=1", path);
  return true;
}

// Forwarding on an interface stops its router advertisements unless accept_ra is 2: the
// kernel drops the RA-learned default route at once and never takes a new one. So every
// interface that still forwards nothing and takes advertisements (accept_ra 1) gets 2 first,
// which keeps its RA behaviour as it was.
void ExitHost::raiseAcceptRALocked(SysctlRecord* rec) {
  // No conf folder (no IPv6, or a fixture tree without it) means nothing to change.
  const std::string conf = opts_.procSys + "/net/ipv6/conf";
  DIR* d = ::opendir(conf.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorted so interfaces are handled and logged in the same order on every run, whatever readdir
  // returns.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string dir = conf + "/" + n;
    // Only an exact forwarding 0 with accept_ra 1 qualifies; unreadable files read as "" and are
    // skipped.
    if (readTrimmed(dir + "/forwarding") != "0" || readTrimmed(dir + "/accept_ra") != "1") {
      continue;
    }
    if (base::Error err = writeSysctl(dir + "/accept_ra", "2\n")) {
      log::Warn("exit-node advertise: keep router advertisements", {{"error", err}, {"iface", n}});
      continue;
    }
    // Only interfaces whose write succeeded are recorded, each with its former value 1.
    rec->acceptRA.emplace(n, std::string(1, '1'));
  }
}

base::Result<std::vector<std::string>> ExitHost::ensureIPForwardLocked() {
  SysctlRecord changed;
  auto v4 = ensureSysctlEnabled(opts_.procSys + "/net/ipv4/ip_forward", "net.ipv4.ip_forward");
  // An IPv4 failure ends the call, while an IPv6 failure below is only logged.
  if (!v4) return v4.Err();
  if (*v4) changed.forwardingEnabled.push_back("net.ipv4.ip_forward");
  if (ipv6Uplink()) {
    const std::string all = opts_.procSys + "/net/ipv6/conf/all/forwarding";
    // accept_ra is raised only while global v6 forwarding is still off, that is, before this call
    // turns it on.
    if (readTrimmed(all) != "1") raiseAcceptRALocked(&changed);
    auto v6 = ensureSysctlEnabled(all, "net.ipv6.conf.all.forwarding");
    if (!v6) {
      log::Warn("exit-node advertise: v6 forwarding not enabled", {{"error", v6.Err()}});
    } else if (*v6) {
      changed.forwardingEnabled.push_back("net.ipv6.conf.all.forwarding");
    }
  }
  // A run that changed nothing writes no record and logs nothing.
  if (!changed.forwardingEnabled.empty() || !changed.acceptRA.empty()) {
    saveSysctlRecordLocked(changed);
  }
  // Interfaces whose accept_ra was raised go only to the record; the caller gets just the
  // forwarding names.
  return changed.forwardingEnabled;
}

void ExitHost::saveSysctlRecordLocked(const SysctlRecord& add) {
  std::vector<std::string> raised;
  for (const auto& [n, _] : add.acceptRA) raised.push_back(n);
  // With no state folder the change is still logged, with an empty record path, but nothing is
  // written.
  const std::string path =
      opts_.stateDir.empty() ? std::string() : opts_.stateDir + "/" + kSysctlRecordFile;
  // Left on after the exit ends, as forwarding must be for the mesh; the record says what the
  // host now does.
  log::Info("exit-node advertise: forwarding enabled and left on",
            {{"forwarding", spaced(add.forwardingEnabled)},
             {"accept_ra_raised", spaced(raised)},
             {"record", path}});
  if (path.empty()) return;
  SysctlRecord rec;
  if (auto text = base::ReadFile(path, 1 << 20)) {
    // A missing or undecodable record is replaced by one holding only this change.
    if (auto old = DecodeSysctlRecord(*text)) rec = std::move(*old);
  }
  for (const auto& n : add.forwardingEnabled) addOnce(rec.forwardingEnabled, n);
  // The value an interface had before the first change is the one worth keeping.
  for (const auto& [n, v] : add.acceptRA) rec.acceptRA.emplace(n, v);
  // Written atomically, so a crash leaves either the old record or the new one.
  if (base::Error err = base::WriteFileAtomic(path, EncodeSysctlRecord(rec))) {
    log::Warn("exit-node advertise: save forwarding record", {{"error", err}});
  }
}

// ---- the forwarding journal

void ExitHost::loadJournalLocked() {
  if (journalLoaded_) return;
  // Set before any read, so a missing or bad file is tried only once per object and journal_ then
  // starts empty.
  journalLoaded_ = true;
  if (opts_.stateDir.empty()) return;
  const std::string path = opts_.stateDir + "/" + kForwardingJournalFile;
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) {
    // No file is the normal state when nothing is recorded, so only other errors are logged.
    if (!text.Err().Is(base::ErrorKind::kNotFound)) {
      log::Warn("exit-node: read record of firewall changes", {{"error", text.Err()}});
    }
    return;
  }
  auto j = DecodeJournal(*text);
  if (!j) {
    // Kept aside for the administrator rather than overwritten by the next change.
    const std::string aside = path + ".bad";
    log::Warn("exit-node: record of firewall changes unreadable, set aside",
              {{"error", j.Err()}, {"path", aside}});
    // A failed rename leaves the bad file where it is; the next save then overwrites it.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      log::Warn("exit-node: set aside record of firewall changes",
                {{"error", base::Error::FromErrno(errno, "rename " + path)}});
    }
    return;
  }
  journal_ = std::move(*j);
}

void ExitHost::saveJournalLocked() {
  if (opts_.stateDir.empty()) return;
  const std::string path = opts_.stateDir + "/" + kForwardingJournalFile;
  // An empty journal means nothing is left to undo, so the file is removed; a file already gone is
  // fine.
  if (journal_.Empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Warn("exit-node: remove record of firewall changes",
                {{"error", base::Error::FromErrno(errno, "unlink " + path)}});
    }
    return;
  }
  // Written atomically, so a crash never leaves a half-written record for the clean-up to decode.
  if (base::Error err = base::WriteFileAtomic(path, EncodeJournal(journal_))) {
    log::Warn("exit-node: save record of firewall changes", {{"error", err}});
  }
}

ForwardingJournal ExitHost::Journal() {
  std::lock_guard<std::mutex> lk(mu_);
  loadJournalLocked();
  // A copy returned under the lock, loading the file on first use like every other journal access.
  return journal_;
}

}  // namespace vover::exithost
