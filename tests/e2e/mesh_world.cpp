/*
 * Builds the end-to-end test world and drives it: two network namespaces joined by a veth pair,
 * with a fake control plane and a fake mesh node in the node namespace, and the daemon under test
 * chrooted into a tmpfs root in the client namespace. DaemonRoot builds that root from bind mounts
 * of chosen host top-level folders, plus an overlay /etc that carries the control plane's CA and a
 * given resolv.conf. MeshWorld::Start must run before StartDaemon, Api and Snapshot, because those
 * use the root, the control plane and the node it creates. Tests reach the daemon over its Unix
 * socket, through one-shot HTTP requests (PendingApi) and a server-sent event stream
 * (EventStream), and reach the fake node through its JSON log lines and a control socket.
 */
#include "mesh_world.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "core/mesh_proto.hpp"
#include "http_client.hpp"

namespace vover::testing {

namespace {

using Clock = std::chrono::steady_clock;

// An unset or empty TMPDIR falls back to /tmp.
std::string tmpRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// The first component of an absolute path ("/tmp/x/y" -> "tmp").
std::string topLevel(const std::string& path) {
  char real[PATH_MAX];
  // realpath resolves links, so a TMPDIR that is a symlink yields the real top folder. If realpath
  // fails, the path is used as given. Trace: "/tmp/x/y" finds '/' at 4, giving substr(1, 3) =
  // "tmp". "/usr" has no second slash and gives "usr".
  std::string p = ::realpath(path.c_str(), real) ? std::string(real) : path;
  auto end = p.find('/', 1);
  return p.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// A failure is recorded as a non-fatal gtest failure, so the caller decides whether to stop. Empty
// data passes a null options pointer to mount.
bool doMount(const std::string& src, const std::string& dst, const char* type, unsigned long flags,
             const std::string& data = "") {
  if (::mount(src.c_str(), dst.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0) {
    return true;
  }
  ADD_FAILURE() << "mount " << src << " on " << dst << ": " << std::strerror(errno);
  return false;
}

// Single-quoted for /bin/sh.
std::string shellQuote(const std::string& s) {
  // Each quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A null body sends no body. A POST always carries Content-Length, 0 when empty. Connection: close
// asks the daemon to end each reply by closing the socket.
std::string request(const std::string& method, const std::string& path, const Json& body) {
  std::string text = body.is_null() ? "" : body.dump();
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: vover\r\nConnection: close\r\n";
  if (!text.empty() || method == "POST") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
  }
  return r + "\r\n" + text;
}

// An empty raw reply leaves the default ApiReply. A body that is not JSON becomes null rather than
// throwing, because parse runs with exceptions off.
ApiReply parseReply(const std::string& raw) {
  ApiReply r;
  r.raw = raw;
  if (raw.empty()) return r;
  r.status = StatusOf(raw);
  r.body = Json::parse(BodyOf(raw), nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  return r;
}

}  // namespace

// ---- DaemonRoot ----

DaemonRoot::DaemonRoot(const std::string& caPEM, const std::string& resolvConf) {
  std::string tmpl = tmpRoot() + "/vover-e2e-root-XXXXXX";
  // mkdtemp fills in the XXXXXX in place. On failure base_ stays empty, which the destructor
  // checks before rmdir.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  base_ = tmpl;
  root_ = base_ + "/root";
  rw_ = base_ + "/rw";
  ::mkdir(root_.c_str(), 0755);
  ::mkdir(rw_.c_str(), 0755);
  // Two separate tmpfs mounts: root_ holds the mount points and link copies, and rw_ holds the
  // overlay's upper and work folders. The && chain stops at the first failed step.
  rootMounted_ = doMount("tmpfs", root_, "tmpfs", 0, "mode=0755,size=8m");
  rwMounted_ = doMount("tmpfs", rw_, "tmpfs", 0, "mode=0755,size=8m");
  ok_ = rootMounted_ && rwMounted_ && bindEntries() && overlayEtc(caPEM, resolvConf);
}

bool DaemonRoot::bindEntries() {
  // What a daemon needs, and where this test's binaries and files live; the rest of the
  // host's top-level folders stay out.
  std::set<std::string> wanted = {"usr", "dev", "proc", "sys", "run", "var", "tmp"};
  // The folders of the daemon binary, the build and source trees and this root are added by
  // top-level name, so a build under /home adds "home".
  for (const auto& p : {std::string(VOVER_BIN), BuildDir(), SourceDir(), base_}) {
    wanted.insert(topLevel(p));
  }
  // The folder that holds this root is bound without what is mounted below it, or the root
  // would hold itself; /run likewise, so the copies of other tests' namespace files do not
  // keep those namespaces alive.
  std::string own = topLevel(base_);
  DIR* d = ::opendir("/");
  if (d == nullptr) return false;
  bool ok = true;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // /etc is left out here because overlayEtc mounts its own.
    if (name == "." || name == ".." || name == "etc") continue;
    std::string src = "/" + name, dst = root_ + "/" + name;
    struct stat st {};
    // lstat, so top-level links are seen as links and not followed into their targets.
    if (::lstat(src.c_str(), &st) != 0) continue;
    // The links of a merged /usr (/bin -> usr/bin, ...).
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      // readlink does not add a terminator, so the target is built from the returned length n. A
      // failed read (n <= 0) makes no link and does not count as a failure.
      ssize_t n = ::readlink(src.c_str(), target, sizeof target - 1);
      if (n > 0 &&
          ::symlink(std::string(target, static_cast<size_t>(n)).c_str(), dst.c_str()) != 0) {
        ok = false;
      }
      continue;
    }
    // Plain files at the top (/.dockerenv among them) stay out.
    if (!S_ISDIR(st.st_mode) || wanted.count(name) == 0) continue;
    ::mkdir(dst.c_str(), 0755);
    unsigned long flags = MS_BIND;
    // MS_REC carries submounts such as those under /dev or /sys. It is left off for the root's own
    // folder and for /run.
    if (name != own && name != "run") flags |= MS_REC;
    // doMount runs before && ok, so every entry is still tried after an earlier failure.
    ok = doMount(src, dst, nullptr, flags) && ok;
  }
  ::closedir(d);
  return ok;
}

bool DaemonRoot::overlayEtc(const std::string& caPEM, const std::string& resolvConf) {
  std::string upper = rw_ + "/upper", work = rw_ + "/work", etc = root_ + "/etc";
  ::mkdir(upper.c_str(), 0755);
  ::mkdir(work.c_str(), 0755);
  ::mkdir(etc.c_str(), 0755);
  // Reads fall through to the host's /etc, and writes land in rw_/upper, so the host's files stay
  // untouched.
  if (!doMount("overlay", etc, "overlay", 0,
               "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work)) {
    return false;
  }
  // A whole folder over the certificates: the bundle file and the hashed links go together.
  WriteText(certs_.File("ca-certificates.crt"), caPEM);
  // Binding a folder hides the host's files under /etc/ssl/certs, so the daemon sees this folder's
  // contents in their place.
  if (!doMount(certs_.Path(), etc + "/ssl/certs", nullptr, MS_BIND)) return false;
  std::string resolv = etc + "/resolv.conf";
  ::unlink(resolv.c_str());
  WriteText(resolv, resolvConf);
  // Reading the file back confirms the daemon will see exactly the given text.
  return ReadText(resolv) == resolvConf;
}

DaemonRoot::~DaemonRoot() {
  // A lazy unmount takes everything mounted below the root with it. The folders are only
  // removed with rmdir: a recursive removal through a mount that is still there would walk
  // into the host's own folders.
  bool rootGone = !rootMounted_ || ::umount2(root_.c_str(), MNT_DETACH) == 0;
  bool rwGone = !rwMounted_ || ::umount2(rw_.c_str(), MNT_DETACH) == 0;
  if (rootGone) ::rmdir(root_.c_str());
  if (rwGone) ::rmdir(rw_.c_str());
  if (!base_.empty()) ::rmdir(base_.c_str());
}

std::vector<std::string> DaemonRoot::Wrap(const std::vector<std::string>& argv) const {
  // Trace: {"vover", "--x"} becomes {"chroot", root_, "vover", "--x"}, so the binary is looked up
  // inside the root.
  std::vector<std::string> out = {"chroot", root_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// ---- MeshNode ----

bool MeshNode::Start(const std::string& netns, const std::string& listen,
                     const std::vector<std::string>& args, const Json& script) {
  // These are kept so Restart can run the node again with the same settings.
  netns_ = netns;
  addr_ = listen;
  args_ = args;
  script_ = script;
  return Restart();
}

bool MeshNode::Restart() {
  // The previous run is stopped, and the script file is rewritten from script_ on each run.
  proc_.Stop();
  std::string scriptPath = dir_.File("script.json");
  WriteText(scriptPath, script_.dump());
  control_ = dir_.File("control.sock");
  std::string bin = BuildDir() + "/tests/fixtures/fakenode/fakenode";
  // On the first start addr_ is "ip:0". After that it holds the address the node reported, so a
  // restart binds the same port again.
  std::vector<std::string> argv = {bin,        "-listen",  addr_,   "-script",
                                   scriptPath, "-control", control_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  // A log per run, so the events of one run are not taken for the next one's.
  std::string log = dir_.File("node" + std::to_string(starts_++) + ".log");
  if (!proc_.Start(argv, log, netns_)) return false;
  // Waiting for "fatal" as well lets a failed start return as soon as it is logged, without
  // running out the limit.
  auto ev = WaitEvent([](const Json& e) {
    return e.value("event", "") == "listening" || e.value("event", "") == "fatal";
  });
  if (ev.is_null() || ev["event"] != "listening") {
    ADD_FAILURE() << "fake node did not start: " << proc_.Log();
    return false;
  }
  // The port the node actually bound replaces the requested one.
  addr_ = ev["addr"];
  return true;
}

void MeshNode::Kill() {
  proc_.Kill(SIGKILL);
  proc_.Wait(Millis(5000));
}

void MeshNode::Stop() {
  proc_.Stop();
}

int MeshNode::Port() const {
  auto colon = addr_.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(addr_.c_str() + colon + 1);
}

std::vector<Json> MeshNode::Events() const {
  std::vector<Json> out;
  // The whole log is read again on every call. Only lines that start with '{' and parse as JSON
  // count, and they come back in log order.
  std::istringstream in(proc_.Log());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

size_t MeshNode::Count(const std::string& event, const std::string& name) const {
  size_t n = 0;
  for (const auto& e : Events()) {
    // An empty name matches events of any name.
    if (e.value("event", "") == event && (name.empty() || e.value("name", "") == name)) n++;
  }
  return n;
}

Json MeshNode::WaitEvent(const std::function<bool(const Json&)>& pred, Millis limit) const {
  auto until = Clock::now() + limit;
  for (;;) {
    // Every event so far is checked, including ones logged before this call. The scan runs once
    // before the deadline check, so even a zero limit looks once. Polling repeats every 20 ms.
    for (auto& e : Events()) {
      if (pred(e)) return e;
    }
    if (Clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(Millis(20));
  }
}

Json MeshNode::WaitEvent(const std::string& event, const std::string& name, Millis limit) const {
  return WaitEvent(
      [&](const Json& e) {
        return e.value("event", "") == event && (name.empty() || e.value("name", "") == name);
      },
      limit);
}

Json MeshNode::Command(const Json& cmd) const {
  // Sends one JSON line and reads the reply byte by byte up to a newline. Each poll waits up to 30
  // s, and EOF or a timeout ends the read. An empty or unparseable reply gives null.
  int fd = DialUnix(control_);
  if (fd < 0) return nullptr;
  SendAll(fd, cmd.dump() + "\n");
  std::string reply;
  char c;
  struct pollfd p = {fd, POLLIN, 0};
  while (::poll(&p, 1, 30000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  auto j = Json::parse(reply, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// ---- PendingApi ----

PendingApi::~PendingApi() {
  Close();
}

void PendingApi::Close() {
  // Setting fd_ to -1 makes a second Close, and the destructor after Finish, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ApiReply PendingApi::Finish(Millis limit) {
  // A failed dial or send, or an earlier Finish, leaves fd_ at -1, which gives an empty ApiReply.
  // The socket is closed afterwards, so only the first Finish reads.
  if (fd_ < 0) return {};
  ApiReply r = parseReply(ReadResponse(fd_, static_cast<int>(limit.count())));
  Close();
  return r;
}

// ---- EventStream ----

EventStream::EventStream(const std::string& socketPath) {
  fd_ = DialUnix(socketPath);
  if (fd_ < 0) return;
  // There is no Connection: close here, so the stream stays open.
  SendAll(fd_, "GET /api/v1/events HTTP/1.1\r\nHost: vover\r\n\r\n");
  // The headers go out once the stream is subscribed: nothing after them is missed.
  auto until = Clock::now() + Millis(5000);
  // Reads in 100 ms polls until the header end arrives or 5 s pass.
  while (raw_.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
    if (!readMore(Millis(100))) continue;
  }
  auto end = raw_.find("\r\n\r\n");
  ok_ = end != std::string::npos && StatusOf(raw_) == 200;
  // rawPos_ points just past the headers, where the chunked body starts. When the headers never
  // completed, ok_ is false.
  rawPos_ = end == std::string::npos ? 0 : end + 4;
  // Decodes any chunks that arrived together with the headers.
  dechunk();
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool EventStream::readMore(Millis limit) {
  struct pollfd p = {fd_, POLLIN, 0};
  // Returns false on a timeout, an error or EOF. On EOF or a receive error it sleeps the whole
  // limit, so callers that loop on it do not spin on a dead socket.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  return true;
}

void EventStream::dechunk() {
  for (;;) {
    // Each chunk is a hex size line, CRLF, the data, then CRLF. Trace: "1a\r\n" means len 26, and
    // nothing is taken until raw_ holds nl+2+26+2 bytes. A partial chunk waits for more data. raw_
    // is never trimmed; rawPos_ marks how much has been used.
    auto nl = raw_.find("\r\n", rawPos_);
    if (nl == std::string::npos) return;
    size_t len = std::strtoul(raw_.substr(rawPos_, nl - rawPos_).c_str(), nullptr, 16);
    if (raw_.size() < nl + 2 + len + 2) return;
    body_ += raw_.substr(nl + 2, len);
    rawPos_ = nl + 2 + len + 2;
  }
}

std::optional<Json> EventStream::Next(Millis limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    // A blank line ends each event frame. Frames that do not start with "data: ", or whose data is
    // not JSON, are dropped and the search goes on.
    auto end = body_.find("\n\n");
    if (end != std::string::npos) {
      std::string frame = body_.substr(0, end);
      body_.erase(0, end + 2);
      if (frame.rfind("data: ", 0) != 0) continue;
      auto j = Json::parse(frame.substr(6), nullptr, false);
      if (j.is_discarded()) continue;
      // Each event handed out is also kept in seen_ for States.
      seen_.push_back(j);
      return j;
    }
    auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
    if (left <= Millis(0)) return std::nullopt;
    // Waits in slices of at most 100 ms until the deadline.
    if (readMore(std::min(left, Millis(100)))) dechunk();
  }
}

Json EventStream::WaitFor(const std::function<bool(const Json&)>& pred, Millis limit) {
  auto until = Clock::now() + limit;
  // Events that fail the predicate are used up: later Next calls will not return them, though they
  // stay in seen_.
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
    if (left <= Millis(0)) return nullptr;
    auto ev = Next(left);
    if (!ev) return nullptr;
    if (pred(*ev)) return *ev;
  }
}

Json EventStream::WaitState(const std::string& to, Millis limit) {
  return WaitFor(
      [&](const Json& e) {
        // Matches only a state_changed event whose data.to equals to.
        return e.value("type", "") == "state_changed" && e.contains("data") &&
               e["data"].value("to", "") == to;
      },
      limit);
}

std::vector<std::string> EventStream::States() const {
  std::vector<std::string> out;
  // Lists the target state of each state_changed event consumed so far, in order, including those
  // WaitFor passed over.
  for (const auto& e : seen_) {
    if (e.value("type", "") == "state_changed" && e.contains("data")) {
      out.push_back(e["data"].value("to", ""));
    }
  }
  return out;
}

// ---- MeshWorld ----

MeshWorld::MeshWorld() : MeshWorld(Options{}) {}

MeshWorld::MeshWorld(Options opts) : opts_(std::move(opts)) {
  sock_ = tmp_.File("run/vover.sock");
  // The default script is used only when none was given, and its tun channel is added only when a
  // node tun device is named.
  if (opts_.nodeScript.is_null()) opts_.nodeScript = DefaultNodeScript(!opts_.nodeTun.empty());
}

MeshWorld::~MeshWorld() {
  // The daemon first: it may still hold links and routes of the client namespace.
  daemon_.Stop();
}

// The tun-setup reply carries its settings as a JSON string (dumped), not as a nested object.
Json MeshWorld::DefaultNodeScript(bool tun) {
  Json tunSetup = {
      {"client_ip", kMeshClientIP},
      {"gateway", kMeshGateway},
      {"subnet", kMeshSubnet},
      {"mtu", 1400},
      {"peers",
       Json::array({{{"ip", kMeshPeerIP}, {"hostname", kMeshPeerName}, {"node_id", "node-e2e"}}})},
  };
  Json script = {
      {"replies",
       {{std::string(core::kMeshRequestTunSetup), {{"ok", true}, {"payload", tunSetup.dump()}}}}}};
  if (tun) script["channels"] = {{std::string(core::kMeshChannelTun), {{"mode", "tun"}}}};
  return script;
}

bool MeshWorld::Start() {
  client_ = std::make_unique<NetNs>("vec");
  node_ = std::make_unique<NetNs>("ven");
  std::string c = UniqueName("vc"), n = UniqueName("vn");
  clientLink_ = c;
  nodeLink_ = n;
  veth_ = std::make_unique<Veth>(c, ClientNs(), n, NodeNs());
  // Both ends are set up the same way, and each end's gateway is the other end's address.
  for (const auto& [ns, dev, ip4, ip6, gw4, gw6] :
       {std::tuple{ClientNs(), c, kClientIP4, kClientIP6, kNodeIP4, kNodeIP6},
        std::tuple{NodeNs(), n, kNodeIP4, kNodeIP6, kClientIP4, kClientIP6}}) {
    // No duplicate address detection: an address never turns from tentative to ready between
    // two snapshots, and IPv6 works at once.
    MustSh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf." + dev + ".accept_dad=0");
    std::string ipn = "ip -n " + ns + " ";
    bool onLink = ns == ClientNs() && opts_.clientOnLinkGateway;
    // With the on-link option the client gets a /32, so its gateway is outside any connected
    // subnet and the default route needs "onlink".
    MustSh(ipn + "addr add " + ip4 + (onLink ? "/32" : "/24") + " dev " + dev);
    MustSh(ipn + "addr add " + ip6 + "/64 dev " + dev + " nodad");
    MustSh(ipn + "link set " + dev + " up");
    if (ns == ClientNs()) {
      MustSh(ipn + "route add default via " + gw4 + (onLink ? " dev " + dev + " onlink" : ""));
      MustSh(ipn + "-6 route add default via " + gw6);
    }
  }
  // MustSh records failures and keeps going, so the outcome is checked once here.
  if (::testing::Test::HasFailure()) return false;

  // The control plane may listen on an extra address on the node's link.
  if (opts_.cpIP != kNodeIP4)
    MustSh("ip -n " + NodeNs() + " addr add " + opts_.cpIP + "/24 dev " + n);
  FakeControlPlane::Options co;
  co.listen = opts_.cpIP;
  co.dnsNames = {"cp.e2e.test"};
  co.ips = {opts_.cpIP};
  co.netns = NodeNs();
  cp_ = std::make_unique<FakeControlPlane>(co);
  if (!cp_->Start()) return false;

  std::vector<std::string> nodeArgs = {"-hostca",          cp_->HostCAKeyPath(),
                                       "-userca",          cp_->UserCAKeyPath() + ".pub",
                                       "-cert-principals", kNodeIP4};
  if (!opts_.nodeTun.empty()) nodeArgs.insert(nodeArgs.end(), {"-tun", opts_.nodeTun});
  // Port 0 lets the node pick its own port; Restart stores the address it reports.
  if (!mesh_.Start(NodeNs(), std::string(kNodeIP4) + ":0", nodeArgs, opts_.nodeScript)) {
    return false;
  }
  if (!opts_.nodeTun.empty() && !ConfigureNodeTun()) return false;
  // Runs after the node started, so NodeRecord holds the node's real address and port.
  SetMesh({{"enroll_key", opts_.enrollKey}});

  // The root is built last, because it needs the control plane's CA certificate.
  root_ = std::make_unique<DaemonRoot>(cp_->CA().CertPEM(), opts_.resolvConf);
  return root_->Ok();
}

bool MeshWorld::ConfigureNodeTun() {
  // The node's end of the overlay.
  std::string ipn = "ip -n " + NodeNs() + " ";
  // replace rather than add, so running this again does not fail on an address already present.
  MustSh(ipn + "addr replace " + kMeshGateway + "/10 dev " + opts_.nodeTun);
  MustSh(ipn + "link set " + opts_.nodeTun + " up");
  return !::testing::Test::HasFailure();
}

// Puts the listed addresses on the node's loopback, so traffic sent to them through the node is
// answered with a refusal rather than going unanswered.
bool MeshWorld::RefusePublicResolvers() {
  std::string ipn = "ip -n " + NodeNs() + " ";
  MustSh(ipn + "link set lo up");
  // Every refusal answered: the kernel's default limits one port-unreachable a second per peer.
  MustSh("ip netns exec " + NodeNs() + " sysctl -qw net.ipv4.icmp_ratelimit=0");
  MustSh("ip netns exec " + NodeNs() + " sysctl -qw net.ipv6.icmp.ratelimit=0");
  for (const char* a : {"8.8.8.8", "1.1.1.1", "77.88.8.8", "9.9.9.9", "208.67.222.222"}) {
    MustSh(ipn + "addr add " + a + "/32 dev lo");
  }
  for (const char* a : {"2001:4860:4860::8888", "2606:4700:4700::1111", "2a02:6b8::feed:ff"}) {
    MustSh(ipn + "addr add " + a + "/128 dev lo nodad");
  }
  return !::testing::Test::HasFailure();
}

Json MeshWorld::NodeRecord() const {
  return {{"id", "node-e2e"},
          {"hostname", "node-e2e.mesh.test"},
          {"region", "test"},
          {"ssh_endpoint_v4", mesh_.Address()},
          {"public_addr_v4", kNodeIP4},
          {"version", "1.0.0"},
          {"active", true},
          {"status", "ready"}};
}

void MeshWorld::SetMesh(const Json& settings) {
  // merge_patch deletes keys whose value is null. mesh_nodes gets the default record only when
  // absent, so setting it to null removes it until the next call puts the default back.
  mesh_settings_.merge_patch(settings);
  if (!mesh_settings_.contains("mesh_nodes")) {
    mesh_settings_["mesh_nodes"] = Json::array({NodeRecord()});
  }
  cp_->SetMesh(mesh_settings_);
}

std::vector<std::string> MeshWorld::DaemonArgs(const std::vector<std::string>& extra) const {
  // VOVER_E2E_DAEMON runs the suites on another build of the daemon (the router build).
  const char* other = std::getenv("VOVER_E2E_DAEMON");
  // Precedence: opts_.daemonBin, then VOVER_E2E_DAEMON when set and non-empty, then VOVER_BIN.
  std::string bin = !opts_.daemonBin.empty()             ? opts_.daemonBin
                    : other != nullptr && *other != '\0' ? std::string(other)
                                                         : std::string(VOVER_BIN);
  std::vector<std::string> a = {bin,        "--socket",    sock_,         "--state-dir",
                                StateDir(), "--log-level", opts_.logLevel};
  a.insert(a.end(), extra.begin(), extra.end());
  return root_->Wrap(a);
}

bool MeshWorld::StartDaemon() {
  // daemonStarts_ numbers the logs: vover0.log, vover1.log, and so on. Logs rebuilds the same
  // names.
  std::string log = tmp_.File("vover" + std::to_string(daemonStarts_++) + ".log");
  if (!daemon_.Start(DaemonArgs(), log, ClientNs(), opts_.daemonEnv)) return false;
  // Ready means the "daemon started" log line was seen and the socket accepted within 5 s.
  if (!daemon_.WaitForLog("daemon started") || !WaitForUnix(sock_, Millis(5000))) {
    ADD_FAILURE() << "the daemon did not start:\n" << daemon_.Log();
    return false;
  }
  return true;
}

int MeshWorld::StopDaemon() {
  return daemon_.Stop(Millis(10000));
}

void MeshWorld::KillDaemon(int sig) {
  ::kill(daemon_.Pid(), sig);
  // Only SIGKILL waits for the exit; any other signal returns at once.
  if (sig == SIGKILL) daemon_.Wait(Millis(5000));
}

ShResult MeshWorld::RunCleanup() {
  std::string log = tmp_.File("cleanup" + std::to_string(cleanups_++) + ".log");
  HelperProcess p;
  ShResult r;
  // Same binary and flags as the daemon, plus --cleanup. If the start fails, the default ShResult
  // comes back.
  if (!p.Start(DaemonArgs({"--cleanup"}), log, ClientNs(), opts_.daemonEnv)) return r;
  r.status = p.Wait(Millis(30000));
  r.out = ReadText(log);
  return r;
}

ShResult MeshWorld::InClient(const std::string& cmd) const {
  return Sh("ip netns exec " + ClientNs() + " /bin/sh -c " + shellQuote(cmd));
}

ShResult MeshWorld::InDaemonRoot(const std::string& cmd) const {
  return Sh("ip netns exec " + ClientNs() + " chroot " + root_->Path() + " /bin/sh -c " +
            shellQuote(cmd));
}

ApiReply MeshWorld::Api(const std::string& method, const std::string& path, const Json& body,
                        Millis limit) const {
  // Send returns a PendingApi even when the dial failed, and Finish then gives an empty reply.
  auto p = Send(method, path, body);
  return p->Finish(limit);
}

std::unique_ptr<PendingApi> MeshWorld::Send(const std::string& method, const std::string& path,
                                            const Json& body) const {
  int fd = DialUnix(sock_);
  if (fd >= 0 && !SendAll(fd, request(method, path, body))) {
    ::close(fd);
    fd = -1;
  }
  return std::make_unique<PendingApi>(fd);
}

Json MeshWorld::Status() const {
  ApiReply r = Api("GET", "/api/v1/status");
  // A non-fatal check, so the body is returned even when the status is wrong.
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.body;
}

Json MeshWorld::WaitStatusState(const std::string& state, Millis limit) const {
  auto until = Clock::now() + limit;
  Json s;
  // do-while, so at least one request runs even with a zero limit. On timeout the last status
  // (maybe null) is returned.
  do {
    s = Api("GET", "/api/v1/status").body;
    if (s.is_object() && s.value("state", "") == state) return s;
    std::this_thread::sleep_for(Millis(50));
  } while (Clock::now() < until);
  return s;
}

ApiReply MeshWorld::Enroll(const std::string& key) const {
  // An empty key falls back to opts_.enrollKey.
  return Api("POST", "/api/v1/mesh/enroll/init",
             {{"zelk_address", cp_->URL()}, {"enroll_token", key.empty() ? opts_.enrollKey : key}});
}

std::unique_ptr<EventStream> MeshWorld::Events() const {
  // Each call opens a new subscription that sees only events from then on.
  return std::make_unique<EventStream>(sock_);
}

Json MeshWorld::StateFile() const {
  // A missing or unparseable state file gives null.
  auto j = Json::parse(ReadText(StatePath()), nullptr, false);
  return j.is_discarded() ? Json() : j;
}

NetSnapshot MeshWorld::Snapshot() const {
  return NetSnapshot::Take(ClientNs(), root_->File("/etc/resolv.conf"));
}

std::string MeshWorld::Logs() const {
  std::string out;
  // The file names are rebuilt from the run counters with the same scheme StartDaemon and
  // RunCleanup use.
  for (int i = 0; i < daemonStarts_; i++) {
    out += "--- daemon run " + std::to_string(i) + "\n" +
           ReadText(tmp_.File("vover" + std::to_string(i) + ".log"));
  }
  for (int i = 0; i < cleanups_; i++) {
    out += "--- cleanup run " + std::to_string(i) + "\n" +
           ReadText(tmp_.File("cleanup" + std::to_string(i) + ".log"));
  }
  out += "--- fake node\n" + mesh_.Log();
  if (cp_) out += "--- fake control plane\n" + cp_->Log();
  return out;
}

void UpRunning(const MeshWorld& world) {
  // A failed ASSERT ends only this helper. The calling test goes on unless it checks for a fatal
  // failure.
  ApiReply up = world.Api("POST", "/api/v1/up", {{"data_plane", "ssh"}}, Millis(40000));
  ASSERT_EQ(up.status, 200) << up.raw;
  ASSERT_EQ(up.body.value("state", ""), "running") << up.raw;
}

}  // namespace vover::testing
