/*
 * Builds a throwaway host inside the test's own mount namespace. A Sandbox mounts a tmpfs scratch
 * folder and overlays chosen folders so that writes land in that tmpfs. It can replace /run (and
 * optionally /sys) and runs named helper processes such as a private dbus-daemon. Each mount is
 * recorded in mounts_ and each helper in helpers_. The destructor stops helpers newest first, then
 * detaches mounts newest first, so overlays whose layers live in scratch come off before the
 * scratch tmpfs. FetchDebs supplies the extracted package trees that overlays lay over folders.
 */
#include "support/sandbox.hpp"

#include <net/if.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/netns.hpp"

namespace vover::testing {

std::string FetchDebs(const std::string& folder, const std::vector<std::string>& packages) {
  std::string dest = BuildDir() + "/" + folder;
  bool have = true;
  for (const auto& p : packages) {
    struct stat st {};
    // A package counts as present only when its .done marker exists. A single missing marker makes
    // the whole list be fetched again.
    if (::stat((dest + "/" + p + "/.done").c_str(), &st) != 0) have = false;
  }
  if (have) return dest;
  // ctest fetches them first (a fixture test running fetch_debs.sh). A test run by hand does
  // it itself, from its parent's network namespace, since its own has only loopback.
  std::string cmd = "nsenter --net=/proc/" + std::to_string(::getppid()) + "/ns/net bash '" +
                    SourceDir() + "/tests/support/fetch_debs.sh' '" + dest + "'";
  for (const auto& p : packages) cmd += " " + p;
  // ::getppid() gives the parent's network namespace path under /proc. Package names are appended
  // unquoted, after the quoted script and destination.
  auto r = Sh(cmd);
  // EXPECT rather than ASSERT, so the folder path is still returned when the fetch failed.
  EXPECT_EQ(r.status, 0) << "fetching " << cmd << " failed:\n" << r.out;
  return dest;
}

// The scratch folder is a tmpfs mounted inside the temporary directory. Since tests run in a
// private mount namespace, the mount is not seen outside it.
Sandbox::Sandbox() : dir_("vover-dns-sandbox") {
  scratch_ = dir_.Path() + "/s";
  ::mkdir(scratch_.c_str(), 0755);
  // EXPECT lets construction go on after a failed mount. scratch_ is then a plain folder on disk,
  // yet it is still recorded for unmounting.
  EXPECT_EQ(::mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  mounts_.push_back(scratch_);
}

Sandbox::~Sandbox() {
  // Helpers are stopped in reverse start order, before any unmount.
  for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) it->proc->Stop();
  helpers_.clear();
  // Reverse order takes later mounts off before the ones they were built on, such as overlays
  // before the scratch tmpfs that holds their upper layers. MNT_DETACH lets an unmount go ahead
  // even while the mount is still in use.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH);
  }
}

void Sandbox::Overlay(const std::string& dir, const std::vector<std::string>& above) {
  // Each overlay gets its own up and work folders in scratch, named after the current mount count.
  // The first Overlay call after construction finds one entry in mounts_, so it uses ov1.
  std::string base = scratch_ + "/ov" + std::to_string(mounts_.size());
  MustSh("mkdir -p " + base + "/up " + base + "/work");
  std::string lower;
  // Lower layers are listed topmost first, with dir last. For example, above {A, B} over /etc
  // gives lowerdir=A:B:/etc, so A hides B and B hides the real /etc.
  for (const auto& a : above) lower += a + ":";
  std::string opts =
      "lowerdir=" + lower + dir + ",upperdir=" + base + "/up,workdir=" + base + "/work";
  // ASSERT in a void method returns from this method only. On failure dir is not added to mounts_.
  ASSERT_EQ(::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()), 0)
      << dir << ": " << std::strerror(errno);
  mounts_.push_back(dir);
}

