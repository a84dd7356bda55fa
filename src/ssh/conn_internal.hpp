#pragma once

// What the files of Conn (conn*.cpp) share: the send-path limits, the wait on a context and
// the escaping of peer text. Not part of the module's interface.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/strings.hpp"

namespace vover::ssh::detail {

using base::Error;
using base::ErrorKind;

// Bulk senders wait while more than this is sealed but not yet taken by the socket; the
// socket's own buffer holds the rest. Control messages never wait, but a peer that lets
// this much pile up is not reading and the connection ends.
inline constexpr size_t kHighWater = 512u << 10;
inline constexpr size_t kLowWater = 128u << 10;
inline constexpr size_t kMaxBacklog = 32u << 20;

inline constexpr size_t kChannelDataHeader = 1 + 4 + 4;

// Waits on cv until pred holds, the context ends or the owner is gone. The caller holds lk.
// The context's wake-up locks the mutex before notifying, so it cannot slip in between the
// predicate check and the wait.
template <class Pred>
bool waitCtx(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
             const base::Context& ctx, std::weak_ptr<const void> owner, Pred pred) {
  if (pred()) return true;
  if (ctx.Done()) return false;
  std::mutex* m = lk.mutex();
  lk.unlock();
  uint64_t id = ctx.AfterDone([owner = std::move(owner), m, &cv] {
    if (auto keep = owner.lock()) {
      { std::lock_guard<std::mutex> g(*m); }
      cv.notify_all();
    }
  });
  lk.lock();
  while (!pred() && !ctx.Done()) cv.wait(lk);
  bool ok = pred();
  lk.unlock();
  ctx.RemoveAfterDone(id);
  lk.lock();
  return ok || pred();
}

inline std::string sanitize(std::string_view text) {
  return base::Truncate(base::EscapeControl(text), 1024);
}

}  // namespace vover::ssh::detail
