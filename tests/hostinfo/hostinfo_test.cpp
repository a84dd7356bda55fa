// Host identity read from fixture trees through the root seam: the fingerprint sources, the
// runtime kinds, the distribution and virtualisation facts.
#include "hostinfo/hostinfo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/file.hpp"
#include "base/sha256.hpp"
#include "support/process.hpp"

namespace vover::hostinfo {
namespace {

using vover::testing::TempDir;

// A fixture tree: absolute paths inside the tree with their contents.
class Tree {
 public:
  // Each Tree owns a fresh temporary directory, and fixture paths are appended to Root(), so
  // absolute host paths such as /etc/machine-id land inside it and no test reads the real host.
  Tree() : dir_("vover-hostinfo") {}
  const std::string& Root() const { return dir_.Path(); }
  // Creates the parent directories, then writes the file atomically with mode 0644 and no sync.
  // The helpers return an error value that is false on success, hence EXPECT_FALSE, and a failure
  // does not stop the test. Returning *this lets a fixture be built by chaining calls.
  Tree& File(const std::string& path, const std::string& text) {
    std::string full = dir_.Path() + path;
    EXPECT_FALSE(base::MakeDirs(base::DirName(full), 0755));
    EXPECT_FALSE(
        base::WriteFileAtomic(full, text, base::AtomicWriteOptions{.mode = 0644, .sync = false}));
    return *this;
  }
  // Used where only a directory's existence is evidence, such as /.dockerenv as a directory, or
  // /proc/vz and /proc/bc.
  Tree& Dir(const std::string& path) {
    EXPECT_FALSE(base::MakeDirs(dir_.Path() + path, 0755));
    return *this;
  }

 private:
  TempDir dir_;
};

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is saved before changing anything: std::getenv returns null for an unset
  // variable, which leaves old_ empty. A nullopt value unsets the variable, while "" sets it to
  // the empty string; the runtime cases treat these two differently.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable when there was none, so one case's
  // environment never reaches the next. This also undoes any direct ::setenv made while the object
  // lived.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer, not a copy; every caller passes a string literal, which outlives
  // the object.
  const char* name_;
  std::optional<std::string> old_;
};

// The exact label list the failure message must contain, in the same source order that the
// fingerprint uses to join values.
const char* const kAllLabels =
    "product_uuid (/sys/class/dmi/id/product_uuid), dbus machine-id (/var/lib/dbus/machine-id), "
    "devicetree serial-number (/sys/firmware/devicetree/base/serial-number), cpuinfo Serial "
    "(/proc/cpuinfo), machine-id (/etc/machine-id)";

// Each case writes its files into a fresh tree and expects the fingerprint to be the SHA-256 hex
// of `joined`. Values are trimmed of spaces, newlines and trailing NULs (" 4C4C-UUID \n" gives
// "4C4C-UUID"), and empty sources are skipped with no placeholder. Duplicates are kept
// ("same:same"). The remaining sources are joined with ':' in table order. In "all five", the
// std::map writes the files in path order, yet the result is still "a:b:d:c:m".
TEST(FingerprintTest, Sources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string joined;  // the text that is hashed
  } cases[] = {
      {"product uuid", {{"/sys/class/dmi/id/product_uuid", " 4C4C-UUID \n"}}, "4C4C-UUID"},
      {"dbus machine id", {{"/var/lib/dbus/machine-id", "dbus-id\n"}}, "dbus-id"},
      {"devicetree serial with NULs",
       {{"/sys/firmware/devicetree/base/serial-number", std::string("00000000abcd\0\0", 14)}},
       "00000000abcd"},
      {"cpuinfo serial",
       {{"/proc/cpuinfo", "processor\t: 0\nHardware\t: BCM2835\nSerial\t\t: 10000000deadbeef\n"}},
       "10000000deadbeef"},
      {"machine id with newline", {{"/etc/machine-id", "0123456789abcdef\n"}}, "0123456789abcdef"},
      {"all five in table order",
       {{"/etc/machine-id", "m"},
        {"/proc/cpuinfo", "Serial: c\n"},
        {"/sys/firmware/devicetree/base/serial-number", "d"},
        {"/var/lib/dbus/machine-id", "b"},
        {"/sys/class/dmi/id/product_uuid", "a"}},
       "a:b:d:c:m"},
      {"same machine id twice",
       {{"/var/lib/dbus/machine-id", "same\n"}, {"/etc/machine-id", "same\n"}},
       "same:same"},
      {"empty sources skipped",
       {{"/sys/class/dmi/id/product_uuid", " \n"}, {"/etc/machine-id", "m\n"}},
       "m"},
      // The first Serial line decides, even when it holds nothing.
      {"first cpuinfo serial empty",
       {{"/proc/cpuinfo", "Serial\t: \nSerial\t: later\n"}, {"/etc/machine-id", "m"}},
       "m"},
      {"cpuinfo serial without colon skipped",
       {{"/proc/cpuinfo", "Serialnumber x\nSerial : s2\n"}},
       "s2"},
      {"cpuinfo serial not at line start",
       {{"/proc/cpuinfo", " Serial : x\n"}, {"/etc/machine-id", "m"}},
       "m"},
      {"cpuinfo line over 64 KiB ends the scan",
       {{"/proc/cpuinfo", std::string(70000, 'x') + "\nSerial : s\n"}, {"/etc/machine-id", "m"}},
       "m"},
  };
  // A new Tree per case, so files from one case never count as sources in the next.
  for (const auto& c : cases) {
    Tree t;
    for (const auto& [path, text] : c.files) t.File(path, text);
    auto fp = ComputeFingerprint(t.Root());
    ASSERT_TRUE(fp) << c.name << ": " << fp.Err().Message();
    EXPECT_EQ(*fp, base::Sha256Hex(c.joined)) << c.name;
    // 64 hex digits are the 32 bytes of a SHA-256 digest.
    EXPECT_EQ(fp->size(), 64u);
  }
}

