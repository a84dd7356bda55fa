/*
 * Builds a daemon::Components whose factories create fakes sharing the world's log and remember
 * each one under mu_ for the accessors. The exit-advertising hooks record a line, then answer with
 * reports, a cut-off function or a callback that tests set through the setters. Those values are
 * copied under the same mutex each time the daemon calls. Every factory and hook captures this, so
 * they all point back at this world.
 */
#pragma once

// The daemon's Components wired to fakes that share one CallLog, keeping every component the
// daemon made so a test can inspect it. The world must outlive the daemon.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/call_log.hpp"
#include "fakes/fake_components.hpp"
#include "fakes/fake_router.hpp"
#include "vover/components.hpp"

namespace vover::fakes {

class FakeWorld {
 public:
  CallLog log;

  daemon::Components Components() {
    daemon::Components c;
    // Each router is kept, so Routers() lists one per newRouter call; making a router records
    // nothing in the log.
    c.newRouter = [this]() -> std::shared_ptr<tunroute::Router> {
      auto r = std::make_shared<FakeRouter>(log);
      std::lock_guard<std::mutex> lk(mu_);
      routers_.push_back(r);
      return r;
    };
    c.newMeshClient =
        [this](const client::MeshOptions& o) -> base::Result<std::shared_ptr<client::MeshClient>> {
      // A failure injected for "mesh.New" returns before any client exists, so MeshClients() is
      // unchanged.
      if (base::Error err = log.Record("mesh.New")) return err;
      auto m = std::make_shared<FakeMeshClient>(log, o);
      std::lock_guard<std::mutex> lk(mu_);
      meshClients_.push_back(m);
      return std::shared_ptr<client::MeshClient>(m);
    };
    // Only the latest selector is kept; a second call replaces the first.
    c.newNodeSelector = [this]() -> std::shared_ptr<daemon::NodeSelector> {
      auto s = std::make_shared<FakeNodeSelector>(log);
      std::lock_guard<std::mutex> lk(mu_);
      selector_ = s;
      return s;
    };
    c.newExitProbe = [this]() -> std::shared_ptr<daemon::ExitProbe> {
      // The log's error is ignored here, so the probe is made even when a failure is injected for
      // "probe.New".
      log.Record("probe.New");
      auto p = std::make_shared<FakeExitProbe>(log);
      std::lock_guard<std::mutex> lk(mu_);
      probes_.push_back(p);
      return p;
    };
    c.newFallbackMonitor =
        [this](daemon::FallbackMonitorConfig cfg) -> std::shared_ptr<daemon::FallbackMonitor> {
      log.Record("monitor.New");
      auto m = std::make_shared<FakeFallbackMonitor>(log, std::move(cfg));
      std::lock_guard<std::mutex> lk(mu_);
      monitors_.push_back(m);
      return m;
    };
    c.newCountryPresetFetcher = [this](const std::string& dir,
                                       daemon::DeviceTokenClientFactory newClient)
        -> std::shared_ptr<daemon::CountryPresetFetcher> {
      auto f = std::make_shared<FakeCountryPresetFetcher>(log, dir, std::move(newClient));
      std::lock_guard<std::mutex> lk(mu_);
      // Only the latest fetcher is kept; a second call replaces the first.
      fetcher_ = f;
      return f;
    };
    c.ensureAdvertiseExit = [this](const std::string& iface, const base::Prefix& subnet) {
      // The line is recorded first and the hook runs next; the recorded error is returned only
      // after the hook.
      base::Error err =
          log.Record("advertise.EnsureAdvertiseExit " + iface + " " + subnet.String());
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lk(mu_);
        hook = onEnsureAdvertiseExit;
      }
      // The hook is called outside the lock, so it may call the setters without deadlocking on the
      // non-recursive mu_.
      if (hook) hook();
      return err;
    };
    c.ensureExitForwarding = [this](const std::string& iface) {
      log.Record("advertise.EnsureExitForwarding " + iface);
      std::lock_guard<std::mutex> lk(mu_);
      // Returns a copy of the report taken under the lock; the log's error is dropped.
      return forwarding;
    };
    c.reconcileAdvertiseExit = [this](const std::string& iface) {
      log.Record("advertise.Reconcile " + iface);
      std::lock_guard<std::mutex> lk(mu_);
      return reconcile;
    };
    c.teardownAdvertiseExit = [this] { log.Record("advertise.TeardownAdvertiseExit"); };
    c.teardownExitForwarding = [this](const std::string& iface) {
      log.Record("advertise.TeardownExitForwarding " + iface);
    };
    // Atomic, so a test can flip it while the daemon runs without taking mu_.
    c.hasIPv6Uplink = [this] { return ipv6Uplink.load(); };
    c.consumedPrefixCutOff = [this](const base::Prefix& p,
                                    const std::vector<tunroute::NativeAddr>& keep) {
      std::function<std::string(const base::Prefix&, const std::vector<tunroute::NativeAddr>&)> f;
      {
        std::lock_guard<std::mutex> lk(mu_);
        f = cutOff;
      }
      // With no cut-off function set, the answer is an empty string.
      return f ? f(p, keep) : std::string();
    };
    return c;
  }

