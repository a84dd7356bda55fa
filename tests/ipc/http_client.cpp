#include "http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vover::testing {

int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadFor(int fd, int ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {
bool complete(const std::string& r) {
  auto end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = r.substr(0, end);
  auto cl = head.find("Content-Length: ");
  if (cl != std::string::npos) {
    size_t len = std::stoul(head.substr(cl + 16));
    return r.size() >= end + 4 + len;
  }
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    return r.find("\r\n0\r\n\r\n", end) != std::string::npos ||
           r.compare(end + 4, 5, "0\r\n\r\n") == 0;
  }
  return false;
}
}  // namespace

std::string ReadResponse(int fd, int timeoutMs) {
  std::string out;
  char buf[4096];
  while (!complete(out)) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Roundtrip(const std::string& path, const std::string& request) {
  int fd = DialUnix(path);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string r = ReadResponse(fd);
  ::close(fd);
  return r;
}

std::string Dechunk(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) return response;
  std::string body = response.substr(end + 4);
  if (response.substr(0, end).find("Transfer-Encoding: chunked") == std::string::npos) return body;
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    auto nl = body.find("\r\n", pos);
    if (nl == std::string::npos) break;
    size_t len = std::stoul(body.substr(pos, nl - pos), nullptr, 16);
    if (len == 0) break;
    out += body.substr(nl + 2, len);
    pos = nl + 2 + len + 2;
  }
  return out;
}

int StatusOf(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string BodyOf(const std::string& response) {
  return Dechunk(response);
}

}  // namespace vover::testing
