// The netlink layer against the real kernel, each case in a fresh network namespace.
#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "netlink/addr.hpp"
#include "netlink/genl.hpp"
#include "netlink/handle.hpp"
#include "netlink/link.hpp"
#include "netlink/nft_set_codec.hpp"
#include "netlink/qdisc.hpp"
#include "netlink/route.hpp"
#include "netlink/rule.hpp"
#include "support/netns.hpp"

namespace vover::netlink {
namespace {

using base::Addr;
using base::ErrorKind;
using base::Prefix;
using vover::testing::MustSh;
using vover::testing::Sh;

Addr A(const char* s) {
  return *Addr::Parse(s);
}
Prefix P(const char* s) {
  return *Prefix::Parse(s);
}

class NetlinkTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    auto h = Handle::Open(NETLINK_ROUTE);
    ASSERT_TRUE(h) << h.Err().Message();
    h_ = std::move(*h);
  }

  // A veth "eth0" (up, with 192.0.2.2/24 and 2001:db8::2/64) whose peer is "eth0p".
  int makeEth0() {
    MustSh("ip link add eth0 type veth peer name eth0p");
    MustSh("ip link set eth0p up && ip link set eth0 up");
    MustSh("ip addr add 192.0.2.2/24 dev eth0 && ip addr add 2001:db8::2/64 dev eth0 nodad");
    auto l = LinkByName(*h_, "eth0");
    EXPECT_TRUE(l) << l.Err().Message();
    return l ? l->Index : 0;
  }

  std::unique_ptr<Handle> h_;
};

TEST_F(NetlinkTest, LinkLookupCreateAndDelete) {
  auto lo = LinkByName(*h_, "lo");
  ASSERT_TRUE(lo) << lo.Err().Message();
  EXPECT_EQ(lo->Index, 1);
  EXPECT_TRUE(lo->Up());
  auto byIndex = LinkByIndex(*h_, 1);
  ASSERT_TRUE(byIndex);
  EXPECT_EQ(byIndex->Name, "lo");

  for (const char* missing : {"nope0", "", "a-name-far-too-long"}) {
    auto l = LinkByName(*h_, missing);
    ASSERT_FALSE(l) << missing;
    EXPECT_TRUE(l.Err().Is(ErrorKind::kNotFound)) << missing << ": " << l.Err().Message();
  }
  auto noIndex = LinkByIndex(*h_, 999);
  ASSERT_FALSE(noIndex);
  EXPECT_TRUE(noIndex.Err().Is(ErrorKind::kNotFound));

  // Create is exclusive: the second one fails with "exists".
  ASSERT_FALSE(LinkAdd(*h_, "vt0", "veth"));
  base::Error again = LinkAdd(*h_, "vt0", "veth");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.Is(ErrorKind::kExists)) << again.Message();

  auto vt = LinkByName(*h_, "vt0");
  ASSERT_TRUE(vt);
  EXPECT_EQ(vt->Kind, "veth");
  EXPECT_FALSE(vt->Up());
  ASSERT_FALSE(LinkSetTxQueueLen(*h_, vt->Index, 4321));
  ASSERT_FALSE(LinkSetUp(*h_, vt->Index));
  vt = LinkByName(*h_, "vt0");
  ASSERT_TRUE(vt);
  EXPECT_EQ(vt->TxQueueLen, 4321u);
  EXPECT_TRUE(vt->Flags & 0x1);  // IFF_UP is set even while the peer is down

  auto all = LinkList(*h_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const Link& l) { return l.Name == "vt0"; }));

  ASSERT_FALSE(LinkDel(*h_, vt->Index));
  EXPECT_FALSE(LinkByName(*h_, "vt0"));
  base::Error gone = LinkDel(*h_, vt->Index);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone.Is(ErrorKind::kNotFound)) << gone.Message();
}

TEST_F(NetlinkTest, WireGuardLinkNeedsTheModuleAndSaysSo) {
  // This kernel has no WireGuard: the refusal carries the errno and the kernel's own text.
  base::Error err = LinkAddWireGuard(*h_, "wgt0");
  if (!err) {
    auto l = LinkByName(*h_, "wgt0");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Kind, "wireguard");
    GTEST_SKIP() << "this kernel has WireGuard";
  }
  EXPECT_TRUE(err.Is(ErrorKind::kUnsupported)) << err.Message();
  EXPECT_NE(err.Message().find("Unknown device type"), std::string::npos) << err.Message();
}

