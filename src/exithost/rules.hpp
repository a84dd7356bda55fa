#pragma once

// The pure parts of exit hosting: the NAT script, the reading of nft's chain listing and of
// ufw's answers, and the records of what the host work changed. No program is run here.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "tunroute/nft_script.hpp"

namespace vover::exithost {

inline constexpr tunroute::NftIdent kExitNatTable = "zelk_exit_client";

// The fourteen lines that masquerade the mesh networks leaving through any interface but
// `iface` and clamp the MSS of forwarded TCP connections, each table flushed first so that a
// second run leaves one set of rules.
tunroute::NftScript ExitNatScript(const tunroute::IfName& iface, const base::Prefix& subnet);
// The seven lines of one family (the IPv4 lines, or the IPv6 ones), to repair one table.
tunroute::NftScript ExitNatFamilyScript(const tunroute::IfName& iface, const base::Prefix& subnet,
                                        bool v6);
// "delete table ip zelk_exit_client", or ip6.
tunroute::NftScript ExitNatDeleteScript(bool v6);

// A foreign nftables chain that drops forwarded traffic, from `nft -j list chains`: the first
// chain with hook "forward" and policy "drop" that is not ours, not iptables' (table "filter"
// of family ip or ip6) and not firewalld's or ufw's. Empty when there is none or the listing
// does not decode.
struct ForeignDrop {
  std::string blocker;
  std::string hint;
};
ForeignDrop FindForeignForwardDrop(std::string_view nftJson);

// ufw answers "Skipping adding existing rule" for a rule it already has.
bool UfwSkipped(std::string_view output);
// Whether `ufw show added` lists "ufw route allow <dir> on <iface>".
bool UfwListsRouteAllow(std::string_view showAdded, std::string_view dir, std::string_view iface);

// The iptables programs this code may run, and the two chains and directions it uses.
bool KnownIptablesProgram(std::string_view name);

// One accept rule this host inserted: "<bin> -I <chain> <dir> <iface> -j ACCEPT".
struct IptRule {
  std::string bin;
  std::string chain;  // "FORWARD" or "DOCKER-USER"
  std::string dir;    // "-i" or "-o"
  std::string iface;
  bool operator==(const IptRule&) const = default;
  std::vector<std::string> Args() const { return {dir, iface, "-j", "ACCEPT"}; }
};

// One "ufw route allow <dir> on <iface>" this host added.
struct UfwRule {
  std::string dir;  // "in" or "out"
  std::string iface;
  bool operator==(const UfwRule&) const = default;
};

// firewalld's runtime changes this host made to the trusted zone.
struct FirewalldChange {
  std::string iface;
  bool addedInterface = false;
  bool addedMasquerade = false;
  bool operator==(const FirewalldChange&) const = default;
};

// What the forwarding integration changed, written before each change is made, so that the
// teardown and the clean-up after a crash undo exactly that and nothing an administrator set.
struct ForwardingJournal {
  std::vector<IptRule> iptables;
  FirewalldChange firewalld;
  std::vector<UfwRule> ufw;
  bool Empty() const {
    return iptables.empty() && ufw.empty() && !firewalld.addedInterface &&
           !firewalld.addedMasquerade;
  }
  bool operator==(const ForwardingJournal&) const = default;
};

std::string EncodeJournal(const ForwardingJournal& j);
// Every entry is checked: a program, chain, direction or interface this code would not have
// written is an error (kInvalid), so the file can never make the teardown run something else.
base::Result<ForwardingJournal> DecodeJournal(std::string_view text);

// The forwarding settings an offered exit switched on, and the accept_ra values it changed
// from 1 to 2 so that forwarding does not end the router advertisements of those interfaces.
// Kept for the administrator: nothing writes the old values back.
struct SysctlRecord {
  std::vector<std::string> forwardingEnabled;   // sysctl names
  std::map<std::string, std::string> acceptRA;  // interface folder -> the value it had
  bool operator==(const SysctlRecord&) const = default;
};

std::string EncodeSysctlRecord(const SysctlRecord& r);
base::Result<SysctlRecord> DecodeSysctlRecord(std::string_view text);

}  // namespace vover::exithost
