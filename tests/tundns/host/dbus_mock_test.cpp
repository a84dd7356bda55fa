// The D-Bus backends' calls and error paths against python3-dbusmock stand-ins for
// systemd-resolved and NetworkManager on a private bus, and the bus probes of detection.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "log/log.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "tundns/host/bus.hpp"
#include "tundns/host/dbus_backends.hpp"
#include "tundns/host/detect.hpp"

namespace vover::tundns::host {
namespace {

using json = nlohmann::json;
using vover::testing::LinkIndex;
using vover::testing::MustSh;
using vover::testing::ReadText;
using vover::testing::Sandbox;
using vover::testing::Sh;
using vover::testing::WriteText;

constexpr const char* kDevice = "/org/freedesktop/NetworkManager/Devices/7";

Config stubConfig(const std::string& addr = "127.0.0.153:53", const std::string& link = "zelk") {
  return Config{link, addr, {"zelk"}, {"zelk"}};
}

// Each test gets an overlaid /etc, a private /run and /sys, its own system bus and a fresh veth
// pair zelk/zelkp. The resolved calls must carry zelk's interface index, which SetUp keeps in idx.
class MockBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level is needed so that LogCapture sees the kDebug line counted in the
    // SetLinkDefaultRoute test.
    log::SetLevel(log::Level::kDebug);
    sb.Overlay("/etc");
    sb.PrivateRunAndSys();
    sb.StartBus();
    // This removes a link left over from an earlier run. Sh, not MustSh, is used because deleting
    // an absent link fails.
    Sh("ip link del zelk");
    MustSh("ip link add zelk type veth peer name zelkp");
    idx = LinkIndex("zelk");
    // A zero index means the link is missing from this namespace's sysfs, and every expected call
    // argument below would then be wrong.
    ASSERT_GT(idx, 0);
    // The mocks append one JSON array per method call to this file: the method name first, then
    // its arguments.
    callLog = sb.Scratch() + "/calls.jsonl";
  }
  void TearDown() override { Sh("ip link del zelk"); }

  // A mock from tests/tundns/host/mocks/<name>.py with the call log and `params`.
  void startMock(const std::string& name, const std::string& busName,
                 json params = json::object()) {
    // Any "log" key in the caller's params is overwritten, so every mock writes to the file that
    // takeCalls reads.
    params["log"] = callLog;
    std::string tmpl = vover::testing::SourceDir() + "/tests/tundns/host/mocks/" + name + ".py";
    sb.Start("mock-" + name,
             {"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", tmpl, "-p", params.dump()});
    // If the name never gets an owner, the failure message shows the mock's own log.
    ASSERT_TRUE(sb.WaitForName(busName)) << sb.Helper("mock-" + name)->Log();
  }