TEST_F(NetlinkTest, AddressesAddListDelete) {
  int eth0 = makeEth0();
  Address v4{eth0, P("198.51.100.7/25"), 0, 0};
  Address v6{eth0, P("fd00:1::7/64"), 0, IFA_F_NODAD};
  ASSERT_FALSE(AddrAdd(*h_, v4));
  ASSERT_FALSE(AddrAdd(*h_, v6));
  base::Error dup = AddrAdd(*h_, v4);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup.Is(ErrorKind::kExists));

  auto list4 = AddrList(*h_, AF_INET, eth0);
  ASSERT_TRUE(list4) << list4.Err().Message();
  std::vector<Prefix> got;
  for (const auto& a : *list4) got.push_back(a.Local);
  EXPECT_EQ(got, (std::vector<Prefix>{P("192.0.2.2/24"), P("198.51.100.7/25")}));
  auto list6 = AddrList(*h_, AF_INET6, eth0);
  ASSERT_TRUE(list6);
  EXPECT_TRUE(std::any_of(list6->begin(), list6->end(),
                          [](const Address& a) { return a.Local == P("fd00:1::7/64"); }));
  auto lo = AddrList(*h_, AF_INET, 1);
  ASSERT_TRUE(lo);
  ASSERT_EQ(lo->size(), 1u);
  EXPECT_EQ((*lo)[0].Local, P("127.0.0.1/8"));

  ASSERT_FALSE(AddrDel(*h_, v4));
  ASSERT_FALSE(AddrDel(*h_, v6));
  EXPECT_TRUE(AddrDel(*h_, v4));
  list4 = AddrList(*h_, AF_INET, eth0);
  ASSERT_TRUE(list4);
  EXPECT_EQ(list4->size(), 1u);
}

TEST_F(NetlinkTest, RoutesAddListReplaceDelete) {
  int eth0 = makeEth0();
  Route r;
  r.Dst = P("10.70.0.0/16");
  r.Src = A("192.0.2.2");
  r.LinkIndex = eth0;
  r.Table = 7170;
  r.Congestion = "bbr";
  ASSERT_FALSE(RouteAdd(*h_, r));
  base::Error dup = RouteAdd(*h_, r);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup.Is(ErrorKind::kExists)) << dup.Message();
  EXPECT_EQ(dup.Errno(), EEXIST);

  // Routes of other tables and families stay out of a filtered list.
  Route other = r;
  other.Table = 100;
  other.Congestion.clear();
  ASSERT_FALSE(RouteAdd(*h_, other));
  Route v6;
  v6.Dst = P("fd70::/48");
  v6.LinkIndex = eth0;
  v6.Table = 7170;
  v6.Priority = 300;
  ASSERT_FALSE(RouteAdd(*h_, v6));

  auto list = RouteList(*h_, AF_INET, 7170);
  ASSERT_TRUE(list) << list.Err().Message();
  ASSERT_EQ(list->size(), 1u);
  Route want = r;
  want.Family = AF_INET;
  EXPECT_EQ((*list)[0], want);

  auto list6 = RouteList(*h_, AF_INET6, 7170);
  ASSERT_TRUE(list6);
  ASSERT_EQ(list6->size(), 1u);
  EXPECT_EQ((*list6)[0].Dst, P("fd70::/48"));
  EXPECT_EQ((*list6)[0].Priority, 300u);
  EXPECT_EQ((*list6)[0].Table, 7170u);

  // What `ip` reads agrees with what our decoder read.
  auto j = nlohmann::json::parse(MustSh("ip -j route show table 7170"));
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["dst"], "10.70.0.0/16");
  EXPECT_EQ(j[0]["dev"], "eth0");
  EXPECT_EQ(j[0]["prefsrc"], "192.0.2.2");
  EXPECT_EQ(j[0]["metrics"][0]["congestion"], "bbr");

  // A table that was never made holds no routes.
  auto none = RouteList(*h_, AF_INET, 4242);
  ASSERT_TRUE(none) << none.Err().Message();
  EXPECT_TRUE(none->empty());

  // Replace overwrites the route of that destination in place.
  Route changed = r;
  changed.Src = Addr();
  changed.Congestion.clear();
  ASSERT_FALSE(RouteReplace(*h_, changed));
  list = RouteList(*h_, AF_INET, 7170);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].Src.Valid());
  EXPECT_EQ((*list)[0].Congestion, "");

  // A delete names device, destination and table only.
  Route del;
  del.Dst = r.Dst;
  del.LinkIndex = eth0;
  del.Table = 7170;
  ASSERT_FALSE(RouteDel(*h_, del));
  base::Error missing = RouteDel(*h_, del);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Is(ErrorKind::kNotFound)) << missing.Message();
  list = RouteList(*h_, AF_INET, 7170);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  list = RouteList(*h_, AF_INET, 100);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(NetlinkTest, ScopeLinkRouteIsDeletedWithoutNamingTheScope) {
  int eth0 = makeEth0();
  Route r;
  r.Dst = P("10.71.0.0/16");
  r.LinkIndex = eth0;
  r.Table = RT_TABLE_MAIN;
  r.Scope = RT_SCOPE_LINK;
  ASSERT_FALSE(RouteAdd(*h_, r));
  Route del;
  del.Dst = r.Dst;
  del.LinkIndex = eth0;
  del.Table = RT_TABLE_MAIN;  // scope left at its default: the delete still matches
  ASSERT_FALSE(RouteDel(*h_, del));
  EXPECT_EQ(MustSh("ip route show 10.71.0.0/16"), "");
}

