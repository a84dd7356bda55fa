/*
 * Drives cleanup() in two ways. With CleanupSteps whose callbacks only record their calls, it pins
 * the order of the steps and the interface name each one gets. With DefaultCleanupSteps inside a
 * fresh network namespace, shell commands first build what a crashed run leaves behind (TUN
 * devices, policy rules, a routing table, nft tables, iptables rules, a stale socket), and the
 * test then checks that each of these is gone. Each test also hands cleanup a socket path, which
 * is removed when it is a socket and kept, with a logged failure, when it is not.
 */
#include "cmd/vover/cleanup.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::entry {
namespace {

using namespace vover::testing;

// A socket file with no listener behind it, as a crash leaves it.
void staleSocket(const std::string& path) {
  // bind creates the file on disk and close does not unlink it, so the path stays behind as a
  // socket file with no listener; a failed bind records a fatal failure and returns from this
  // helper.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, so the zeroed a{} keeps a terminating NUL even
  // for a long path.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

TEST(CleanupTest, StepsRunInOrderForBothInterfaceNames) {
  std::vector<std::string> calls;
  CleanupSteps s;
  // Each callback appends a tag plus its argument, so calls shows both the order of the steps and
  // the interface each one was given.
  s.restoreDNSAfterCrash = [&](const std::string& i) { calls.push_back("dns " + i); };
  s.deleteLink = [&](const std::string& i) { calls.push_back("link " + i); };
  s.purgeRouterState = [&] { calls.push_back("router"); };
  s.teardownAdvertiseExit = [&] { calls.push_back("exit-nat"); };
  s.teardownExitForwarding = [&](const std::string& i) { calls.push_back("forwarding " + i); };
  TempDir tmp;
  std::string sock = tmp.File("vover.sock");
  staleSocket(sock);
  fakes::LogCapture logs;
  cleanup(s, sock);
  // DNS runs for both names, then link deletion for both, then router, exit NAT and forwarding;
  // forwarding gets only zelk.
  EXPECT_EQ(calls, (std::vector<std::string>{"dns zelk", "dns zelk0", "link zelk", "link zelk0",
                                             "router", "exit-nat", "forwarding zelk"}));
  // access fails once cleanup has unlinked the stale socket.
  EXPECT_NE(access(sock.c_str(), F_OK), 0);
  EXPECT_TRUE(logs.Has("cleanup starting"));
  EXPECT_TRUE(logs.Has("interface=zelk"));
  EXPECT_TRUE(logs.Has("cleanup done"));

  // The steps of modules not built yet are empty and skipped.
  calls.clear();
  CleanupSteps partial;
  // The copied callback still appends to the same calls vector, which it captured by reference.
  partial.deleteLink = s.deleteLink;
  cleanup(partial, sock);
  // The socket is already gone by now; this run only shows that empty callbacks are not called.
  EXPECT_EQ(calls, (std::vector<std::string>{"link zelk", "link zelk0"}));
}

// Adds nothing to FreshNetnsTest; it gives the host-level tests a suite name of their own.
class HostCleanupTest : public FreshNetnsTest {};

TEST_F(HostCleanupTest, RemovesWhatACrashedRunLeft) {
  MustSh("ip tuntap add dev zelk mode tun");
  MustSh("ip tuntap add dev zelk0 mode tun");
  // lo is brought up first so that the route through it can be added.
  MustSh("ip link set lo up");
  MustSh("ip rule add pref 2022 table 7170");
  MustSh("ip -6 rule add pref 2018 table 7173");
  MustSh("ip route add 10.9.0.0/24 dev lo table 7170");
  MustSh("nft add table ip zelk_client_nat");
  TempDir tmp;
  std::string sock = tmp.File("vover.sock");
  staleSocket(sock);

  fakes::LogCapture logs;
  cleanup(DefaultCleanupSteps(""), sock);

  // Sh returns the exit status, and a nonzero status from ip link show means the device no longer
  // exists.
  EXPECT_EQ(Sh("ip link show zelk").status == 0, false);
  EXPECT_EQ(Sh("ip link show zelk0").status == 0, false);
  // MustSh returns the command's output, and an empty listing means no rule or route is left.
  EXPECT_EQ(MustSh("ip rule show pref 2022"), "");
  EXPECT_EQ(MustSh("ip -6 rule show pref 2018"), "");
  EXPECT_EQ(MustSh("ip route show table 7170"), "");
  EXPECT_EQ(MustSh("nft list tables"), "");
  EXPECT_NE(access(sock.c_str(), F_OK), 0);
  // Cleanup logs one line per removed TUN device; the whole log is printed if the count differs.
  EXPECT_EQ(logs.Count("cleanup: TUN interface removed"), 2u) << logs.All();
  EXPECT_TRUE(logs.Has("iface=zelk0"));

  // A clean namespace: nothing to do, nothing fails.
  fakes::LogCapture again;
  // This is the same namespace, already cleaned, with a socket path that no longer exists.
  cleanup(DefaultCleanupSteps(""), sock);
  EXPECT_FALSE(again.Has("cleanup: TUN interface removed"));
  EXPECT_FALSE(again.Has("failed"));
  EXPECT_TRUE(again.Has("cleanup done"));
}

TEST_F(HostCleanupTest, UndoesTheExitHostingACrashedRunRecorded) {
  MustSh("ip link set lo up");
  MustSh("nft add table ip zelk_exit_client && nft add table ip6 zelk_exit_client");
  // Of two identical-looking rules only the recorded one is the crashed run's.
  MustSh(
      "iptables-nft -P FORWARD DROP && iptables-nft -A FORWARD -i zelk -j ACCEPT && "
      "iptables-nft -A FORWARD -o zelk -j ACCEPT");
  // The record lists only the -o zelk rule, so cleanup must delete that one and leave the -i zelk
  // rule beside it.
  TempDir state;
  WriteText(state.File("exit_forwarding.json"),
            R"({"version":1,"iptables":[{"bin":"iptables-nft","chain":"FORWARD","dir":"-o",)"
            R"("iface":"zelk"}]})");
  TempDir tmp;
  cleanup(DefaultCleanupSteps(state.Path()), tmp.File("vover.sock"));
  // iptables-nft keeps its chains in the nft table ip filter, so that table stays while both
  // zelk_exit_client tables go.
  EXPECT_EQ(MustSh("nft list tables"), "table ip filter\n");
  EXPECT_EQ(MustSh("iptables-nft -S FORWARD"), "-P FORWARD DROP\n-A FORWARD -i zelk -j ACCEPT\n");
  // The record file is deleted once its rules are undone.
  EXPECT_NE(access(state.File("exit_forwarding.json").c_str(), F_OK), 0);
}

// A regular file at the socket path keeps its content, and cleanup logs the failed removal instead
// of deleting it.
TEST_F(HostCleanupTest, AFileThatIsNotASocketIsKept) {
  TempDir tmp;
  std::string path = tmp.File("vover.sock");
  WriteText(path, "not a socket");
  fakes::LogCapture logs;
  cleanup(DefaultCleanupSteps(""), path);
  EXPECT_EQ(ReadText(path), "not a socket");
  EXPECT_TRUE(logs.Has("cleanup: failed to remove socket"));
}

}  // namespace
}  // namespace vover::entry