  // The calls recorded since the last look.
  json takeCalls() {
    json out = json::array();
    std::string text = ReadText(callLog);
    ::unlink(callLog.c_str());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // Empty lines are skipped and a last line without a newline is still parsed. For example,
      // the text "a\n\nb" gives two entries.
      if (end > start) out.push_back(json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  static std::vector<std::string> names(const json& calls) {
    std::vector<std::string> out;
    // Element 0 of each logged call is the method name. This list lets a test check the order of
    // calls without their arguments.
    for (const auto& c : calls) out.push_back(c[0].get<std::string>());
    return out;
  }

  Sandbox sb;
  int idx = 0;
  std::string callLog;
};

using V = std::vector<std::string>;

// Restore before any Apply must return no error and make no bus call. After Apply the calls go
// SetLinkDNS, SetLinkDomains, SetLinkDefaultRoute(false) and then FlushCaches. In the expected
// SetLinkDomains call, the match domain "~zelk" arrives without its tilde and with the flag true,
// while the search domain "zelk" has false.
TEST_F(MockBus, ResolvedOnPort53SetsTheServerTheDomainsAndNoDefaultRoute) {
  startMock("resolved", "org.freedesktop.resolve1");
  auto b = newSystemdResolved();
  ASSERT_TRUE(b) << b.Err().Message();
  EXPECT_EQ((*b)->Name(), "systemd-resolved");
  EXPECT_TRUE((*b)->SupportsSplitDNS());
  EXPECT_FALSE((*b)->Restore()) << "nothing applied";
  EXPECT_TRUE(takeCalls().empty());

  Config cfg = stubConfig();
  cfg.MatchDomains = {"~zelk"};
  ASSERT_FALSE((*b)->Apply(cfg));
  json calls = takeCalls();
  EXPECT_EQ(calls, json::parse(R"([
    ["SetLinkDNS", )" + std::to_string(idx) +
                               R"(, [[2, [127, 0, 0, 153]]]],
    ["SetLinkDomains", )" + std::to_string(idx) +
                               R"(, [["zelk", true], ["zelk", false]]],
    ["SetLinkDefaultRoute", )" +
                               std::to_string(idx) + R"(, false],
    ["FlushCaches"]])"));
  // Restore reverts the whole link in one call and then flushes the cache. The second Restore
  // finds nothing applied and stays silent.
  ASSERT_FALSE((*b)->Restore());
  EXPECT_EQ(takeCalls(),
            json::parse("[[\"RevertLink\", " + std::to_string(idx) + "], [\"FlushCaches\"]]"));
  EXPECT_FALSE((*b)->Restore());
  EXPECT_TRUE(takeCalls().empty());
}

// A port other than 53 can only be carried by SetLinkDNSEx, whose server entry adds the port and
// an empty server name. The later calls are the same as on port 53.
TEST_F(MockBus, ResolvedCarriesAnotherPortOnlyWithSetLinkDNSEx) {
  startMock("resolved", "org.freedesktop.resolve1");
  auto b = newSystemdResolved();
  ASSERT_TRUE(b);
  ASSERT_FALSE((*b)->Apply(stubConfig("100.64.0.5:5354")));
  json calls = takeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], json::parse("[\"SetLinkDNSEx\", " + std::to_string(idx) +
                                  ", [[2, [100, 64, 0, 5], 5354, \"\"]]]"));
  EXPECT_EQ(names(calls),
            (V{"SetLinkDNSEx", "SetLinkDomains", "SetLinkDefaultRoute", "FlushCaches"}));
  ASSERT_FALSE((*b)->Restore());
  takeCalls();

  // An older resolved without SetLinkDNSEx would send queries to port 53, where nothing
  // listens: the backend fails instead.
  startMock("resolved", "org.freedesktop.resolve1",
            {{"fail", {{"SetLinkDNSEx", "Unknown method"}}}});
  auto old = newSystemdResolved();
  ASSERT_TRUE(old);
  // The error is "method: reason". The log shows that the backend does not retry with SetLinkDNS,
  // and nothing was changed, so the Restore that follows makes no call.
  base::Error err = (*old)->Apply(stubConfig("127.0.0.153:5354"));
  EXPECT_EQ(err.Message(), "SetLinkDNSEx: Unknown method");
  EXPECT_EQ(names(takeCalls()), V{"SetLinkDNSEx"});
  EXPECT_FALSE((*old)->Restore());
  EXPECT_TRUE(takeCalls().empty());
}

// SetLinkDNS succeeds and SetLinkDomains fails. Apply then calls RevertLink itself, without
// FlushCaches, before returning, so a later Restore has nothing left to undo.
TEST_F(MockBus, ResolvedUndoesTheLinkWhenApplyFailsHalfWay) {
  startMock("resolved", "org.freedesktop.resolve1", {{"fail", {{"SetLinkDomains", "nope"}}}});
  auto b = newSystemdResolved();
  ASSERT_TRUE(b);
  base::Error err = (*b)->Apply(stubConfig());
  EXPECT_EQ(err.Message(), "SetLinkDomains: nope");
  EXPECT_EQ(takeCalls(),
            json::parse("[[\"SetLinkDNS\", " + std::to_string(idx) +
                        ", [[2, [127, 0, 0, 153]]]], [\"SetLinkDomains\", " + std::to_string(idx) +
                        ", [[\"zelk\", true], [\"zelk\", "
                        "false]]], [\"RevertLink\", " +
                        std::to_string(idx) + "]]"));
  EXPECT_FALSE((*b)->Restore());
  EXPECT_TRUE(takeCalls().empty());

  // When the very first call fails, no RevertLink follows.
  startMock("resolved", "org.freedesktop.resolve1", {{"fail", {{"SetLinkDNS", "denied"}}}});
  auto c = newSystemdResolved();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Apply(stubConfig()).Message(), "SetLinkDNS: denied");
  EXPECT_EQ(names(takeCalls()), V{"SetLinkDNS"}) << "nothing changed, nothing to undo";
}

