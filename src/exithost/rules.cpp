#include "exithost/rules.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/json_decode.hpp"
#include "base/strings.hpp"
#include "exithost/exit_host.hpp"

namespace vover::exithost {

using tunroute::IfName;
using tunroute::NftScript;

namespace {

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

NftScript ExitNatScript(const IfName& iface, const base::Prefix& subnet) {
  NftScript s;
  addFamilyLines(s, iface, subnet, false);
  addFamilyLines(s, iface, subnet, true);
  return s;
}

NftScript ExitNatFamilyScript(const IfName& iface, const base::Prefix& subnet, bool v6) {
  NftScript s;
  addFamilyLines(s, iface, subnet, v6);
  return s;
}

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
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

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
    if (textOf(*chain, "hook") != "forward" || textOf(*chain, "policy") != "drop") continue;
    if (table == kExitNatTable.Text()) continue;
    // iptables' own chains, handled through the iptables programs.
    if (table == "filter" && (family == "ip" || family == "ip6")) continue;
    if (table.find("firewalld") != std::string::npos || table.find("ufw") != std::string::npos) {
      continue;
    }
    // The names go into a log line and the status record: keep them printable.
    family = base::EscapeControl(family);
    table = base::EscapeControl(table);
    return {fmt::format("nftables ({} {})", family, table),
            fmt::format("allow forwarding in your nftables config (table {} {} has forward "
                        "policy drop)",
                        family, table)};
  }
  return {};
}

bool UfwSkipped(std::string_view output) {
  return output.find("Skipping") != std::string_view::npos;
}

bool UfwListsRouteAllow(std::string_view showAdded, std::string_view dir, std::string_view iface) {
  const std::string want = fmt::format("ufw route allow {} on {}", dir, iface);
  for (const auto& line : base::Split(showAdded, '\n')) {
    if (base::TrimSpace(line) == want) return true;
  }
  return false;
}

bool KnownIptablesProgram(std::string_view name) {
  static const char* const kKnown[] = {"iptables",      "ip6tables",       "iptables-nft",
                                       "ip6tables-nft", "iptables-legacy", "ip6tables-legacy"};
  return std::any_of(std::begin(kKnown), std::end(kKnown),
                     [&](const char* k) { return name == k; });
}

base::Error FromJson(const base::Json& j, IptRule& out) {
  if (!j.is_object()) return base::json::TypeError(j, "object");
  IptRule r;
  base::json::ObjectReader rd(j);
  rd.Field("bin", r.bin).Field("chain", r.chain).Field("dir", r.dir).Field("iface", r.iface);
  if (base::Error err = rd.Finish()) return err;
  if (!KnownIptablesProgram(r.bin)) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "unknown program {}", base::Quote(r.bin));
  }
  if (r.chain != "FORWARD" && r.chain != "DOCKER-USER") {
    return base::KindErrorf(base::ErrorKind::kInvalid, "unknown chain {}", base::Quote(r.chain));
  }
  if (r.dir != "-i" && r.dir != "-o") {
    return base::KindErrorf(base::ErrorKind::kInvalid, "unknown direction {}", base::Quote(r.dir));
  }
  if (auto n = IfName::Parse(r.iface); !n) return n.Err();
  out = std::move(r);
  return {};
}

base::Error FromJson(const base::Json& j, UfwRule& out) {
  if (!j.is_object()) return base::json::TypeError(j, "object");
  UfwRule r;
  base::json::ObjectReader rd(j);
  rd.Field("dir", r.dir).Field("iface", r.iface);
  if (base::Error err = rd.Finish()) return err;
  if (r.dir != "in" && r.dir != "out") {
    return base::KindErrorf(base::ErrorKind::kInvalid, "unknown direction {}", base::Quote(r.dir));
  }
  if (auto n = IfName::Parse(r.iface); !n) return n.Err();
  out = std::move(r);
  return {};
}

base::Error FromJson(const base::Json& j, FirewalldChange& out) {
  if (!j.is_object()) return base::json::TypeError(j, "object");
  FirewalldChange c;
  base::json::ObjectReader rd(j);
  rd.Field("iface", c.iface)
      .Field("interface", c.addedInterface)
      .Field("masquerade", c.addedMasquerade);
  if (base::Error err = rd.Finish()) return err;
  if (c.addedInterface || !c.iface.empty()) {
    if (auto n = IfName::Parse(c.iface); !n) return n.Err();
  }
  out = std::move(c);
  return {};
}

std::string EncodeJournal(const ForwardingJournal& j) {
  base::Json out = base::Json::object();
  out["version"] = 1;
  base::Json ipt = base::Json::array();
  for (const auto& r : j.iptables) {
    ipt.push_back({{"bin", r.bin}, {"chain", r.chain}, {"dir", r.dir}, {"iface", r.iface}});
  }
  out["iptables"] = std::move(ipt);
  out["firewalld"] = {{"iface", j.firewalld.iface},
                      {"interface", j.firewalld.addedInterface},
                      {"masquerade", j.firewalld.addedMasquerade}};
  base::Json ufw = base::Json::array();
  for (const auto& r : j.ufw) ufw.push_back({{"dir", r.dir}, {"iface", r.iface}});
  out["ufw"] = std::move(ufw);
  return base::DumpJsonIndent(out) + "\n";
}

base::Result<ForwardingJournal> DecodeJournal(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.Err();
  if (!parsed->is_object()) return base::json::TypeError(*parsed, "object");
  ForwardingJournal j;
  int version = 0;
  base::json::ObjectReader rd(*parsed);
  rd.Field("version", version)
      .Field("iptables", j.iptables)
      .Field("firewalld", j.firewalld)
      .Field("ufw", j.ufw);
  if (base::Error err = rd.Finish()) return err;
  if (version != 1) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "unknown version {}", version);
  }
  return j;
}

std::string EncodeSysctlRecord(const SysctlRecord& r) {
  base::Json out = base::Json::object();
  out["forwarding_enabled"] = r.forwardingEnabled;
  base::Json ra = base::Json::object();
  for (const auto& [iface, old] : r.acceptRA) ra[iface] = old;
  out["accept_ra_was"] = std::move(ra);
  return base::DumpJsonIndent(out) + "\n";
}

base::Result<SysctlRecord> DecodeSysctlRecord(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.Err();
  if (!parsed->is_object()) return base::json::TypeError(*parsed, "object");
  SysctlRecord r;
  base::json::ObjectReader rd(*parsed);
  rd.Field("forwarding_enabled", r.forwardingEnabled).Field("accept_ra_was", r.acceptRA);
  if (base::Error err = rd.Finish()) return err;
  return r;
}

}  // namespace vover::exithost
