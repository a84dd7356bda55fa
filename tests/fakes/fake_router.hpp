#pragma once

// A policy router that records its calls as "router.<Operation>" (with arguments where they
// matter) and returns the failures injected into the shared log.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "fakes/call_log.hpp"
#include "tunroute/router.hpp"

namespace vover::fakes {

class FakeRouter : public tunroute::Router, public tunroute::CountrySplitProgressReporter {
 public:
  explicit FakeRouter(CallLog& log) : log_(log) {}

  base::Error ApplySubnetRoutes(const std::vector<std::string>& prefixes) override {
    return log_.Record("router.ApplySubnetRoutes " + base::Join(prefixes, ","));
  }
  base::Error Cleanup() override { return log_.Record("router.Cleanup"); }
  base::Error ClearCountrySplit() override { return log_.Record("router.ClearCountrySplit"); }
  base::Error ClearExitNode() override { return log_.Record("router.ClearExitNode"); }
  base::Error ClearInfraBypass() override { return log_.Record("router.ClearInfraBypass"); }
  base::Error ClearSubnetRoutes() override { return log_.Record("router.ClearSubnetRoutes"); }
  base::Error Configure(const tunroute::Config& cfg) override {
    return log_.Record("router.Configure " + cfg.InterfaceName);
  }
  base::Error PurgeStaleState() override { return log_.Record("router.PurgeStaleState"); }
  base::Error SetCountrySplit(tunroute::CountrySplitMode mode,
                              const std::vector<std::string>& prefixes,
                              std::optional<base::Addr> exitPeerIP) override {
    return log_.Record(
        "router.SetCountrySplit " + std::string(tunroute::CountrySplitModeText(mode)) + " " +
        base::Join(prefixes, ",") + " " + (exitPeerIP ? exitPeerIP->String() : std::string("-")));
  }
  base::Error SetExitNode(const base::Addr& corvdIP) override {
    return log_.Record("router.SetExitNode " + corvdIP.String());
  }
  base::Error SetInfraBypass(const std::vector<base::Addr>& addrs) override {
    std::vector<std::string> texts;
    for (auto& a : addrs) texts.push_back(a.String());
    return log_.Record("router.SetInfraBypass " + base::Join(texts, ","));
  }

  std::pair<int64_t, int64_t> CountrySplitProgress() const override {
    return {applied.load(), total.load()};
  }
  std::atomic<int64_t> applied{0};
  std::atomic<int64_t> total{0};

 private:
  CallLog& log_;
};

}  // namespace vover::fakes
