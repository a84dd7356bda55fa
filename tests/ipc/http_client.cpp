/*
 * Test-side HTTP over a Unix socket. DialUnix connects, SendAll writes, and ReadResponse reads
 * until the local completeness check sees a whole message; Dechunk, StatusOf and BodyOf then pick
 * apart the raw text. RunAs and ConnectionHolder fork children that switch to another uid, so the
 * server sees different peer credentials. ConnectionHolder's child reports its count through one
 * pipe and then blocks on a second pipe until the destructor closes it.
 */
#include "http_client.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vover::testing {

int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // `a` is zero-initialised and at most size-1 bytes are copied, so sun_path stays NUL-terminated;
  // a longer path is cut short.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process. Any error or zero-byte send ends the loop with false.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The `ms` wait restarts before each read, so the total time can exceed `ms` while data keeps
// arriving.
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
// With a Content-Length, the message is complete once the bytes past the blank line reach it. For
// example, headers ending at offset 40 with length 22 need 40 + 4 + 22 = 66 bytes. A chunked body
// is complete once the zero-size chunk appears, either after an earlier chunk or right at the body
// start. With neither header it returns false, so reading continues until close or timeout.
bool complete(const std::string& r) {
  auto end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = r.substr(0, end);
  auto cl = head.find("Content-Length: ");
  if (cl != std::string::npos) {
    // std::stoul reads the leading digits and stops at the CR that ends the header.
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

// An empty string when the dial fails; the send result is not checked, and an unsent request
// simply yields whatever ReadResponse gets.
std::string Roundtrip(const std::string& path, const std::string& request) {
  int fd = DialUnix(path);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string r = ReadResponse(fd);
  ::close(fd);
  return r;
}

// Each chunk is a hex size line, the data and a CRLF, so pos skips the data plus 2. For example,
// "5\r\nhello\r\n0\r\n\r\n" yields "hello". Parsing stops at the zero-size chunk or at a size line
// with no CRLF, and std::stoul stops at a ';' extension.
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

// The status code is characters 9 to 11 of "HTTP/1.1 200 OK"; a response shorter than 12 bytes
// gives 0.
int StatusOf(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string BodyOf(const std::string& response) {
  return Dechunk(response);
}

// Whatever data arrives is read and discarded. End of stream or a read error counts as closed, and
// a quiet `ms` means still open.
bool ClosedWithin(int fd, int ms) {
  char buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

namespace {

// Supplementary groups are dropped first, then the gid, and the uid last, because after the uid
// changes the process could no longer change its groups. The group id is set to the same number as
// the uid.
bool becomeUser(uint32_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// A child killed by a signal reports 128 + the signal number; any other outcome, or a failed wait,
// gives -1.
int waitChild(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

// The child uses _exit, so the parent's atexit handlers and buffered output are not run twice.
// Exit status 120 means the uid switch failed.
int RunAs(uint32_t uid, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!becomeUser(uid)) ::_exit(120);
    ::_exit(fn());
  }
  return waitChild(pid);
}

// `ready` carries the held count from child to parent. `release` runs the other way: the child
// blocks reading it until the parent closes its write end and the read sees end of file.
ConnectionHolder::ConnectionHolder(const std::string& path, uint32_t uid, int n) {
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Nothing of the parent's stays open here: another holder's release pipe must end when
    // that holder lets go.
    for (int fd = 3; fd < 1024; fd++) {
      if (fd != ready[1] && fd != release[0]) ::close(fd);
    }
    int held = -1;
    if (becomeUser(uid)) {
      std::vector<int> fds;
      for (int i = 0; i < n; i++) fds.push_back(DialUnix(path));
      // A refused connection is answered and closed at once; give the server time to get to
      // each one, then count the quiet ones.
      ::usleep(1000 * 1000);
      held = 0;
      for (int fd : fds) {
        struct pollfd p = {fd, POLLIN, 0};
        // A refused connection already has an answer or end of file pending, so a zero-timeout
        // poll returning 0 marks a held one. Failed dials (-1) are not counted.
        if (fd >= 0 && ::poll(&p, 1, 0) == 0) held++;
      }
    }
    // held stays -1 when the uid switch failed, which Held() then reports.
    [[maybe_unused]] ssize_t w = ::write(ready[1], &held, sizeof held);
    char c;
    [[maybe_unused]] ssize_t r = ::read(release[0], &c, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  struct pollfd p = {ready[0], POLLIN, 0};
  // Waits up to 20 s for the count. On a timeout held_ keeps its initial -1, and a short read also
  // sets it to -1.
  if (pid_ > 0 && ::poll(&p, 1, 20000) == 1 &&
      ::read(ready[0], &held_, sizeof held_) != static_cast<ssize_t>(sizeof held_)) {
    held_ = -1;
  }
  ::close(ready[0]);
}

// Closing release_ gives the child end of file, so it exits. It is then reaped with 10 ms waits (a
// poll on no descriptors) for about 2 s before being killed.
ConnectionHolder::~ConnectionHolder() {
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) {
    struct pollfd none = {-1, 0, 0};
    for (int i = 0; i < 200; i++) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      ::poll(&none, 0, 10);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace vover::testing