void Sandbox::PrivateRun() {
  // The named namespaces are mounts below /run/netns: moved through the new /run, they stay.
  std::string keep = scratch_ + "/netns";
  // When /run/netns does not exist, there are no named namespace mounts to carry over.
  bool netns = ::access("/run/netns", F_OK) == 0;
  if (netns) {
    ::mkdir(keep.c_str(), 0755);
    // A recursive bind into scratch keeps the namespace mounts below /run/netns reachable after
    // the tmpfs covers /run.
    ASSERT_EQ(::mount("/run/netns", keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
        << std::strerror(errno);
  }
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  mounts_.push_back("/run");
  ::mkdir("/run/dbus", 0755);
  if (netns) {
    ::mkdir("/run/netns", 0755);
    // MS_MOVE shifts the bind from scratch onto the new /run/netns, so ip netns finds the named
    // namespaces at their usual path. It is not recorded in mounts_; it is detached together with
    // the /run tmpfs.
    ASSERT_EQ(::mount(keep.c_str(), "/run/netns", nullptr, MS_MOVE, nullptr), 0)
        << std::strerror(errno);
  }
}

void Sandbox::PrivateRunAndSys() {
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  mounts_.push_back("/run");
  ::mkdir("/run/dbus", 0755);
  // A fresh sysfs mount lists the links of the caller's network namespace rather than those seen
  // by the earlier /sys. MS_RDONLY keeps tests from writing to it.
  ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", MS_RDONLY, nullptr), 0) << std::strerror(errno);
  mounts_.push_back("/sys");
}

void Sandbox::AddUser(const std::string& name, int id) {
  std::string n = std::to_string(id);
  // Each call appends a line, with home / and shell nologin. The new group has no members. Without
  // an Overlay on /etc, these writes reach the real files.
  std::ofstream("/etc/passwd", std::ios::app)
      << name << ":x:" << n << ":" << n << "::/:/usr/sbin/nologin\n";
  std::ofstream("/etc/group", std::ios::app) << name << ":x:" << n << ":\n";
}

void Sandbox::StartBus(const std::string& serviceDir, const std::string& socket) {
  std::string conf = scratch_ + "/bus.conf";
  // An empty serviceDir leaves out the servicedir element, so the bus then has no activatable
  // services.
  std::string services = serviceDir.empty() ? "" : "<servicedir>" + serviceDir + "</servicedir>";
  // The default policy lets any user own any name and send and receive every message type, so
  // services need no policy files of their own.
  WriteText(conf, R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
                      socket + R"(</listen>
  <auth>EXTERNAL</auth>
  )" + services + R"(
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)");
  ::unlink(socket.c_str());
  // The stale socket file is unlinked first, so WaitForUnix only succeeds on the new daemon's
  // socket. --nofork keeps dbus-daemon itself as the tracked process, so Stop reaches it.
  Start("dbus", {"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile", "--nosyslog"});
  // On failure, the daemon's log is attached to the message.
  ASSERT_TRUE(WaitForUnix(socket)) << Helper("dbus")->Log();
}

void Sandbox::StopBus() {
  Stop("dbus");
  ::unlink("/run/dbus/system_bus_socket");
}

HelperProcess& Sandbox::Start(const std::string& name, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env) {
  // Starting under a name already in use stops the old helper first, so each name appears at most
  // once in helpers_.
  Stop(name);
  // The helper dies with the test process even when that is killed.
  std::vector<std::string> full = {"setpriv", "--pdeathsig", "KILL", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto proc = std::make_unique<HelperProcess>();
  // The netns argument is empty, so the helper runs in the caller's namespaces and logs to
  // scratch/NAME.log. A failed start is recorded anyway.
  EXPECT_TRUE(proc->Start(full, scratch_ + "/" + name + ".log", "", env)) << name;
  helpers_.push_back({name, std::move(proc)});
  // helpers_ holds unique_ptrs, so a later push_back does not move the HelperProcess. The
  // reference stays valid until this helper is stopped or replaced.
  return *helpers_.back().proc;
}

void Sandbox::Stop(const std::string& name) {
  auto it = std::find_if(helpers_.begin(), helpers_.end(),
                         [&](const Named& n) { return n.name == name; });
  // An unknown name is ignored.
  if (it == helpers_.end()) return;
  it->proc->Stop();
  helpers_.erase(it);
}

// Returns nullptr for an unknown name or one already stopped.
HelperProcess* Sandbox::Helper(const std::string& name) {
  for (auto& n : helpers_) {
    if (n.name == name) return n.proc.get();
  }
  return nullptr;
}

bool Sandbox::WaitForName(const std::string& busName, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    auto r =
        Sh("busctl --system call org.freedesktop.DBus /org/freedesktop/DBus "
           "org.freedesktop.DBus NameHasOwner s " +
           busName);
    // busctl prints the boolean reply as "b true". Any other output, including an error while the
    // bus is not yet up, just retries after 50 ms.
    if (r.out.find("b true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int LinkIndex(const std::string& name) {
  // if_nametoindex returns 0 for an unknown name, which passes through the cast unchanged.
  return static_cast<int>(::if_nametoindex(name.c_str()));
}

}  // namespace vover::testing