// A whitespace-only machine-id counts as empty, and a cpuinfo with no Serial line gives nothing.
// readRawIdentifiers then fails and names every source, and Collect reports that same text under
// two prefixes rather than replacing it.
TEST(FingerprintTest, NoSourceFailsCollectWithTheWholeChain) {
  Tree t;
  t.File("/etc/machine-id", "\n \n").File("/proc/cpuinfo", "processor : 0\n");
  auto ids = readRawIdentifiers(t.Root());
  ASSERT_FALSE(ids);
  std::string inner =
      std::string("no hardware identifiers found: all of ") + kAllLabels + " are empty/absent";
  EXPECT_EQ(ids.Err().Message(), inner);
  auto info = Collect(t.Root());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.Err().Message(),
            "hardware fingerprint: unable to compute hardware fingerprint: " + inner);
}

// A trailing slash on the root must not change which files are read, so both calls agree. The
// literal pins the digest across builds.
TEST(FingerprintTest, StableAcrossCalls) {
  Tree t;
  t.File("/etc/machine-id", "abc\n");
  auto a = ComputeFingerprint(t.Root());
  auto b = ComputeFingerprint(t.Root() + "/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The cases fix this precedence. A /.dockerenv file or directory, or the virtualisation system
// "docker", gives docker. Otherwise a non-empty KUBERNETES_SERVICE_HOST gives daemonset when the
// flag is exactly "true", and kubernetes otherwise. Otherwise the guest role gives vm, and
// anything else, including the host role, gives bare_metal. The daemonset flag alone is ignored.
TEST(RuntimeTest, Kinds) {
  struct Case {
    const char* name;
    bool dockerenvFile = false;
    bool dockerenvDir = false;
    // An empty string means no virtualisation was detected.
    const char* virtSystem = "";
    const char* virtRole = "";
    std::optional<std::string> k8s;
    std::optional<std::string> daemonset;
    const char* want;
  } cases[] = {
      {"bare metal", false, false, "", "", {}, {}, "bare_metal"},
      {"host role", false, false, "kvm", "host", {}, {}, "bare_metal"},
      {"vm", false, false, "kvm", "guest", {}, {}, "vm"},
      {"dockerenv file", true, false, "", "", {}, {}, "docker"},
      {"dockerenv directory", false, true, "", "", {}, {}, "docker"},
      {"virtualisation docker", false, false, "docker", "guest", {}, {}, "docker"},
      {"docker wins over kubernetes", true, false, "", "", "10.0.0.1", "true", "docker"},
      {"daemonset", false, false, "", "", "10.0.0.1", "true", "daemonset"},
      {"kubernetes", false, false, "", "", "10.0.0.1", {}, "kubernetes"},
      {"daemonset must be exactly true", false, false, "", "", "10.0.0.1", "True", "kubernetes"},
      {"daemonset 1 is not true", false, false, "", "", "10.0.0.1", "1", "kubernetes"},
      {"kubernetes wins over vm", false, false, "kvm", "guest", "10.0.0.1", {}, "kubernetes"},
      {"empty service host", false, false, "kvm", "guest", "", "true", "vm"},
      {"daemonset flag alone", false, false, "", "", {}, "true", "bare_metal"},
  };
  for (const auto& c : cases) {
    Tree t;
    if (c.dockerenvFile) t.File("/.dockerenv", "");
    if (c.dockerenvDir) t.Dir("/.dockerenv");
    // nullopt unsets the variable, so the environment of whoever runs the tests cannot leak into a
    // case. Both objects are destroyed at the end of each iteration.
    ScopedEnv k("KUBERNETES_SERVICE_HOST", c.k8s);
    ScopedEnv d("ZELK_K8S_DAEMONSET", c.daemonset);
    // detectRuntime takes the virtualisation facts from Info rather than detecting them again, so
    // the tree only needs /.dockerenv.
    Info info;
    info.VirtualizationSystem = c.virtSystem;
    info.VirtualizationRole = c.virtRole;
    EXPECT_EQ(detectRuntime(info, t.Root()), c.want) << c.name;
  }
}

// The environment is read again by each Collect, not cached. ValidateRuntime returns an error only
// for kubernetes here; daemonset passes.
TEST(RuntimeTest, VariablesAreReadAtEveryCollection) {
  Tree t;
  t.File("/etc/machine-id", "m");
  ScopedEnv k("KUBERNETES_SERVICE_HOST", std::nullopt);
  ScopedEnv d("ZELK_K8S_DAEMONSET", std::nullopt);
  auto a = Collect(t.Root());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Runtime, "bare_metal");
  ::setenv("KUBERNETES_SERVICE_HOST", "10.96.0.1", 1);
  auto b = Collect(t.Root());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Runtime, "kubernetes");
  EXPECT_TRUE(ValidateRuntime(b->Runtime));
  ::setenv("ZELK_K8S_DAEMONSET", "true", 1);
  auto c = Collect(t.Root());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Runtime, "daemonset");
  EXPECT_FALSE(ValidateRuntime(c->Runtime));
}

