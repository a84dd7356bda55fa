#pragma once

// The world of an end-to-end test: two named network namespaces joined by veth; on the node
// side the fake control plane (HTTPS, test CA) and the fake mesh node (Go), announced by the
// control plane as the one ready node; on the client side the built vover binary, chrooted
// into a private root where /.dockerenv is absent, /etc is an overlay with the test CA as the
// only trust store and a resolv.conf of the test's own. Driven only through the daemon's Unix
// socket. Needs the netns test main (root, a private mount namespace for the root's mounts).
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fakecp/fake_cp.hpp"
#include "net_snapshot.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace vover::testing {

using Json = nlohmann::json;
using Millis = std::chrono::milliseconds;

// The veth link: the node side and the client side, each also the other's default gateway.
inline constexpr char kNodeIP4[] = "198.51.100.1";
inline constexpr char kClientIP4[] = "198.51.100.2";
inline constexpr char kNodeIP6[] = "2001:db8:e2e::1";
inline constexpr char kClientIP6[] = "2001:db8:e2e::2";

// The overlay the fake node hands out in its "tun-setup" reply.
inline constexpr char kMeshClientIP[] = "100.64.0.2";
inline constexpr char kMeshGateway[] = "100.64.0.1";
inline constexpr char kMeshSubnet[] = "100.64.0.0/10";
inline constexpr char kMeshPeerIP[] = "100.64.0.3";
inline constexpr char kMeshPeerName[] = "peer-1";

// A private root for the daemon: a tmpfs holding a bind mount of every top-level folder of /
// and its links, but not /.dockerenv; /etc is an overlay on /etc (so files there can be
// replaced by rename without touching the host's) with `caPEM` as the only trusted
// certificate and `resolvConf` as /etc/resolv.conf. Mounted in the caller's mount namespace,
// which must be private; unmounted on destruction.
class DaemonRoot {
 public:
  DaemonRoot(const std::string& caPEM, const std::string& resolvConf);
  ~DaemonRoot();
  DaemonRoot(const DaemonRoot&) = delete;
  DaemonRoot& operator=(const DaemonRoot&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Path() const { return root_; }
  // A path inside the root as the caller reaches it ("/etc/resolv.conf" -> <root>/etc/...).
  std::string File(const std::string& path) const { return root_ + path; }
  // argv run chrooted into the root.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;

 private:
  bool bindEntries();
  bool overlayEtc(const std::string& caPEM, const std::string& resolvConf);

  std::string base_, root_, rw_;
  TempDir certs_{"vover-e2e-certs"};
  bool rootMounted_ = false, rwMounted_ = false;
  bool ok_ = false;
};

// The fake mesh node (tests/fixtures/fakenode) in a named namespace; what it saw comes as JSON
// lines on its log.
class MeshNode {
 public:
  // `listen` is "IP:port" (port 0: any). Waits until it listens.
  bool Start(const std::string& netns, const std::string& listen,
             const std::vector<std::string>& args, const Json& script);
  // Starts again with the last arguments at the last bound address (a node that comes back).
  bool Restart();
  // SIGKILL: the node's SSH server is gone at once, its connections with it.
  void Kill();
  void Stop();
  bool Running() { return proc_.Running(); }

  const std::string& Address() const { return addr_; }
  int Port() const;
  std::vector<Json> Events() const;
  size_t Count(const std::string& event, const std::string& name = "") const;
  // The first event that satisfies pred, or null at the limit.
  Json WaitEvent(const std::function<bool(const Json&)>& pred, Millis limit = Millis(10000)) const;
  Json WaitEvent(const std::string& event, const std::string& name = "",
                 Millis limit = Millis(10000)) const;
  // A control command (push, open_channel, close); null when none answers.
  Json Command(const Json& cmd) const;
  std::string Log() const { return proc_.Log(); }

 private:
  TempDir dir_{"vover-e2e-node"};
  HelperProcess proc_;
  std::string netns_, addr_, control_;
  std::vector<std::string> args_;
  Json script_;
  int starts_ = 0;
};

// One API reply: the status (0 when none came), the body as JSON (null when it is not) and the
// raw response.
struct ApiReply {
  int status = 0;
  Json body;
  std::string raw;
};

// A request sent whose reply is read later (or never: closing the connection ends the
// daemon's side of it).
class PendingApi {
 public:
  explicit PendingApi(int fd) : fd_(fd) {}
  ~PendingApi();
  PendingApi(const PendingApi&) = delete;
  PendingApi& operator=(const PendingApi&) = delete;
  bool Sent() const { return fd_ >= 0; }
  ApiReply Finish(Millis limit);
  void Close();

 private:
  int fd_ = -1;
};

// The daemon's event stream, "GET /api/v1/events", read incrementally.
class EventStream {
 public:
  explicit EventStream(const std::string& socketPath);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  bool Ok() const { return ok_; }
  // The next event, or nothing when none comes within the limit.
  std::optional<Json> Next(Millis limit);
  // Reads events until one satisfies pred; it, or null at the limit. Every event read is kept.
  Json WaitFor(const std::function<bool(const Json&)>& pred, Millis limit);
  // Waits for "state_changed" to `to`.
  Json WaitState(const std::string& to, Millis limit);
  const std::vector<Json>& Seen() const { return seen_; }
  // The "to" states of every "state_changed" seen, in order.
  std::vector<std::string> States() const;

 private:
  bool readMore(Millis limit);
  void dechunk();

