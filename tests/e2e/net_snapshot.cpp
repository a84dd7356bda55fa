/*
 * Takes a text picture of a network namespace (routes, policy rules, the nft ruleset, links and
 * addresses, resolv.conf, sysctls, legacy iptables tables and NAT conntrack entries) as named
 * sections of lines, by running iproute2 and other tools through Sh, inside `ip netns exec` when a
 * namespace is named. Fields that change on their own, such as counters, lifetimes and dated
 * comments, are dropped while each section is built, so two pictures of an unchanged namespace
 * compare equal. WithoutFlows and WithForwardingMasked return masked copies, AddFirewalld and
 * AddUfw add the firewall managers' views, and Diff with SameNetState reports differences section
 * by section. Commands that fail add to `errors`, which Diff prints first.
 */
#include "net_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <sstream>
#include <utility>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {

namespace {

// Trailing spaces and carriage returns are stripped and empty lines dropped, so "a \r\n\nb" gives
// {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One line per link and one per address, from iproute2's JSON; counters and lifetimes are
// left out, since they change on their own.
void linksAndAddrs(const std::string& linkJson, const std::string& addrJson, NetSnapshot& s) {
  // Parsing without exceptions gives a discarded value on bad JSON; it is not an array, so bad
  // output records one error and leaves both sections unset.
  auto links = nlohmann::json::parse(linkJson, nullptr, false);
  auto addrs = nlohmann::json::parse(addrJson, nullptr, false);
  if (!links.is_array() || !addrs.is_array()) {
    s.errors.push_back("unreadable ip -j output");
    return;
  }
  auto& outLinks = s.sections["links"];
  for (const auto& l : links) {
    std::string flags;
    // Flags are joined in iproute2's order, e.g. ["UP","LOWER_UP"] gives "UP,LOWER_UP".
    for (const auto& f : l.value("flags", nlohmann::json::array())) {
      flags += (flags.empty() ? "" : ",") + f.get<std::string>();
    }
    std::string kind = "-";
    if (l.contains("linkinfo")) kind = l["linkinfo"].value("info_kind", "-");
    std::ostringstream o;
    o << l.value("ifname", "?") << " kind=" << kind << " state=" << l.value("operstate", "?")
      << " flags=" << flags << " mtu=" << l.value("mtu", 0) << " qdisc=" << l.value("qdisc", "")
      << " txqlen=" << l.value("txqlen", 0) << " addr=" << l.value("address", "");
    outLinks.push_back(o.str());
  }
  auto& outAddrs = s.sections["addrs"];
  for (const auto& l : addrs) {
    for (const auto& a : l.value("addr_info", nlohmann::json::array())) {
      std::ostringstream o;
      o << l.value("ifname", "?") << " " << a.value("family", "?") << " " << a.value("local", "?")
        << "/" << a.value("prefixlen", 0) << " scope=" << a.value("scope", "?");
      // A tentative address is flagged, so one still in duplicate address detection reads apart
      // from a settled one.
      if (a.value("tentative", false)) o << " tentative";
      outAddrs.push_back(o.str());
    }
  }
}

// An empty name runs the command in the caller's own namespace.
std::string execPrefix(const std::string& netns) {
  return netns.empty() ? "" : "ip netns exec " + netns + " ";
}

// The forwarding, router-advertisement and reverse-path settings of the namespace (what an
// offered exit and a country split change), one "path=value" a line.
void sysctls(const std::string& netns, NetSnapshot& s) {
  // A file is printed only when it exists, and the final `true` keeps the status 0 when the last
  // test fails, so a nonzero status means the shell itself failed.
  ShResult r =
      Sh(execPrefix(netns) +
         "sh -c 'for f in /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv4/conf/*/forwarding "
         "/proc/sys/net/ipv6/conf/*/forwarding /proc/sys/net/ipv6/conf/*/accept_ra "
         "/proc/sys/net/ipv4/conf/*/rp_filter /proc/sys/net/ipv4/conf/*/src_valid_mark; do "
         "[ -e \"$f\" ] && echo \"$f=$(cat $f)\"; done; true'");
  if (r.status != 0) s.errors.push_back("sysctls: " + r.out);
  s.sections["sysctl"] = lines(r.out);
}

// Routes learned from router advertisements count down their lifetime: only the route counts.
void dropLifetimes(std::vector<std::string>& routes) {
  for (auto& l : routes) {
    auto at = l.find(" expires ");
    if (at == std::string::npos) continue;
    // at + 9 lies just past " expires "; the erase runs to the next space, so "... proto ra
    // expires 1790sec pref medium" becomes "... proto ra pref medium".
    auto end = l.find(' ', at + 9);
    l.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
}

// The legacy iptables rules, read only when the kernel lists a legacy table: listing one
// creates it. Counters and the save's dated comments are left out.
void legacyRules(const std::string& netns, NetSnapshot& s) {
  // Reading the names file does not create a table, so the save runs only when at least one is
  // listed; the names are sorted for a stable order.
  for (bool v6 : {false, true}) {
    std::string names = v6 ? "/proc/net/ip6_tables_names" : "/proc/net/ip_tables_names";
    ShResult listed = Sh(execPrefix(netns) + "cat " + names);
    auto& out = s.sections[v6 ? "legacy6" : "legacy4"];
    std::vector<std::string> tables = lines(listed.out);
    std::sort(tables.begin(), tables.end());
    for (const auto& t : tables) out.push_back("table " + t);
    if (tables.empty()) continue;
    ShResult r = Sh(execPrefix(netns) + (v6 ? "ip6tables-legacy-save" : "iptables-legacy-save"));
    if (r.status != 0) s.errors.push_back("legacy save: " + r.out);
    for (auto& line : lines(r.out)) {
      // "#" lines are skipped, and chain lines lose their counters from " [" on: ":INPUT ACCEPT
      // [12:3456]" becomes ":INPUT ACCEPT".
      if (line.rfind("#", 0) == 0) continue;
      auto at = line.find(" [");
      if (line.rfind(":", 0) == 0 && at != std::string::npos) line.erase(at);
      out.push_back(line);
    }
  }
}

// The connection-tracking entries with a source or destination NAT, by their tuples only
// (time-outs, states and counters change on their own), in a stable order.
void conntrackNat(const std::function<std::string(const std::string&)>& run,
                  const std::string& exec, NetSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& [kind, flag] :
       {std::pair<std::string, std::string>{"snat", "--src-nat"}, {"dnat", "--dst-nat"}}) {
    for (const auto& line : lines(run(exec + "conntrack -L " + flag))) {
      // The "conntrack v..." summary line is not an entry.
      if (line.rfind("conntrack v", 0) == 0) continue;
      std::istringstream words(line);
      std::string w, proto, tuple;
      // The first word is the protocol; of the rest only the tuple keys are kept, in order and for
      // both directions, e.g. "snat tcp src=A dst=B sport=1 dport=2 src=B dst=C ...".
      words >> proto;
      while (words >> w) {
        for (const char* key : {"src=", "dst=", "sport=", "dport=", "type=", "code=", "id="}) {
          if (w.rfind(key, 0) == 0) tuple += " " + w;
        }
      }
      out.push_back(kind + " " + proto + tuple);
    }
  }
  std::sort(out.begin(), out.end());
  s.sections["conntrack-nat"] = std::move(out);
}

}  // namespace

