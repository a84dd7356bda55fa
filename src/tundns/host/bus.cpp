/*
 * Keeps one process-wide connection to the D-Bus system bus behind a mutex and runs blocking
 * method calls on it. ensureLocked reopens the connection whenever it is missing, closed, hung up
 * or inherited across fork(). Call sends a method with a 5-second timeout and maps the reply error
 * to an error kind. It retries once on a fresh connection if the old one was lost. The
 * string-array helpers and dbusServiceAvailable are built on Call.
 */
#include "tundns/host/bus.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tundns/host/detect.hpp"

namespace vover::tundns::host {

namespace {

// sd_bus_call takes its timeout in microseconds; this is 5 seconds.
constexpr uint64_t kCallTimeoutUsec = 5ull * 1000 * 1000;

// The connection went away under the call: worth one more try on a fresh one.
bool connectionLost(int r) {
  // sd-bus returns failures as negative errno values, hence the negated codes.
  return r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE || r == -ESHUTDOWN || r == -ECONNREFUSED;
}

// A D-Bus error name selects the kind: missing service or object becomes kNotFound, no reply or
// timeout becomes kTimeout, and any other name stays kGeneric. The text is the message, or the
// name if there is none. Without a D-Bus error, the negative return code becomes an errno error.
base::Error callError(int r, const sd_bus_error& e) {
  if (sd_bus_error_is_set(&e)) {
    std::string name = e.name != nullptr ? e.name : "";
    std::string text = e.message != nullptr && e.message[0] != '\0' ? e.message : name;
    base::ErrorKind kind = base::ErrorKind::kGeneric;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.DBus.Error.UnknownObject") {
      kind = base::ErrorKind::kNotFound;
    } else if (name == "org.freedesktop.DBus.Error.NoReply" ||
               name == "org.freedesktop.DBus.Error.Timeout") {
      kind = base::ErrorKind::kTimeout;
    }
    return base::Error::New(text, kind);
  }
  return base::Error::FromErrno(-r, "dbus");
}

// Releases the message on every return and at the end of each retry iteration.
struct MessageRef {
  sd_bus_message* m = nullptr;
  ~MessageRef() { sd_bus_message_unref(m); }
};

}  // namespace

SystemBus& SystemBus::Shared() {
  // Never destroyed: calls may come from tasks still running at exit.
  static SystemBus* bus = new SystemBus();
  return *bus;
}

// In a forked child pid_ differs, so the handle is just forgotten and the parent's connection is
// never flushed or freed here.
void SystemBus::dropLocked() {
  if (bus_ == nullptr) return;
  // A connection inherited over fork() belongs to the parent: leave it alone.
  if (pid_ == ::getpid()) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

base::Error SystemBus::ensureLocked() {
  // A negative result from draining the queue marks a dead connection, which is dropped and
  // reopened below.
  if (bus_ != nullptr && pid_ == ::getpid()) {
    // Reading what is queued notices a bus that hung up since the last call.
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) dropLocked();
  }
  if (bus_ != nullptr && (pid_ != ::getpid() || sd_bus_is_open(bus_) <= 0)) dropLocked();
  if (bus_ != nullptr) return base::Error();
  sd_bus* b = nullptr;
  int r = sd_bus_open_system(&b);
  if (r < 0) return base::Error::FromErrno(-r, "connect");
  bus_ = b;
  pid_ = ::getpid();
  return base::Error();
}

base::Error SystemBus::Connect() {
  std::lock_guard<std::mutex> lk(mu_);
  return ensureLocked();
}

void SystemBus::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  dropLocked();
}

base::Error SystemBus::Call(const BusObject& obj, const char* iface, const char* member,
                            const Build& build, const Parse& parse) {
  std::lock_guard<std::mutex> lk(mu_);
  // build and parse run while mu_ is held, so they must not call into this bus again, or the
  // thread would block on its own lock.
  for (int attempt = 0;; attempt++) {
    if (base::Error err = ensureLocked()) return err;
    MessageRef msg;
    int r = sd_bus_message_new_method_call(bus_, &msg.m, obj.dest.c_str(), obj.path.c_str(), iface,
                                           member);
    // A failure to build the message is returned at once and is never retried.
    if (r >= 0 && build) r = build(msg.m);
    if (r < 0) return base::Error::FromErrno(-r, "encode call");
    sd_bus_error e = SD_BUS_ERROR_NULL;
    MessageRef reply;
    r = sd_bus_call(bus_, msg.m, kCallTimeoutUsec, &e, &reply.m);
    // Nothing here listens for signals; drop whatever the bus queued meanwhile.
    while (r >= 0 && sd_bus_process(bus_, nullptr) > 0) {
    }
    if (r < 0) {
      base::Error err = callError(r, e);
      // Only a transport failure with no D-Bus error set counts as lost; an error reply from the
      // peer is final.
      bool lost = !sd_bus_error_is_set(&e) && connectionLost(r);
      sd_bus_error_free(&e);
      if (lost) {
        dropLocked();
        // Only the first attempt retries, so a call is sent at most twice.
        if (attempt == 0) continue;
      }
      return err;
    }
    sd_bus_error_free(&e);
    if (parse) return parse(reply.m);
    return base::Error();
  }
}

// Writes v as a D-Bus "as" array, stopping at the first failure; returns the sd-bus result,
// negative on error.
int appendStrings(sd_bus_message* m, const std::vector<std::string>& v) {
  int r = sd_bus_message_open_container(m, 'a', "s");
  for (size_t i = 0; r >= 0 && i < v.size(); i++) r = sd_bus_message_append(m, "s", v[i].c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Appends to out without clearing it; sd_bus_message_read returns 0 at the end of the array, which
// ends the loop.
int readStrings(sd_bus_message* m, std::vector<std::string>* out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) out->emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

base::Error decodeError(int r) {
  return base::Error::FromErrno(-r, "decode reply");
}

bool BusBackendsBuiltIn() {
  return true;
}

// Any connection or call failure counts as unavailable. A name is available if it has an owner now
// or if the bus daemon could start it on demand, so ListActivatableNames is asked only when
// NameHasOwner says false.
bool dbusServiceAvailable(const std::string& busName) {
  SystemBus& bus = SystemBus::Shared();
  if (bus.Connect()) return false;
  BusObject daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};
  bool owned = false;
  base::Error err = bus.Call(
      daemon, "org.freedesktop.DBus", "NameHasOwner",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", busName.c_str()); },
      [&](sd_bus_message* reply) {
        int b = 0;
        int r = sd_bus_message_read(reply, "b", &b);
        if (r < 0) return decodeError(r);
        owned = b != 0;
        return base::Error();
      });
  if (err) return false;
  if (owned) return true;
  std::vector<std::string> names;
  err = bus.Call(daemon, "org.freedesktop.DBus", "ListActivatableNames", {},
                 [&](sd_bus_message* reply) {
                   int r = readStrings(reply, &names);
                   return r < 0 ? decodeError(r) : base::Error();
                 });
  if (err) return false;
  return std::find(names.begin(), names.end(), busName) != names.end();
}

}  // namespace vover::tundns::host
