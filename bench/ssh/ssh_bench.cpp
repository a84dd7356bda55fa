// Bulk channel throughput through OpenSSH's sshd (direct-tcpip to local sink and source
// servers), for our client and for the OpenSSH client on the same path, per cipher, with and
// without sshd rekeying every 4 MiB. Run it through bench/ssh/run.sh.
//
//   ssh_bench [--mib N] [--ciphers a,b] [--workdir DIR]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.hpp"
#include "base/strings.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/client.hpp"
#include "ssh/hostcert.hpp"
#include "ssh/keys.hpp"
#include "ssh/signer.hpp"
#include "ssh/wire.hpp"

using namespace vover;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& m) {
  std::fprintf(stderr, "ssh_bench: %s\n", m.c_str());
  std::exit(1);
}

// A missing file yields an empty string, with no error.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& p, const std::string& s) {
  std::ofstream f(p);
  f << s;
}

void run(const std::vector<std::string>& argv) {
  auto r = base::Exec(base::Context(), argv);
  if (r.err) die(argv[0] + ": " + r.err.Message() + ": " + r.OutputExcerpt());
}

// Binding to port 0 lets the kernel pick one, which getsockname reads back; failure to bind or
// listen ends the program.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0)
    die("listen");
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// The port is only reserved while the socket is open; it is closed here so that sshd can bind it
// later.
int freePort() {
  int port;
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

// Returns -1 when connect fails, which startSshd's polling relies on; TCP_NODELAY is set on every
// connection made here.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A sink counts what one connection sends; a source sends `bytes` to each connection. Both
// note when the connection came in, so that timing starts when the channel is open.
struct Endpoint {
  // Port the endpoint listens on, filled in by listenLoopback.
  int port = 0;
  int lfd = -1;
  std::mutex mu;
  std::condition_variable cv;
  // Set by the endpoint's thread and read by the measuring thread, so both sides take mu.
  Clock::time_point accepted, finished;
  uint64_t count = 0;
  bool done = false;
  std::thread t;

  // Has to run before each upload, or waitDone would return at once on the previous run's done.
  void reset() {
    std::lock_guard<std::mutex> lk(mu);
    done = false;
    count = 0;
  }
  void waitDone() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

// One connection at a time: read to EOF or error, then record the accept time, the end time and
// the byte count together under the lock; the thread is detached and keeps a reference to e, so e
// has to live as long as the process.
void startSink(Endpoint& e) {
  e.lfd = listenLoopback(&e.port);
  e.t = std::thread([&e] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      int c = ::accept4(e.lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      auto t0 = Clock::now();
      uint64_t n = 0;
      for (;;) {
        ssize_t r = ::read(c, buf.data(), buf.size());
        if (r <= 0) break;
        n += r;
      }
      ::close(c);
      std::lock_guard<std::mutex> lk(e.mu);
      e.accepted = t0;
      e.finished = Clock::now();
      e.count = n;
      e.done = true;
      e.cv.notify_all();
    }
  });
  e.t.detach();
}

// The accept time is recorded before the first write; a source sets no done and no count, so
// downloads time themselves up to their last byte.
void startSource(Endpoint& e, uint64_t bytes) {
  e.lfd = listenLoopback(&e.port);
  e.t = std::thread([&e, bytes] {
    std::vector<char> buf(1 << 20, 'x');
    for (;;) {
      int c = ::accept4(e.lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> lk(e.mu);
        e.accepted = Clock::now();
      }
      uint64_t left = bytes;
      while (left > 0) {
        ssize_t w = ::write(c, buf.data(), std::min<uint64_t>(left, buf.size()));
        if (w <= 0) break;
        left -= w;
      }
      ::shutdown(c, SHUT_WR);
      char tmp[256];
      while (::read(c, tmp, sizeof tmp) > 0) {
      }
      ::close(c);
    }
  });
  e.t.detach();
}

struct Keys {
  std::string dir, hostCA, hostKey, userCA, userKey;
};

Keys makeKeys(const std::string& dir) {
  Keys k{dir, dir + "/host_ca", dir + "/host_key", dir + "/user_ca", dir + "/user_key"};
  for (const auto& p : {k.hostCA, k.hostKey, k.userCA, k.userKey}) {
    ::unlink(p.c_str());
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", p});
  }
  run({"ssh-keygen", "-q", "-s", k.hostCA, "-h", "-I", "bench", "-n", "127.0.0.1", "-V", "-5m:+1d",
       k.hostKey + ".pub"});
  run({"ssh-keygen", "-q", "-s", k.userCA, "-I", "bench", "-n", "root", "-V", "-5m:+1d",
       k.userKey + ".pub"});
  writeFile(dir + "/known_hosts", "@cert-authority 127.0.0.1 " + readFile(k.hostCA + ".pub"));
  return k;
}

struct Sshd {
  pid_t pid = -1;
  int port = 0;
  // Stops and reaps the sshd started into this object.
  ~Sshd() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The extra text goes at the end of the config, e.g. "RekeyLimit 4M 0" for the rekeying sshd.
void startSshd(Sshd& s, const Keys& k, const std::string& name, const std::string& extra) {
  ::mkdir("/run/sshd", 0755);
  s.port = freePort();
  std::string cfg = k.dir + "/sshd_" + name;
  std::ostringstream c;
  c << "Port " << s.port << "\nListenAddress 127.0.0.1\nHostKey " << k.hostKey
    << "\nHostCertificate " << k.hostKey << "-cert.pub\nTrustedUserCAKeys " << k.userCA
    << ".pub\nAuthorizedKeysFile none\nPasswordAuthentication no\n"
    << "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
    << "AllowTcpForwarding yes\nPidFile none\nStrictModes no\nLogLevel QUIET\n"
    << extra << "\n";
  writeFile(cfg, c.str());
  // The child execs sshd in the foreground (-D) with its log on stderr (-e), and exits 127 if exec
  // fails.
  s.pid = ::fork();
  if (s.pid == 0) {
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), nullptr);
    ::_exit(127);
  }
  // Readiness means a connection succeeds, polled up to 200 times 20 ms, about 4 s.
  for (int i = 0; i < 200; i++) {
    int fd = dial(s.port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("sshd did not start");
}

std::string directTcpip(int port) {
  std::string s;
  // The direct-tcpip open data: the host and port to connect to, then the originator's address and
  // port.
  ssh::Writer(&s).String("127.0.0.1").U32(port).String("127.0.0.1").U32(40000);
  return s;
}

// e.g. 1 GiB in 2 s gives 512 MiB/s.
double mibps(uint64_t bytes, Clock::duration d) {
  return bytes / 1048576.0 / std::chrono::duration<double>(d).count();
}

// Signs with the user key through its certificate, checks the host against the host CA and offers
// only the one cipher given.
std::shared_ptr<ssh::Client> connectOurs(const Keys& k, int port, const std::string& cipher) {
  auto priv = ssh::ParseOpenSSHPrivateKey(readFile(k.userKey));
  auto inner = ssh::NewEd25519Signer(priv->ed25519Seed);
  auto cert = ssh::ParseAuthorizedKey(readFile(k.userKey + "-cert.pub"));
  ssh::ClientConfig cfg;
  cfg.user = "root";
  cfg.signer = *ssh::NewCertSigner(cert->key, *inner);
  cfg.hostKeyCallback =
      ssh::HostCertificateChecker(ssh::ParseAuthorizedKey(readFile(k.hostCA + ".pub"))->key);
  cfg.ciphers = {cipher};
  int fd = dial(port);
  // As the mesh client tunes its socket.
  int lowat = 131072;
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto c = ssh::Handshake(base::Context(), fd, addr, cfg);
  if (!c) die("handshake: " + c.Err().Message());
  return *c;
}

// Timed from the sink's accept to its EOF, so the handshake and the channel open are not counted.
double oursUpload(const Keys& k, int port, const std::string& cipher, Endpoint& sink,
                  uint64_t bytes) {
  auto c = connectOurs(k, port, cipher);
  sink.reset();
  auto ch = c->OpenChannel(base::Context(), "direct-tcpip", directTcpip(sink.port));
  if (!ch) die("open: " + ch.Err().Message());
  std::vector<uint8_t> buf(1 << 20, 'x');
  for (uint64_t left = bytes; left > 0;) {
    size_t n = std::min<uint64_t>(left, buf.size());
    if (auto err = (*ch)->Write(base::Context(), buf.data(), n)) die("write: " + err.Message());
    left -= n;
  }
  (*ch)->CloseWrite();
  sink.waitDone();
  if (sink.count != bytes) die("sink got " + std::to_string(sink.count));
  return mibps(bytes, sink.finished - sink.accepted);
}

double oursDownload(const Keys& k, int port, const std::string& cipher, Endpoint& source,
                    uint64_t bytes) {
  auto c = connectOurs(k, port, cipher);
  auto ch = c->OpenChannel(base::Context(), "direct-tcpip", directTcpip(source.port));
  if (!ch) die("open: " + ch.Err().Message());
  std::vector<uint8_t> buf(1 << 20);
  uint64_t got = 0;
  for (;;) {
    // A read of 0 is the EOF that follows the source's half-close.
    auto n = (*ch)->Read(base::Context(), buf.data(), buf.size());
    if (!n) die("read: " + n.Err().Message());
    if (*n == 0) break;
    got += *n;
  }
  auto end = Clock::now();
  if (got != bytes) die("download got " + std::to_string(got));
  // accepted is written by the source thread, so it is read under the lock.
  std::lock_guard<std::mutex> lk(source.mu);
  return mibps(bytes, end - source.accepted);
}

// The OpenSSH client with -W: its standard input or output is a pipe to us.
pid_t spawnSsh(const Keys& k, int port, const std::string& cipher, int target, int* inFd,
               int* outFd) {
  // O_CLOEXEC keeps the pipes out of other children; dup2 makes copies without that flag, so ssh
  // keeps its fds 0 and 1 after exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  // -F /dev/null ignores any user config, and -W joins ssh's stdin and stdout to the target port
  // through sshd.
  std::vector<std::string> argv = {"ssh",
                                   "-F",
                                   "/dev/null",
                                   "-T",
                                   "-p",
                                   std::to_string(port),
                                   "-c",
                                   cipher,
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=yes",
                                   "-o",
                                   "UserKnownHostsFile=" + k.dir + "/known_hosts",
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-i",
                                   k.userKey,
                                   "-o",
                                   "CertificateFile=" + k.userKey + "-cert.pub",
                                   "-o",
                                   "LogLevel=ERROR",
                                   "-W",
                                   "127.0.0.1:" + std::to_string(target),
                                   "root@127.0.0.1"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execvp("ssh", a.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  *inFd = in[1];
  *outFd = out[0];
  return pid;
}

// Closing the write end gives ssh EOF on its stdin, which it passes on to the sink.
double opensshUpload(const Keys& k, int port, const std::string& cipher, Endpoint& sink,
                     uint64_t bytes) {
  sink.reset();
  int in, out;
  pid_t pid = spawnSsh(k, port, cipher, sink.port, &in, &out);
  std::vector<char> buf(1 << 20, 'x');
  for (uint64_t left = bytes; left > 0;) {
    ssize_t w = ::write(in, buf.data(), std::min<uint64_t>(left, buf.size()));
    if (w <= 0) die("pipe to ssh");
    left -= w;
  }
  ::close(in);
  sink.waitDone();
  ::close(out);
  ::waitpid(pid, nullptr, 0);
  if (sink.count != bytes) die("sink got " + std::to_string(sink.count) + " from ssh");
  return mibps(bytes, sink.finished - sink.accepted);
}

double opensshDownload(const Keys& k, int port, const std::string& cipher, Endpoint& source,
                       uint64_t bytes) {
  int in, out;
  pid_t pid = spawnSsh(k, port, cipher, source.port, &in, &out);
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  // Stops at EOF or once all the bytes are in; the pipes are closed before waitpid so that ssh can
  // exit.
  for (;;) {
    ssize_t r = ::read(out, buf.data(), buf.size());
    if (r <= 0) break;
    got += r;
    if (got >= bytes) break;
  }
  auto end = Clock::now();
  ::close(in);
  ::close(out);
  ::waitpid(pid, nullptr, 0);
  if (got != bytes) die("download from ssh got " + std::to_string(got));
  std::lock_guard<std::mutex> lk(source.mu);
  return mibps(bytes, end - source.accepted);
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE turns a write to a closed pipe or socket into an error return instead of the
  // end of the process.
  signal(SIGPIPE, SIG_IGN);
  uint64_t mib = 1024;
  std::vector<std::string> ciphers = ssh::DefaultCiphers();
  std::string workdir = "/tmp/vover-ssh-bench";
  // Options come in pairs; an unknown key ends the program, and a last argument with no value
  // after it is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib")
      mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--ciphers")
      ciphers = base::Split(argv[i + 1], ',');
    else if (a == "--workdir")
      workdir = argv[i + 1];
    else
      die("unknown option " + a);
  }
  ::mkdir(workdir.c_str(), 0700);
  // e.g. the default 1024 MiB shifted by 20 is 1 GiB for each run.
  uint64_t bytes = mib << 20;
  Keys k = makeKeys(workdir);
  Sshd plain, rekey;
  startSshd(plain, k, "plain", "");
  // RekeyLimit 4M 0 makes sshd rekey every 4 MiB with no time limit.
  startSshd(rekey, k, "rekey", "RekeyLimit 4M 0");
  Endpoint sink, source;
  startSink(sink);
  startSource(source, bytes);

  std::printf("%-32s %-12s %-9s %12s %12s %7s\n", "cipher", "sshd", "direction", "vover MiB/s",
              "ssh MiB/s", "ratio");
  for (const auto& cipher : ciphers) {
    // Every cipher runs against both sshds in four runs; ratio is ours over OpenSSH's, so a ratio
    // above 1 means ours was faster.
    for (auto* s : {&plain, &rekey}) {
      const char* mode = s == &plain ? "default" : "RekeyLimit4M";
      double ou = oursUpload(k, s->port, cipher, sink, bytes);
      double su = opensshUpload(k, s->port, cipher, sink, bytes);
      std::printf("%-32s %-12s %-9s %12.0f %12.0f %7.2f\n", cipher.c_str(), mode, "upload", ou, su,
                  ou / su);
      double od = oursDownload(k, s->port, cipher, source, bytes);
      double sd = opensshDownload(k, s->port, cipher, source, bytes);
      std::printf("%-32s %-12s %-9s %12.0f %12.0f %7.2f\n", cipher.c_str(), mode, "download", od,
                  sd, od / sd);
      std::fflush(stdout);
    }
  }
  return 0;
}
