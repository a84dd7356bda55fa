#pragma once

// The host work of an offered exit: IPv4 and IPv6 forwarding, the NAT and MSS table
// "zelk_exit_client", and the accept rules the host's firewall needs (iptables on each of its
// backends, Docker's DOCKER-USER, firewalld, ufw). Programs run by argument vector; nft text
// is built only from typed values. Every change to the host firewall is written to a record in
// the state folder before it is made, so the teardown, and the clean-up after a crash, undo
// exactly what this host added and nothing an administrator set.
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/exec.hpp"
#include "base/netip.hpp"
#include "exithost/exit_host.hpp"
#include "exithost/rules.hpp"

namespace vover::exithost {

// Files in the state folder: what the forwarding integration changed (removed once undone),
// and the forwarding settings switched on (kept for the administrator).
inline constexpr char kForwardingJournalFile[] = "exit_forwarding.json";
inline constexpr char kSysctlRecordFile[] = "exit_sysctl.json";

// How long one program run may take.
inline constexpr base::Duration kProgramTimeout = std::chrono::seconds(30);

// One program run: argv (argv[0] searched on PATH), text for its standard input, time limit.
using Runner = std::function<base::ExecResult(
    const std::vector<std::string>& argv, const std::string& stdinText, base::Duration timeout)>;

struct HostOptions {
  // Where the records are kept; empty keeps them in memory only.
  std::string stateDir;
  // The settings and the kernel's lists of legacy iptables tables (fixture trees in tests).
  // The lists are read for the calling thread's network namespace.
  std::string procSys = "/proc/sys";
  std::string procNet = "/proc/thread-self/net";
  // Absent: base::Exec, base::LookPath and HasIPv6Uplink.
  Runner run;
  std::function<bool(const std::string& program)> lookPath;
  std::function<bool()> hasIPv6Uplink;
};

// Whether the kernel's route to 2000:: leaves through an interface that is neither "lo" nor a
// tunnel ("tun*") nor the mesh interface ("zelk*").
bool HasIPv6Uplink();

class ExitHost {
 public:
  explicit ExitHost(HostOptions opts);
  ExitHost(const ExitHost&) = delete;
  ExitHost& operator=(const ExitHost&) = delete;

  // Forwarding on, then the NAT table for the mesh network leaving through any interface but
  // iface. Errors: "ip_forward: %w", "nft not found (exit-node advertise requires nftables):
  // %w", "apply exit nft ruleset: %w".
  base::Error EnsureAdvertiseExit(const std::string& iface, const base::Prefix& subnet);
  // Deletes both NAT tables; what is already gone is fine. Forwarding stays on.
  void TeardownAdvertiseExit();

  // Detects the forwarding managers, adds the accept rules each one needs (idempotent) and
  // reports a foreign blocker.
  ForwardingReport EnsureExitForwarding(const std::string& iface);
  // Undoes every recorded change, and only those.
  void TeardownExitForwarding(const std::string& iface);

  // The 30 s repair: the NAT tables as installed (applied again when missing or changed), the
  // forwarding settings, then EnsureExitForwarding.
  ReconcileReport Reconcile(const std::string& iface);

  // The records, as they stand (for tests and the clean-up's log).
  ForwardingJournal Journal();

 private:
  struct IptBackend {
    std::string bin;
    bool v6 = false;
    bool legacy = false;
  };

  base::ExecResult run(const std::vector<std::string>& argv, const std::string& stdinText = "");
  bool onPath(const std::string& program);
  bool ipv6Uplink();

  // NAT.
  base::Error runExitNft(const tunroute::NftScript& script);
  // `nft list table <family> zelk_exit_client`; nothing when it cannot be listed.
  std::optional<std::string> listNatTable(bool v6);
  void rememberNatLocked();

  // Sysctls. The names of the settings switched on by this call.
  base::Result<std::vector<std::string>> ensureIPForwardLocked();
  base::Result<bool> ensureSysctlEnabled(const std::string& path, const std::string& name);
  void raiseAcceptRALocked(SysctlRecord* rec);
  void saveSysctlRecordLocked(const SysctlRecord& add);

  // iptables.
  std::vector<IptBackend> iptablesBins();
  bool legacyTableListed(bool v6);
  bool iptChainExists(const std::string& bin, const std::string& chain);
  bool iptForwardPolicyDrop(const std::string& bin);
  base::Result<bool> iptEnsureRuleLocked(const IptRule& rule);
  bool iptEnsureForwardAcceptLocked(const std::string& bin, const std::string& chain,
                                    const std::string& iface);

  // firewalld and ufw.
  bool firewalldRunning();
  bool ufwActive();
  base::Result<bool> firewalldEnsureLocked(const std::string& iface);
  base::Result<bool> ufwEnsureLocked(const std::string& iface);
  ForeignDrop detectForeignForwardDrop();
  ForwardingReport ensureExitForwardingLocked(const std::string& iface);

  // The forwarding journal, loaded on first use.
  void loadJournalLocked();
  void saveJournalLocked();

  HostOptions opts_;
  std::mutex mu_;
  bool journalLoaded_ = false;
  ForwardingJournal journal_;
  // What the NAT install produced, to tell drift from it.
  std::string natIface_;
  base::Prefix natSubnet_;
  std::array<std::optional<std::string>, 2> natListing_;
};

}  // namespace vover::exithost
