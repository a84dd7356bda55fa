// The installed unit run by a real systemd: systemd as PID 1 of namespaces of its own inside
// the mesh world's client namespace, booted into a target of the test's own, starts vover from
// the files `cmake --install` lays out, under every sandbox setting of the unit. The daemon is
// driven through its socket as in the mesh tests; systemctl and journalctl show what the
// service manager did.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh_world.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Polls a file until it holds the text; false at the limit.
bool waitFileHolds(const std::string& path, const std::string& text,
                   std::chrono::milliseconds limit = 20s) {
  auto until = Clock::now() + limit;
  while (!contains(ReadText(path), text)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// systemd as PID 1 for the world's daemon root. Mounted on top of that root, in the test's
// private mount namespace: /run, /tmp and /dev of its own (the standard nodes and the TUN
// device), /var as an overlay, /usr/local holding what `cmake --install` lays out, and in
// /etc (the root's overlay) a sysinit.target that pulls in nothing and masks on the units the
// host's packages hang on it (the journal aside), so none of the host's boot units run. It
// gets PID, mount, cgroup, UTS and IPC namespaces of its own, a cgroup of its own, a read-only
// /proc/sys but for the namespace's /proc/sys/net, a read-only sysfs, and no capability to
// load modules, set the clock or reboot: nothing it runs reaches the host's kernel settings.
class SystemdHost {
 public:
  explicit SystemdHost(MeshWorld& world) : world_(world), root_(world.Root().Path()) {}
  ~SystemdHost() { shutdown(); }
  SystemdHost(const SystemdHost&) = delete;
  SystemdHost& operator=(const SystemdHost&) = delete;

  bool Boot() {
    if (!mountAll() || !install()) return false;
    cgroup_ = dir_.File("cg/" + UniqueName("vover-e2e-sd"));
    if (::mkdir(cgroup_.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << cgroup_ << ": " << std::strerror(errno);
      return false;
    }
    std::string r = root_;
    std::string inner =
        "set -e; mount -t proc proc " + r + "/proc; mount --bind " + r + "/proc/sys/net " + r +
        "/proc/sys/net; mount --rbind " + r + "/proc/sys " + r + "/proc/sys; mount -o " +
        "remount,bind,ro " + r + "/proc/sys; mount -t sysfs -o ro sysfs " + r + "/sys; " +
        "mount -t cgroup2 cgroup2 " + r + "/sys/fs/cgroup; exec setpriv --bounding-set " +
        "-sys_module,-sys_time,-sys_boot chroot " + r +
        " /usr/bin/env container=vover-e2e /lib/systemd/systemd --unit=vover-e2e.target";
    std::string outer = "echo $$ > " + cgroup_ +
                        "/cgroup.procs && exec unshare --pid --fork --cgroup --uts --ipc "
                        "--mount --propagation private /bin/sh -c " +
                        quote(inner);
    if (!sd_.Start({"/bin/sh", "-c", outer}, dir_.File("start.log"), world_.ClientNs())) {
      return false;
    }
    // PID 1 of the namespace is the child of unshare.
    auto until = Clock::now() + 30s;
    while (pid1_.empty() && Clock::now() < until) {
      std::string pid = std::to_string(sd_.Pid());
      std::istringstream kids(ReadText("/proc/" + pid + "/task/" + pid + "/children"));
      kids >> pid1_;
      if (pid1_.empty()) std::this_thread::sleep_for(50ms);
    }
    std::string state;
    while (Clock::now() < until) {
      state = Systemctl("is-system-running").out;
      if (contains(state, "running") || contains(state, "degraded")) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "systemd did not boot: " << state << "\n" << Logs();
    return false;
  }

  // A command in systemd's namespaces and root.
  ShResult Run(const std::string& cmd) const {
    if (pid1_.empty()) return {127, "systemd is not running\n"};
    return Sh("nsenter -t " + pid1_ + " -m -p -r -w /bin/sh -c " + quote(cmd));
  }
  ShResult Systemctl(const std::string& args) const { return Run("systemctl " + args); }
  std::string Show(const std::string& unit, const std::string& prop) const {
    std::string v = Systemctl("show -P " + prop + " " + unit).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  // Polls a property of a unit until it has the value; false at the limit.
  bool WaitShow(const std::string& unit, const std::string& prop, const std::string& value,
                std::chrono::milliseconds limit = 20s) const {
    auto until = Clock::now() + limit;
    do {
      if (Show(unit, prop) == value) return true;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < until);
    return false;
  }
  std::string Journal(const std::string& unit = "vover.service") const {
    return Run("journalctl --no-pager -o cat -u " + unit).out;
  }
  // The unit's journal once `done` holds for it (or at the limit): journald stores a unit's
  // output on its own time, after systemd may already show the state that followed it.
  std::string WaitJournal(const std::function<bool(const std::string&)>& done,
                          const std::string& unit = "vover.service",
                          std::chrono::milliseconds limit = 20s) const {
    auto until = Clock::now() + limit;
    std::string j = Journal(unit);
    while (!done(j) && Clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      j = Journal(unit);
    }
    return j;
  }
  // A path inside the root as the test reaches it.
  std::string File(const std::string& path) const { return root_ + path; }
  std::string Logs() const {
    return "--- systemctl status\n" + Systemctl("status --no-pager -l vover.service").out +
           "--- journal\n" + Run("journalctl --no-pager -b").out + "--- console\n" +
           ReadText(dir_.File("console.log")) + "--- start\n" + sd_.Log();
  }

 private:
  bool mount(const std::string& src, const std::string& dst, const char* type, unsigned long flags,
             const std::string& data = "") {
    if (::mount(src.c_str(), dst.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
        0) {
      ADD_FAILURE() << "mount " << src << " on " << dst << ": " << std::strerror(errno);
      return false;
    }
    return true;
  }
  bool bindFile(const std::string& src, const std::string& dst) {
    WriteText(dst, "");
    return mount(src, dst, nullptr, MS_BIND);
  }

  bool mountAll() {
    std::string r = root_;
    if (!mount("tmpfs", dir_.Path(), "tmpfs", 0, "mode=0755")) return false;
    mounted_ = true;
    for (const char* d : {"cg", "var-upper", "var-work"}) ::mkdir(dir_.File(d).c_str(), 0755);
    bool ok = mount("cgroup2", dir_.File("cg"), "cgroup2", 0) &&
              mount("tmpfs", r + "/run", "tmpfs", 0, "mode=0755") &&
              mount("tmpfs", r + "/tmp", "tmpfs", 0, "mode=1777") &&
              mount("overlay", r + "/var", "overlay", 0,
                    "lowerdir=/var,upperdir=" + dir_.File("var-upper") +
                        ",workdir=" + dir_.File("var-work")) &&
              mount("tmpfs", r + "/usr/local", "tmpfs", 0, "mode=0755") &&
              mount("tmpfs", r + "/dev", "tmpfs", 0, "mode=0755");
    if (!ok) return false;
    for (const char* n : {"null", "zero", "full", "random", "urandom", "tty"}) {
      ok = bindFile(std::string("/dev/") + n, r + "/dev/" + n) && ok;
    }
    ::mkdir((r + "/dev/net").c_str(), 0755);
    ::mkdir((r + "/dev/pts").c_str(), 0755);
    WriteText(dir_.File("console.log"), "");
    ok = ok && bindFile("/dev/net/tun", r + "/dev/net/tun") &&
         bindFile(dir_.File("console.log"), r + "/dev/console") &&
         mount("devpts", r + "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666");
    ok = ok && ::symlink("pts/ptmx", (r + "/dev/ptmx").c_str()) == 0;
    WriteText(r + "/etc/systemd/system/sysinit.target", "[Unit]\nDescription=No host boot\n");
    WriteText(r + "/etc/systemd/system/vover-e2e.target", "[Unit]\nDescription=vover e2e\n");
    // The units the host's packages hang on sysinit.target are masked, but the journal.
    for (const char* wants : {"/lib/systemd/system/sysinit.target.wants",
                              "/usr/lib/systemd/system/sysinit.target.wants",
                              "/etc/systemd/system/sysinit.target.wants"}) {
      DIR* d = ::opendir((r + wants).c_str());
      if (d == nullptr) continue;
      while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "systemd-journald.service") continue;
        std::string mask = r + "/etc/systemd/system/" + name;
        ::unlink(mask.c_str());
        ok = ::symlink("/dev/null", mask.c_str()) == 0 && ok;
      }
      ::closedir(d);
    }
    return ok;
  }

  bool install() {
    ShResult r =
        Sh("DESTDIR=" + root_ + " cmake --install " + BuildDir() + " --prefix /usr/local --strip");
    if (r.status != 0) ADD_FAILURE() << "cmake --install: " << r.out;
    return r.status == 0;
  }

  void shutdown() {
    if (!cgroup_.empty()) {
      // Every process systemd started goes with it.
      WriteText(cgroup_ + "/cgroup.kill", "1");
      sd_.Wait(5000ms);
      sd_.Stop();
      auto until = Clock::now() + 5s;
      while (Sh("find " + cgroup_ + " -depth -type d -exec rmdir {} +").status != 0 &&
             Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
      }
    }
    // The root's own mounts are detached with the root; the folder of this host's files goes
    // here.
    for (const char* d : {"/usr/local", "/dev", "/var", "/tmp", "/run"}) {
      ::umount2((root_ + d).c_str(), MNT_DETACH);
    }
    if (mounted_) {
      ::umount2(dir_.File("cg").c_str(), MNT_DETACH);
      ::umount2(dir_.Path().c_str(), MNT_DETACH);
    }
  }

  MeshWorld& world_;
  std::string root_;
  TempDir dir_{"vover-e2e-sd"};
  bool mounted_ = false;
  std::string cgroup_, pid1_;
  HelperProcess sd_;
};

constexpr char kSocket[] = "/run/zelk/vover.sock";

class ServiceE2ETest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && sd) std::cerr << sd->Logs();
    if (HasFailure() && world) std::cerr << world->Logs();
    sd.reset();
    world.reset();
  }

  // The world with the relay node, systemd booted in it, vover started as a service and the
  // device enrolled.
  bool begin() {
    MeshWorld::Options opts;
    opts.nodeTun = "zelkn";
    world = std::make_unique<MeshWorld>(opts);
    if (!world->Start()) return false;
    sd = std::make_unique<SystemdHost>(*world);
    if (!sd->Boot()) return false;
    world->UseSocket(sd->File(kSocket));
    before = world->Snapshot();
    ShResult start = sd->Systemctl("start vover.service");
    EXPECT_EQ(start.status, 0) << start.out;
    if (start.status != 0) return false;
    ApiReply r = world->Enroll();
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200;
  }

  std::unique_ptr<MeshWorld> world;
  std::unique_ptr<SystemdHost> sd;
  NetSnapshot before;
};

// Started as a notify service, the daemon serves its socket in the runtime folder and keeps
// its state in the state folder, and under the sandbox still brings up the mesh: the TUN
// device, routes, nftables, the DNS stub on port 53 and the direct rewrite of resolv.conf,
// which /etc takes only in place. A clean stop undoes it all by itself (resolv.conf as it
// was), and the clean-up of ExecStopPost= does not run.
TEST_F(ServiceE2ETest, RunsTheMeshUnderTheUnitAndStopsCleanly) {
  ASSERT_TRUE(begin());
  EXPECT_EQ(sd->Show("vover.service", "ActiveState"), "active");
  EXPECT_EQ(sd->Show("vover.service", "SubState"), "running");
  EXPECT_EQ(modeOf(sd->File(kSocket)), 0666u);
  EXPECT_EQ(modeOf(sd->File("/run/zelk")), 0755u);
  EXPECT_EQ(modeOf(sd->File("/var/lib/zelk")), 0700u);
  EXPECT_EQ(modeOf(sd->File("/var/lib/zelk/vover.state")), 0600u);
  // The bounding set of the unit, and nothing else, in the daemon's own process.
  std::string pid = sd->Show("vover.service", "MainPID");
  ShResult caps = sd->Run("grep -E '^Cap(Bnd|Eff)' /proc/" + pid + "/status");
  EXPECT_TRUE(contains(caps.out, "CapBnd:\t0000000000003400")) << caps.out;
  EXPECT_TRUE(contains(caps.out, "CapEff:\t0000000000003400")) << caps.out;

  ASSERT_NO_FATAL_FAILURE(UpRunning(*world));
  EXPECT_FALSE(SameNetState(before, world->Snapshot())) << "up changed nothing";
  ShResult link = world->InClient("ip -o addr show dev zelk");
  EXPECT_TRUE(contains(link.out, std::string("inet ") + kMeshClientIP)) << link.out;
  std::string name = std::string(kMeshPeerName) + ".zelk";
  ShResult dig = world->InClient("dig +short +time=2 +tries=1 @127.0.0.153 " + name + ". A");
  EXPECT_EQ(dig.out, std::string(kMeshPeerIP) + "\n") << dig.out;
  EXPECT_TRUE(contains(ReadText(sd->File("/etc/resolv.conf")), "127.0.0.153"));
  std::string journal =
      sd->WaitJournal([](const std::string& j) { return contains(j, "mesh DNS configured"); });
  size_t configured = journal.find("mesh DNS configured");
  ASSERT_NE(configured, std::string::npos) << journal;
  std::string line = journal.substr(configured, journal.find('\n', configured) - configured);
  EXPECT_TRUE(contains(line, "direct")) << line;
  ShResult ping = world->InClient(std::string("ping -c 2 -i 0.2 -W 2 ") + kMeshGateway);
  EXPECT_EQ(ping.status, 0) << ping.out;

  ShResult stop = sd->Systemctl("stop vover.service");
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_EQ(sd->Show("vover.service", "Result"), "success");
  EXPECT_EQ(sd->Show("vover.service", "ExecMainStatus"), "0");
  journal = sd->WaitJournal([](const std::string& j) { return contains(j, "daemon stopped"); });
  EXPECT_TRUE(contains(journal, "daemon stopped")) << journal;
  EXPECT_FALSE(contains(journal, "cleanup starting")) << journal;
  EXPECT_TRUE(SameNetState(before, world->Snapshot()));
}

// A daemon killed while the mesh runs: ExecStopPost= runs the clean-up, systemd starts it again
// after the short delay and it resumes the mesh; a kill followed by a stop leaves the
// namespace as it was before the service started.
TEST_F(ServiceE2ETest, KilledDaemonIsCleanedUpRestartedAndResumes) {
  ASSERT_TRUE(begin());
  ASSERT_NO_FATAL_FAILURE(UpRunning(*world));
  std::string first = sd->Show("vover.service", "MainPID");

  ASSERT_EQ(sd->Systemctl("kill -s KILL vover.service").status, 0);
  ASSERT_TRUE(sd->WaitShow("vover.service", "NRestarts", "1")) << sd->Journal();
  ASSERT_TRUE(sd->WaitShow("vover.service", "SubState", "running")) << sd->Journal();
  EXPECT_NE(sd->Show("vover.service", "MainPID"), first);
  std::string journal = sd->WaitJournal([](const std::string& j) {
    size_t done = j.find("cleanup done");
    return done != std::string::npos && j.find("daemon started", done) != std::string::npos;
  });
  EXPECT_EQ(count(journal, "cleanup done"), 1u) << journal;
  EXPECT_LT(journal.find("cleanup done"), journal.rfind("daemon started")) << journal;
  // The state file still says "up": the new daemon brings the mesh back by itself.
  Json s = world->WaitStatusState("running", 40000ms);
  EXPECT_EQ(s.value("state", ""), "running") << s.dump();

  // Killed again and stopped before the restart: only the clean-up puts things back.
  ASSERT_EQ(sd->Systemctl("kill -s KILL vover.service").status, 0);
  ShResult stop = sd->Systemctl("stop vover.service");
  EXPECT_EQ(stop.status, 0) << stop.out;
  // The stop found it dead already: the unit keeps the kill as its result.
  EXPECT_EQ(sd->Show("vover.service", "ActiveState"), "failed");
  EXPECT_EQ(sd->Show("vover.service", "Result"), "signal");
  journal = sd->WaitJournal([](const std::string& j) { return count(j, "cleanup done") >= 2; });
  EXPECT_EQ(count(journal, "cleanup done"), 2u) << journal;
  EXPECT_TRUE(SameNetState(before, world->Snapshot()));
}

// What the daemon's other parts do (exit hosting: forwarding sysctls, iptables and nftables,
// a file in the state folder; the WireGuard plane's generic netlink; a TUN device; the
// in-place rewrite of /etc/resolv.conf, also where it is resolvconf's symlink into /run; the
// files of resolvconf, ufw and iptables' legacy lock), done by a shell under exactly the
// unit's sandbox: a one-shot unit made of the installed unit's [Service] settings with its
// own command. The sandbox must also be there: what it forbids fails, a new file in /etc
// (cron.d, the preload list, units) or in /run above all.
TEST_F(ServiceE2ETest, SandboxAllowsWhatTheDaemonDoesAndNoMore) {
  world = std::make_unique<MeshWorld>();
  ASSERT_TRUE(world->Start());
  sd = std::make_unique<SystemdHost>(*world);
  ASSERT_TRUE(sd->Boot());

  const std::string probe = R"(#!/bin/sh
may() { if out=$(sh -c "$2" 2>&1); then echo "ok $1"; else echo "FAIL $1: $out"; fi; }
mayNot() { if out=$(sh -c "$2" 2>&1); then echo "FAIL $1 was allowed: $out"; else echo "ok $1 denied"; fi; }
may forward4 'echo 1 > /proc/sys/net/ipv4/ip_forward && echo 0 > /proc/sys/net/ipv4/ip_forward'
may forward6 'echo 1 > /proc/sys/net/ipv6/conf/all/forwarding && echo 0 > /proc/sys/net/ipv6/conf/all/forwarding'
for ipt in iptables ip6tables; do
  may $ipt "$ipt -S FORWARD && $ipt -N VOVER-PROBE && $ipt -I FORWARD -i zelk -j ACCEPT && $ipt -D FORWARD -i zelk -j ACCEPT && $ipt -X VOVER-PROBE && $ipt -t nat -S POSTROUTING"
done
may nft 'nft add table inet zelk_probe && nft add chain inet zelk_probe c "{ type nat hook postrouting priority 100; }" && nft delete table inet zelk_probe'
may tun 'ip tuntap add zelkp mode tun && ip link set zelkp up && ip link del zelkp'
may genl 'genl ctrl list | grep -q nlctrl'
may state 'echo {} > /var/lib/zelk/probe && rm /var/lib/zelk/probe'
may resolv.conf 'cat /etc/resolv.conf > /tmp/rc && cat /tmp/rc > /etc/resolv.conf'
may resolvconf 'echo "nameserver 192.0.2.53" > /run/resolvconf/resolv.conf_new.$$ && mv -f /run/resolvconf/resolv.conf_new.$$ /run/resolvconf/resolv.conf'
may ufw-files 'cat /etc/ufw/user.rules > /tmp/u && cat /tmp/u > /etc/ufw/user.rules && echo > /run/ufw.lock'
if command -v iptables-legacy >/dev/null; then may xtables-lock 'iptables-legacy -S FORWARD'; fi
may run 'echo x > /run/zelk/probe && rm /run/zelk/probe'
mayNot beside-resolv.conf 'touch /etc/resolv.conf.zelk.probe'
mayNot cron.d 'touch /etc/cron.d/vover-probe'
mayNot ld.so.preload 'touch /etc/ld.so.preload'
mayNot etc-units 'touch /etc/systemd/system/vover-probe.timer'
mayNot run-units 'touch /run/systemd/system/vover-probe.timer'
may ping 'ping -c 1 -W 2 127.0.0.1'
# The host-firewall programs where this machine has them: Python under the sandbox.
if command -v ufw >/dev/null; then may ufw 'ufw status'; fi
if command -v firewall-cmd >/dev/null; then may firewall-cmd 'firewall-cmd --state; [ $? -ne 1 ]'; fi
mayNot usr 'touch /usr/local/probe'
mayNot home 'ls /run/user/0'
mayNot disk-device 'mknod /run/zelk/probe-null c 1 3'
mayNot namespace 'unshare -n true'
grep -E '^CapBnd' /proc/self/status
)";
  WriteText(sd->File("/usr/local/lib/vover-probe.sh"), probe);
  ::mkdir(sd->File("/run/user").c_str(), 0755);
  ::mkdir(sd->File("/run/user/0").c_str(), 0700);
  // What a host with resolvconf and ufw has.
  ::mkdir(sd->File("/run/resolvconf").c_str(), 0755);
  WriteText(sd->File("/run/resolvconf/resolv.conf"), "nameserver 192.0.2.1\n");
  ::mkdir(sd->File("/etc/ufw").c_str(), 0755);
  ::mkdir(sd->File("/etc/cron.d").c_str(), 0755);
  WriteText(sd->File("/etc/ufw/user.rules"), "*filter\nCOMMIT\n");
  // The installed unit's [Service] settings but its commands, restart and stop handling.
  std::string unit = ReadText(sd->File("/usr/local/lib/systemd/system/vover.service"));
  std::istringstream in(unit);
  std::string out = "[Unit]\nDescription=vover sandbox probe\n[Service]\n", line;
  bool service = false;
  for (; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') service = line == "[Service]";
    if (!service || line.empty() || line[0] == '#' || line[0] == '[') continue;
    for (const char* skip : {"Type=", "ExecStart=", "ExecStopPost=", "Restart", "KillMode="}) {
      if (line.rfind(skip, 0) == 0) line.clear();
    }
    if (!line.empty()) out += line + "\n";
  }
  ASSERT_TRUE(contains(out, "CapabilityBoundingSet=")) << out;
  out += "Type=oneshot\nExecStart=/bin/sh /usr/local/lib/vover-probe.sh\n";
  WriteText(sd->File("/etc/systemd/system/vover-probe.service"), out);
  ASSERT_EQ(sd->Systemctl("daemon-reload").status, 0);

  std::vector<std::string> steps = {"ok forward4",
                                    "ok forward6",
                                    "ok iptables",
                                    "ok ip6tables",
                                    "ok nft",
                                    "ok tun",
                                    "ok genl",
                                    "ok state",
                                    "ok resolv.conf",
                                    "ok resolvconf",
                                    "ok ufw-files",
                                    "ok run",
                                    "ok ping",
                                    "ok usr denied",
                                    "ok home denied",
                                    "ok disk-device denied",
                                    "ok namespace denied",
                                    "ok beside-resolv.conf denied",
                                    "ok cron.d denied",
                                    "ok ld.so.preload denied",
                                    "ok etc-units denied",
                                    "ok run-units denied",
                                    "CapBnd:\t0000000000003400"};
  if (Sh("command -v iptables-legacy").status == 0) steps.emplace_back("ok xtables-lock");
  // Once with resolv.conf a file of /etc, once as resolvconf's symlink, which the unit's path
  // follows: resolvconf must still replace its own file.
  std::string seen;
  for (bool symlink : {false, true}) {
    if (symlink) {
      ::unlink(sd->File("/etc/resolv.conf").c_str());
      ASSERT_EQ(::symlink("/run/resolvconf/resolv.conf", sd->File("/etc/resolv.conf").c_str()), 0);
    }
    ShResult run = sd->Systemctl("start vover-probe.service");
    EXPECT_EQ(run.status, 0) << run.out;
    // The probe's last line is its bounding set.
    std::string journal = sd->WaitJournal(
        [&](const std::string& j) {
          return j.size() > seen.size() && contains(j.substr(seen.size()), "CapBnd:");
        },
        "vover-probe.service");
    std::string now = journal.substr(std::min(seen.size(), journal.size()));
    seen = journal;
    EXPECT_FALSE(contains(now, "FAIL")) << "symlink " << symlink << "\n" << now;
    for (const std::string& step : steps) {
      EXPECT_TRUE(contains(now, step)) << step << " symlink " << symlink << "\n" << now;
    }
  }
  EXPECT_NE(::access(sd->File("/etc/cron.d/vover-probe").c_str(), F_OK), 0);
}