void NetSnapshot::AddFirewalld(const std::string& run, const std::string& configDir) {
  // firewalld makes a zone's chains the first time the zone is used and keeps them, empty,
  // when it is no longer: its own bookkeeping, not a change to the host. What jumps to them
  // still counts.
  auto& nft = sections["nft"];
  std::vector<std::string> kept;
  bool skipping = false;
  for (const auto& l : nft) {
    if (skipping) {
      // A chain body ends at the line that is exactly a tab and a closing brace, the indentation
      // of a chain directly inside a table.
      if (l == "\t}") skipping = false;
      continue;
    }
    // Only chains one tab deep whose header names "_trusted" and opens a block are dropped with
    // all their lines; rules elsewhere that jump to them stay.
    if (l.rfind("\tchain ", 0) == 0 && l.find("_trusted") != std::string::npos && l.back() == '{') {
      skipping = true;
      continue;
    }
    kept.push_back(l);
  }
  nft = std::move(kept);

  ShResult zones = Sh(run + "firewall-cmd --list-all-zones");
  if (zones.status != 0) errors.push_back("firewall-cmd --list-all-zones: " + zones.out);
  auto& out = sections["firewalld"];
  out = lines(zones.out);
  // Config files appear as hashes sorted by path, so a changed file shows as one changed line
  // without its contents.
  ShResult files = Sh("cd '" + configDir + "' && find . -type f -exec sha256sum {} + | sort -k2");
  if (files.status != 0) errors.push_back("firewalld config: " + files.out);
  for (auto& l : lines(files.out)) out.push_back("file " + l);
}

void NetSnapshot::AddUfw(const std::string& run, const std::string& etcUfw) {
  ShResult st = Sh(run + "ufw status verbose");
  if (st.status != 0) errors.push_back("ufw status: " + st.out);
  auto& out = sections["ufw"];
  for (auto& l : lines(st.out)) {
    // ufw warns about world-writable folders of the test's tree.
    if (l.rfind("WARN:", 0) != 0) out.push_back(l);
  }
  // The user rules are read straight from the given folder, each line prefixed by its file name.
  for (const char* f : {"user.rules", "user6.rules"}) {
    for (auto& l : lines(ReadText(etcUfw + "/" + f))) out.push_back(std::string(f) + ": " + l);
  }
}

NetSnapshot NetSnapshot::WithoutFlows() const {
  NetSnapshot c = *this;
  // For comparisons that ignore which NAT flows happen to exist.
  c.sections.erase("conntrack-nat");
  return c;
}