TEST(RuntimeTest, ValidateRuntimeTexts) {
  EXPECT_EQ(ValidateRuntime("docker").Message(),
            "vover does not support running inside Docker containers. Install zelkd on the host "
            "OS, or use DaemonSet mode for Kubernetes (set ZELK_K8S_DAEMONSET=true)");
  EXPECT_EQ(ValidateRuntime("kubernetes").Message(),
            "vover in Kubernetes requires DaemonSet mode. Set environment variable "
            "ZELK_K8S_DAEMONSET=true in your DaemonSet spec");
  for (const char* ok : {"daemonset", "vm", "bare_metal", "", "something-new", "Docker"}) {
    EXPECT_FALSE(ValidateRuntime(ok)) << ok;
  }
}

// A QEMU sys_vendor makes the host a kvm guest, which in turn gives the vm runtime. Platform and
// version come from ID and the unquoted VERSION_ID, and the hostname and kernel release lose their
// trailing newline.
TEST(CollectTest, FactsFromTheTree) {
  Tree t;
  t.File("/proc/sys/kernel/hostname", "router-7\n")
      .File("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n")
      .File("/etc/os-release",
            "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
            "VERSION_ID=\"12\"\nID=debian\nID_LIKE=\n")
      .File("/etc/machine-id", "m1\n")
      .File("/sys/class/dmi/id/sys_vendor", "QEMU\n")
      .File("/sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  // Left unset, because a service host would turn the expected vm into kubernetes.
  ScopedEnv k("KUBERNETES_SERVICE_HOST", std::nullopt);
  auto info = Collect(t.Root());
  ASSERT_TRUE(info) << info.Err().Message();
  EXPECT_EQ(info->Hostname, "router-7");
  EXPECT_EQ(info->HardwareID, base::Sha256Hex("m1"));
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->Arch, BuildArch());
  EXPECT_EQ(info->Platform, "debian");
  EXPECT_EQ(info->PlatformVersion, "12");
  EXPECT_EQ(info->KernelVersion, "6.1.0-18-amd64");
  EXPECT_EQ(info->VirtualizationSystem, "kvm");
  EXPECT_EQ(info->VirtualizationRole, "guest");
  EXPECT_EQ(info->Runtime, "vm");

  // Missing facts stay empty and do not fail the collection.
  Tree bare;
  // machine-id is the only file, because without some identifier the fingerprint, and with it
  // Collect, would fail.
  bare.File("/etc/machine-id", "m1\n");
  auto b = Collect(bare.Root());
  ASSERT_TRUE(b) << b.Err().Message();
  EXPECT_EQ(b->Hostname, "");
  EXPECT_EQ(b->Platform, "");
  EXPECT_EQ(b->KernelVersion, "");
  EXPECT_EQ(b->Runtime, "bare_metal");
}

// With no /etc/os-release, /usr/lib/os-release is read, and both single and double quotes are
// stripped from values.
TEST(CollectTest, OsReleaseFallbackAndQuoting) {
  Tree t;
  t.File("/usr/lib/os-release", "ID='openwrt'\nVERSION_ID=\"23.05.2\"\n");
  auto f = readPlatformFacts(t.Root());
  EXPECT_EQ(f.Platform, "openwrt");
  EXPECT_EQ(f.PlatformVersion, "23.05.2");
}

