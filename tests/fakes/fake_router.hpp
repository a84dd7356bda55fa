/*
 * Stands in for the tunnel router and its country-split progress reporter. Each call that changes
 * routing records a line in the shared CallLog and returns the error the log gives back for it. Of
 * these, only ApplySubnetRoutes and ClearSubnetRoutes also change the installed list, which
 * InstalledSubnetRoutes reads back under the mutex. Progress comes from two public atomics that a
 * test sets directly.
 */
#pragma once

// A policy router that records its calls as "router.<Operation>" (with arguments where they
// matter) and returns the failures injected into the shared log.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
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

  // A successful apply installs every network of the list but those Refuse names, as the
  // kernel would refuse them.
  base::Error ApplySubnetRoutes(const std::vector<std::string>& prefixes) override {
    // An injected failure returns before the installed list is touched, so the earlier routes stay
    // in place.
    if (base::Error err = log_.Record("router.ApplySubnetRoutes " + base::Join(prefixes, ","))) {
      return err;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // A successful apply replaces the list; it does not add to it.
    installed_.clear();
    for (const auto& text : prefixes) {
      // Entries that fail to parse after trimming are skipped without error. Keys are in the form
      // Masked().String() produces, so Refuse must be given networks in that same form.
      auto p = base::Prefix::Parse(base::TrimSpace(text));
      if (!p) continue;
      std::string key = p->Masked().String();
      // Two spellings of one network collapse to its first occurrence; the rest keep input order.
      if (refused_.count(key) || std::count(installed_.begin(), installed_.end(), key)) continue;
      installed_.push_back(key);
    }
    return {};
  }
  std::vector<std::string> InstalledSubnetRoutes() override {
    std::lock_guard<std::mutex> lk(mu_);
    return installed_;
  }
  // Takes effect from the next apply; a route already installed stays.
  void Refuse(const std::string& network) {
    std::lock_guard<std::mutex> lk(mu_);
    refused_.insert(network);
  }
  base::Error Cleanup() override { return log_.Record("router.Cleanup"); }
  base::Error ClearCountrySplit() override { return log_.Record("router.ClearCountrySplit"); }
  base::Error ClearExitNode() override { return log_.Record("router.ClearExitNode"); }
  base::Error ClearInfraBypass() override { return log_.Record("router.ClearInfraBypass"); }
  base::Error ClearSubnetRoutes() override {
    {
      // The list is emptied before the line is recorded, so it is cleared even when a failure is
      // injected for this call.
      std::lock_guard<std::mutex> lk(mu_);
      installed_.clear();
    }
    return log_.Record("router.ClearSubnetRoutes");
  }
  base::Error Configure(const tunroute::Config& cfg) override {
    return log_.Record("router.Configure " + cfg.InterfaceName);
  }
  base::Error PurgeStaleState() override { return log_.Record("router.PurgeStaleState"); }
  base::Error SetCountrySplit(tunroute::CountrySplitMode mode,
                              const std::vector<std::string>& prefixes,
                              std::optional<base::Addr> exitPeerIP) override {
    // With no exit peer the last field is "-", so the line always has the same number of fields.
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
    // Two separate loads, so the pair is not one atomic snapshot.
    return {applied.load(), total.load()};
  }
  std::atomic<int64_t> applied{0};
  std::atomic<int64_t> total{0};

 private:
  CallLog& log_;
  std::mutex mu_;
  std::vector<std::string> installed_;
  std::set<std::string> refused_;
};

}  // namespace vover::fakes
