/*
 * Implements the mesh DNS manager. Configure creates the stub resolver, loads the peer names,
 * derives upstream servers from resolv.conf and binds the stub on the first candidate address that
 * works. It then tries each host backend in order and keeps the first whose Apply succeeds. Peer
 * updates reach the resolver only while it exists. Cleanup restores the host backend and then
 * stops the resolver, and the destructor calls Cleanup if the manager is still configured. One
 * mutex guards all state, so the public methods run one at a time.
 */
#include "tundns/linux_dns.hpp"

#include <mutex>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"

namespace vover::tundns {

namespace {

class linuxDNS : public Manager {
 public:
  explicit linuxDNS(Options o) : opts(std::move(o)) {}

  ~linuxDNS() override {
    // An owner that drops a configured manager would leave the host asking a stub that is
    // gone.
    bool leftOver;
    {
      std::lock_guard<std::mutex> lk(mu);
      leftOver = configured;
    }
    // Called after the lock is released, because Cleanup takes mu itself and std::mutex cannot be
    // locked twice by one thread.
    if (leftOver) Cleanup();
  }

  void AddPeer(const core::MeshPeerInfo& peer) override {
    std::lock_guard<std::mutex> lk(mu);
    if (!resolver) return;
    if (auto p = meshPeerToResolverPeer(peer)) resolver->AddPeer(*p);
  }

  base::Error Cleanup() override {
    std::lock_guard<std::mutex> lk(mu);
    // Cleared first, so a second Cleanup returns success without touching anything.
    if (!configured) return base::Error();
    configured = false;
    base::Error result;
    if (hostMgr) {
      // The host is restored before the stub stops, so the host is not left pointing at a stub
      // that no longer exists.
      if (base::Error err = hostMgr->Restore()) {
        log::Warn("failed to restore host DNS config", {{"error", err}});
        result = err;
      }
      hostMgr.reset();
    }
    if (resolver) {
      base::Error err = resolver->Stop();
      // Only the first error is returned, so a restore error wins over a stop error.
      if (err && !result) result = err;
      resolver.reset();
    }
    return result;
  }

  base::Error Configure(const ManagerConfig& config) override {
    std::lock_guard<std::mutex> lk(mu);
    if (configured) return base::Error::New("tundns: already configured");
    if (!config.ClientIP.Valid()) return base::Error::New("tundns: ClientIP is required");
    if (config.TunInterface.empty()) return base::Error::New("tundns: TunInterface is required");

    cfg = config;
    resolver = resolver::New(opts.resolverOptions);
    // Names are loaded before the stub starts listening, so its first queries can already find
    // peers.
    resolver->UpdatePeers(namesLocked(cfg.InitialPeers));

    std::vector<std::string> upstream =
        ensurePort53(filterOutSelf(readSystemResolvers(opts.resolvConfPath), cfg.ClientIP));
    // Needed even though parseSystemResolvers has its own fallback: an unreadable file gives an
    // empty list, and filterOutSelf can empty the list too.
    if (upstream.empty()) upstream = ensurePort53(FallbackResolvers);
    systemUpstream = upstream;

    if (base::Error err = startResolverWithFallback()) {
      resolver.reset();
      return base::Wrapf(err, "start stub resolver");
    }

    // The stub's bound address, with the mesh zone "zelk" as both match and search domain.
    host::Config hostCfg{cfg.TunInterface, resolver->Addr(), {"zelk"}, {"zelk"}};
    BackendChain chain;
    // With no detectChain the chain is empty, so no backend is tried. Configure then fails with
    // "all host DNS backends failed" and stops the stub.
    if (opts.detectChain) chain = opts.detectChain();
    std::vector<std::string> failures;
    for (auto& backend : chain) {
      base::Error err = backend->Apply(hostCfg);
      if (!err) {
        // Only the successful backend is moved out of the chain. Backends that failed are
        // destroyed with the chain when Configure returns.
        hostMgr = std::move(backend);
        break;
      }
      failures.push_back(fmt::format("{}: {}", backend->Name(), err.Message()));
      log::Debug("host DNS backend Apply failed, trying next",
                 {{"error", err}, {"backend", backend->Name()}});
    }
    if (!hostMgr) {
      resolver->Stop();
      resolver.reset();
      return base::Errorf("all host DNS backends failed: {}", base::Join(failures, "; "));
    }
    // A split-capable backend sends only mesh names to the stub, so split mode needs no upstream.
    // Otherwise the host sends every name to the stub, which then forwards to systemUpstream.
    supportsSplit = hostMgr->SupportsSplitDNS();
    recomputeStubModeLocked();
    log::Info("mesh DNS configured", {{"backend", hostMgr->Name()}, {"stub", resolver->Addr()}});
    // Set only at the end. Any earlier failure leaves it false, so Cleanup does nothing after a
    // failed Configure.
    configured = true;
    return base::Error();
  }

