#pragma once

// The fence in front of the policy router. A policy task decides under the Daemon mutex, lets
// it go, works (a lookup, a download, a program) and only then changes the router; meanwhile a
// teardown may have removed the state that change belongs to. The task therefore captures a
// token when it decides, and the fence applies its change only while that token is current.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace vover::daemon {

// What a router change belongs to: the connection, and the exit that connection serves.
struct RouteToken {
  uint64_t conn = 0;
  uint64_t exit = 0;
};

// A bypass change belongs to the connection; an exit's routes and its country split to the
// exit as well.
enum class RouteScope { kConnection, kExit };

// The tokens move on only under the Daemon mutex (the *Locked operations), so a task reads a
// consistent token there. A change runs under the fence's own lock and only when its token is
// still current; a teardown moves the token on first and then makes its own router calls
// under the same lock, so a change either went in before them (and they take it away) or is
// refused. Lock order: the Daemon mutex, then the fence, then the router's own lock; nothing
// run under the fence takes the Daemon mutex.
class RouteFence {
 public:
  // Require the Daemon mutex.
  RouteToken TokenLocked() const { return {conn_.load(), exit_.load()}; }
  // The connection ends (with it its exit); the token of what follows.
  RouteToken EndConnectionLocked() {
    conn_.fetch_add(1);
    exit_.fetch_add(1);
    return TokenLocked();
  }
  // The exit in use ends, or another takes its place.
  RouteToken ChangeExitLocked() {
    exit_.fetch_add(1);
    return TokenLocked();
  }

  // Whether a change decided with the token may still be recorded.
  bool CurrentLocked(const RouteToken& t, RouteScope scope) const { return current(t, scope); }

  // Runs change() under the fence when the token is current in that scope; false, and
  // change() not run, otherwise.
  template <class F>
  bool Apply(const RouteToken& t, RouteScope scope, F&& change) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!current(t, scope)) return false;
    std::forward<F>(change)();
    return true;
  }

 private:
  bool current(const RouteToken& t, RouteScope scope) const {
    return t.conn == conn_.load() && (scope == RouteScope::kConnection || t.exit == exit_.load());
  }

  std::mutex mu_;
  std::atomic<uint64_t> conn_{0};
  std::atomic<uint64_t> exit_{0};
};

}  // namespace vover::daemon
