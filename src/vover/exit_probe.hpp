#pragma once

// The exit probe (ICMP echo to the exit peer) as the daemon's lifecycle uses it.
namespace vover::daemon {

class ExitProbe {
 public:
  virtual ~ExitProbe() = default;
  // Starts the probe loop in a task of its own.
  virtual void Start() = 0;
  // Signals the loop once and waits for it to end.
  virtual void Stop() = 0;
};

}  // namespace vover::daemon
