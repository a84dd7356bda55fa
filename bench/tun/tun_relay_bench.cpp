// The client end of the frame relay for bench/tun/run.sh: dials the fake node, opens the
// "tun" channel, opens the TUN device and relays until SIGINT or SIGTERM, then prints its
// counters. "ready NAME" on standard output says the device exists (the script addresses it).
//
//   tun_relay_bench --connect HOST:PORT --user-key K --user-cert C --host-ca CA.pub
//                   [--tun NAME] [--mtu N] [--cipher NAME]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/task.hpp"
#include "core/mesh_proto.hpp"
#include "ssh/client.hpp"
#include "ssh/hostcert.hpp"
#include "ssh/keys.hpp"
#include "ssh/signer.hpp"
#include "tun/linux_device.hpp"
#include "tun/relay.hpp"

using namespace vover;

namespace {

// Used for every setup failure: one line on standard error, then exit status 1, so the calling
// script sees the run fail.
[[noreturn]] void die(const std::string& m) {
  std::fprintf(stderr, "tun_relay_bench: %s\n", m.c_str());
  std::exit(1);
}

// Returns the whole file as one string. An unreadable path ends the program.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  if (!f) die("cannot read " + p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int dial(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  if (inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    die("bad address " + hostport);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect failed");
  int one = 1;
  // Nagle's algorithm is turned off so small frames are sent at once instead of waiting to be
  // coalesced.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string connect, userKey, userCert, hostCA, tunName = "vbtun", cipher;
  int mtu = 1400;
  // Flags are read in pairs, argv[i] as the name and argv[i + 1] as its value. Any name not listed
  // is fatal.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--connect")
      connect = v;
    else if (k == "--user-key")
      userKey = v;
    else if (k == "--user-cert")
      userCert = v;
    else if (k == "--host-ca")
      hostCA = v;
    else if (k == "--tun")
      tunName = v;
    else if (k == "--mtu")
      mtu = std::stoi(v);
    else if (k == "--cipher")
      cipher = v;
    else
      die("unknown flag " + k);
  }
  if (connect.empty() || userKey.empty() || userCert.empty() || hostCA.empty()) {
    die("--connect, --user-key, --user-cert and --host-ca are required");
  }
  // Signals go to the watcher thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so every later thread inherits the mask. The signals stay
  // pending for sigwait instead of killing the process before the counters are printed.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto priv = ssh::ParseOpenSSHPrivateKey(readFile(userKey));
  if (!priv) die(priv.Err().Message());
  // The user's ed25519 seed signs, and the certificate wraps that signer so the server is shown
  // the certified key.
  auto inner = ssh::NewEd25519Signer(priv->ed25519Seed);
  auto cert = ssh::ParseAuthorizedKey(readFile(userCert));
  auto ca = ssh::ParseAuthorizedKey(readFile(hostCA));
  if (!inner || !cert || !ca) die("bad key material");
  auto signer = ssh::NewCertSigner(cert->key, *inner);
  if (!signer) die(signer.Err().Message());
  ssh::ClientConfig cfg;
  cfg.user = "zelk";
  cfg.signer = *signer;
  // The server's host key is accepted only when certified by the CA key in --host-ca.
  cfg.hostKeyCallback = ssh::HostCertificateChecker(ca->key);
  // With no --cipher, the configuration's default cipher list stays.
  if (!cipher.empty()) cfg.ciphers = {cipher};

  // The watcher thread calls cancel, and that ends both the channel and the relay built on ctx.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto client = ssh::Handshake(ctx, dial(connect), connect, cfg);
  if (!client) die("handshake: " + client.Err().Message());
  ssh::RefuseRequests((*client)->Requests());
  auto ch = (*client)->OpenChannel(ctx, "tun@" + std::string(core::MeshRequestDomain), "");
  if (!ch) die("open channel: " + ch.Err().Message());
  auto dev = tun::Open(tunName, mtu);
  if (!dev) die(dev.Err().Message());
  // Printed only after the device exists. The flush matters because stdout into a pipe is
  // block-buffered, and the script would otherwise wait for a line already written.
  std::printf("ready %s cipher %s\n", (*dev)->Name().c_str(), (*client)->Info().cipherCtoS.c_str());
  std::fflush(stdout);

  // Takes copies of the signal set and the cancel function. After the first SIGINT or SIGTERM it
  // cancels once and returns.
  std::thread([set, cancel = cancel] {
    int sig;
    sigwait(&set, &sig);
    cancel();
  }).detach();
  tun::ChannelStream<ssh::Channel> stream(*ch);
  tun::RelayStats st;
  // Returns once ctx is cancelled or the relay fails. The counters in st are atomics and are read
  // with load().
  base::Error err = tun::Relay(ctx, **dev, stream, &st);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User plus system time in seconds: 1 s 500000 us of user time and 0 s 250000 us of system time
  // give 1.75.
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf(
      "relay ended: %s\ntun->channel %llu packets %llu bytes in %llu channel writes\n"
      "channel->tun %llu packets %llu bytes, %llu dropped\ncpu %.2f s\n",
      err ? err.Message().c_str() : "ok", (unsigned long long)st.tunPackets.load(),
      (unsigned long long)st.tunBytes.load(), (unsigned long long)st.channelWrites.load(),
      (unsigned long long)st.channelPackets.load(), (unsigned long long)st.channelBytes.load(),
      (unsigned long long)st.droppedPackets.load(), cpu);
  return 0;
}
