#pragma once

// What the mesh client's callbacks saw, for the client's tests, and a count of the process's
// threads to show that nothing outlives the loop.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/scheduler.hpp"
#include "client/mesh_client.hpp"
#include "log/log.hpp"

namespace vover::client::testing {

// Entries of /proc/self/task.
inline int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

// The names of the process's threads, for failure messages.
inline std::string ThreadNames() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out += name + " ";
  }
  closedir(d);
  return out;
}

// Starts the process's own helper threads (the log writer, the scheduler), so that a count
// taken next holds them. The scheduler gets an entry of its own: a context deadline that has
// passed by the time it is made (a slow emulator) arms no timer.
inline bool StartProcessThreads() {
  log::Info("warming up");
  base::Signal ran;
  base::Scheduler::At(base::SteadyClock::now(), [ran] { ran.Fire(); });
  return ran.Wait(base::Context(), std::chrono::seconds(5));
}

// Waits (at most `limit`) until the process runs at most `n` threads; the count at the end.
inline int WaitThreadsAtMost(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  int c = ThreadCount();
  while (c > n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c = ThreadCount();
  }
  return c;
}

class Recorder {
 public:
  void Add(std::string what) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(std::move(what));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Calls that begin with `prefix`.
  std::vector<std::string> Matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& c : Calls()) {
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    }
    return out;
  }
  size_t Count(const std::string& prefix) const { return Matching(prefix).size(); }
  // Waits until `n` calls begin with `prefix`.
  bool WaitCount(const std::string& prefix, size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t k = 0;
      for (auto& c : calls_) {
        if (c.compare(0, prefix.size(), prefix) == 0) k++;
      }
      return k >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The "retry_in" values of the "Connection lost, reconnecting" lines, in order.
inline std::vector<std::string> RetryIns(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  const std::string key = " retry_in=";
  for (const auto& l : lines) {
    if (l.find("Connection lost, reconnecting") == std::string::npos) continue;
    size_t at = l.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    out.push_back(l.substr(at, l.find_first_of(" \n", at) - at));
  }
  return out;
}

// Options whose optional callbacks all record into `r`; the two required ones are the
// caller's.
inline MeshOptions RecordingOptions(Recorder& r) {
  MeshOptions o;
  o.TerminationNotify = [&r](const std::string& reason, const std::string& message) {
    r.Add("notify " + reason + " | " + message);
  };
  o.OnSessionTerminate = [&r](const std::string& reason) { r.Add("terminate " + reason); };
  o.OnConnectError = [&r](const base::Error& err) { r.Add("connect-error " + err.Message()); };
  o.OnConnected = [&r](const std::string& addr) { r.Add("connected " + addr); };
  o.ShouldSkipBackoff = [&r] {
    r.Add("skip?");
    return false;
  };
  return o;
}

}  // namespace vover::client::testing
