#pragma once

// A loop that runs in a task of its own, started at most once and stopped once: Stop ends the
// loop's context and waits until the loop has returned. A loop that never started is only
// marked stopped, and a stopped one does not start.
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/task.hpp"

namespace vover::base {

class LoopTask {
 public:
  LoopTask() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
  ~LoopTask() { Stop(); }
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  // Runs body with the loop's context in a task named `name`.
  void Start(std::string name, std::function<void(const Context&)> body) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (started_ || stopped_) return;
      started_ = true;
    }
    Go(std::move(name), [ctx = ctx_, done = done_, body = std::move(body)] {
      body(ctx);
      done.Fire();
    });
  }

  // Never from inside the loop.
  void Stop() {
    bool wait;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      wait = started_;
    }
    cancel_();
    if (wait) done_.Wait(Context::Background());
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  Signal done_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace vover::base
