#pragma once

// A daemon whose connection is up and running on fakes, built field by field: an enrolled
// device, a router, the mesh interface "zelk" on 100.64.0.0/10 and a scripted control plane.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_router.hpp"
#include "fakes/fake_world.hpp"
#include "log/log.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

class ConnectedDaemonTest : public ::testing::Test {
 protected:
  using A = DaemonTestAccess;
  static constexpr char kToken[] = "tok-secret-0001";
  static constexpr char kAddress[] = "https://cp.example.test";
  static constexpr char kOwnIP[] = "100.64.0.2";

  void SetUp() override {
    log::SetLevel(log::Level::kDebug);
    DaemonOptions o;
    o.components = world.Components();
    o.components.newControlPlane = cp.Factory();
    d = Daemon::New(tmp.Path(), std::move(o));
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).MeshEnrollment = MeshEnrollment{};
    A::persistent(*d).MeshEnrollment->DeviceToken = kToken;
    A::persistent(*d).ZelkAddress = kAddress;
    A::connGen(*d) = 1;
    A::setStateLocked(*d, State::kRunning);
    router = std::make_shared<fakes::FakeRouter>(world.log);
    A::router(*d) = router;
    A::clientIP(*d) = kOwnIP;
    A::tunDevice(*d) = "zelk";
    A::subnet(*d) = "100.64.0.0/10";
  }
  void TearDown() override {
    d.reset();
    log::SetLevel(log::Level::kInfo);
  }

  ConnRef conn() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::currentConnLocked(*d);
  }
  // The connection ends as a teardown ends it, without the teardown's calls.
  void endConnection() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::connGen(*d)++;
  }

  vover::testing::TempDir tmp;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  std::shared_ptr<fakes::FakeRouter> router;
  std::unique_ptr<Daemon> d;
};

}  // namespace vover::daemon