  int fd_ = -1;
  bool ok_ = false;
  std::string raw_, body_;
  size_t rawPos_ = 0;
  std::vector<Json> seen_;
};

class MeshWorld {
 public:
  struct Options {
    std::string enrollKey = "ek-e2e-0001";
    std::string resolvConf = "# the test's own\nnameserver 198.51.100.53\nsearch e2e.test\n";
    // The fake node's script; null: DefaultNodeScript(nodeTun).
    Json nodeScript;
    // The fake node's own TUN device (its -tun flag), given the overlay gateway address and
    // relayed over the "tun" channel; empty: none.
    std::string nodeTun;
    std::string logLevel = "debug";
    // Where the fake control plane listens on the node side (another address of that link
    // when it is not the node's); its certificate also names "cp.e2e.test".
    std::string cpIP = kNodeIP4;
    // Added to the environment of the daemon and of `vover --cleanup` ("K=V").
    std::vector<std::string> daemonEnv;
    // The client's link as on a cloud host: its IPv4 address as a /32 and an on-link default
    // gateway, so that main reaches the node only by the default route.
    bool clientOnLinkGateway = false;
    // The daemon's binary (a stripped copy for the benchmarks); empty: VOVER_E2E_DAEMON from
    // the environment, else the built one. It must lie under a folder the private root binds
    // (the build or source tree).
    std::string daemonBin;
  };

  MeshWorld();
  explicit MeshWorld(Options opts);
  ~MeshWorld();
  MeshWorld(const MeshWorld&) = delete;
  MeshWorld& operator=(const MeshWorld&) = delete;

  // Namespaces, link, control plane, node and root; failures are test failures.
  bool Start();

  // The node's reply to "tun-setup" with the overlay above and one peer; with `tun`, the "tun"
  // channel relays to the node's TUN device.
  static Json DefaultNodeScript(bool tun = false);

  const std::string& ClientNs() const { return client_->Name(); }
  const std::string& NodeNs() const { return node_->Name(); }
  // The two ends of the link between them.
  const std::string& ClientLink() const { return clientLink_; }
  const std::string& NodeLink() const { return nodeLink_; }
  FakeControlPlane& CP() { return *cp_; }
  MeshNode& Node() { return mesh_; }
  DaemonRoot& Root() { return *root_; }
  const Options& Opts() const { return opts_; }
  // Gives the node's TUN device (Options::nodeTun) the overlay gateway address and sets it up;
  // again after a restart of the node, which makes the device anew.
  bool ConfigureNodeTun();
  // The public resolvers the daemon asks (the bypass's and the dialer's fallbacks) as addresses
  // of the node side, where nothing listens on port 53: lookups through them are refused at
  // once instead of waiting out their budget, as they do where those servers are unreachable.
  bool RefusePublicResolvers();
  // Merges settings into the control plane's built-in replies (and keeps the node announced).
  void SetMesh(const Json& settings);
  // The control plane's node record of the fake node.
  Json NodeRecord() const;

  // The daemon, in the client namespace and chrooted into the root.
  std::vector<std::string> DaemonArgs(const std::vector<std::string>& extra = {}) const;
  bool StartDaemon();
  // SIGTERM and wait; the exit status.
  int StopDaemon();
  void KillDaemon(int sig);
  bool DaemonRunning() { return daemon_.Running(); }
  pid_t DaemonPid() const { return daemon_.Pid(); }
  std::string DaemonLog() const { return daemon_.Log(); }
  // Waits until the daemon's log holds `text`: a line written after "daemon started" may not
  // be there yet when StartDaemon returns.
  bool WaitForDaemonLog(const std::string& text, Millis limit = Millis(10000)) const {
    return daemon_.WaitForLog(text, limit);
  }
  // `vover --cleanup` in the daemon's namespaces; its exit status and output.
  ShResult RunCleanup();

  // A shell command in the client namespace; the same also chrooted into the daemon's root.
  ShResult InClient(const std::string& cmd) const;
  ShResult InDaemonRoot(const std::string& cmd) const;

  // The local API.
  ApiReply Api(const std::string& method, const std::string& path, const Json& body = nullptr,
               Millis limit = Millis(15000)) const;
  std::unique_ptr<PendingApi> Send(const std::string& method, const std::string& path,
                                   const Json& body = nullptr) const;
  Json Status() const;
  // Polls the status until its state is `state`; the last status read.
  Json WaitStatusState(const std::string& state, Millis limit = Millis(10000)) const;
  // "POST /api/v1/mesh/enroll/init" with the key (default: the control plane's).
  ApiReply Enroll(const std::string& key = "") const;
  std::unique_ptr<EventStream> Events() const;

  const std::string& SocketPath() const { return sock_; }
  // Points the API helpers at another daemon's socket (one that systemd started).
  void UseSocket(const std::string& path) { sock_ = path; }
  std::string StateDir() const { return tmp_.File("state"); }
  std::string StatePath() const { return tmp_.File("state/vover.state"); }
  // The state file as JSON; null when missing or not JSON.
  Json StateFile() const;
  NetSnapshot Snapshot() const;
  // Everything that helps to see why a test failed.
  std::string Logs() const;

 private:
  Options opts_;
  TempDir tmp_{"vover-e2e"};
  std::string sock_;
  std::unique_ptr<NetNs> client_, node_;
  std::unique_ptr<Veth> veth_;
  std::string clientLink_, nodeLink_;
  std::unique_ptr<FakeControlPlane> cp_;
  Json mesh_settings_ = Json::object();
  MeshNode mesh_;
  std::unique_ptr<DaemonRoot> root_;
  HelperProcess daemon_;
  int daemonStarts_ = 0;
  int cleanups_ = 0;
};

// `POST /api/v1/up` for the relay plane, answered with state "running"; a fatal failure
// otherwise.
void UpRunning(const MeshWorld& world);

}  // namespace vover::testing
