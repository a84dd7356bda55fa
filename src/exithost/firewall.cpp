// The host firewall's side of an offered exit: the accept rules for the mesh interface in each
// iptables backend (Docker's DOCKER-USER, or a FORWARD chain whose policy is DROP), firewalld's
// trusted zone (runtime configuration only) and ufw's route rules, and their removal.
#include <algorithm>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "exithost/host.hpp"
#include "log/log.hpp"

namespace vover::exithost {

namespace {

constexpr char kDockerUser[] = "DOCKER-USER";
constexpr char kForward[] = "FORWARD";
// iptables' exit status for a rule (or chain) that is not there, for -C and -D alike; every
// other failure is an error.
constexpr int kIptablesAbsent = 1;

std::string collectedOutput(const base::ExecResult& r) {
  return base::Truncate(base::TrimSpace(r.stdoutText + r.stderrText), 4096);
}

void addManager(std::vector<std::string>& list, const char* name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

}  // namespace

// ---- iptables

bool ExitHost::legacyTableListed(bool v6) {
  // Listing a legacy table creates it: the filter table is only looked at when it exists.
  auto text =
      base::ReadFile(opts_.procNet + (v6 ? "/ip6_tables_names" : "/ip_tables_names"), 1 << 16);
  if (!text) return false;
  for (const auto& line : base::Split(*text, '\n')) {
    if (base::TrimSpace(line) == "filter") return true;
  }
  return false;
}

std::vector<ExitHost::IptBackend> ExitHost::iptablesBins() {
  std::vector<IptBackend> out;
  for (bool v6 : {false, true}) {
    const std::string base = v6 ? "ip6tables" : "iptables";
    bool nft = onPath(base + "-nft"), legacy = onPath(base + "-legacy");
    if (nft) out.push_back({base + "-nft", v6, false});
    if (legacy && legacyTableListed(v6)) out.push_back({base + "-legacy", v6, true});
    if (nft || legacy || !onPath(base)) continue;
    // Only the plain name: its version line tells the backend (old releases have no nft one).
    auto ver = run({base, "-V"});
    bool isNft = (ver.stdoutText + ver.stderrText).find("nf_tables") != std::string::npos;
    if (isNft || legacyTableListed(v6)) out.push_back({base, v6, !isNft});
  }
  return out;
}

bool ExitHost::iptChainExists(const std::string& bin, const std::string& chain) {
  return !run({bin, "-n", "-L", chain}).err;
}

bool ExitHost::iptForwardPolicyDrop(const std::string& bin) {
  auto r = run({bin, "-n", "-L", kForward});
  return !r.err && r.stdoutText.find("Chain FORWARD (policy DROP") != std::string::npos;
}

base::Result<bool> ExitHost::iptEnsureRuleLocked(const IptRule& rule) {
  std::vector<std::string> check = {rule.bin, "-C", rule.chain};
  for (auto& a : rule.Args()) check.push_back(a);
  auto present = run(check);
  if (!present.err) return false;
  // Only status 1 says "no such rule"; anything else (the xtables lock, the time limit, a
  // backend error) says nothing about the chain, and a blind insert would add a second copy
  // nobody records.
  if (present.exitCode != kIptablesAbsent) {
    return base::Error::WithCause(fmt::format("{} -C {}: {}: {}", rule.bin, rule.chain,
                                              present.err.Message(), collectedOutput(present)),
                                  present.err);
  }
  // Written down before the insert: a crash right after it must not leave a rule nobody
  // removes. A rule that was there before (the administrator's) is never recorded.
  bool recorded = std::find(journal_.iptables.begin(), journal_.iptables.end(), rule) !=
                  journal_.iptables.end();
  if (!recorded) {
    journal_.iptables.push_back(rule);
    saveJournalLocked();
  }
  std::vector<std::string> insert = {rule.bin, "-I", rule.chain};
  for (auto& a : rule.Args()) insert.push_back(a);
  auto r = run(insert);
  if (r.err) {
    if (!recorded) {
      journal_.iptables.erase(std::remove(journal_.iptables.begin(), journal_.iptables.end(), rule),
                              journal_.iptables.end());
      saveJournalLocked();
    }
    return base::Error::WithCause(
        fmt::format("{} -I {}: {}: {}", rule.bin, rule.chain, r.err.Message(), collectedOutput(r)),
        r.err);
  }
  return true;
}

bool ExitHost::iptEnsureForwardAcceptLocked(const std::string& bin, const std::string& chain,
                                            const std::string& iface) {
  bool inserted = false;
  for (const char* dir : {"-i", "-o"}) {
    auto r = iptEnsureRuleLocked({bin, chain, dir, iface});
    if (!r) {
      log::Warn("exit-node: insert forward accept",
                {{"error", r.Err()}, {"bin", bin}, {"chain", chain}, {"dir", dir}});
      continue;
    }
    inserted = inserted || *r;
  }
  return inserted;
}

// ---- firewalld

bool ExitHost::firewalldRunning() {
  if (!onPath("firewall-cmd")) return false;
  auto r = run({"firewall-cmd", "--state"});
  return base::TrimSpace(r.stdoutText) == "running";
}

// Runtime configuration only, and never a reload: a reload drops every other program's
// iptables rules (Docker's among them) and everything else changed at runtime, and a
// permanent change would outlive a crash. A reload or restart by someone else is drift that
// the next reconcile repairs.
base::Result<bool> ExitHost::firewalldEnsureLocked(const std::string& iface) {
  bool changed = false;
  if (run({"firewall-cmd", "--zone=trusted", "--query-interface=" + iface}).err) {
    FirewalldChange before = journal_.firewalld;
    journal_.firewalld.iface = iface;
    journal_.firewalld.addedInterface = true;
    saveJournalLocked();
    auto r = run({"firewall-cmd", "--zone=trusted", "--add-interface=" + iface});
    if (r.err) {
      journal_.firewalld = before;
      saveJournalLocked();
      return base::Error::WithCause(
          fmt::format("firewalld add-interface: {}: {}", r.err.Message(), collectedOutput(r)),
          r.err);
    }
    changed = true;
  }
  if (run({"firewall-cmd", "--zone=trusted", "--query-masquerade"}).err) {
    FirewalldChange before = journal_.firewalld;
    if (journal_.firewalld.iface.empty()) journal_.firewalld.iface = iface;
    journal_.firewalld.addedMasquerade = true;
    saveJournalLocked();
    auto r = run({"firewall-cmd", "--zone=trusted", "--add-masquerade"});
    if (r.err) {
      journal_.firewalld = before;
      saveJournalLocked();
      return base::Error::WithCause(
          fmt::format("firewalld add-masquerade: {}: {}", r.err.Message(), collectedOutput(r)),
          r.err);
    }
    changed = true;
  }
  return changed;
}

// ---- ufw

bool ExitHost::ufwActive() {
  if (!onPath("ufw")) return false;
  auto r = run({"ufw", "status"});
  return r.stdoutText.find("Status: active") != std::string::npos;
}

base::Result<bool> ExitHost::ufwEnsureLocked(const std::string& iface) {
  // What ufw holds already (the administrator's rules are never recorded as ours).
  auto added = run({"ufw", "show", "added"});
  bool changed = false;
  for (const char* dir : {"in", "out"}) {
    UfwRule rule{dir, iface};
    bool recorded = std::find(journal_.ufw.begin(), journal_.ufw.end(), rule) != journal_.ufw.end();
    // Listed: in place already, ours or the administrator's (never recorded as ours then).
    if (!added.err && UfwListsRouteAllow(added.stdoutText, dir, iface)) continue;
    if (!recorded) {
      journal_.ufw.push_back(rule);
      saveJournalLocked();
    }
    auto forget = [&] {
      if (recorded) return;
      journal_.ufw.erase(std::remove(journal_.ufw.begin(), journal_.ufw.end(), rule),
                         journal_.ufw.end());
      saveJournalLocked();
    };
    auto r = run({"ufw", "route", "allow", dir, "on", iface});
    if (r.err) {
      forget();
      return base::Error::WithCause(fmt::format("ufw route allow {} on {}: {}: {}", dir, iface,
                                                r.err.Message(), collectedOutput(r)),
                                    r.err);
    }
    if (UfwSkipped(r.stdoutText + r.stderrText)) {
      // It existed after all: not ours to remove.
      forget();
      continue;
    }
    changed = true;
  }
  return changed;
}

// ---- nftables

ForeignDrop ExitHost::detectForeignForwardDrop() {
  if (!onPath("nft")) return {};
  // Chains only: a listing of the whole ruleset would carry every set element every 30 s.
  auto r = run({"nft", "-j", "list", "chains"});
  if (r.err) return {};
  return FindForeignForwardDrop(r.stdoutText);
}

// ---- the whole integration

ForwardingReport ExitHost::EnsureExitForwarding(const std::string& iface) {
  std::lock_guard<std::mutex> lk(mu_);
  return ensureExitForwardingLocked(iface);
}

ForwardingReport ExitHost::ensureExitForwardingLocked(const std::string& iface) {
  ForwardingReport rep;
  if (iface.empty()) return rep;
  if (auto name = tunroute::IfName::Parse(iface); !name) {
    log::Warn("exit-node: forwarding integration skipped", {{"error", name.Err()}});
    return rep;
  }
  loadJournalLocked();

  struct Seen {
    IptBackend b;
    bool docker = false, forwardDrop = false, ufwOwned = false;
  };
  std::vector<Seen> seen;
  bool docker = false, forwardDrop = false;
  for (const auto& b : iptablesBins()) {
    Seen s{b};
    s.docker = iptChainExists(b.bin, kDockerUser);
    s.forwardDrop = iptForwardPolicyDrop(b.bin);
    s.ufwOwned = iptChainExists(b.bin, b.v6 ? "ufw6-before-forward" : "ufw-before-forward");
    docker = docker || s.docker;
    forwardDrop = forwardDrop || s.forwardDrop;
    seen.push_back(s);
  }
  bool firewalld = firewalldRunning();
  bool ufw = ufwActive();
  if (docker) rep.detected.emplace_back("docker");
  if (forwardDrop && !docker) rep.detected.emplace_back("iptables-forward-drop");
  if (firewalld) rep.detected.emplace_back("firewalld");
  if (ufw) rep.detected.emplace_back("ufw");

  for (const auto& s : seen) {
    if (s.docker) {
      if (iptEnsureForwardAcceptLocked(s.b.bin, kDockerUser, iface)) {
        addManager(rep.applied, "docker");
      }
    } else if (s.forwardDrop && !s.ufwOwned) {
      // A DROP policy drops the packets whatever firewalld's own tables accept: both are
      // walked. Only ufw's FORWARD is left to ufw, which gets route rules below.
      if (iptEnsureForwardAcceptLocked(s.b.bin, kForward, iface)) {
        addManager(rep.applied, "iptables");
      }
    }
  }
  if (firewalld) {
    auto r = firewalldEnsureLocked(iface);
    if (!r) {
      log::Warn("exit-node: firewalld integration failed", {{"error", r.Err()}});
    } else if (*r) {
      addManager(rep.applied, "firewalld");
    }
  }
  if (ufw) {
    auto r = ufwEnsureLocked(iface);
    if (!r) {
      log::Warn("exit-node: ufw integration failed", {{"error", r.Err()}});
    } else if (*r) {
      addManager(rep.applied, "ufw");
    }
  }
  ForeignDrop fd = detectForeignForwardDrop();
  rep.blocker = std::move(fd.blocker);
  rep.hint = std::move(fd.hint);
  return rep;
}

void ExitHost::TeardownExitForwarding(const std::string& iface) {
  std::lock_guard<std::mutex> lk(mu_);
  loadJournalLocked();
  if (journal_.Empty()) return;
  log::Debug("exit-node: removing forwarding rules", {{"tun_iface", iface}});
  // An entry goes only once its change is undone: what failed to go stays recorded, so the
  // next teardown or the clean-up tries again instead of leaving a rule nobody knows of.
  auto failure = [](const base::ExecResult& r) {
    return base::Error::WithCause(fmt::format("{}: {}", r.err.Message(), collectedOutput(r)),
                                  r.err);
  };
  // One deletion per recorded insertion: an identical rule the administrator has is another
  // copy and stays.
  std::vector<IptRule> keptRules;
  for (const auto& rule : journal_.iptables) {
    if (!onPath(rule.bin)) {
      keptRules.push_back(rule);
      continue;
    }
    std::vector<std::string> del = {rule.bin, "-D", rule.chain};
    for (auto& a : rule.Args()) del.push_back(a);
    auto r = run(del);
    // Deleted, or not there any more (removed by someone else, or its chain is gone).
    if (!r.err || r.exitCode == kIptablesAbsent) continue;
    log::Warn("exit-node: remove forward accept",
              {{"error", failure(r)}, {"bin", rule.bin}, {"chain", rule.chain}, {"dir", rule.dir}});
    keptRules.push_back(rule);
  }
  journal_.iptables = std::move(keptRules);
  FirewalldChange& fw = journal_.firewalld;
  // Runtime changes end with firewalld itself; when it is not running there is nothing left.
  if ((fw.addedInterface || fw.addedMasquerade) && firewalldRunning()) {
    if (fw.addedInterface) {
      auto r = run({"firewall-cmd", "--zone=trusted", "--remove-interface=" + fw.iface});
      // A failure that left it out of the zone is as good as a removal.
      if (!r.err ||
          run({"firewall-cmd", "--zone=trusted", "--query-interface=" + fw.iface}).exitCode == 1) {
        fw.addedInterface = false;
      } else {
        log::Warn("exit-node: firewalld remove-interface",
                  {{"error", failure(r)}, {"iface", fw.iface}});
      }
    }
    if (fw.addedMasquerade) {
      auto r = run({"firewall-cmd", "--zone=trusted", "--remove-masquerade"});
      if (!r.err || run({"firewall-cmd", "--zone=trusted", "--query-masquerade"}).exitCode == 1) {
        fw.addedMasquerade = false;
      } else {
        log::Warn("exit-node: firewalld remove-masquerade", {{"error", failure(r)}});
      }
    }
  } else {
    fw.addedInterface = fw.addedMasquerade = false;
  }
  if (!fw.addedInterface && !fw.addedMasquerade) fw = {};
  // ufw deletes its rules whether or not it is active; the rules live in its files. A rule
  // already gone is no failure there ("Could not delete non-existent rule").
  std::vector<UfwRule> keptUfw;
  for (const auto& rule : journal_.ufw) {
    if (!onPath("ufw")) {
      keptUfw.push_back(rule);
      continue;
    }
    auto r = run({"ufw", "route", "delete", "allow", rule.dir, "on", rule.iface});
    if (!r.err) continue;
    log::Warn("exit-node: ufw route delete",
              {{"error", failure(r)}, {"dir", rule.dir}, {"iface", rule.iface}});
    keptUfw.push_back(rule);
  }
  journal_.ufw = std::move(keptUfw);
  saveJournalLocked();
}

}  // namespace vover::exithost
