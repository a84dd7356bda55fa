#pragma once

// A raw HTTP client over the Unix socket for tests: what is sent and received is visible byte
// for byte.
#include <cstdint>
#include <functional>
#include <string>

namespace vover::testing {

// A connected Unix-socket descriptor, -1 on failure.
int DialUnix(const std::string& path);
bool SendAll(int fd, const std::string& data);
// Reads until the peer closes or `ms` pass without data.
std::string ReadFor(int fd, int ms);
// Reads one whole response (headers plus Content-Length body, or chunks up to the last one).
std::string ReadResponse(int fd, int timeoutMs = 5000);
// One request on a fresh connection; returns the response.
std::string Roundtrip(const std::string& path, const std::string& request);
// The body of a chunked response, de-chunked; the raw text when it is not chunked.
std::string Dechunk(const std::string& response);
int StatusOf(const std::string& response);
std::string BodyOf(const std::string& response);
// True when the peer closes the connection within `ms` (whatever it sent first is read).
bool ClosedWithin(int fd, int ms);

// Runs fn in a child process whose user and group ids are `uid`; its result is the child's
// exit status (128 + signal when it dies).
int RunAs(uint32_t uid, const std::function<int()>& fn);

// A child process running as `uid` that opens `n` connections to the socket and keeps those the
// server took (not answered and closed at once) until the holder is destroyed.
class ConnectionHolder {
 public:
  ConnectionHolder(const std::string& path, uint32_t uid, int n);
  ~ConnectionHolder();
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;
  // How many connections the child holds; -1 when it failed.
  int Held() const { return held_; }

 private:
  int pid_ = -1;
  int release_ = -1;
  int held_ = -1;
};

}  // namespace vover::testing
