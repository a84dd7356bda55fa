#pragma once

// A private host for the DNS backends, inside the mount and network namespace of the test
// process: /etc and /var as overlays (so renames in /etc work and nothing reaches the host's
// files), a tmpfs /run with a private system bus, /sys of this network namespace, and the
// real DNS daemons extracted from their Debian packages into the build tree.
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vover::tundns::testsupport {

// Downloads and extracts the packages (once per build tree; safe across parallel tests) and
// returns the folder holding one extracted tree per package name.
std::string FetchDebs(const std::vector<std::string>& packages);

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // A scratch folder on a tmpfs of its own, gone with the sandbox.
  const std::string& Scratch() const { return scratch_; }
  // An overlay over a folder (/etc, /var): writes land in the scratch tmpfs.
  void Overlay(const std::string& dir);
  // A fresh tmpfs on /run with /run/dbus, and /sys of this network namespace, read-only.
  void PrivateRunAndSys();
  // A system user and group of that name and id in the overlaid /etc.
  void AddUser(const std::string& name, int id);
  // A private dbus-daemon on /run/dbus/system_bus_socket; `serviceDir` may hold activatable
  // .service files.
  void StartBus(const std::string& serviceDir = "");
  void StopBus();
  // Starts a helper that dies with the test process; its log goes to the scratch folder.
  vover::testing::HelperProcess& Start(const std::string& name,
                                       const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env = {});
  void Stop(const std::string& name);
  vover::testing::HelperProcess* Helper(const std::string& name);

  // Waits until the bus name has an owner.
  bool WaitForName(const std::string& busName, int ms = 10000);

 private:
  vover::testing::TempDir dir_;
  std::string scratch_;
  std::vector<std::string> mounts_;  // unmounted in reverse order
  struct Named {
    std::string name;
    std::unique_ptr<vover::testing::HelperProcess> proc;
  };
  std::vector<Named> helpers_;
};

// The interface index of a link, from sysfs of this namespace; 0 when there is none.
int LinkIndex(const std::string& name);

}  // namespace vover::tundns::testsupport