// Masks what turning forwarding on or off alters, so snapshots taken either way compare equal.
NetSnapshot NetSnapshot::WithForwardingMasked() const {
  std::vector<std::string> kNoLines;
  NetSnapshot c = *this;
  // IPv6 forwarding gives every prefix its subnet-router anycast address.
  auto& r6 = c.sections["routes6"];
  r6.erase(std::remove_if(r6.begin(), r6.end(),
                          [](const std::string& l) { return l.rfind("anycast ", 0) == 0; }),
           r6.end());
  // ufw calls routing "disabled" while forwarding is off.
  for (auto& l : c.sections.count("ufw") ? c.sections["ufw"] : kNoLines) {
    for (const char* word : {"disabled (routed)", "deny (routed)"}) {
      if (auto at = l.find(word); at != std::string::npos) {
        // Both wordings become the same text; only the first match in a line is replaced.
        l.replace(at, std::string(word).size(), "deny|disabled (routed)");
        break;
      }
    }
  }
  auto it = c.sections.find("sysctl");
  if (it == c.sections.end()) return c;
  for (auto& l : it->second) {
    // The last '=' splits the path from its value.
    auto eq = l.rfind('=');
    if (eq == std::string::npos) continue;
    std::string key = l.substr(0, eq), value = l.substr(eq + 1);
    // Any forwarding value becomes "*"; accept_ra 1 and 2 both become "1|2", while 0 keeps its
    // value.
    if (key.ends_with("/forwarding") || key.ends_with("/ip_forward")) {
      l = key + "=*";
    } else if (key.ends_with("/accept_ra") && (value == "1" || value == "2")) {
      l = key + "=1|2";
    }
  }
  return c;
}

NetSnapshot NetSnapshot::Take(const std::string& netns, const std::string& resolvConf) {
  NetSnapshot s;
  // `ip -n` takes the namespace itself; other tools go through `ip netns exec`.
  std::string ipn = netns.empty() ? "ip " : "ip -n " + netns + " ";
  std::string exec = netns.empty() ? "" : "ip netns exec " + netns + " ";
  // A failure is recorded with the command and its output, yet the output is still returned and
  // used.
  auto run = [&](const std::string& cmd) {
    ShResult r = Sh(cmd);
    if (r.status != 0) s.errors.push_back(cmd + ": " + r.out);
    return r.out;
  };
  s.sections["routes4"] = lines(run(ipn + "-4 route show table all"));
  s.sections["routes6"] = lines(run(ipn + "-6 route show table all"));
  s.sections["rules4"] = lines(run(ipn + "-4 rule show"));
  s.sections["rules6"] = lines(run(ipn + "-6 rule show"));
  // Stateless: the counters of iptables-nft's rules move with the traffic.
  s.sections["nft"] = lines(run(exec + "nft -s list ruleset"));
  linksAndAddrs(run(ipn + "-j -d link show"), run(ipn + "-j addr show"), s);
  s.sections["resolv.conf"] = lines(ReadText(resolvConf));
  // Lifetimes are removed after routes6 is stored, in place in the section.
  dropLifetimes(s.sections["routes6"]);
  sysctls(netns, s);
  legacyRules(netns, s);
  conntrackNat(run, exec, s);
  return s;
}

// An empty result means equal sections and no errors on either side.
std::string NetSnapshot::Diff(const NetSnapshot& before, const NetSnapshot& after) {
  std::ostringstream out;
  for (const auto* s : {&before, &after}) {
    for (const auto& e : s->errors) out << "snapshot error: " << e << "\n";
  }
  // Every section of either snapshot is compared once; one missing from a side counts as empty.
  std::vector<std::string> names;
  for (const auto& [name, _] : before.sections) names.push_back(name);
  for (const auto& [name, _] : after.sections) {
    if (!before.sections.count(name)) names.push_back(name);
  }
  static const std::vector<std::string> kNone;
  for (const auto& name : names) {
    auto b = before.sections.count(name) ? before.sections.at(name) : kNone;
    auto a = after.sections.count(name) ? after.sections.at(name) : kNone;
    if (a == b) continue;
    out << "--- " << name << "\n";
    // Multiset difference, so a line that moved is not reported twice.
    std::vector<std::string> onlyB = b, onlyA;
    for (const auto& line : a) {
      auto it = std::find(onlyB.begin(), onlyB.end(), line);
      if (it != onlyB.end()) {
        onlyB.erase(it);
      } else {
        onlyA.push_back(line);
      }
    }
    for (const auto& line : onlyB) out << "- " << line << "\n";
    for (const auto& line : onlyA) out << "+ " << line << "\n";
    // Both sides hold the same lines and only their order differs.
    if (onlyA.empty() && onlyB.empty()) out << "  (same lines, another order)\n";
  }
  return out.str();
}

::testing::AssertionResult SameNetState(const NetSnapshot& before, const NetSnapshot& after) {
  // Snapshot errors make the diff non-empty, so they also fail the assertion.
  std::string diff = NetSnapshot::Diff(before, after);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the namespace changed:\n" << diff;
}

}  // namespace vover::testing
