#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace vover::log {

enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };
enum class Format { kText, kJson };

// Matched without regard to case: panic, fatal, error, warn (warning), info, debug, trace.
base::Result<Level> ParseLevel(std::string_view name);
// "error", "warning", "info", ... as the lines print them.
std::string_view LevelName(Level l);

// One key-value pair of an entry. Keys are snake_case; an error goes under "error".
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

  template <class T>
  Field(std::string_view k, T&& v) : key(k), value(toValue(std::forward<T>(v))) {}

  std::string key;
  Value value;

 private:
  template <class T>
  static Value toValue(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      return static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, base::Error>) {
      return v.Message();
    } else if constexpr (std::is_same_v<D, base::Time>) {
      return v.Format();
    } else if constexpr (std::is_convertible_v<D, base::Duration> && !std::is_arithmetic_v<D>) {
      return base::FormatDuration(std::chrono::duration_cast<base::Duration>(v));
    } else {
      return std::string(std::forward<T>(v));
    }
  }
};

using Fields = std::initializer_list<Field>;

// Where formatted lines go. Write may be called from the logger's writer thread only.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view data) = 0;
  virtual void Flush() {}
};

// Standard error or standard output.
std::unique_ptr<Sink> NewFdSink(int fd);

// Formats one entry as the configured format does; exposed for tests.
std::string FormatEntry(Format f, base::Time when, Level level, std::string_view msg,
                        Fields fields);

// The process logger: lines are formatted on the caller's thread and written by a
// writer thread, so a slow disk blocks no caller for long (a full queue drops lines
// after a short wait, and the drop is reported later).
void Configure(Level level, Format format, std::unique_ptr<Sink> sink);
void SetLevel(Level level);
Level CurrentLevel();
bool Enabled(Level level);
// Blocks until every queued line is written.
void Flush();

void Log(Level level, std::string_view msg, Fields fields = {});
inline void Error(std::string_view msg, Fields f = {}) {
  Log(Level::kError, msg, f);
}
inline void Warn(std::string_view msg, Fields f = {}) {
  Log(Level::kWarn, msg, f);
}
inline void Info(std::string_view msg, Fields f = {}) {
  Log(Level::kInfo, msg, f);
}
inline void Debug(std::string_view msg, Fields f = {}) {
  Log(Level::kDebug, msg, f);
}
inline void Trace(std::string_view msg, Fields f = {}) {
  Log(Level::kTrace, msg, f);
}

// For tests: every formatted line is also handed to the hook on the caller's thread
// (an empty function removes it).
using Hook = std::function<void(Level, std::string_view line)>;
void SetHook(Hook hook);

}  // namespace vover::log