  void RemovePeer(std::string_view ip) override {
    std::lock_guard<std::mutex> lk(mu);
    if (!resolver) return;
    auto a = base::Addr::Parse(ip);
    if (!a) return;
    resolver->RemovePeer(*a);
  }

  void UpdatePeers(const std::vector<core::MeshPeerInfo>& peers) override {
    std::lock_guard<std::mutex> lk(mu);
    if (!resolver) return;
    resolver->UpdatePeers(namesLocked(peers));
  }

 private:
  // The peers' names and, last so that it wins a clash, the own name.
  std::vector<resolver::Peer> namesLocked(const std::vector<core::MeshPeerInfo>& peers) const {
    std::vector<resolver::Peer> out = toResolverPeers(peers);
    if (!cfg.SelfHostname.empty() && cfg.ClientIP.Valid()) {
      out.push_back({cfg.SelfHostname, cfg.ClientIP, cfg.ClientIPv6});
    }
    return out;
  }

  base::Error startResolverWithFallback() {
    base::Error last;
    // Tries the four stubCandidates in order. If every bind fails, returns the error from the last
    // one.
    for (const auto& addr : stubCandidates(cfg.ClientIP)) {
      last = resolver->Start(addr);
      if (!last) return base::Error();
      log::Debug("stub resolver bind failed, trying next", {{"error", last}, {"addr", addr}});
    }
    return last;
  }

  void recomputeStubModeLocked() {
    if (supportsSplit) {
      resolver->SetMode(resolver::ModeSplit, {});
    } else {
      resolver->SetMode(resolver::ModeForward, systemUpstream);
    }
  }

  std::mutex mu;
  Options opts;
  std::unique_ptr<resolver::Resolver> resolver;
  std::unique_ptr<host::Manager> hostMgr;
  ManagerConfig cfg;
  bool configured = false;
  std::vector<std::string> systemUpstream;
  bool supportsSplit = false;
};

bool splitsAsHostPort(const std::string& s) {
  return static_cast<bool>(base::SplitHostPort(s));
}

}  // namespace

std::unique_ptr<Manager> NewWithOptions(Options opts) {
  return std::make_unique<linuxDNS>(std::move(opts));
}

std::vector<std::string> stubCandidates(const base::Addr& clientIP) {
  std::string own = clientIP.String();
  return {"127.0.0.153:53", base::JoinHostPort(own, "53"), base::JoinHostPort(own, "5354"),
          "127.0.0.153:5354"};
}

std::vector<std::string> parseSystemResolvers(std::string_view contents) {
  std::vector<std::string> out;
  for (const auto& raw : base::Split(contents, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    auto f = base::Fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    if (f[1] == "127.0.0.53" || f[1] == "::1") continue;
    out.push_back(f[1]);
  }
  if (out.empty()) return FallbackResolvers;
  return out;
}

std::vector<std::string> readSystemResolvers(const std::string& path) {
  auto text = base::ReadFile(path);
  // An unreadable file gives an empty list, not FallbackResolvers; Configure applies the fallback
  // after filtering.
  if (!text) return {};
  return parseSystemResolvers(*text);
}

std::vector<std::string> filterOutSelf(const std::vector<std::string>& list,
                                       const base::Addr& ownIP) {
  if (!ownIP.Valid()) return list;
  std::string own = ownIP.String();
  std::vector<std::string> out;
  for (const auto& entry : list) {
    auto hp = base::SplitHostPort(entry);
    std::string host = hp ? hp->first : entry;
    if (host != own) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> ensurePort53(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    if (splitsAsHostPort(entry)) {
      out.push_back(entry);
    } else if (entry.find(':') != std::string::npos) {
      out.push_back("[" + entry + "]:53");
    } else {
      out.push_back(entry + ":53");
    }
  }
  return out;
}

std::optional<resolver::Peer> meshPeerToResolverPeer(const core::MeshPeerInfo& peer) {
  auto ip = base::Addr::Parse(peer.IP);
  // A peer with no parsable IP or with an empty host name is dropped.
  if (!ip || peer.Hostname.empty()) return std::nullopt;
  resolver::Peer out{peer.Hostname, *ip, base::Addr()};
  // IPv6 is kept only when it is a real IPv6 address, not an IPv4-mapped one. Otherwise it stays
  // an invalid Addr.
  if (auto v6 = base::Addr::Parse(peer.IPv6); v6 && v6->Is6() && !v6->Is4In6()) out.IPv6 = *v6;
  return out;
}

std::vector<resolver::Peer> toResolverPeers(const std::vector<core::MeshPeerInfo>& peers) {
  std::vector<resolver::Peer> out;
  out.reserve(peers.size());
  for (const auto& p : peers) {
    if (auto r = meshPeerToResolverPeer(p)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace vover::tundns
