#pragma once

// One ordered record of the calls every fake receives, so a test can check the order of calls
// across components, and the failures a test injects into them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vover::fakes {

class CallLog {
 public:
  // Records `call` and returns the failure injected for it (empty when none). A failure set
  // with FailOn is returned on every call of that name until cleared.
  base::Error Record(const std::string& call) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(call);
    cv_.notify_all();
    auto it = failures_.find(call);
    return it == failures_.end() ? base::Error() : it->second;
  }

  void FailOn(const std::string& call, base::Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    failures_[call] = std::move(err);
  }
  void ClearFailures() {
    std::lock_guard<std::mutex> lk(mu_);
    failures_.clear();
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Only the calls whose names start with one of the prefixes, in order.
  std::vector<std::string> Calls(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (auto& c : Calls()) {
      for (auto& p : prefixes) {
        if (c.rfind(p, 0) == 0) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }
  size_t Count(const std::string& call) const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  bool Has(const std::string& call) const { return Count(call) > 0; }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }

  // Waits until `call` has been recorded `n` times; false at the limit.
  bool WaitFor(const std::string& call, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::map<std::string, base::Error> failures_;
};

}  // namespace vover::fakes
