/*
 * Installs a hook in the process logger on construction and removes it on destruction, keeping
 * each line with its level under a mutex. Destruction sets the hook to null rather than restoring
 * an earlier one, so only one capture should be live at a time.
 */
#pragma once

// Collects the log lines written while it lives (the process logger's test hook).
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace vover::fakes {

class LogCapture {
 public:
  LogCapture() {
    log::SetHook([this](log::Level lv, std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back({lv, std::string(line)});
    });
  }
  ~LogCapture() { log::SetHook(nullptr); }
  // Copying is deleted because the installed hook points at this object.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines containing `text` (at `level` when given).
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    // Matches the text anywhere in a line, so lines that merely contain it are counted too.
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.second.find(text) != std::string::npos;
    }));
  }
  size_t Count(log::Level level, const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.first == level && l.second.find(text) != std::string::npos;
    }));
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }
  std::string All() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::string out;
    // Lines are joined with no separator added.
    for (auto& l : lines_) out += l.second;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

}  // namespace vover::fakes
