#pragma once

// A private host for daemons the host never installs (DNS backends, firewalld, ufw), inside
// the mount and network namespace of the test process: folders as overlays (so renames work
// and nothing reaches the host's files), a tmpfs /run with a private system bus, /sys of this
// network namespace, and the daemons extracted from their Debian packages into the build tree.
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vover::testing {

// Downloads and extracts the packages into the build tree's folder `folder` (once per tree;
// safe across parallel tests) and returns that folder, which holds one extracted tree per
// package name.
std::string FetchDebs(const std::string& folder, const std::vector<std::string>& packages);

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // A scratch folder on a tmpfs of its own, gone with the sandbox.
  const std::string& Scratch() const { return scratch_; }
  // An overlay over a folder (/etc, /var): writes land in the scratch tmpfs. `above` are
  // read-only folders laid over it first (an extracted package's tree), topmost first.
  void Overlay(const std::string& dir, const std::vector<std::string>& above = {});
  // A fresh tmpfs on /run with /run/dbus, and /sys of this network namespace, read-only.
  void PrivateRunAndSys();
  // Only the tmpfs on /run with /run/dbus; the named network namespaces of /run/netns stay
  // reachable through it.
  void PrivateRun();
  // A system user and group of that name and id in the overlaid /etc.
  void AddUser(const std::string& name, int id);
  // A private dbus-daemon on /run/dbus/system_bus_socket (or `socket`); `serviceDir` may hold
  // activatable .service files.
  void StartBus(const std::string& serviceDir = "",
                const std::string& socket = "/run/dbus/system_bus_socket");
  void StopBus();
  // Starts a helper that dies with the test process; its log goes to the scratch folder.
  HelperProcess& Start(const std::string& name, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {});
  void Stop(const std::string& name);
  HelperProcess* Helper(const std::string& name);

  // Waits until the bus name has an owner.
  bool WaitForName(const std::string& busName, int ms = 10000);

 private:
  TempDir dir_;
  std::string scratch_;
  std::vector<std::string> mounts_;  // unmounted in reverse order
  struct Named {
    std::string name;
    std::unique_ptr<HelperProcess> proc;
  };
  std::vector<Named> helpers_;
};

// The interface index of a link, from sysfs of this namespace; 0 when there is none.
int LinkIndex(const std::string& name);

}  // namespace vover::testing
