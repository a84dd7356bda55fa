// The distribution, kernel and virtualisation facts, read from the files that systemd and the
// kernel keep for them.
#include <sys/stat.h>

#include <sstream>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "hostinfo/hostinfo.hpp"

namespace vover::hostinfo {

namespace {

// Fact files are read up to 1 MiB. A failed read gives "", which is why every unreadable fact
// below ends up as an empty string.
constexpr size_t kMaxFactFile = 1u << 20;

std::string readText(std::string_view root, std::string_view path) {
  auto data = base::ReadFile(HostPath(root, path), kMaxFactFile);
  return data ? std::move(*data) : std::string();
}

bool exists(std::string_view root, std::string_view path) {
  struct stat st;
  return ::lstat(HostPath(root, path).c_str(), &st) == 0;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// One value of an os-release file: the text after "KEY=", without its quotes.
std::string osReleaseValue(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = base::TrimSpace(line);
    // The key must be followed directly by '=', so key "ID" skips "ID_LIKE=debian" and
    // "VERSION_ID=12". A bare "ID=" line passes the length test (3 > 2) and yields "".
    if (l.size() <= key.size() || l.substr(0, key.size()) != key || l[key.size()] != '=') continue;
    std::string_view v = l.substr(key.size() + 1);
    // Matching quotes of either kind are removed, so "\"12\"" gives 12. A value with unmatched
    // quotes keeps them.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      // A backslash is dropped and the next character kept, so \" becomes a plain quote. A lone
      // backslash at the very end is kept.
      if (v[i] == '\\' && i + 1 < v.size()) i++;
      out.push_back(v[i]);
    }
    return out;
  }
  return "";
}

// The first line of /proc/cpuinfo or /proc/modules style text whose first field is `name`.
bool hasModule(const std::string& modules, std::string_view name) {
  std::istringstream in(modules);
  std::string line;
  while (std::getline(in, line)) {
    // Matches any line whose first whitespace-separated field equals name exactly, so a line for
    // "kvm_intel" does not count as "kvm".
    auto f = base::Fields(line);
    if (!f.empty() && f[0] == name) return true;
  }
  return false;
}

std::pair<std::string, std::string> dmiGuest(std::string_view root) {
  std::string id;
  // The four DMI strings are joined with newlines so that the marks below can match in any of
  // them. A missing file adds just an empty line.
  for (const char* f : {"sys_vendor", "product_name", "board_vendor", "bios_vendor"}) {
    id += base::TrimSpace(readText(root, std::string("/sys/class/dmi/id/") + f));
    id += '\n';
  }
  struct Mark {
    const char* text;
    const char* system;
  };
  static constexpr Mark kMarks[] = {
      {"KVM", "kvm"},       {"QEMU", "kvm"},        {"Amazon EC2", "kvm"},
      {"Google", "kvm"},    {"VirtualBox", "vbox"}, {"innotek", "vbox"},
      {"VMware", "vmware"}, {"Xen", "xen"},         {"Parallels", "parallels"},
      {"Bochs", "bochs"},   {"BHYVE", "bhyve"},
  };
  for (const auto& m : kMarks) {
    // The first mark in table order wins. An identity that contains two marks reports the system
    // of the earlier one.
    if (contains(id, m.text)) return {m.system, "guest"};
  }
  // "hyperv" is reported only when both strings appear somewhere in the four fields.
  if (contains(id, "Microsoft Corporation") && contains(id, "Virtual Machine")) {
    return {"hyperv", "guest"};
  }
  return {"", ""};
}

}  // namespace

std::pair<std::string, std::string> detectVirtualization(std::string_view root) {
  // Containers first: they describe the environment this process runs in, whatever hosts it.
  if (exists(root, "/.dockerenv")) return {"docker", "guest"};
  if (exists(root, "/run/.containerenv")) return {"podman", "guest"};
  std::string container(base::TrimSpace(readText(root, "/run/systemd/container")));
  if (!container.empty()) return {container, "guest"};
  // PID 1's environment is NUL-separated. "container=lxc" yields "lxc", while a bare "container="
  // (exactly 10 characters) is skipped.
  for (const auto& kv : base::Split(readText(root, "/proc/1/environ"), '\0')) {
    if (kv.rfind("container=", 0) == 0 && kv.size() > 10) return {kv.substr(10), "guest"};
  }
  std::string cgroup = readText(root, "/proc/self/cgroup");
  // These are substring tests over the whole cgroup file, and "docker" is checked before "lxc".
  if (contains(cgroup, "docker")) return {"docker", "guest"};
  if (contains(cgroup, "lxc")) return {"lxc", "guest"};
  // Checked before /proc/vz, so when both paths exist the result is openvz with role host.
  if (exists(root, "/proc/bc")) return {"openvz", "host"};
  if (exists(root, "/proc/vz")) return {"openvz", "guest"};

  // Hypervisors: evidence of being a guest before the modules of a host.
  if (exists(root, "/proc/xen")) {
    // The role is host when the capabilities mention control_d. Otherwise it is guest, and that
    // includes a capabilities file that cannot be read.
    bool dom0 = contains(readText(root, "/proc/xen/capabilities"), "control_d");
    return {"xen", dom0 ? "host" : "guest"};
  }
  auto dmi = dmiGuest(root);
  if (!dmi.first.empty()) return dmi;
  std::string cpuinfo = readText(root, "/proc/cpuinfo");
  if (contains(cpuinfo, "QEMU Virtual CPU") || contains(cpuinfo, "Common KVM processor") ||
      contains(cpuinfo, "Common 32-bit KVM processor")) {
    return {"kvm", "guest"};
  }
  std::istringstream in(cpuinfo);
  std::string line;
  // Only the first line starting with "flags" is examined. A "hypervisor" field there means guest
  // with an unknown system; otherwise the scan stops after that line.
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    for (const auto& f : base::Fields(line)) {
      if (f == "hypervisor") return {"", "guest"};
    }
    break;
  }
  std::string modules = readText(root, "/proc/modules");
  // The module checks come last, so any guest detected above never reaches them. kvm or vboxdrv
  // loaded means host, and vboxguest means guest.
  if (hasModule(modules, "kvm")) return {"kvm", "host"};
  if (hasModule(modules, "vboxdrv")) return {"vbox", "host"};
  if (hasModule(modules, "vboxguest")) return {"vbox", "guest"};
  return {"", ""};
}

PlatformFacts readPlatformFacts(std::string_view root) {
  PlatformFacts f;
  std::string osr = readText(root, "/etc/os-release");
  // Falls back to the second file only when /etc/os-release is empty or unreadable.
  if (osr.empty()) osr = readText(root, "/usr/lib/os-release");
  f.Platform = osReleaseValue(osr, "ID");
  f.PlatformVersion = osReleaseValue(osr, "VERSION_ID");
  f.KernelVersion = std::string(base::TrimSpace(readText(root, "/proc/sys/kernel/osrelease")));
  auto [system, role] = detectVirtualization(root);
  f.VirtualizationSystem = std::move(system);
  f.VirtualizationRole = std::move(role);
  return f;
}

}  // namespace vover::hostinfo
