/*
 * Formats log entries as logrus-style text or JSON and hands them to one process-wide Logger,
 * which queues lines and has a background writer write them to a replaceable Sink. Log checks the
 * atomic level, FormatEntry builds the whole line, and Logger::write calls the hook, then queues
 * the line under a 4 MiB cap, dropping it after a short wait when full; the writer later reports
 * the drop count. flush waits for lines queued before it, configure flushes before swapping the
 * sink, and a forked child writes synchronously.
 */
#include "log/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "base/task.hpp"

namespace vover::log {

using base::Result;

// Matching ignores case, and both "warn" and "warning" give kWarn; anything else is a kInvalid
// error.
Result<Level> ParseLevel(std::string_view name) {
  std::string n = base::ToLower(name);
  if (n == "panic") return Level::kPanic;
  if (n == "fatal") return Level::kFatal;
  if (n == "error") return Level::kError;
  if (n == "warn" || n == "warning") return Level::kWarn;
  if (n == "info") return Level::kInfo;
  if (n == "debug") return Level::kDebug;
  if (n == "trace") return Level::kTrace;
  return base::Error::New(fmt::format("not a valid logrus Level: {}", base::Quote(name)),
                          base::ErrorKind::kInvalid);
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      // kWarn prints as "warning", not "warn", so ParseLevel(LevelName(l)) still round-trips.
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

namespace {

// An empty string has no characters to test and returns false, so an empty text value is written
// bare, as "key=" with nothing after.
bool needsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void appendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Copy a valid UTF-8 sequence; replace anything else.
      size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      if (n == 0 || i + n > s.size() || !base::ValidUtf8(s.substr(i, n))) {
        out += "\\ufffd";
      } else {
        out.append(s.substr(i, n));
        i += n - 1;
      }
    }
  }
  out += '"';
}

std::string valueText(const Field::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

void appendJsonValue(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) {
            out += fmt::format("{}", x);
          } else {
            // JSON has no NaN or infinity literals, so non-finite doubles are written as strings.
            appendJsonString(out, fmt::format("{}", x));
          }
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

}  // namespace

std::string FormatEntry(Format f, base::Time when, Level level, std::string_view msg,
                        Fields fields) {
  // Sorting pointers avoids copying the fields; the stable sort keeps fields with the same key in
  // their given order.
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& fl : fields) sorted.push_back(&fl);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  std::string out;
  out.reserve(96 + msg.size() + fields.size() * 24);
  if (f == Format::kJson) {
    out += "{\"time\":";
    appendJsonString(out, when.FormatSeconds());
    out += ",\"level\":";
    appendJsonString(out, LevelName(level));
    out += ",\"msg\":";
    appendJsonString(out, msg);
    for (const Field* fl : sorted) {
      out += ',';
      // A field may not shadow the entry's own keys.
      if (fl->key == "time" || fl->key == "level" || fl->key == "msg") {
        appendJsonString(out, "fields." + fl->key);
      } else {
        appendJsonString(out, fl->key);
      }
      out += ':';
      appendJsonValue(out, fl->value);
    }
    out += "}\n";
    return out;
  }
  out += "time=\"";
  out += when.FormatClock();
  out += "\" level=";
  out += LevelName(level);
  out += " msg=";
  appendTextValue(out, msg);
  for (const Field* fl : sorted) {
    out += ' ';
    // Keys are written as given, without quoting; only values pass through appendTextValue.
    out += fl->key;
    out += '=';
    appendTextValue(out, valueText(fl->value));
  }
  out += '\n';
  return out;
}

namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // Partial writes are resumed and EINTR retried; any other error drops the rest of the data
  // silently. The descriptor is never closed here.
  void Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// Upper bound on bytes of queued, not yet written lines; kFullWait is how long a writer waits for
// room before dropping a line.
constexpr size_t kQueueBytes = 4u << 20;
constexpr auto kFullWait = std::chrono::milliseconds(100);

class Logger {
 public:
  static Logger& Get() {
    static Logger* l = [] {
      instance_ = new Logger();  // never destroyed: the writer thread may outlive statics
      // Taking mu_ before fork means no other thread holds it in the middle of a queue update when
      // the process is copied; the parent then just unlocks.
      pthread_atfork([] { instance_->mu_.lock(); }, [] { instance_->mu_.unlock(); },
                     [] {
                       // Only this thread survives fork: write synchronously from now on.
                       instance_->mu_.unlock();
                       // The writer thread does not exist in the child, so it is marked stopped
                       // and forked_ makes write and flush use the sink directly.
                       instance_->writerRunning_ = false;
                       instance_->forked_ = true;
                     });
      std::atexit([] { instance_->flush(); });
      return instance_;
    }();
    return *l;
  }

  // level and format are atomics so Log and Enabled can read them without taking mu_.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<int> format{static_cast<int>(Format::kText)};