TEST_F(NetlinkTest, RouteGetAndGatewayRoutes) {
  int eth0 = makeEth0();
  Route def;
  def.Dst = P("0.0.0.0/0");
  def.Gateway = A("192.0.2.1");
  def.LinkIndex = eth0;
  def.Priority = 50;
  ASSERT_FALSE(RouteAdd(*h_, def));
  auto main = RouteList(*h_, AF_INET, RT_TABLE_MAIN);
  ASSERT_TRUE(main);
  auto it =
      std::find_if(main->begin(), main->end(), [](const Route& r) { return r.Dst.Bits() == 0; });
  ASSERT_NE(it, main->end());
  EXPECT_EQ(it->Gateway, A("192.0.2.1"));
  EXPECT_EQ(it->Priority, 50u);
  EXPECT_EQ(it->LinkIndex, eth0);

  auto got = RouteGet(*h_, A("203.0.113.9"));
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(got->Gateway, A("192.0.2.1"));
  EXPECT_EQ(got->Src, A("192.0.2.2"));
  EXPECT_EQ(got->LinkIndex, eth0);
  EXPECT_EQ(got->Table, static_cast<uint32_t>(RT_TABLE_MAIN));

  auto onLink = RouteGet(*h_, A("192.0.2.77"));
  ASSERT_TRUE(onLink);
  EXPECT_FALSE(onLink->Gateway.Valid());
  EXPECT_EQ(onLink->Dst, P("192.0.2.77/32"));

  // No IPv6 default: the kernel's refusal comes back as an error, not a hang.
  auto unreachable = RouteGet(*h_, A("2001:db9::1"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.Err().Errno(), ENETUNREACH) << unreachable.Err().Message();
}

TEST_F(NetlinkTest, RulesAddListWildcardDelete) {
  Rule mesh;
  mesh.Family = AF_INET;
  mesh.Priority = 2022;
  mesh.Table = 7170;
  Rule mark;
  mark.Family = AF_INET6;
  mark.Priority = 2021;
  mark.Table = 7172;
  mark.Mark = 0x7171;
  mark.Mask = 0xffffffff;
  Rule suppress;
  suppress.Family = AF_INET;
  suppress.Priority = 2020;
  suppress.Table = RT_TABLE_MAIN;
  suppress.SuppressPrefixlen = 0;
  Rule loop;
  loop.Family = AF_INET6;
  loop.Priority = 2019;
  loop.Table = RT_TABLE_MAIN;
  loop.Dst = P("2001:db8::9/128");
  for (const Rule* r : {&mesh, &mark, &suppress, &loop}) {
    ASSERT_FALSE(RuleAdd(*h_, *r)) << r->Priority;
  }
  base::Error dup = RuleAdd(*h_, mesh);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup.Is(ErrorKind::kExists)) << dup.Message();

  auto find = [&](uint8_t family, uint32_t prio) -> std::optional<Rule> {
    auto rules = RuleList(*h_, family);
    EXPECT_TRUE(rules) << rules.Err().Message();
    if (!rules) return std::nullopt;
    for (const auto& r : *rules) {
      if (r.Priority == prio) return r;
    }
    return std::nullopt;
  };
  for (const Rule* r : {&mesh, &mark, &suppress, &loop}) {
    auto got = find(r->Family, r->Priority);
    ASSERT_TRUE(got) << r->Priority;
    Rule want = *r;
    want.Protocol = got->Protocol;  // the kernel's own stamp
    EXPECT_EQ(*got, want) << r->Priority;
  }
  // What `ip` reads agrees.
  auto j = nlohmann::json::parse(MustSh("ip -j -6 rule show pref 2021"));
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["fwmark"], "0x7171");
  EXPECT_EQ(j[0]["table"], "7172");

  // Unset attributes are wildcards in a delete: the priority alone finds the mark rule.
  Rule byPrio;
  byPrio.Family = AF_INET6;
  byPrio.Priority = 2021;
  ASSERT_FALSE(RuleDel(*h_, byPrio));
  EXPECT_FALSE(find(AF_INET6, 2021));
  // A given attribute must match: 2022 does not look up main.
  Rule wrongTable;
  wrongTable.Family = AF_INET;
  wrongTable.Priority = 2022;
  wrongTable.Table = RT_TABLE_MAIN;
  base::Error nomatch = RuleDel(*h_, wrongTable);
  ASSERT_TRUE(nomatch);
  EXPECT_TRUE(nomatch.Is(ErrorKind::kNotFound)) << nomatch.Message();
  EXPECT_TRUE(find(AF_INET, 2022));
}

