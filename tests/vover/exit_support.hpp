#pragma once

// What the exit client's tests on the fakes share: a running connection as the exit client
// finds it (a router, the node's address, already bypassed, an enrolment, "exit-1" in the
// options), and its teardown.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "fakes/daemon_access.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

inline constexpr char kTestNodeIP[] = "198.51.100.1";

// A new current connection, "running", with these peers; the connection's reference.
inline ConnRef runningConnection(Daemon& d, std::shared_ptr<tunroute::Router> r,
                                 std::vector<Peer> peers) {
  using A = DaemonTestAccess;
  std::lock_guard<std::mutex> lk(A::mu(d));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  A::meshCtx(d) = ctx;
  A::meshCancel(d) = cancel;
  A::connGen(d)++;
  A::router(d) = std::move(r);
  A::setStateLocked(d, State::kRunning);
  A::currentCorvdIP(d) = *base::Addr::Parse(kTestNodeIP);
  A::currentNodeID(d) = "node-a";
  A::persistent(d).MeshEnrollment = MeshEnrollment{};
  A::persistent(d).MeshEnrollment->DeviceToken = "dtok";
  A::persistent(d).ZelkAddress = "https://cp.example";
  A::lastReq(d).ExitNode = "exit-1";
  A::peers(d) = std::move(peers);
  A::clientIP(d) = "100.64.0.2";
  A::subnet(d) = "100.64.0.0/10";
  // The node is bypassed already, as the dial's refresh leaves it.
  A::lastInfraBypass(d) = {*base::Addr::Parse(kTestNodeIP)};
  return A::currentConnLocked(d);
}

// Tears the connection down unless it is, and waits for the tasks the teardown handed off.
inline void endConnection(Daemon& d) {
  using A = DaemonTestAccess;
  {
    std::lock_guard<std::mutex> lk(A::mu(d));
    if (A::state(d) != State::kStopped) A::downLocked(d);
  }
  A::waitTasks(d, std::chrono::seconds(5));
}

}  // namespace vover::daemon
