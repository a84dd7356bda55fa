// The direct backend: a marked block at the top of /etc/resolv.conf, guarded once a second
// while applied, the former file put back on Restore.
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "tundns/host/file_backends.hpp"
#include "tundns/host/resolv_conf.hpp"

namespace vover::tundns::host {

namespace {

using namespace std::chrono_literals;

// How long a changed file must stay unchanged before the watcher takes it as the new
// original, so a program caught between truncating and writing it is not taken half-done.
constexpr base::Duration kSettle = 100ms;
constexpr base::Duration kWatchPeriod = 1s;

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
    armWatch(ctx, base::SaturatingAdd(base::RealClock().Now(), kWatchPeriod));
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

  // Once the cancel has returned no look runs, nor is one left to run.
  void stopAndJoin() {
    base::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lk(mu);
      cancel = std::move(stopWatcher);
      stopWatcher = base::CancelFunc();
    }
    if (cancel) cancel();
  }

  // The watch holds no thread: each look at the small local file, and the rewrite once a change
  // has settled, run on the timer thread. The looks keep a ticker's rhythm.
  void armWatch(const base::Context& ctx, base::SteadyTime at) {
    base::RealClock().AfterFunc(ctx, at, [this, ctx, at] { look(ctx, at); });
  }

  void look(const base::Context& ctx, base::SteadyTime at) {
    auto now = base::RealClock().Now();
    base::SteadyTime next = base::SaturatingAdd(at, kWatchPeriod);
    if (next <= now) next = base::SaturatingAdd(now, kWatchPeriod);
    std::optional<std::string> changed;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!applied) return;
      auto current = readFileOrEmpty(kResolvConfPath);
      if (current && *current != generated) changed = std::move(*current);
    }
    if (!changed) {
      armWatch(ctx, next);
      return;
    }
    base::RealClock().AfterFunc(
        ctx, base::SaturatingAdd(now, kSettle),
        [this, ctx, next, seen = std::move(*changed)] { settled(ctx, next, seen); });
  }

  void settled(const base::Context& ctx, base::SteadyTime next, const std::string& seen) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!applied) return;
      auto again = readFileOrEmpty(kResolvConfPath);
      // Still being written: the next look sees it again.
      if (again && *again == seen) {
        log::Debug("direct DNS backend: resolv.conf changed externally, re-applying");
        // The rewrite is the host's configuration now: it is what Restore puts back.
        backup = hasZelkLines(seen) ? recoverOriginal(seen) : seen;
        generated = build(backup);
        writeAtomic(kResolvConfPath, generated);  // a failure is tried again on the next look
      }
    }
    auto now = base::RealClock().Now();
    armWatch(ctx, next > now ? next : base::SaturatingAdd(now, kWatchPeriod));
  }

  std::mutex mu;
  bool applied = false;
  std::string backup;
  std::string generated;
  std::string serverHost;
  std::vector<std::string> searchDomains;
  base::CancelFunc stopWatcher;
};

}  // namespace

std::unique_ptr<Manager> newDirect() {
  return std::make_unique<directBackend>();
}

}  // namespace vover::tundns::host