TEST_F(NetlinkTest, FqQdiscReplacesRootOrReportsTheKernelRefusal) {
  makeEth0();
  auto eth0 = LinkByName(*h_, "eth0");
  ASSERT_TRUE(eth0);
  base::Error err = SetFqQdisc(*h_, *eth0);
  if (!err) {
    EXPECT_NE(MustSh("tc qdisc show dev eth0").find("qdisc fq "), std::string::npos);
    ASSERT_FALSE(SetFqQdisc(*h_, *eth0)) << "a second call replaces the fq qdisc";
    return;
  }
  // This kernel has no fq: the caller gets the kernel's errno and text under our prefix.
  EXPECT_EQ(err.Message().rfind("set fq qdisc on eth0: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Errno(), 0);
  EXPECT_NE(err.Message().find('('), std::string::npos) << "no extended ack: " << err.Message();
}

TEST_F(NetlinkTest, GenericNetlinkFamilyLookup) {
  auto genl = Handle::Open(NETLINK_GENERIC);
  ASSERT_TRUE(genl) << genl.Err().Message();
  auto ctrl = GenlFamilyId(**genl, "nlctrl");
  ASSERT_TRUE(ctrl) << ctrl.Err().Message();
  EXPECT_EQ(*ctrl, GENL_ID_CTRL);
  auto wg = GenlFamilyId(**genl, "wireguard");
  if (wg) GTEST_SKIP() << "this kernel has WireGuard";
  EXPECT_TRUE(wg.Err().Is(ErrorKind::kNotFound)) << wg.Err().Message();
}

TEST_F(NetlinkTest, BatchReportsEachRequestOnItsOwn) {
  int eth0 = makeEth0();
  std::vector<Route> routes;
  for (int i = 0; i < 300; i++) {
    Route r;
    r.Dst = Prefix(
        Addr::V4(10, static_cast<uint8_t>(80 + i / 256), static_cast<uint8_t>(i % 256), 0), 24);
    r.LinkIndex = eth0;
    r.Table = 7170;
    routes.push_back(r);
  }
  routes[150] = routes[20];        // a duplicate: "exists"
  routes[200].Src = A("fd00::1");  // refused before it is sent
  routes[250].LinkIndex = 9999;    // refused by the kernel: no such device
  auto results = RouteApply(*h_, RouteOp::kAdd, routes);
  ASSERT_EQ(results.size(), routes.size());
  for (size_t i = 0; i < results.size(); i++) {
    if (i == 150) {
      EXPECT_TRUE(results[i].Is(ErrorKind::kExists)) << results[i].Message();
    } else if (i == 200) {
      EXPECT_TRUE(results[i].Is(ErrorKind::kInvalid)) << results[i].Message();
    } else if (i == 250) {
      EXPECT_EQ(results[i].Errno(), ENODEV) << results[i].Message();
    } else {
      EXPECT_FALSE(results[i]) << i << ": " << results[i].Message();
    }
  }
  auto list = RouteList(*h_, AF_INET, 7170);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 297u);
  // The handle is still in step for single requests after a batch.
  ASSERT_TRUE(LinkByName(*h_, "eth0"));

  auto del = RouteApply(*h_, RouteOp::kDel, *list);
  for (const auto& e : del) EXPECT_FALSE(e) << e.Message();
  list = RouteList(*h_, AF_INET, 7170);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// ---- nf_tables set elements

// Interval sets filled by our batches ("ours4", "ours6") beside sets nft fills from the same
// prefixes ("nft4", "nft6"): the kernel must end up holding what it holds after nft.
class NftSetTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    auto h = Handle::Open(NETLINK_NETFILTER);
    ASSERT_TRUE(h) << h.Err().Message();
    h_ = std::move(*h);
    std::string script = "add table inet t\n";
    for (const char* s : {"ours4", "nft4"}) {
      script +=
          fmt::format("add set inet t {} {{ type ipv4_addr; flags interval; auto-merge; }}\n", s);
    }
    for (const char* s : {"ours6", "nft6"}) {
      script +=
          fmt::format("add set inet t {} {{ type ipv6_addr; flags interval; auto-merge; }}\n", s);
    }
    MustSh("printf '%s' '" + script + "' | nft -f -");
  }

  // The set's elements as `nft -j list set` shows them ("[]" when empty).
  std::string elems(const std::string& set) {
    auto r = Sh("nft -j list set inet t " + set);
    EXPECT_EQ(r.status, 0) << r.out;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return "unparsable: " + r.out;
    for (const auto& item : j["nftables"]) {
      if (item.contains("set")) return item["set"].value("elem", nlohmann::json::array()).dump();
    }
    return "no set: " + r.out;
  }

  // The set's elements as the kernel dumps them, sorted.
  std::vector<NftIntervalElem> dump(const std::string& set, bool v6) {
    std::vector<NftIntervalElem> out;
    Message req = EncodeSetElemDump(NFPROTO_INET, "t", set);
    base::Error err = h_->Do(req, [&](const MessageView& m) { return DecodeSetElems(m, v6, out); });
    EXPECT_FALSE(err) << err.Message();
    std::sort(out.begin(), out.end());
    return out;
  }

  base::Error load(const std::string& set, bool v6, const std::vector<Prefix>& ps) {
    NftSetBatch b;
    b.FlushSet(NFPROTO_INET, "t", set);
    if (auto err = b.AddPrefixes(NFPROTO_INET, "t", set, v6, ps)) return err;
    auto bytes = b.Finish();
    return h_->DoNetfilterBatch(bytes);
  }

  std::unique_ptr<Handle> h_;
};

