/*
 * Builds the nft scripts for the exit NAT tables, finds a foreign nftables chain that drops
 * forwarded traffic, reads ufw's answers, and turns the forwarding journal and the sysctl record
 * into JSON and back. ExitNatScript and ExitNatFamilyScript share addFamilyLines, so a one-family
 * repair writes exactly the lines of the full install for that family. The JSON field tuples serve
 * both ToJson and FromJson, so the written keys always match the read ones, and their Check
 * functions reject any value this code would not have written. decodeChecked and the
 * FirewalldChange decoder fill a fresh record and assign it to the output only on success.
 */
#include "exithost/rules.hpp"

#include <algorithm>
#include <tuple>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "exithost/exit_host.hpp"

namespace vover::exithost {

using tunroute::IfName;
using tunroute::NftScript;

namespace {

// Seven lines per family: add table then flush, so a rerun replaces the rules instead of doubling
// them; masquerade for sources in the mesh network leaving through any interface but iface; and
// MSS clamping on SYN packets without RST entering or leaving through iface.
void addFamilyLines(NftScript& s, const IfName& iface, const base::Prefix& subnet, bool v6) {
  if (!v6) {
    s.Line("add table ip {}", kExitNatTable)
        .Line("flush table ip {}", kExitNatTable)
        .Line(
            "add chain ip {} postrouting { type nat hook postrouting priority srcnat; policy "
            "accept; }",
            kExitNatTable)
        .Line("add rule ip {} postrouting ip saddr {} oifname != \"{}\" masquerade", kExitNatTable,
              subnet, iface)
        .Line(
            "add chain ip {} forward { type filter hook forward priority filter; policy accept; "
            "}",
            kExitNatTable)
        .Line(
            "add rule ip {} forward iifname \"{}\" tcp flags & (syn|rst) == syn tcp option "
            "maxseg size set {}",
            kExitNatTable, iface, kMSSv4)
        .Line(
            "add rule ip {} forward oifname \"{}\" tcp flags & (syn|rst) == syn tcp option "
            "maxseg size set {}",
            kExitNatTable, iface, kMSSv4);
    // The IPv4 rule takes its source from subnet; the IPv6 rule below ignores it.
    return;
  }
  // The mesh IPv6 prefix is fixed: it is part of the line's text (kMeshIPv6Prefix).
  s.Line("add table ip6 {}", kExitNatTable)
      .Line("flush table ip6 {}", kExitNatTable)
      .Line(
          "add chain ip6 {} postrouting { type nat hook postrouting priority srcnat; policy "
          "accept; }",
          kExitNatTable)
      .Line(
          "add rule ip6 {} postrouting ip6 saddr fd7a:656c:6b00:0100::/64 oifname != \"{}\" "
          "masquerade",
          kExitNatTable, iface)
      .Line(
          "add chain ip6 {} forward { type filter hook forward priority filter; policy accept; "
          "}",
          kExitNatTable)
      .Line(
          "add rule ip6 {} forward iifname \"{}\" tcp flags & (syn|rst) == syn tcp option "
          "maxseg size set {}",
          kExitNatTable, iface, kMSSv6)
      .Line(
          "add rule ip6 {} forward oifname \"{}\" tcp flags & (syn|rst) == syn tcp option "
          "maxseg size set {}",
          kExitNatTable, iface, kMSSv6);
}

}  // namespace

// Both families in one script, IPv4 first, run by one nft invocation.
NftScript ExitNatScript(const IfName& iface, const base::Prefix& subnet) {
  NftScript s;
  addFamilyLines(s, iface, subnet, false);
  addFamilyLines(s, iface, subnet, true);
  return s;
}

// Used by Reconcile to rebuild only the table that drifted.
NftScript ExitNatFamilyScript(const IfName& iface, const base::Prefix& subnet, bool v6) {
  NftScript s;
  addFamilyLines(s, iface, subnet, v6);
  return s;
}

// Only one family per script, so a table already gone in one family does not affect deleting the
// other.
NftScript ExitNatDeleteScript(bool v6) {
  NftScript s;
  if (v6) {
    s.Line("delete table ip6 {}", kExitNatTable);
  } else {
    s.Line("delete table ip {}", kExitNatTable);
  }
  return s;
}

namespace {

// A text member, "" when absent or of another type.
std::string textOf(const base::Json& obj, const char* key) {
  // Only called with objects, as FindForeignForwardDrop checks is_object before each use.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Expects {"nftables": [ {"chain": {...}}, ... ]}; entries without a chain object, such as the
// metainfo entry, are skipped. Returns the first match in listing order.
ForeignDrop FindForeignForwardDrop(std::string_view nftJson) {
  auto parsed = base::ParseJson(nftJson);
  if (!parsed || !parsed->is_object()) return {};
  auto list = parsed->find("nftables");
  if (list == parsed->end() || !list->is_array()) return {};
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto chain = entry.find("chain");
    if (chain == entry.end() || !chain->is_object()) continue;
    std::string family = textOf(*chain, "family"), table = textOf(*chain, "table");
    // A chain that is not a forward hook with drop policy cannot block forwarding and is skipped.
    if (textOf(*chain, "hook") != "forward" || textOf(*chain, "policy") != "drop") continue;
    // Ours is matched by table name alone, in any family.
    if (table == kExitNatTable.Text()) continue;
    // iptables' own chains, handled through the iptables programs.
    if (table == "filter" && (family == "ip" || family == "ip6")) continue;
    // A substring test: any table whose name contains "firewalld" or "ufw" is skipped, since those
    // managers are handled through their own programs.
    if (table.find("firewalld") != std::string::npos || table.find("ufw") != std::string::npos) {
      continue;
    }
    // The names go into a log line and the status record: keep them printable.
    family = base::EscapeControl(family);
    table = base::EscapeControl(table);
    // For family inet and table "myfw" this gives blocker "nftables (inet myfw)".
    return {fmt::format("nftables ({} {})", family, table),
            fmt::format("allow forwarding in your nftables config (table {} {} has forward "
                        "policy drop)",
                        family, table)};
  }
  return {};
}

bool UfwSkipped(std::string_view output) {
  // A plain substring test anywhere in the output.
  return output.find("Skipping") != std::string_view::npos;
}

// Whole lines are compared after trimming: dir "in" and iface "eth1" match only the line "ufw
// route allow in on eth1", not a line with more after it.
bool UfwListsRouteAllow(std::string_view showAdded, std::string_view dir, std::string_view iface) {
  const std::string want = fmt::format("ufw route allow {} on {}", dir, iface);
  for (const auto& line : base::Split(showAdded, '\n')) {
    if (base::TrimSpace(line) == want) return true;
  }
  return false;
}

// Exact names only, so a path such as "/usr/sbin/iptables" is rejected.
bool KnownIptablesProgram(std::string_view name) {
  static const char* const kKnown[] = {"iptables",      "ip6tables",       "iptables-nft",
                                       "ip6tables-nft", "iptables-legacy", "ip6tables-legacy"};
  return std::any_of(std::begin(kKnown), std::end(kKnown),
                     [&](const char* k) { return name == k; });
}

namespace {

using base::json::Field;

// Each check takes the key and the decoded value and returns an error to fail the decode; the key
// is unused here.
base::Error knownProgram(const char*, std::string& bin) {
  if (KnownIptablesProgram(bin)) return {};
  return base::KindErrorf(base::ErrorKind::kInvalid, "unknown program {}", base::Quote(bin));
}

base::Error knownChain(const char*, std::string& chain) {
  // Exactly the two chains the IptRule struct names; any other chain is rejected.
  if (chain == "FORWARD" || chain == "DOCKER-USER") return {};
  return base::KindErrorf(base::ErrorKind::kInvalid, "unknown chain {}", base::Quote(chain));
}

// Parameterised by two char arrays with linkage, so iptables and ufw share one check with
// different spellings.
template <const char* In, const char* Out>
base::Error knownDirection(const char*, std::string& dir) {
  if (dir == In || dir == Out) return {};
  return base::KindErrorf(base::ErrorKind::kInvalid, "unknown direction {}", base::Quote(dir));
}

constexpr char kIptIn[] = "-i", kIptOut[] = "-o", kUfwIn[] = "in", kUfwOut[] = "out";

// The name must parse as an interface name; the parsed value itself is discarded.
base::Error interfaceName(const char*, std::string& iface) {
  if (auto n = IfName::Parse(iface); !n) return n.Err();
  return {};
}

// One tuple for both directions: EncodeFields writes these keys and DecodeObjectFields reads and
// checks the same ones.
constexpr auto iptRuleFields() {
  using R = IptRule;
  return std::tuple{
      Field("bin", &R::bin).Check(knownProgram),
      Field("chain", &R::chain).Check(knownChain),
      Field("dir", &R::dir).Check(knownDirection<kIptIn, kIptOut>),
      Field("iface", &R::iface).Check(interfaceName),
  };
}

constexpr auto ufwRuleFields() {
  using R = UfwRule;
  return std::tuple{
      Field("dir", &R::dir).Check(knownDirection<kUfwIn, kUfwOut>),
      Field("iface", &R::iface).Check(interfaceName),
  };
}

// No checks on the fields here; FromJson for FirewalldChange checks the interface itself, because
// its rule depends on two fields.
constexpr auto firewalldChangeFields() {
  using R = FirewalldChange;
  return std::tuple{
      Field("iface", &R::iface),
      Field("interface", &R::addedInterface),
      Field("masquerade", &R::addedMasquerade),
  };
}

constexpr auto journalFields() {
  using R = ForwardingJournal;
  return std::tuple{
      Field("iptables", &R::iptables),
      Field("firewalld", &R::firewalld),
      Field("ufw", &R::ufw),
  };
}

// The map keys are interface folder names and the values are the former accept_ra values, both
// stored as they are.
constexpr auto sysctlRecordFields() {
  using R = SysctlRecord;
  return std::tuple{
      Field("forwarding_enabled", &R::forwardingEnabled),
      Field("accept_ra_was", &R::acceptRA),
  };
}

// Into a fresh record, handed out only when every check passed.
template <class R, class Fields>
base::Error decodeChecked(const base::Json& j, R& out, const Fields& fields) {
  // Decodes into a local, so out keeps its old value when any field or check fails.
  R r;
  if (base::Error err = base::json::DecodeObjectFields(j, r, fields)) return err;
  out = std::move(r);
  return {};
}

}  // namespace

base::Error FromJson(const base::Json& j, IptRule& out) {
  return decodeChecked(j, out, iptRuleFields());
}

base::Error FromJson(const base::Json& j, UfwRule& out) {
  return decodeChecked(j, out, ufwRuleFields());
}

base::Error FromJson(const base::Json& j, FirewalldChange& out) {
  FirewalldChange c;
  if (base::Error err = base::json::DecodeObjectFields(j, c, firewalldChangeFields())) return err;
  // The interface is checked only where the change names one.
  if (c.addedInterface || !c.iface.empty()) {
    if (auto n = IfName::Parse(c.iface); !n) return n.Err();
  }
  // Assigned only after every check passed, like decodeChecked.
  out = std::move(c);
  return {};
}

base::Json ToJson(const IptRule& r) {
  return base::json::EncodeFields(r, iptRuleFields());
}

base::Json ToJson(const UfwRule& r) {
  return base::json::EncodeFields(r, ufwRuleFields());
}

base::Json ToJson(const FirewalldChange& c) {
  return base::json::EncodeFields(c, firewalldChangeFields());
}

// The journal's file: a format version before the journal's own keys. The version is no
// member of the record: it is written and checked here.
std::string EncodeJournal(const ForwardingJournal& j) {
  // The version key goes in first; update then merges the journal's own keys beside it.
  base::Json out = base::Json::object();
  out["version"] = 1;
  out.update(base::json::EncodeFields(j, journalFields()));
  // Indented with a trailing newline, for an administrator reading the file.
  return base::DumpJsonIndent(out) + "\n";
}

base::Result<ForwardingJournal> DecodeJournal(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.Err();
  if (!parsed->is_object()) return base::json::TypeError(*parsed, "object");
  int version = 0;
  base::json::ObjectReader rd(*parsed);
  // The version is read apart from the journal's fields, since ForwardingJournal has no member for
  // it.
  rd.Field("version", version);
  if (base::Error err = rd.Finish()) return err;
  ForwardingJournal j;
  // Field errors are reported before the version check, so a bad entry is named even in a file of
  // another version.
  if (base::Error err = base::json::DecodeFields(*parsed, j, journalFields())) return err;
  // Any version but 1 is rejected as kInvalid, which loadJournalLocked treats like any unreadable
  // file.
  if (version != 1) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "unknown version {}", version);
  }
  return j;
}

std::string EncodeSysctlRecord(const SysctlRecord& r) {
  return base::DumpJsonIndent(base::json::EncodeFields(r, sysctlRecordFields())) + "\n";
}

base::Result<SysctlRecord> DecodeSysctlRecord(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.Err();
  SysctlRecord r;
  // No version and no check functions here: a record of any names and values decodes, as long as
  // the fields have the right types.
  if (base::Error err = base::json::DecodeObjectFields(*parsed, r, sysctlRecordFields())) {
    return err;
  }
  return r;
}

}  // namespace vover::exithost
