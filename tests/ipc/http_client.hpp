#pragma once

// A raw HTTP client over the Unix socket for tests: what is sent and received is visible byte
// for byte.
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

}  // namespace vover::testing
