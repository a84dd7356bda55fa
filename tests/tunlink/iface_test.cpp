// Addressing a TUN interface against the real kernel, one fresh network namespace per case.
#include "tunlink/iface.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <string>

#include "fakes/log_capture.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tun/linux_device.hpp"

namespace vover::tunlink {
namespace {

using vover::testing::MustSh;
using Json = nlohmann::json;

class TunLinkTest : public vover::testing::FreshNetnsTest {
 protected:
  Json link(const std::string& name) {
    Json j = Json::parse(MustSh("ip -j -d link show dev " + name));
    return j.at(0);
  }
  // family: "-4", "-6" or "" for both.
  Json addrs(const std::string& name, const std::string& family = "-4") {
    // No address of the family: ip prints an empty list.
    Json j = Json::parse(MustSh("ip -j " + family + " addr show dev " + name));
    return j.empty() ? Json::array() : j.at(0).value("addr_info", Json::array());
  }
  fakes::LogCapture logs;
};

// The address is /32 whatever the subnet, the queue 1000, the link up; fq, which this kernel
// may lack, is only a warning.
TEST_F(TunLinkTest, ConfigureTunIP) {
  auto dev = tun::Open("zelk", 1400);
  ASSERT_TRUE(dev) << dev.Err().Message();
  ASSERT_FALSE(configureTunIP((*dev)->Name(), "100.64.0.2"));
  Json a = addrs("zelk");
  ASSERT_EQ(a.size(), 1u) << a.dump();
  EXPECT_EQ(a[0].value("local", ""), "100.64.0.2");
  EXPECT_EQ(a[0].value("prefixlen", 0), 32);
  Json l = link("zelk");
  EXPECT_EQ(l.value("txqlen", 0), 1000);
  bool up = false;
  for (const auto& f : l["flags"]) up = up || f == "UP";
  EXPECT_TRUE(up) << l.dump();
  std::string qdisc = MustSh("tc qdisc show dev zelk");
  EXPECT_TRUE(qdisc.find("fq ") != std::string::npos || logs.Has("set fq qdisc on TUN (pacing)"))
      << qdisc;
  (*dev)->Close();
}

TEST_F(TunLinkTest, ConfigureTunIPErrors) {
  auto dev = tun::Open("zelk", 1400);
  ASSERT_TRUE(dev) << dev.Err().Message();
  struct Case {
    std::string iface, ip, want;
  } cases[] = {
      {"nope", "100.64.0.2", "interface nope not found: "},
      {"zelk", "x", "invalid IP: x"},
      {"zelk", "fd00::2", "invalid IP: fd00::2"},
  };
  for (const auto& c : cases) {
    base::Error err = configureTunIP(c.iface, c.ip);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << err.Message();
  }
  EXPECT_TRUE(addrs("zelk").empty());
  ASSERT_FALSE(configureTunIP("zelk", "100.64.0.2"));
  base::Error again = configureTunIP("zelk", "100.64.0.2");
  EXPECT_EQ(again.Message().rfind("assigning IP 100.64.0.2/32: ", 0), 0u) << again.Message();
  (*dev)->Close();
}

// IPv6 is enabled on the link first (a TUN link may come up with it disabled), then the address
// goes on with the subnet's length.
TEST_F(TunLinkTest, ConfigureTunIPv6) {
  auto dev = tun::Open("zelk", 1400);
  ASSERT_TRUE(dev) << dev.Err().Message();
  MustSh("echo 1 > /proc/sys/net/ipv6/conf/zelk/disable_ipv6");
  // Up, as configureTunIP leaves it: the kernel adds prefix routes only for a link that is up.
  MustSh("ip link set zelk up");
  auto ip = base::Addr::Parse("fd00::2");
  auto net = base::Prefix::Parse("fd00::/64");
  ASSERT_FALSE(configureTunIPv6("zelk", *ip, *net));
  EXPECT_EQ(MustSh("cat /proc/sys/net/ipv6/conf/zelk/disable_ipv6"), "0\n");
  EXPECT_EQ(MustSh("cat /proc/sys/net/ipv6/conf/zelk/accept_dad"), "0\n");
  bool found = false;
  for (const auto& a : addrs("zelk", "-6")) {
    found = found || (a.value("local", "") == "fd00::2" && a.value("prefixlen", 0) == 64);
  }
  EXPECT_TRUE(found) << addrs("zelk", "-6").dump();
  // The router routes the subnet in its own table: main gets no route of the subnet's length,
  // which for a wide subnet would sit ahead of the host's default route.
  EXPECT_EQ(MustSh("ip -6 route show table main fd00::/64"), "");
  base::Error err = configureTunIPv6("nope", *ip, *net);
  EXPECT_EQ(err.Message().rfind("interface nope not found: ", 0), 0u) << err.Message();
  (*dev)->Close();
}

// The settings are files under the root; a name that could leave it writes nothing.
TEST_F(TunLinkTest, EnableIPv6OnIfaceWritesUnderTheRoot) {
  vover::testing::TempDir tmp("vover-tunlink");
  MustSh("mkdir -p " + tmp.File("net/ipv6/conf/zelk"));
  enableIPv6OnIface("zelk", tmp.Path());
  for (const char* f : {"disable_ipv6", "accept_dad"}) {
    std::string path = tmp.File(std::string("net/ipv6/conf/zelk/") + f);
    EXPECT_EQ(MustSh("cat " + path), "0");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  enableIPv6OnIface("../../x", tmp.Path());
  EXPECT_EQ(MustSh("find " + tmp.Path() + " -type f | wc -l"), "2\n");
}

// A leftover link of another kind under the TUN's name goes; a TUN device or no link stays.
TEST_F(TunLinkTest, RemoveNonTunLink) {
  EXPECT_FALSE(removeNonTunLink("zelk"));
  MustSh("ip link add zelk type veth peer name zelk-p");
  EXPECT_FALSE(removeNonTunLink("zelk"));
  EXPECT_NE(vover::testing::Sh("ip link show dev zelk").status, 0);
  EXPECT_TRUE(logs.Has("removing stale interface"));
  auto dev = tun::Open("zelk", 1400);
  ASSERT_TRUE(dev) << dev.Err().Message();
  EXPECT_FALSE(removeNonTunLink("zelk"));
  EXPECT_EQ(vover::testing::Sh("ip link show dev zelk").status, 0);
  (*dev)->Close();
}

}  // namespace
}  // namespace vover::tunlink