// The README's drop-in for a log file: the read-only file system of the unit gets the log
// folder, and the daemon writes its log there.
TEST_F(ServiceE2ETest, LogFileDropInFromTheReadme) {
  world = std::make_unique<MeshWorld>();
  ASSERT_TRUE(world->Start());
  sd = std::make_unique<SystemdHost>(*world);
  ASSERT_TRUE(sd->Boot());
  ::mkdir(sd->File("/etc/systemd/system/vover.service.d").c_str(), 0755);
  WriteText(sd->File("/etc/systemd/system/vover.service.d/log.conf"),
            "[Service]\nLogsDirectory=zelk\nEnvironment=ZELK_LOG=/var/log/zelk/vover.log\n");
  ASSERT_EQ(sd->Systemctl("daemon-reload").status, 0);
  ShResult start = sd->Systemctl("start vover.service");
  ASSERT_EQ(start.status, 0) << start.out;
  // The daemon reports ready before it logs its start.
  EXPECT_TRUE(waitFileHolds(sd->File("/var/log/zelk/vover.log"), "daemon started"))
      << sd->Journal();
  EXPECT_EQ(sd->Systemctl("stop vover.service").status, 0);
  EXPECT_TRUE(contains(ReadText(sd->File("/var/log/zelk/vover.log")), "daemon stopped"));
}

}  // namespace
}  // namespace vover::testing