// A failing SetLinkDefaultRoute is only logged at debug level, and Apply still succeeds. A failing
// RevertLink is returned with the link index in the message. FlushCaches is then skipped, yet the
// backend counts itself restored, so a second Restore is a quiet no-op.
TEST_F(MockBus, ResolvedDefaultRouteFailureIsOnlyLoggedAndRevertFailureReported) {
  startMock("resolved", "org.freedesktop.resolve1",
            {{"fail", {{"SetLinkDefaultRoute", "old resolved"}, {"RevertLink", "gone"}}}});
  fakes::LogCapture logs;
  auto b = newSystemdResolved();
  ASSERT_TRUE(b);
  ASSERT_FALSE((*b)->Apply(stubConfig()));
  EXPECT_EQ(logs.Count(log::Level::kDebug, "SetLinkDefaultRoute failed"), 1u);
  takeCalls();
  base::Error err = (*b)->Restore();
  EXPECT_EQ(err.Message(), "RevertLink " + std::to_string(idx) + ": gone");
  EXPECT_EQ(names(takeCalls()), V{"RevertLink"}) << "caches are not flushed";
  EXPECT_FALSE((*b)->Restore()) << "it counts as restored";
}

// Each bad input is rejected before any bus call: an unknown link, an address without a port, and
// a host that is not an IP. Only the start of each message is fixed, because the rest comes from
// lower layers.
TEST_F(MockBus, ResolvedRefusesBadInput) {
  startMock("resolved", "org.freedesktop.resolve1");
  auto b = newSystemdResolved();
  ASSERT_TRUE(b);
  struct Case {
    Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {stubConfig("127.0.0.153:53", "nolink0"), "interface \"nolink0\": "},
      {stubConfig("127.0.0.153"), "parse ServerAddr \"127.0.0.153\": "},
      {stubConfig("stub:53"), "parse DNS server IP \"stub\""},
  };
  for (const auto& c : cases) {
    base::Error err = (*b)->Apply(c.cfg);
    ASSERT_TRUE(err) << c.want;
    // rfind(want, 0) == 0 tests whether the message starts with want.
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
  }
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_FALSE((*b)->Restore());
}

// With no mock on the bus, both constructors fail at the peer ping. With the bus stopped, opening
// the connection fails first, and dbusServiceAvailable answers false rather than erroring.
TEST_F(MockBus, ConstructorsNeedTheServiceAndTheBus) {
  auto r = newSystemdResolved();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message().rfind("resolve1 peer ping: ", 0), 0u) << r.Err().Message();
  auto n = newNetworkManager();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.Err().Message().rfind("NetworkManager peer ping: ", 0), 0u) << n.Err().Message();
  sb.StopBus();
  r = newSystemdResolved();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message().rfind("dbus system bus: ", 0), 0u) << r.Err().Message();
  EXPECT_FALSE(dbusServiceAvailable("org.freedesktop.resolve1"));
}

// The shared connection outlives a restart of the bus: the next call opens a new one.
TEST_F(MockBus, ConnectionIsReopenedAfterTheBusRestarts) {
  startMock("resolved", "org.freedesktop.resolve1");
  auto b = newSystemdResolved();
  ASSERT_TRUE(b);
  sb.Stop("mock-resolved");
  sb.StopBus();
  sb.StartBus();
  startMock("resolved", "org.freedesktop.resolve1");
  // The backend was built on the old bus, yet Apply on it reaches the restarted bus and its new
  // mock.
  ASSERT_FALSE((*b)->Apply(stubConfig()));
  EXPECT_EQ(names(takeCalls()),
            (V{"SetLinkDNS", "SetLinkDomains", "SetLinkDefaultRoute", "FlushCaches"}));
}

// The service file's Exec is /bin/false, so org.example.Activatable can only count as available by
// being listed as activatable, not by starting it. Names must match exactly, so the ".More" name
// does not match. NetworkManager is neither owned nor listed.
TEST_F(MockBus, ServiceAvailableByOwnerOrActivation) {
  std::string services = sb.Scratch() + "/services";
  MustSh("mkdir -p " + services);
  WriteText(services + "/org.example.Activatable.service",
            "[D-BUS Service]\nName=org.example.Activatable\nExec=/bin/false\n");
  sb.StopBus();
  sb.StartBus(services);
  startMock("resolved", "org.freedesktop.resolve1");
  EXPECT_TRUE(dbusServiceAvailable("org.freedesktop.resolve1"));
  EXPECT_TRUE(dbusServiceAvailable("org.example.Activatable"));
  EXPECT_FALSE(dbusServiceAvailable("org.example.Activatable.More"));
  EXPECT_FALSE(dbusServiceAvailable("org.freedesktop.NetworkManager"));
}

