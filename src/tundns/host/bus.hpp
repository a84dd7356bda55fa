#pragma once

// The process's one system-bus connection (sd-bus): opened on first use, reopened when it
// closed, calls serialised by its own lock, each call bounded by 5 s. sd_bus_open_system
// honours DBUS_SYSTEM_BUS_ADDRESS.
#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vover::tundns::host {

struct BusObject {
  std::string dest;
  std::string path;
};

class SystemBus {
 public:
  // Appends a call's arguments; a negative errno on failure.
  using Build = std::function<int(sd_bus_message*)>;
  // Reads a reply; runs with the bus lock held, so it must not call the bus.
  using Parse = std::function<base::Error(sd_bus_message*)>;

  static SystemBus& Shared();

  // Opens the connection unless one is open.
  base::Error Connect();
  // One method call with the 5 s deadline. A call that finds the connection closed opens a
  // new one and is sent once more. The error is the bus's error message (its name when it has
  // none), or the system error.
  base::Error Call(const BusObject& obj, const char* iface, const char* member,
                   const Build& build = {}, const Parse& parse = {});
  // Drops the connection; the next call opens a new one.
  void Close();

 private:
  base::Error ensureLocked();
  void dropLocked();

  std::mutex mu_;
  sd_bus* bus_ = nullptr;
  pid_t pid_ = 0;
};

// Marshalling helpers: each returns a negative errno on failure, as sd-bus does.
int appendStrings(sd_bus_message* m, const std::vector<std::string>& v);
int readStrings(sd_bus_message* m, std::vector<std::string>* out);
// A failed read of a reply: "decode reply: <system error>".
base::Error decodeError(int r);

}  // namespace vover::tundns::host
