#pragma once

// The host as the control plane sees it: name, hardware fingerprint, operating system and
// processor, distribution and kernel, virtualisation, and the kind of environment the daemon
// runs in, which decides whether it may enrol at all.
//
// Every read from the host goes through `root` ("/" on the host), so tests point it at a
// fixture tree. The environment variables are read at every call.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vover::hostinfo {

inline constexpr std::string_view kHostRoot = "/";

// The kinds of environment.
inline constexpr std::string_view kRuntimeDocker = "docker";
inline constexpr std::string_view kRuntimeDaemonSet = "daemonset";
inline constexpr std::string_view kRuntimeKubernetes = "kubernetes";
inline constexpr std::string_view kRuntimeVM = "vm";
inline constexpr std::string_view kRuntimeBareMetal = "bare_metal";

struct Info {
  std::string Hostname;
  std::string HardwareID;  // ComputeFingerprint
  std::string OS;          // "linux"
  std::string Arch;        // the architecture of this build ("mips", "amd64", ...)
  std::string Platform;    // the distribution's identifier ("debian")
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string VirtualizationSystem;  // "kvm", "docker", ... or ""
  std::string VirtualizationRole;    // "guest", "host" or ""
  std::string Runtime;               // one of the kinds above

  bool operator==(const Info&) const = default;
};

// The distribution, kernel and virtualisation facts; a fact that cannot be read is empty.
struct PlatformFacts {
  std::string Platform;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
};

// Everything above. Only the fingerprint can fail it: "hardware fingerprint: %w".
base::Result<Info> Collect(std::string_view root = kHostRoot);

// Refuses "docker" and "kubernetes" with the texts the user is shown; anything else passes.
base::Error ValidateRuntime(std::string_view runtime);

// SHA-256 of the hardware identifiers joined by ":", as 64 lower-case hexadecimal digits.
base::Result<std::string> ComputeFingerprint(std::string_view root = kHostRoot);

// The first rule that matches: "/.dockerenv" exists (any kind of file) or the virtualisation
// system is "docker"; "KUBERNETES_SERVICE_HOST" set and not empty ("daemonset" when
// "ZELK_K8S_DAEMONSET" is exactly "true", else "kubernetes"); role "guest" ("vm"); else
// "bare_metal".
std::string detectRuntime(const Info& info, std::string_view root = kHostRoot);

// The non-empty identifiers in source order, or "no hardware identifiers found: all of %s are
// empty/absent" naming the five sources.
base::Result<std::vector<std::string>> readRawIdentifiers(std::string_view root = kHostRoot);

// The file's text with surrounding white space removed; "" when it cannot be read.
std::string readFileClean(const std::string& path);
// "/sys/firmware/devicetree/base/serial-number" without its trailing NUL bytes, trimmed.
std::string readDeviceTreeSerial(std::string_view root = kHostRoot);
// The value of the first "/proc/cpuinfo" line that begins with "Serial" and holds ":".
std::string readCPUInfoSerial(std::string_view root = kHostRoot);

PlatformFacts readPlatformFacts(std::string_view root = kHostRoot);
// The virtualisation system and role: containers first, then hypervisors.
std::pair<std::string, std::string> detectVirtualization(std::string_view root = kHostRoot);

// The architecture this program was built for, in the names the control plane knows.
std::string_view BuildArch();

// root joined with an absolute path.
std::string HostPath(std::string_view root, std::string_view absPath);

}  // namespace vover::hostinfo
