// Detection rules and chain assembly, with the host's facts and the constructors stubbed.
#include "tundns/host/detect.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vover::tundns::host {
namespace {

// These are one host's answers to the four detection probes. The defaults mean nothing was found.
struct Facts {
  Owner owner = Owner::kNone;
  bool resolvconf = false;
  bool resolvedActive = false;
  std::set<std::string> services;
};

// Each lambda captures the Facts by value, so the probes stay valid after the caller's Facts is
// gone. In order, they answer: who owns resolv.conf, whether resolvconf is present, whether
// resolved is active, and whether a bus name is available.
DetectProbes probesFor(const Facts& f) {
  return DetectProbes{
      [f] { return f.owner; },
      [f] { return f.resolvconf; },
      [f] { return f.resolvedActive; },
      [f](const std::string& name) { return f.services.count(name) > 0; },
  };
}

const std::string kResolved = "org.freedesktop.resolve1";
const std::string kNM = "org.freedesktop.NetworkManager";

TEST(DetectKind, Rules) {
  struct Case {
    const char* name;
    Facts facts;
    Kind want;
  };
  // The table shows the following. An owner wins only when its own means exist: the resolvconf
  // program, the NetworkManager name, or the resolve1 name. Otherwise detection falls through to
  // the rules for hosts without an owner. There, resolved needs to be both active and on the bus,
  // resolvconf needs only the program, and NetworkManager needs its name.
  const Case cases[] = {
      {"resolved stub file with resolve1 on the bus",
       {Owner::kSystemdResolved, false, false, {kResolved}},
       Kind::kSystemdResolved},
      {"resolvconf owner with the program",
       {Owner::kResolvconf, true, true, {kResolved, kNM}},
       Kind::kResolvconf},
      {"resolvconf owner without the program falls to rule 4",
       {Owner::kResolvconf, false, true, {kResolved}},
       Kind::kSystemdResolved},
      {"NetworkManager owner on the bus",
       {Owner::kNetworkManager, true, true, {kResolved, kNM}},
       Kind::kNetworkManager},
      {"NetworkManager owner gone, resolved not active: resolvconf",
       {Owner::kNetworkManager, true, false, {kResolved}},
       Kind::kResolvconf},
      {"NetworkManager owner gone, nothing else",
       {Owner::kNetworkManager, false, false, {}},
       Kind::kNone},
      {"resolved owner without the bus name, NetworkManager there",
       {Owner::kSystemdResolved, false, true, {kNM}},
       Kind::kNetworkManager},
      {"no owner, resolved active",
       {Owner::kNone, true, true, {kResolved, kNM}},
       Kind::kSystemdResolved},
      {"no owner, resolved active but not on the bus",
       {Owner::kNone, true, true, {}},
       Kind::kResolvconf},
      {"no owner, resolve1 activatable but not active",
       {Owner::kNone, false, false, {kResolved}},
       Kind::kNone},
      {"no owner, NetworkManager", {Owner::kNone, true, false, {kNM}}, Kind::kNetworkManager},
      {"nothing at all", {}, Kind::kNone},
  };
  // The case name is printed on failure so that a broken row can be found.
  for (const auto& c : cases) EXPECT_EQ(detectKind(probesFor(c.facts)), c.want) << c.name;
}

// This backend does nothing and is told apart only by its name, so a built chain can be compared
// as a list of names.
class NamedBackend : public Manager {
 public:
  explicit NamedBackend(std::string n) : name(std::move(n)) {}
  base::Error Apply(const Config&) override { return base::Error(); }
  std::string Name() const override { return name; }
  base::Error Restore() override { return base::Error(); }
  bool SupportsSplitDNS() const override { return false; }
  std::string name;
};

// These flags set which constructors succeed. The direct one always does.
struct Available {
  bool resolved = false;
  bool nm = false;
  bool resolvconf = false;
};

// Constructors that succeed where `a` says so, counting their calls.
ChainMakers makersFor(const Available& a, std::vector<std::string>* calls) {
  // Each constructor records its name on every call, even a failing one, so the test sees both
  // retries and skipped backends.
  auto maker = [calls](bool ok, std::string name) {
    return [calls, ok, name]() -> base::Result<std::unique_ptr<Manager>> {
      calls->push_back(name);
      if (!ok) return base::Error::New(name + " unavailable");
      return std::unique_ptr<Manager>(new NamedBackend(name));
    };
  };
  return ChainMakers{
      maker(a.resolved, "systemd-resolved"),
      maker(a.nm, "NetworkManager"),
      maker(a.resolvconf, "resolvconf"),
      [calls] {
        calls->push_back("direct");
        return std::unique_ptr<Manager>(new NamedBackend("direct"));
      },
  };
}

std::vector<std::string> names(const std::vector<std::unique_ptr<Manager>>& chain) {
  std::vector<std::string> out;
  for (const auto& m : chain) out.push_back(m->Name());
  return out;
}

// chain holds the backends that were kept, and calls holds the order in which constructors ran. In
// the "resolved primary fails" row, resolved is tried twice, once as primary and once as a
// fallback, leaving resolvconf and direct. With Kind::kNone, the NetworkManager constructor is
// never called even when it would succeed. Resolved's chain has no NetworkManager entry, while
// NetworkManager's chain still tries resolved.
TEST(BuildChain, OrdersAndFallbacks) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    Kind primary;
    Available avail;
    V chain;
    V calls;
  };
  const Case cases[] = {
      {"resolved primary",
       Kind::kSystemdResolved,
       {true, true, true},
       V{"systemd-resolved", "resolvconf", "direct"},
       V{"systemd-resolved", "resolvconf", "direct"}},
      {"NetworkManager primary keeps resolved as a fallback",
       Kind::kNetworkManager,
       {true, true, true},
       V{"NetworkManager", "systemd-resolved", "resolvconf", "direct"},
       V{"NetworkManager", "systemd-resolved", "resolvconf", "direct"}},
      {"resolvconf primary",
       Kind::kResolvconf,
       {true, true, true},
       V{"resolvconf", "systemd-resolved", "direct"},
       V{"resolvconf", "systemd-resolved", "direct"}},
      {"none: NetworkManager is never a fallback",
       Kind::kNone,
       {false, true, false},
       V{"direct"},
       V{"systemd-resolved", "resolvconf", "direct"}},
      {"resolved primary fails and is tried again",
       Kind::kSystemdResolved,
       {false, false, true},
       V{"resolvconf", "direct"},
       V{"systemd-resolved", "systemd-resolved", "resolvconf", "direct"}},
      {"NetworkManager primary fails",
       Kind::kNetworkManager,
       {true, false, false},
       V{"systemd-resolved", "direct"},
       V{"NetworkManager", "systemd-resolved", "resolvconf", "direct"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    auto chain = buildChain(c.primary, makersFor(c.avail, &calls));
    EXPECT_EQ(names(chain), c.chain) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace vover::tundns::host
