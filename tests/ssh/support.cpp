/*
 * Supplies what the SSH tests share: key material made by running ssh-keygen, TCP helpers, a
 * client configuration and connect path, an sshd started from a generated configuration, a
 * scripted fake node driven over a Unix control socket, a threaded echo server and a byte pattern
 * tied to stream offsets. MakeKeys comes first; its paths feed UserSigner, MakeConfig and
 * Sshd::Start. Connect is DialTcp followed by the client Handshake on the new socket. FakeNode
 * learns its state by parsing JSON lines from the process log, which Start and WaitEvent poll.
 * Helpers with no error slot in their return type report failures through gtest.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/byteorder.hpp"
#include "base/exec.hpp"
#include "base/file.hpp"
#include "base/netip.hpp"
#include "ssh/wire.hpp"

namespace vover::ssh::testing {

using vover::testing::BuildDir;
using vover::testing::ReadText;
using vover::testing::WriteText;

void Keygen(const std::vector<std::string>& args) {
  // -q silences ssh-keygen's normal output; the caller's arguments follow.
  std::vector<std::string> argv = {"ssh-keygen", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::Exec(base::Context(), argv);
  // On failure the output excerpt carries ssh-keygen's own message.
  ASSERT_FALSE(r.err) << r.err.Message() << ": " << r.OutputExcerpt();
}

void NewKey(const std::string& path, const std::string& type) {
  // An empty passphrase and comment give an unencrypted key; -f writes path and path.pub.
  std::vector<std::string> args = {"-t", type, "-N", "", "-C", "", "-f", path};
  // RSA key size is set explicitly to 2048 bits.
  if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
  Keygen(args);
}

PublicKey Keys::PublicOf(const std::string& pubPath) const {
  // Parses an authorized_keys line; a failure records a test failure and yields an empty
  // PublicKey.
  auto k = ParseAuthorizedKey(ReadText(pubPath));
  EXPECT_TRUE(k) << pubPath << ": " << k.Err().Message();
  return k ? k->key : PublicKey{};
}

std::shared_ptr<const Signer> Keys::UserSigner(const std::string& certPath) const {
  // Only the Ed25519 seed is taken from the private key, so the user key must be Ed25519.
  auto priv = ParseOpenSSHPrivateKey(ReadText(userKey));
  EXPECT_TRUE(priv) << priv.Err().Message();
  if (!priv) return nullptr;
  auto inner = NewEd25519Signer(priv->ed25519Seed);
  EXPECT_TRUE(inner);
  // An empty certPath selects userCert, the one signed by userCA.
  auto cert = PublicOf(certPath.empty() ? userCert : certPath);
  // The server sees the certificate while signatures come from the inner Ed25519 signer over the
  // user key.
  auto s = NewCertSigner(cert, *inner);
  EXPECT_TRUE(s) << s.Err().Message();
  return s ? *s : nullptr;
}

std::unique_ptr<Keys> MakeKeys() {
  auto k = std::make_unique<Keys>();
  k->hostCA = k->dir.File("host_ca");
  k->userCA = k->dir.File("user_ca");
  k->otherCA = k->dir.File("other_ca");
  k->hostKey = k->dir.File("host_key");
  k->userKey = k->dir.File("user_key");
  // Each of the five paths gets a new key pair of the default type.
  for (const auto& p : {k->hostCA, k->userCA, k->otherCA, k->hostKey, k->userKey}) NewKey(p);
  Keygen({"-s", k->hostCA, "-h", "-I", "test-host", "-n", "127.0.0.1,localhost", "-V", "-5m:+1h",
          k->hostKey + ".pub"});
  k->hostCert = k->hostKey + "-cert.pub";
  // User certificate for root and zelk with a custom extension, written as user_key-cert.pub.
  Keygen({"-s", k->userCA, "-I", "device-1", "-n", "root,zelk", "-V", "-5m:+1h", "-O",
          "extension:mesh-device-id=dev-1", k->userKey + ".pub"});
  k->userCert = k->dir.File("user_cert.pub");
  // Moved aside because the next signing writes the same -cert.pub path.
  std::rename((k->userKey + "-cert.pub").c_str(), k->userCert.c_str());
  // The same user key signed by otherCA, without the extension.
  Keygen({"-s", k->otherCA, "-I", "device-1", "-n", "root,zelk", "-V", "-5m:+1h",
          k->userKey + ".pub"});
  k->otherUserCert = k->dir.File("other_user_cert.pub");
  std::rename((k->userKey + "-cert.pub").c_str(), k->otherUserCert.c_str());
  return k;
}

int DialTcp(const std::string& address) {
  // A parse failure gives -1; only IPv4 is handled, via sockaddr_in.
  auto ap = base::AddrPort::Parse(address);
  if (!ap) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap->Port());
  inet_pton(AF_INET, ap->Address().String().c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // As the mesh client tunes its socket: little unsent data queued in the kernel keeps key
  // exchanges from waiting behind it.
  int lowat = 131072;
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  return fd;
}

int FreePort() {
  // Binding to port 0 lets the kernel choose; getsockname reads the choice back and the socket is
  // closed so the caller can use the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

ClientConfig MakeConfig(const Keys& keys, const std::string& user) {
  ClientConfig cfg;
  cfg.user = user;
  // Default user certificate signer; hosts pass only with a certificate from the host CA.
  cfg.signer = keys.UserSigner();
  cfg.hostKeyCallback = HostCertificateChecker(keys.HostCAKey());
  cfg.timeout = std::chrono::seconds(10);
  return cfg;
}

base::Result<std::shared_ptr<Client>> Connect(const std::string& address, const ClientConfig& cfg,
                                              const base::Context& ctx) {
  int fd = DialTcp(address);
  // No handshake is attempted when the dial fails.
  if (fd < 0) return base::Errorf("dial {} failed", address);
  return Handshake(ctx, fd, address, cfg);
}

// mkdir's result is ignored, so an existing directory is fine; sshd runs in the foreground (-D)
// with its log on stderr (-e) captured in sshd.log, and Start returns only once the port accepts
// TCP.
bool Sshd::Start(const Keys& keys, const std::vector<std::string>& extra,
                 const std::string& banner) {
  ::mkdir("/run/sshd", 0755);
  int port = FreePort();
  addr_ = "127.0.0.1:" + std::to_string(port);
  std::string dir = keys.dir.Path();
  WriteText(dir + "/banner", banner);
  std::ostringstream c;
  // Users pass only with a certificate from userCA (no authorized_keys); root may log in by key;
  // TCP forwarding is allowed so direct-tcpip works; MaxStartups 50 admits many unauthenticated
  // connections at once.
  c << "Port " << port << "\nListenAddress 127.0.0.1\n"
    << "HostKey " << keys.hostKey << "\nHostCertificate " << keys.hostCert << "\n"
    << "HostKeyAlgorithms ssh-ed25519-cert-v01@openssh.com,ssh-ed25519\n"
    << "TrustedUserCAKeys " << keys.userCA << ".pub\n"
    << "AuthorizedKeysFile none\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
    << "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
    << "AllowTcpForwarding yes\nBanner " << dir << "/banner\nPidFile none\nStrictModes no\n"
    << "LogLevel VERBOSE\nMaxStartups 50\n";
  // Extra lines go after the defaults, e.g. RekeyLimit 4M 0.
  for (const auto& l : extra) c << l << "\n";
  WriteText(dir + "/sshd_config", c.str());
  if (!proc_.Start({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"}, dir + "/sshd.log"))
    return false;
  return vover::testing::WaitForTcp("127.0.0.1", port);
}

bool FakeNode::Start(const std::vector<std::string>& args, const nlohmann::json& script,
                     const std::string& netns) {
  // A tree without the build (the qemu guest) names the binary itself.
  const char* given = std::getenv("VOVER_FAKENODE");
  // The environment variable, when set, replaces the build-tree path.
  std::string bin = given ? given : BuildDir() + "/tests/fixtures/fakenode/fakenode";
  std::string scriptPath = dir_.File("script.json");
  WriteText(scriptPath, script.dump());
  control_ = dir_.File("control.sock");
  std::vector<std::string> argv = {bin, "-script", scriptPath, "-control", control_};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!proc_.Start(argv, dir_.File("node.log"), netns)) return false;
  // Waits for listening or fatal, so a node that fails at start returns early instead of waiting
  // out the limit.
  auto ev = WaitEvent([](const nlohmann::json& e) {
    return e.value("event", "") == "listening" || e.value("event", "") == "fatal";
  });
  if (ev.is_null() || ev["event"] != "listening") {
    ADD_FAILURE() << "fake node did not start: " << proc_.Log();
    return false;
  }
  // The listening event carries the address clients dial.
  addr_ = ev["addr"];
  return true;
}

std::vector<nlohmann::json> FakeNode::Events() const {
  // The whole log is re-read each call; lines not starting with '{' are skipped, and parsing with
  // exceptions off gives a discarded value instead of throwing.
  std::vector<nlohmann::json> out;
  std::istringstream in(proc_.Log());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

nlohmann::json FakeNode::WaitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                   std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms; since every call re-reads the log from the start, an event that matched
  // earlier matches again at once.
  for (;;) {
    for (auto& e : Events()) {
      if (pred(e)) return e;
    }
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

nlohmann::json FakeNode::WaitEvent(const std::string& name, std::chrono::milliseconds limit) const {
  return WaitEvent([&](const nlohmann::json& e) { return e.value("event", "") == name; }, limit);
}

nlohmann::json FakeNode::Command(const nlohmann::json& cmd) const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // At most sun_path size minus one bytes are copied, so the zeroed struct keeps a terminator;
  // longer paths are cut short.
  std::strncpy(sa.sun_path, control_.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  // A command whose answer never comes (a push the client leaves unanswered) fails the test
  // instead of hanging it.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // One JSON object per line; the reply is read byte by byte up to the newline, and a receive
  // timeout ends the read with a partial reply that parses as discarded.
  std::string line = cmd.dump() + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return nullptr;
  }
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  auto j = nlohmann::json::parse(reply, nullptr, false);
  // nlohmann::json() is the null value.
  return j.is_discarded() ? nlohmann::json() : j;
}

EchoServer::EchoServer() {
  // Port 0 on loopback: the kernel picks the port, read back below.
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd_, 16);
  socklen_t len = sizeof sa;
  ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // poll with a 100 ms timeout lets the acceptor notice stop_ rather than block in accept.
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (stop_) return;
        continue;
      }
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One worker per connection; only the acceptor appends to workers_, and the destructor joins
      // the acceptor before reading the vector.
      workers_.emplace_back([this, c] {
        std::vector<char> buf(256 << 10);
        for (;;) {
          pollfd p{c, POLLIN, 0};
          // Only a timeout rechecks stop_; a poll error falls through to read.
          if (::poll(&p, 1, 100) == 0) {
            if (stop_) break;
            continue;
          }
          // EOF or an error ends the echo; the worker then shuts down its write side so the peer
          // sees EOF.
          ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0) break;
          // Loops over partial writes; a failed write sets n to -1 so the outer loop ends too.
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(c, buf.data() + off, n - off);
            if (w <= 0) {
              n = -1;
              break;
            }
            off += w;
          }
          if (n < 0) break;
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
      });
    }
  });
}

EchoServer::~EchoServer() {
  // The acceptor is joined first so no worker is added while the loop below walks workers_.
  stop_ = true;
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(lfd_);
}

std::string DirectTcpip(const std::string& host, uint32_t port) {
  std::string s;
  // direct-tcpip data: target host and port, then a fixed originator address and port.
  Writer(&s).String(host).U32(port).String("127.0.0.1").U32(40000);
  return s;
}

namespace {
inline uint64_t patternWord(uint64_t index) {
  // Multiplying by an odd constant and folding high bits down makes neighbouring words differ in
  // many bits.
  uint64_t x = index * 0x9E3779B97F4A7C15ull;
  return x ^ (x >> 29) ^ index;
}
}  // namespace

void FillPattern(uint64_t offset, uint8_t* buf, size_t len) {
  // The byte at absolute position pos is byte pos%8 of the little-endian word for pos/8, so any
  // split gives the same stream; e.g. offset 13, length 5 copies 3 bytes from word 1 starting at
  // byte 5, then 2 bytes from word 2.
  for (size_t i = 0; i < len;) {
    uint64_t pos = offset + i;
    uint8_t word[8];
    base::StoreLE64(word, patternWord(pos / 8));
    size_t k = pos % 8;
    size_t n = std::min<size_t>(8 - k, len - i);
    std::memcpy(buf + i, word + k, n);
    i += n;
  }
}

int64_t CheckPattern(uint64_t offset, const uint8_t* buf, size_t len) {
  uint8_t tmp[4096];
  // Expected bytes are regenerated in 4096-byte chunks; only a mismatching chunk is scanned byte
  // by byte for the absolute offset of the first difference.
  for (size_t i = 0; i < len; i += sizeof tmp) {
    size_t n = std::min(sizeof tmp, len - i);
    FillPattern(offset + i, tmp, n);
    if (std::memcmp(tmp, buf + i, n) != 0) {
      for (size_t k = 0; k < n; k++) {
        if (tmp[k] != buf[i + k]) return static_cast<int64_t>(offset + i + k);
      }
    }
  }
  return -1;
}

}  // namespace vover::ssh::testing
