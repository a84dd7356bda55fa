#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace vover::ipc {

// The caller's Unix credentials, read once per connection.
struct PeerCred {
  uid_t uid = 0;
  pid_t pid = 0;
  bool known = false;  // false when they could not be read
};

// SO_PEERCRED of a connected Unix-socket descriptor.
PeerCred PeerCredFromFd(int fd);

// True when a Unix-socket connection to the path succeeds (the connection is closed at once).
bool IPCAlive(const std::string& path);

// Opens the listening socket. The directory is created (mode 0755) when missing. A stale
// socket at the path is removed, but any other kind of file there is an error and is never
// deleted. The socket is bound with a umask that gives it mode 0666 directly, so no chmod
// through a path that could be replaced is needed. Returns the listening descriptor
// (non-blocking, close-on-exec).
base::Result<int> ListenIPC(const std::string& path);

// Removes the socket file; a missing file is fine, another failure is logged as a warning.
// Only a socket is removed.
void RemoveIPCEndpoint(const std::string& path);

}  // namespace vover::ipc