// The cases show container evidence outranking hypervisor evidence, and guest evidence outranking
// a loaded kvm module, which alone means a kvm host. Hyper-V needs both the Microsoft vendor and
// the "Virtual Machine" product; the vendor alone yields nothing. A cpuinfo hypervisor flag sets
// the role without naming a system. /proc/bc next to /proc/vz, or control_d in the Xen
// capabilities, marks the host side.
TEST(VirtualizationTest, Detection) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> dirs;
    const char* system;
    const char* role;
  } cases[] = {
      {"nothing", {}, {}, "", ""},
      {"dockerenv", {{"/.dockerenv", ""}}, {}, "docker", "guest"},
      {"podman", {{"/run/.containerenv", ""}}, {}, "podman", "guest"},
      {"systemd container",
       {{"/run/systemd/container", "systemd-nspawn\n"}},
       {},
       "systemd-nspawn",
       "guest"},
      {"lxc environ",
       {{"/proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 25)}},
       {},
       "lxc",
       "guest"},
      {"docker cgroup",
       {{"/proc/self/cgroup", "12:cpu:/docker/0123abcd\n"}},
       {},
       "docker",
       "guest"},
      {"openvz guest", {}, {"/proc/vz"}, "openvz", "guest"},
      {"openvz host", {}, {"/proc/vz", "/proc/bc"}, "openvz", "host"},
      {"xen guest", {}, {"/proc/xen"}, "xen", "guest"},
      {"xen dom0", {{"/proc/xen/capabilities", "control_d\n"}}, {}, "xen", "host"},
      {"vmware dmi", {{"/sys/class/dmi/id/sys_vendor", "VMware, Inc.\n"}}, {}, "vmware", "guest"},
      {"virtualbox dmi", {{"/sys/class/dmi/id/product_name", "VirtualBox\n"}}, {}, "vbox", "guest"},
      {"hyper-v dmi",
       {{"/sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"},
        {"/sys/class/dmi/id/product_name", "Virtual Machine\n"}},
       {},
       "hyperv",
       "guest"},
      {"microsoft hardware",
       {{"/sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"}},
       {},
       "",
       ""},
      {"qemu cpu",
       {{"/proc/cpuinfo", "model name\t: QEMU Virtual CPU version 2.5+\n"}},
       {},
       "kvm",
       "guest"},
      {"hypervisor flag",
       {{"/proc/cpuinfo", "flags\t\t: fpu vme hypervisor lahf_lm\n"}},
       {},
       "",
       "guest"},
      {"kvm host",
       {{"/proc/modules", "kvm_intel 1 0 - Live 0x0\nkvm 2 1 kvm_intel, Live 0x0\n"}},
       {},
       "kvm",
       "host"},
      {"guest evidence beats the kvm module",
       {{"/proc/modules", "kvm 2 1 - Live 0x0\n"}, {"/sys/class/dmi/id/sys_vendor", "QEMU\n"}},
       {},
       "kvm",
       "guest"},
      {"container beats hypervisor",
       {{"/.dockerenv", ""}, {"/sys/class/dmi/id/sys_vendor", "QEMU\n"}},
       {},
       "docker",
       "guest"},
  };
  for (const auto& c : cases) {
    Tree t;
    for (const auto& [p, text] : c.files) t.File(p, text);
    for (const auto& d : c.dirs) t.Dir(d);
    // detectVirtualization returns a (system, role) pair; both are empty when nothing matched.
    auto [system, role] = detectVirtualization(t.Root());
    EXPECT_EQ(system, c.system) << c.name;
    EXPECT_EQ(role, c.role) << c.name;
  }
}

// The exact name is checked only on x86-64 and big-endian 32-bit MIPS builds; on other builds the
// test only requires that the name is not "unknown".
TEST(HostInfoTest, BuildArchIsKnown) {
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
#elif defined(__mips__) && !defined(__MIPSEL__) && !defined(__mips64)
  EXPECT_EQ(BuildArch(), "mips");
#endif
  EXPECT_NE(BuildArch(), "unknown");
}

// A root of "/" leaves the path unchanged, and a root with or without a trailing slash yields a
// single separator.
TEST(HostInfoTest, HostPathJoins) {
  EXPECT_EQ(HostPath("/", "/etc/machine-id"), "/etc/machine-id");
  EXPECT_EQ(HostPath("/tmp/x/", "/etc/machine-id"), "/tmp/x/etc/machine-id");
  EXPECT_EQ(HostPath("/tmp/x", "/etc/machine-id"), "/tmp/x/etc/machine-id");
}

}  // namespace
}  // namespace vover::hostinfo