TEST_F(MockBus, ResolvedActiveAsSystemctlSays) {
  std::string bin = sb.Scratch() + "/bin";
  std::string args = sb.Scratch() + "/systemctl-args";
  MustSh("mkdir -p " + bin);
  const char* p = std::getenv("PATH");
  std::string oldPath = p ? p : "";
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  // The stub systemctl records its arguments and writes noise to stderr. Exit 0 must read as
  // active and 3 as inactive, whatever is printed.
  for (int status : {0, 3}) {
    WriteText(bin + "/systemctl", "#!/bin/sh\necho \"$*\" > " + args + "\necho noise >&2\nexit " +
                                      std::to_string(status) + "\n");
    ::chmod((bin + "/systemctl").c_str(), 0755);
    EXPECT_EQ(isSystemdResolvedActive(), status == 0);
    EXPECT_EQ(ReadText(args), "is-active --quiet systemd-resolved.service\n");
  }
  ::setenv("PATH", oldPath.c_str(), 1);
}

class NMMock : public MockBus {
 protected:
  // The ipv4 setting of the n-th Reapply call.
  static json reapplied(const json& calls, size_t n) {
    // n counts from 0. If there are fewer Reapply calls, a null json is returned, which the
    // is_array check below catches.
    size_t seen = 0;
    for (const auto& c : calls) {
      if (c[0] == "Reapply" && seen++ == n) return c;
    }
    return json();
  }
};

