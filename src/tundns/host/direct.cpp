// The direct backend: a marked block at the top of /etc/resolv.conf, guarded once a second
// while applied, the former file put back on Restore.
#include <mutex>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/strings.hpp"
#include "base/task.hpp"
#include "log/log.hpp"
#include "tundns/host/file_backends.hpp"
#include "tundns/host/resolv_conf.hpp"

namespace vover::tundns::host {

namespace {

using namespace std::chrono_literals;

// How long a changed file must stay unchanged before the watcher takes it as the new
// original, so a program caught between truncating and writing it is not taken half-done.
constexpr base::Duration kSettle = 100ms;

class directBackend : public Manager {
 public:
  ~directBackend() override {
    // The watcher reads this object: it must be gone first.
    stopAndJoin();
  }

  base::Error Apply(const Config& config) override {
    std::lock_guard<std::mutex> lk(mu);
    if (applied) return base::Error::New("direct backend already applied");
    std::string port;
    auto host = stubHost(config.ServerAddr, &port);
    if (!host) return host.Err();
    if (base::Error err = requirePort53(Name(), port)) return err;
    auto current = readFileOrEmpty(kResolvConfPath);
    if (!current) return base::Wrapf(current.Err(), "read {}", kResolvConfPath);

    serverHost = *host;
    searchDomains = config.SearchDomains;
    // A block left by a crashed run goes first, so exactly one block is ever present.
    backup = hasZelkLines(*current) ? recoverOriginal(*current) : std::move(*current);
    generated = build(backup);
    if (base::Error err = writeAtomic(kResolvConfPath, generated)) {
      backup.clear();
      generated.clear();
      return err;
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stopWatcher = cancel;
    watcher = base::Task::Start("dns-watch", [this, ctx = ctx] { watch(ctx); });
    applied = true;
    return base::Error();
  }

  std::string Name() const override { return "direct"; }

  base::Error Restore() override {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!applied) return base::Error();
      applied = false;
    }
    stopAndJoin();
    std::string data;
    {
      std::lock_guard<std::mutex> lk(mu);
      data = backup;
      // Another program's rewrite since the last tick is the original now: putting back the
      // older backup would undo it.
      auto current = readFileOrEmpty(kResolvConfPath);
      if (current && *current != generated) data = recoverOriginal(*current);
    }
    if (base::Error err = writeAtomic(kResolvConfPath, data)) return err;
    std::lock_guard<std::mutex> lk(mu);
    backup.clear();
    generated.clear();
    return base::Error();
  }

  bool SupportsSplitDNS() const override { return false; }

 private:
  std::string build(const std::string& original) const {
    MergedSearch m = mergeSearchDomains(searchDomains, original);
    return directContents(serverHost, m.search, m.rest);
  }

  void stopAndJoin() {
    base::CancelFunc cancel;
    base::Task task;
    {
      std::lock_guard<std::mutex> lk(mu);
      cancel = std::move(stopWatcher);
      stopWatcher = base::CancelFunc();
      task = std::move(watcher);
    }
    if (cancel) cancel();
    if (task.Valid()) task.Join();
  }

  void watch(const base::Context& ctx) {
    base::Ticker ticker(1s);
    while (ticker.Wait(ctx)) {
      std::unique_lock<std::mutex> lk(mu);
      if (!applied) return;
      auto current = readFileOrEmpty(kResolvConfPath);
      if (!current || *current == generated) continue;
      lk.unlock();
      if (ctx.WaitFor(kSettle)) return;
      lk.lock();
      if (!applied) return;
      auto again = readFileOrEmpty(kResolvConfPath);
      if (!again || *again != *current) continue;  // still being written: next tick
      log::Debug("direct DNS backend: resolv.conf changed externally, re-applying");
      // The rewrite is the host's configuration now: it is what Restore puts back.
      backup = hasZelkLines(*current) ? recoverOriginal(*current) : std::move(*current);
      generated = build(backup);
      writeAtomic(kResolvConfPath, generated);  // a failure is tried again on the next tick
    }
  }

  std::mutex mu;
  bool applied = false;
  std::string backup;
  std::string generated;
  std::string serverHost;
  std::vector<std::string> searchDomains;
  base::CancelFunc stopWatcher;
  base::Task watcher;
};

}  // namespace

std::unique_ptr<Manager> newDirect() {
  return std::make_unique<directBackend>();
}

}  // namespace vover::tundns::host