  // What the exit-hosting fakes answer; set before the daemon uses them, or under Lock().
  void SetForwarding(exithost::ForwardingReport r) {
    std::lock_guard<std::mutex> lk(mu_);
    forwarding = std::move(r);
  }
  void SetReconcile(exithost::ReconcileReport r) {
    std::lock_guard<std::mutex> lk(mu_);
    reconcile = std::move(r);
  }
  void SetCutOff(
      std::function<std::string(const base::Prefix&, const std::vector<tunroute::NativeAddr>&)> f) {
    std::lock_guard<std::mutex> lk(mu_);
    cutOff = std::move(f);
  }
  // Runs inside the install, after it has been recorded.
  void OnEnsureAdvertiseExit(std::function<void()> f) {
    std::lock_guard<std::mutex> lk(mu_);
    onEnsureAdvertiseExit = std::move(f);
  }
  std::atomic<bool> ipv6Uplink{false};

  // The components the daemon made, in order of creation.
  std::vector<std::shared_ptr<FakeRouter>> Routers() const {
    // The accessors return shared_ptr copies, so a fake stays alive while the test holds it, even
    // after the daemon lets it go.
    std::lock_guard<std::mutex> lk(mu_);
    return routers_;
  }
  std::vector<std::shared_ptr<FakeMeshClient>> MeshClients() const {
    std::lock_guard<std::mutex> lk(mu_);
    return meshClients_;
  }
  std::shared_ptr<FakeMeshClient> LastMeshClient() const {
    std::lock_guard<std::mutex> lk(mu_);
    // Null until a mesh client has been made successfully.
    return meshClients_.empty() ? nullptr : meshClients_.back();
  }
  std::vector<std::shared_ptr<FakeExitProbe>> Probes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return probes_;
  }
  std::vector<std::shared_ptr<FakeFallbackMonitor>> Monitors() const {
    std::lock_guard<std::mutex> lk(mu_);
    return monitors_;
  }
  std::shared_ptr<FakeNodeSelector> Selector() const {
    std::lock_guard<std::mutex> lk(mu_);
    return selector_;
  }
  std::shared_ptr<FakeCountryPresetFetcher> Fetcher() const {
    std::lock_guard<std::mutex> lk(mu_);
    return fetcher_;
  }

 private:
  mutable std::mutex mu_;
  exithost::ForwardingReport forwarding;
  exithost::ReconcileReport reconcile;
  std::function<std::string(const base::Prefix&, const std::vector<tunroute::NativeAddr>&)> cutOff;
  std::function<void()> onEnsureAdvertiseExit;
  std::vector<std::shared_ptr<FakeRouter>> routers_;
  std::vector<std::shared_ptr<FakeMeshClient>> meshClients_;
  std::vector<std::shared_ptr<FakeExitProbe>> probes_;
  std::vector<std::shared_ptr<FakeFallbackMonitor>> monitors_;
  std::shared_ptr<FakeNodeSelector> selector_;
  std::shared_ptr<FakeCountryPresetFetcher> fetcher_;
};

}  // namespace vover::fakes