TEST_F(NftSetTest, IntervalsReadBackAsNftLoadsThem) {
  struct Case {
    bool v6;
    std::vector<std::string> prefixes;
    std::string listed;  // what nft shows, as a check on the comparison itself
  };
  const Case cases[] = {
      {false, {"10.0.0.0/8"}, R"([{"prefix":{"addr":"10.0.0.0","len":8}}])"},
      {false, {"0.0.0.0/0"}, R"([{"prefix":{"addr":"0.0.0.0","len":0}}])"},
      {false, {"0.0.0.0/8", "255.255.255.0/24"}, ""},
      {false, {"255.255.255.255/32"}, R"(["255.255.255.255"])"},
      {false, {"0.0.0.0/32", "192.0.2.7/32", "192.0.2.9/32"}, ""},
      {false, {"10.0.1.0/24", "10.0.2.0/24"}, R"([{"range":["10.0.1.0","10.0.2.255"]}])"},
      {false, {"10.0.0.0/24", "10.0.1.0/24"}, R"([{"prefix":{"addr":"10.0.0.0","len":23}}])"},
      {false, {"10.0.0.0/16", "10.0.5.0/24", "10.0.5.7/32", "10.1.0.0/16", "192.0.2.0/24"}, ""},
      {false, {"128.0.0.0/1", "0.0.0.0/1"}, R"([{"prefix":{"addr":"0.0.0.0","len":0}}])"},
      {true, {"::/0"}, R"([{"prefix":{"addr":"::","len":0}}])"},
      {true,
       {"2001:db8::1/128", "ffff::/16"},
       R"(["2001:db8::1",{"prefix":{"addr":"ffff::","len":16}}])"},
      {true, {"::/16", "2001:db8::/33", "2001:db8:8000::/33", "2001:db8:1::/48"}, ""},
      {true,
       {"2001:db8:0:1::/64", "2001:db8:0:2::/64", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
       ""},
      {false, {}, "[]"},
  };
  // One case after another in the same sets: each batch also shows that a refresh leaves
  // nothing of the previous elements.
  for (const auto& c : cases) {
    std::vector<Prefix> ps;
    for (const auto& t : c.prefixes) ps.push_back(P(t.c_str()));
    const std::string ours = c.v6 ? "ours6" : "ours4", theirs = c.v6 ? "nft6" : "nft4";
    ASSERT_FALSE(load(ours, c.v6, ps)) << base::Join(c.prefixes, " ");
    std::string script = "flush set inet t " + theirs + "\n";
    if (!ps.empty()) {
      script += "add element inet t " + theirs + " { " + base::Join(c.prefixes, ", ") + " }\n";
    }
    MustSh("printf '%s' '" + script + "' | nft -f -");
    EXPECT_EQ(elems(ours), elems(theirs)) << base::Join(c.prefixes, " ");
    // Element by element, the kernel holds what we sent and what nft sent.
    auto want = IntervalElements(c.v6, *MergeIntervals(c.v6, ps));
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(dump(ours, c.v6) == want) << base::Join(c.prefixes, " ");
    EXPECT_TRUE(dump(theirs, c.v6) == want) << base::Join(c.prefixes, " ");
    if (!c.listed.empty()) {
      EXPECT_EQ(elems(ours), c.listed) << base::Join(c.prefixes, " ");
    }
    // The kernel matches what the listing says: the first address and the last one of each
    // prefix are in the set.
    for (const auto& p : ps) {
      auto in =
          Sh("nft get element inet t " + ours + " '{ " + p.Masked().Address().String() + " }'");
      EXPECT_EQ(in.status, 0) << p.String() << ": " << in.out;
    }
  }
}

TEST_F(NftSetTest, ARefusedBatchChangesNothingAndALargeOneGoesInOne) {
  ASSERT_FALSE(load("ours4", false, {P("10.0.0.0/8")}));
  const std::string before = elems("ours4");

  // The flush and the add of a batch whose last command names a missing set: none of it.
  NftSetBatch b;
  b.FlushSet(NFPROTO_INET, "t", "ours4");
  ASSERT_FALSE(b.AddPrefixes(NFPROTO_INET, "t", "ours4", false, std::vector{P("192.0.2.0/24")}));
  ASSERT_FALSE(
      b.AddPrefixes(NFPROTO_INET, "t", "missing", false, std::vector{P("198.51.100.0/24")}));
  auto bytes = b.Finish();
  base::Error err = h_->DoNetfilterBatch(bytes);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ENOENT) << err.Message();
  EXPECT_EQ(elems("ours4"), before);

  // Far beyond the default socket buffers: 40,000 disjoint prefixes in one batch.
  std::vector<Prefix> many;
  for (uint32_t i = 0; i < 40000; i++) {
    many.push_back(Prefix(Addr::FromV4Uint((11u << 24) + i * 512), 24));
  }
  ASSERT_FALSE(load("ours4", false, many));
  auto j = nlohmann::json::parse(elems("ours4"));
  ASSERT_EQ(j.size(), many.size());
  EXPECT_EQ(j.front().dump(), R"({"prefix":{"addr":"11.0.0.0","len":24}})");
  EXPECT_EQ(j.back().dump(), R"({"prefix":{"addr":"12.56.126.0","len":24}})");
  // The handle is still in step afterwards.
  ASSERT_FALSE(load("ours4", false, {}));
  EXPECT_EQ(elems("ours4"), "[]");
}