  void configure(Level lv, Format f, std::unique_ptr<Sink> sink) {
    // Flushing first sends everything already queued to the old sink before it is replaced.
    flush();
    std::lock_guard<std::mutex> lk(mu_);
    level = static_cast<int>(lv);
    format = static_cast<int>(f);
    sink_ = std::move(sink);
  }

  void setHook(Hook h) {
    std::lock_guard<std::mutex> lk(hookMu_);
    hook_ = std::move(h);
  }

  void write(Level lv, std::string line) {
    {
      std::lock_guard<std::mutex> lk(hookMu_);
      // The hook runs before queueing, so it also sees lines that are later dropped; a hook that
      // logs would try to lock hookMu_ a second time.
      if (hook_) hook_(lv, line);
    }
    std::unique_lock<std::mutex> lk(mu_);
    if (forked_) {
      if (sink_) sink_->Write(line);
      return;
    }
    if (!writerRunning_) {
      writerRunning_ = true;
      // The writer is started lazily on the first queued line, so flush before that falls back to
      // flushing the sink directly.
      base::Go("log-writer", [this] { loop(); });
    }
    if (queuedBytes_ + line.size() > kQueueBytes) {
      // Example: with 4 MiB already queued, a 200-byte line waits up to 100 ms for the writer to
      // take the queue; if there is still no room it is counted in dropped_. A single line over 4
      // MiB never fits and is always dropped.
      spaceCv_.wait_for(lk, kFullWait, [&] { return queuedBytes_ + line.size() <= kQueueBytes; });
      if (queuedBytes_ + line.size() > kQueueBytes) {
        dropped_++;
        return;
      }
    }
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
    cv_.notify_one();
  }

  void flush() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!writerRunning_ || forked_) {
      if (sink_) sink_->Flush();
      return;
    }
    // The target counts lines written, queued and in the batch being written; e.g. 10 written, 3
    // in flight and 2 queued give 15, and the wait ends once written_ reaches 15 or after 10
    // seconds.
    uint64_t target = enqueued();
    idleCv_.wait_for(lk, std::chrono::seconds(10), [&] { return written_ >= target; });
  }

 private:
  Logger() : sink_(NewFdSink(2)) {}

  uint64_t enqueued() const { return written_ + queue_.size() + (busy_ ? busyCount_ : 0); }

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      // A drop count alone also wakes the writer, so the notice is written even when no line is
      // queued.
      cv_.wait(lk, [&] { return !queue_.empty() || dropped_ > 0; });
      std::vector<std::string> batch;
      batch.reserve(queue_.size());
      while (!queue_.empty()) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      uint64_t lost = dropped_;
      dropped_ = 0;
      queuedBytes_ = 0;
      busy_ = true;
      busyCount_ = batch.size();
      Sink* sink = sink_.get();
      // The queue has just been emptied and queuedBytes_ reset, so writers blocked on the cap are
      // woken to retry.
      spaceCv_.notify_all();
      lk.unlock();
      // The sink is only replaced under mu_ after a flush, so it stays valid here.
      std::string joined;
      for (auto& l : batch) joined += l;
      if (lost > 0) {
        // The drop notice goes after the batch in the current format; it is not counted in
        // written_, so flush targets are unaffected.
        joined += FormatEntry(static_cast<Format>(format.load()), base::Time::Now(), Level::kWarn,
                              "log lines dropped: writer too slow", {{"count", lost}});
      }
      if (sink) {
        sink->Write(joined);
        sink->Flush();
      }
      lk.lock();
      busy_ = false;
      written_ += batch.size();
      busyCount_ = 0;
      idleCv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, spaceCv_, idleCv_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t written_ = 0;
  size_t busyCount_ = 0;
  bool busy_ = false;
  bool writerRunning_ = false;
  bool forked_ = false;
  std::unique_ptr<Sink> sink_;
  std::mutex hookMu_;
  Hook hook_;
  static inline Logger* instance_ = nullptr;
};

}  // namespace

std::unique_ptr<Sink> NewFdSink(int fd) {
  return std::make_unique<FdSink>(fd);
}

void Configure(Level level, Format format, std::unique_ptr<Sink> sink) {
  Logger::Get().configure(level, format, std::move(sink));
}

void SetLevel(Level level) {
  Logger::Get().level = static_cast<int>(level);
}

Level CurrentLevel() {
  return static_cast<Level>(Logger::Get().level.load());
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= Logger::Get().level.load(std::memory_order_relaxed);
}

void Flush() {
  Logger::Get().flush();
}

void Log(Level level, std::string_view msg, Fields fields) {
  auto& l = Logger::Get();
  if (static_cast<int>(level) > l.level.load(std::memory_order_relaxed)) return;
  l.write(level,
          FormatEntry(static_cast<Format>(l.format.load()), base::Time::Now(), level, msg, fields));
}

void SetHook(Hook hook) {
  Logger::Get().setHook(std::move(hook));
}

}  // namespace vover::log