// In "default" mode, Apply makes three calls. Reapply's arguments are [method, settings, version
// id, flags]. The ipv4 setting keeps its method and address, swaps the legacy "dns" key for
// dns-data holding the stub's IP without its port, and gets the mesh domains and a positive
// priority.
TEST_F(NMMock, ForwardModeKeepsTheHostsServersAndRestorePutsBackTheFormerValues) {
  startMock("network_manager", "org.freedesktop.NetworkManager", {{"mode", "default"}});
  auto b = newNetworkManager();
  ASSERT_TRUE(b) << b.Err().Message();
  EXPECT_EQ((*b)->Name(), "NetworkManager");
  ASSERT_FALSE((*b)->Apply(stubConfig()));
  EXPECT_FALSE((*b)->SupportsSplitDNS()) << "NetworkManager writes resolv.conf itself";
  json calls = takeCalls();
  EXPECT_EQ(names(calls), (V{"GetDeviceByIpIface", "GetAppliedConnection", "Reapply"}));
  json r = reapplied(calls, 0);
  ASSERT_TRUE(r.is_array()) << calls.dump();
  EXPECT_EQ(r[2], 41) << "the version id GetAppliedConnection gave";
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ(r[1]["connection"]["id"], "zelk");
  json ipv4 = r[1]["ipv4"];
  EXPECT_EQ(ipv4["method"], "manual");
  EXPECT_EQ(ipv4["address-data"], json::parse(R"([{"address": "100.64.0.5", "prefix": 24}])"));
  EXPECT_FALSE(ipv4.contains("dns")) << ipv4.dump();
  EXPECT_EQ(ipv4["dns-data"], json::parse(R"(["127.0.0.153"])"));
  EXPECT_EQ(ipv4["dns-search"], json::parse(R"(["~zelk", "zelk"])"));
  EXPECT_GT(ipv4["dns-priority"].get<int>(), 0) << "a negative priority drops the host's servers";

  // Restore reads the applied connection again, now version 42, and reapplies the earlier dns,
  // dns-data, dns-search and priority values. A second Restore makes no call.
  ASSERT_FALSE((*b)->Restore());
  calls = takeCalls();
  EXPECT_EQ(names(calls), (V{"GetAppliedConnection", "Reapply"}));
  r = reapplied(calls, 0);
  EXPECT_EQ(r[2], 42);
  ipv4 = r[1]["ipv4"];
  EXPECT_EQ(ipv4["dns"], json::parse("[16777226]"));
  EXPECT_EQ(ipv4["dns-data"], json::parse(R"(["10.0.0.1"])"));
  EXPECT_EQ(ipv4["dns-search"], json::parse(R"(["corp"])"));
  EXPECT_EQ(ipv4["dns-priority"], 50);
  EXPECT_EQ(ipv4["method"], "manual");
  EXPECT_FALSE((*b)->Restore());
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(NMMock, SplitOnlyWhereNetworkManagerRoutesByDomain) {
  struct Case {
    const char* mode;  // nullptr: no DnsManager object
    bool split;
  };
  // Only the dnsmasq and systemd-resolved modes route by domain. These get priority -100 and
  // report split DNS. A null mode starts the mock without a "mode" parameter.
  const Case cases[] = {{"dnsmasq", true},
                        {"systemd-resolved", true},
                        {"default", false},
                        {"unbound", false},
                        {nullptr, false}};
  for (const auto& c : cases) {
    json params = json::object();
    if (c.mode != nullptr) params["mode"] = c.mode;
    startMock("network_manager", "org.freedesktop.NetworkManager", params);
    auto b = newNetworkManager();
    ASSERT_TRUE(b);
    ASSERT_FALSE((*b)->Apply(stubConfig()));
    EXPECT_EQ((*b)->SupportsSplitDNS(), c.split) << (c.mode ? c.mode : "none");
    json ipv4 = reapplied(takeCalls(), 0)[1]["ipv4"];
    if (c.split) {
      EXPECT_EQ(ipv4["dns-priority"], -100);
    } else {
      EXPECT_GT(ipv4["dns-priority"].get<int>(), 0);
    }
    ASSERT_FALSE((*b)->Restore());
    takeCalls();
  }
}

// All three bad configs call GetDeviceByIpIface first, so the device is looked up before the
// address is checked. NetworkManager accepts only an IPv4 server on port 53.
TEST_F(NMMock, Failures) {
  startMock("network_manager", "org.freedesktop.NetworkManager", {{"mode", "default"}});
  auto b = newNetworkManager();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Apply(stubConfig("127.0.0.153:53", "tun9")).Message(),
            "GetDeviceByIpIface \"tun9\": No device found for the requested iface.");
  EXPECT_EQ((*b)->Apply(stubConfig("[fd00::1]:53")).Message(), "parse DNS server IPv4 \"fd00::1\"");
  EXPECT_EQ((*b)->Apply(stubConfig("127.0.0.153:5354")).Message(),
            "NetworkManager cannot direct the host to DNS port 5354 (only 53)");
  EXPECT_EQ(names(takeCalls()),
            (V{"GetDeviceByIpIface", "GetDeviceByIpIface", "GetDeviceByIpIface"}));
  EXPECT_FALSE((*b)->Restore());
  EXPECT_TRUE(takeCalls().empty());

  // A Reapply error names the device path. Since nothing was applied, Restore is silent.
  startMock("network_manager", "org.freedesktop.NetworkManager",
            {{"mode", "default"}, {"fail", {{"Reapply", "denied"}}}});
  auto c = newNetworkManager();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Apply(stubConfig()).Message(), std::string("Reapply on ") + kDevice + ": denied");
  EXPECT_FALSE((*c)->Restore());

  // A failing GetAppliedConnection is reported under the "Reapply on <device>" prefix.
  startMock("network_manager", "org.freedesktop.NetworkManager",
            {{"mode", "default"}, {"fail", {{"GetAppliedConnection", "not active"}}}});
  auto d = newNetworkManager();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Apply(stubConfig()).Message(),
            std::string("Reapply on ") + kDevice + ": GetAppliedConnection: not active");
}

TEST_F(NMMock, RestoreFailureIsReported) {
  startMock("network_manager", "org.freedesktop.NetworkManager", {{"mode", "default"}});
  auto b = newNetworkManager();
  ASSERT_TRUE(b);
  ASSERT_FALSE((*b)->Apply(stubConfig()));
  // With the mock gone after Apply, Restore's bus calls fail, and the error carries the
  // "(restore)" marker and the device path.
  sb.Stop("mock-network_manager");
  base::Error err = (*b)->Restore();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(std::string("Reapply (restore) on ") + kDevice + ": ", 0), 0u)
      << err.Message();
}

}  // namespace
}  // namespace vover::tundns::host