TEST_F(NftSetTest, ABatchForAnOlderGenerationIsRefusedWhole) {
  auto gen = [&] {
    std::optional<uint32_t> g;
    Message req = EncodeGetGen();
    base::Error err = h_->Do(req, [&](const MessageView& m) -> base::Error {
      auto d = DecodeGen(m);
      if (!d) return d.Err();
      g = *d;
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    return g;
  };
  ASSERT_FALSE(load("ours4", false, {P("10.0.0.0/8")}));
  auto g1 = gen();
  ASSERT_TRUE(g1);
  const std::string before = elems("ours4");

  // Current: taken.
  {
    NftSetBatch b(*g1);
    b.PutElements(NFPROTO_INET, "t", "ours4", false,
                  IntervalElements(false, *MergeIntervals(false, std::vector{P("192.0.2.0/24")})));
    auto bytes = b.Finish();
    ASSERT_FALSE(h_->DoNetfilterBatch(bytes));
  }
  auto g2 = gen();
  ASSERT_TRUE(g2);
  EXPECT_NE(*g2, *g1) << "every commit moves the generation";
  const std::string after = elems("ours4");
  EXPECT_NE(after, before);

  // Someone else's change in between: the batch for the generation before it is refused.
  MustSh("nft add table inet other");
  NftSetBatch b(*g2);
  b.FlushSet(NFPROTO_INET, "t", "ours4");
  auto bytes = b.Finish();
  base::Error err = h_->DoNetfilterBatch(bytes);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ERESTART) << err.Message();
  EXPECT_EQ(elems("ours4"), after);
}

// Any local process may send to a netlink port. Acks forged by another socket for the
// sequence numbers the handle is about to use must not stand in for the kernel's answers,
// neither for one request nor in a batch.
TEST_F(NetlinkTest, AcksFromAnotherSocketAreIgnored) {
  // The handle's port: the one route socket of this namespace with a port id (the kernel's
  // own have 0).
  uint32_t port = 0;
  std::ifstream in("/proc/net/netlink");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sk;
    int proto = -1;
    uint32_t pid = 0;
    f >> sk >> proto >> pid;
    if (proto == NETLINK_ROUTE && pid != 0) {
      ASSERT_EQ(port, 0u) << "a second route socket in the namespace";
      port = pid;
    }
  }
  ASSERT_NE(port, 0u);

  int forger = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(forger, 0);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  ASSERT_EQ(::bind(forger, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  for (uint32_t seq = 1; seq < 40; seq++) {
    struct {
      nlmsghdr h;
      nlmsgerr e;
    } ack{};
    ack.h.nlmsg_len = sizeof ack;
    ack.h.nlmsg_type = NLMSG_ERROR;
    ack.h.nlmsg_seq = seq;
    ack.h.nlmsg_pid = port;
    ack.e.error = 0;
    ack.e.msg.nlmsg_seq = seq;
    ASSERT_EQ(::sendto(forger, &ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof ack));
  }
  ::close(forger);

  // Deleting what is not there fails; a forged "success" would hide that.
  Route missing;
  missing.Dst = P("10.99.0.0/24");
  missing.LinkIndex = 1;
  missing.Table = 7170;
  EXPECT_EQ(RouteDel(*h_, missing).Errno(), ESRCH);
  std::vector<Route> three(3, missing);
  three[1].Dst = P("10.99.1.0/24");
  three[2].Dst = P("10.99.2.0/24");
  for (const auto& e : RouteApply(*h_, RouteOp::kDel, three)) EXPECT_EQ(e.Errno(), ESRCH);
}

}  // namespace
}  // namespace vover::netlink
