#include "net_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {

namespace {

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
  auto links = nlohmann::json::parse(linkJson, nullptr, false);
  auto addrs = nlohmann::json::parse(addrJson, nullptr, false);
  if (!links.is_array() || !addrs.is_array()) {
    s.errors.push_back("unreadable ip -j output");
    return;
  }
  auto& outLinks = s.sections["links"];
  for (const auto& l : links) {
    std::string flags;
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
      if (a.value("tentative", false)) o << " tentative";
      outAddrs.push_back(o.str());
    }
  }
}

}  // namespace

NetSnapshot NetSnapshot::Take(const std::string& netns, const std::string& resolvConf) {
  NetSnapshot s;
  std::string ipn = netns.empty() ? "ip " : "ip -n " + netns + " ";
  std::string exec = netns.empty() ? "" : "ip netns exec " + netns + " ";
  auto run = [&](const std::string& cmd) {
    ShResult r = Sh(cmd);
    if (r.status != 0) s.errors.push_back(cmd + ": " + r.out);
    return r.out;
  };
  s.sections["routes4"] = lines(run(ipn + "-4 route show table all"));
  s.sections["routes6"] = lines(run(ipn + "-6 route show table all"));
  s.sections["rules4"] = lines(run(ipn + "-4 rule show"));
  s.sections["rules6"] = lines(run(ipn + "-6 rule show"));
  s.sections["nft"] = lines(run(exec + "nft list ruleset"));
  linksAndAddrs(run(ipn + "-j -d link show"), run(ipn + "-j addr show"), s);
  // The reverse-path settings a country split relies on.
  s.sections["sysctls"] =
      lines(run(exec + "sh -c 'cd /proc/sys/net/ipv4/conf && for f in */rp_filter "
                       "*/src_valid_mark; do echo $f=$(cat $f); done'"));
  s.sections["resolv.conf"] = lines(ReadText(resolvConf));
  return s;
}

std::string NetSnapshot::Diff(const NetSnapshot& before, const NetSnapshot& after) {
  std::ostringstream out;
  for (const auto* s : {&before, &after}) {
    for (const auto& e : s->errors) out << "snapshot error: " << e << "\n";
  }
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
    if (onlyA.empty() && onlyB.empty()) out << "  (same lines, another order)\n";
  }
  return out.str();
}

::testing::AssertionResult SameNetState(const NetSnapshot& before, const NetSnapshot& after) {
  std::string diff = NetSnapshot::Diff(before, after);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the namespace changed:\n" << diff;
}

}  // namespace vover::testing
