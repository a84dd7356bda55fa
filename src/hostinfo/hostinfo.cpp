/*
 * Gathers the host's identity. It reads up to five hardware identifier sources under root, hashes
 * the non-empty ones into a fingerprint, and adds the hostname, the build architecture and the
 * facts from readPlatformFacts. detectRuntime then classifies the environment from those facts,
 * file markers and environment variables. Collect is the entry point: only a fingerprint failure
 * makes it fail, and every other unreadable fact just stays empty. ValidateRuntime is separate; it
 * turns a runtime kind into either a refusal or an empty Error.
 */
#include "hostinfo/hostinfo.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/file.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"

namespace vover::hostinfo {

using base::Error;

namespace {

// Identifier files are a line or two; anything past this is not an identifier.
constexpr size_t kMaxIdentifierFile = 64u << 10;
// A /proc/cpuinfo line longer than 64 KiB ends the scan with no serial.
constexpr size_t kMaxCPUInfoLine = 64u << 10;

struct Source {
  const char* path;
  const char* label;
};

// Order matters: the identifiers are joined in this order for the fingerprint, so reordering the
// table changes the HardwareID of every host that has more than one source.
constexpr Source kSources[] = {
    {"/sys/class/dmi/id/product_uuid", "product_uuid (/sys/class/dmi/id/product_uuid)"},
    {"/var/lib/dbus/machine-id", "dbus machine-id (/var/lib/dbus/machine-id)"},
    {"/sys/firmware/devicetree/base/serial-number",
     "devicetree serial-number (/sys/firmware/devicetree/base/serial-number)"},
    {"/proc/cpuinfo", "cpuinfo Serial (/proc/cpuinfo)"},
    {"/etc/machine-id", "machine-id (/etc/machine-id)"},
};

bool exists(const std::string& path) {
  struct stat st;
  // Uses lstat, so a symbolic link counts as present even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string HostPath(std::string_view root, std::string_view absPath) {
  // Trailing slashes of root are dropped before the absolute path is appended. Root "/" with
  // "/proc/cpuinfo" gives "/proc/cpuinfo", and "/tmp/fx/" gives "/tmp/fx/proc/cpuinfo".
  std::string r(base::TrimRight(root, "/"));
  return r + std::string(absPath);
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__mips64)
#if defined(__MIPSEL__)
  return "mips64le";
#else
  return "mips64";
#endif
#elif defined(__mips__)
#if defined(__MIPSEL__)
  return "mipsle";
#else
  return "mips";
#endif
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string readFileClean(const std::string& path) {
  // A failed read gives "", which readRawIdentifiers treats as an absent source.
  auto data = base::ReadFile(path, kMaxIdentifierFile);
  if (!data) return "";
  return std::string(base::TrimSpace(*data));
}

std::string readDeviceTreeSerial(std::string_view root) {
  auto data = base::ReadFile(HostPath(root, "/sys/firmware/devicetree/base/serial-number"),
                             kMaxIdentifierFile);
  if (!data) return "";
  std::string_view v = *data;
  while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
  return std::string(base::TrimSpace(v));
}

std::string readCPUInfoSerial(std::string_view root) {
  std::ifstream in(HostPath(root, "/proc/cpuinfo"));
  if (!in) return "";
  std::string line;
  while (std::getline(in, line)) {
    // A line the scanner cannot hold ends the scan, as an unreadable file does.
    if (line.size() > kMaxCPUInfoLine) return "";
    // rfind at position 0 is a prefix test. "Serial\t\t: 0000" matches and yields "0000" after the
    // colon and trimming, while a line starting with lower-case "serial" does not match.
    if (line.rfind("Serial", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    return std::string(base::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return "";
}

base::Result<std::vector<std::string>> readRawIdentifiers(std::string_view root) {
  std::vector<std::string> out;
  for (const auto& s : kSources) {
    std::string v;
    std::string_view path = s.path;
    // Two sources need their own parsing; the rest are plain files read whole and trimmed.
    if (path == "/sys/firmware/devicetree/base/serial-number") {
      v = readDeviceTreeSerial(root);
    } else if (path == "/proc/cpuinfo") {
      v = readCPUInfoSerial(root);
    } else {
      v = readFileClean(HostPath(root, path));
    }
    if (!v.empty()) out.push_back(std::move(v));
  }
  // Fails only when every source is empty; the message then lists all five labels.
  if (out.empty()) {
    std::vector<std::string> labels;
    for (const auto& s : kSources) labels.emplace_back(s.label);
    return Error::New(fmt::format("no hardware identifiers found: all of {} are empty/absent",
                                  base::Join(labels, ", ")));
  }
  return out;
}

base::Result<std::string> ComputeFingerprint(std::string_view root) {
  auto ids = readRawIdentifiers(root);
  if (!ids) return ids.Err().Wrap("unable to compute hardware fingerprint");
  std::vector<std::string> parts;
  for (const auto& id : *ids) {
    // Values are trimmed again and empty ones dropped, so the hash input never holds an empty
    // field between colons.
    std::string_view t = base::TrimSpace(id);
    if (!t.empty()) parts.emplace_back(t);
  }
  if (parts.empty()) {
    return Error::New("unable to compute hardware fingerprint: no identifiers available");
  }
  // For example, identifiers "u1" and "m2" hash the string "u1:m2". A host with only one source
  // present hashes that value alone, with no colon.
  return base::Sha256Hex(base::Join(parts, ":"));
}

std::string detectRuntime(const Info& info, std::string_view root) {
  if (exists(HostPath(root, "/.dockerenv")) || info.VirtualizationSystem == "docker") {
    return std::string(kRuntimeDocker);
  }
  // The docker rule is checked first, so a process that sees both /.dockerenv and the Kubernetes
  // variable is reported as docker.
  const char* k8s = std::getenv("KUBERNETES_SERVICE_HOST");
  if (k8s != nullptr && *k8s != '\0') {
    const char* ds = std::getenv("ZELK_K8S_DAEMONSET");
    // Any other value, such as "TRUE" or "1", gives kubernetes.
    bool daemonset = ds != nullptr && std::string_view(ds) == "true";
    return std::string(daemonset ? kRuntimeDaemonSet : kRuntimeKubernetes);
  }
  if (info.VirtualizationRole == "guest") return std::string(kRuntimeVM);
  return std::string(kRuntimeBareMetal);
}

Error ValidateRuntime(std::string_view runtime) {
  if (runtime == kRuntimeDocker) {
    return Error::New(
        "vover does not support running inside Docker containers. Install zelkd on the host "
        "OS, or use DaemonSet mode for Kubernetes (set ZELK_K8S_DAEMONSET=true)");
  }
  if (runtime == kRuntimeKubernetes) {
    return Error::New(
        "vover in Kubernetes requires DaemonSet mode. Set environment variable "
        "ZELK_K8S_DAEMONSET=true in your DaemonSet spec");
  }
  // An empty Error means the runtime is allowed.
  return Error();
}

base::Result<Info> Collect(std::string_view root) {
  Info info;
  // The hostname is read as a file, so a missing file gives an empty name rather than an error.
  info.Hostname = readFileClean(HostPath(root, "/proc/sys/kernel/hostname"));
  auto fp = ComputeFingerprint(root);
  if (!fp) return fp.Err().Wrap("hardware fingerprint");
  info.HardwareID = std::move(*fp);
  info.OS = "linux";
  info.Arch = std::string(BuildArch());
  PlatformFacts f = readPlatformFacts(root);
  info.Platform = std::move(f.Platform);
  info.PlatformVersion = std::move(f.PlatformVersion);
  info.KernelVersion = std::move(f.KernelVersion);
  info.VirtualizationSystem = std::move(f.VirtualizationSystem);
  info.VirtualizationRole = std::move(f.VirtualizationRole);
  // Runs last because it reads the virtualisation fields set just above.
  info.Runtime = detectRuntime(info, root);
  return info;
}

}  // namespace vover::hostinfo
