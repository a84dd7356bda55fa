// The exit node client's helpers: the target an `exit_node` option names, the kind of the peer
// it finds, the device-token client and the refusals only the advertise node's owner can lift.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/mesh_proto.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_control_plane.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"
#include "vover/exit_support.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;

// A daemon on the fake world and fake control plane with a FakeClock, and no connection. Helpers
// are called directly through DaemonTestAccess.
class ExitHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaemonOptions o;
    o.components = world.Components();
    o.components.newControlPlane = cp.Factory();
    o.clock = &clock;
    d = Daemon::New(tmp.Path(), std::move(o));
  }
  void TearDown() override { d.reset(); }
  // Replaces the daemon's peer list under its mutex, as a peer-list refresh would.
  void setPeers(std::vector<Peer> list) {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::peers(*d) = std::move(list);
  }

  vover::testing::TempDir tmp;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  base::FakeClock clock;
  std::unique_ptr<Daemon> d;
};

TEST_F(ExitHelpersTest, ResolveExitNodeTarget) {
  // exit-1 has both addresses; v6only has no v4; twin and Twin differ only in case; same is listed
  // twice with one IP.
  setPeers({
      Peer{.IP = "100.64.0.9",
           .IPv6 = "fd7a:656c:6b00::9",
           .Hostname = "exit-1",
           .IsExitNode = true},
      Peer{.IP = "", .IPv6 = "fd7a:656c:6b00::7", .Hostname = "v6only"},
      Peer{.IP = "100.64.0.5", .Hostname = "twin"},
      Peer{.IP = "100.64.0.6", .Hostname = "Twin"},
      Peer{.IP = "100.64.0.8", .Hostname = "same"},
      Peer{.IP = "100.64.0.8", .Hostname = "same"},
  });
  // An empty err means the case must succeed with want. Otherwise the message must match exactly.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"Exit-1.ZELK", "100.64.0.9", ""},
      {" 100.64.0.9 ", "100.64.0.9", ""},
      // An address is taken as it is, whether a peer has it or not.
      {"100.64.0.77", "100.64.0.77", ""},
      {"::ffff:100.64.0.9", "100.64.0.9", ""},
      {"fd7a:656c:6b00::9", "100.64.0.9", ""},
      {"FD7A:656C:6B00:0::9.zelk", "100.64.0.9", ""},
      {"fd7a:656c:6b00::7", "",
       "peer with mesh IPv6 \"fd7a:656c:6b00::7\" has no v4 mesh IP in peer-list"},
      {"fd7a:656c:6b00::99", "",
       "mesh IPv6 \"fd7a:656c:6b00::99\" not found in peer-list (run 'zelk mesh peers')"},
      {".zelk", "", "target is empty"},
      {"  ", "", "target is empty"},
      {"V6ONLY", "", "peer \"V6ONLY\" has no mesh IP in peer-list"},
      {"nobody.zelk", "",
       "peer hostname \"nobody.zelk\" not found in mesh peer-list (run 'zelk mesh peers' to see "
       "available peers)"},
      {"twin", "",
       "peer hostname \"twin\" matches 2 peers in mesh peer-list (100.64.0.5, 100.64.0.6); name "
       "the "
       "exit by its mesh IP"},
      // Two entries of one device are one peer.
      {"same", "100.64.0.8", ""},
  };
  for (const auto& c : cases) {
    auto r = A::resolveExitNodeTarget(*d, c.in);
    if (c.err.empty()) {
      // On an unexpected failure the input and the error message are printed.
      ASSERT_TRUE(r) << c.in << ": " << r.Err().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.Err().Message(), c.err) << c.in;
    }
  }
}

TEST_F(ExitHelpersTest, ExitPeerKind) {
  setPeers({Peer{.IP = "100.64.0.9", .IsExitNode = true}, Peer{.IP = "100.64.0.5"}});
  // found and isExit come from the peer list by address; an address not listed has neither.
  auto k = A::exitPeerKind(*d, "100.64.0.9");
  EXPECT_TRUE(k.found && k.isExit);
  k = A::exitPeerKind(*d, "100.64.0.5");
  EXPECT_TRUE(k.found && !k.isExit);
  k = A::exitPeerKind(*d, "100.64.0.1");
  EXPECT_FALSE(k.found || k.isExit);
}

TEST_F(ExitHelpersTest, BuildDeviceTokenAPI) {
  // Checks run in order: token first, then address. The first failure is reported.
  auto r = A::buildDeviceTokenAPI(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "missing device token in enrollment");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // An enrolment with a token but no ZelkAddress yet, to reach the second check.
    A::persistent(*d).MeshEnrollment = MeshEnrollment{};
    A::persistent(*d).MeshEnrollment->DeviceToken = "tok-1";
  }
  r = A::buildDeviceTokenAPI(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Message(), "zelk_address is empty");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::persistent(*d).ZelkAddress = "https://cp.example";
  }
  r = A::buildDeviceTokenAPI(*d);
  ASSERT_TRUE(r) << r.Err().Message();
  EXPECT_EQ(r->token, "tok-1");
  EXPECT_EQ(r->address, "https://cp.example");
}

TEST(ExitPermissionTest, KnownRefusals) {
  // Either the AdvertiseUseDenied marker or the owner-must-grant phrase counts as a refusal; the
  // no-offer message and the empty string do not.
  EXPECT_TRUE(isExitPermissionDenied("exit assignment: AdvertiseUseDenied: no"));
  EXPECT_TRUE(isExitPermissionDenied("the owner of the advertise node must grant access"));
  EXPECT_FALSE(isExitPermissionDenied("no active 0.0.0.0/0 offer"));
  EXPECT_FALSE(isExitPermissionDenied(""));
}

// ---- the exit client on the fakes: a running connection with a router, a node address and
// the peers below, driven through its operations one at a time.

using namespace std::chrono_literals;

constexpr char kExitIP[] = "100.64.0.9";
constexpr const char* kNodeIP = kTestNodeIP;

// The control plane's successful bind of exit-1 at 100.64.0.9.
api::MeshExitAssignmentResult boundExit() {
  api::MeshExitAssignmentResult r;
  r.AssignmentID = "assign-1";
  r.ExitDeviceID = "dev-exit";
  r.ExitPeerIP = kExitIP;
  r.ExitHostname = "exit-1";
  return r;
}

// The exit peer as a tun-setup reply or a push names it, defaulting to exit-1's device and
// hostname.
core::AssignedExitPeer peerOf(const std::string& ip, const std::string& id = "dev-exit",
                              const std::string& host = "exit-1") {
  core::AssignedExitPeer p;
  p.DeviceID = id;
  p.ClientIP = ip;
  p.Hostname = host;
  return p;
}

// Two exits and one non-exit. peer-2 is the "not an exit" case, and exit-2 is the reply's own exit
// in ReplyExitAndTheOptionsExit.
std::vector<Peer> standardPeers() {
  return {Peer{.IP = kExitIP, .Hostname = "exit-1", .IsExitNode = true},
          Peer{.IP = "100.64.0.5", .Hostname = "peer-2"},
          Peer{.IP = "100.64.0.10", .Hostname = "exit-2", .IsExitNode = true}};
}

// Every test starts from runningConnection with a FakeRouter and standardPeers, and a control
// plane that binds exit-1. All router, probe and monitor calls land in world.log.
class ExitClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level so messages at every level reach the capture; TearDown restores info.
    log::SetLevel(log::Level::kDebug);
    DaemonOptions o;
    o.components = world.Components();
    o.components.newControlPlane = cp.Factory();
    o.clock = &clock;
    // The state directory is empty here.
    d = Daemon::New("", std::move(o));
    router = std::make_shared<fakes::FakeRouter>(world.log);
    cp.exitAssignment = [](const ControlPlaneOptions&, const api::MeshExitAssignmentOptions&)
        -> base::Result<std::optional<api::MeshExitAssignmentResult>> { return {boundExit()}; };
    // The fixture's connection; operations that take a ConnRef act on it unless a test passes a
    // later one.
    conn = runningConnection(*d, router, standardPeers());
  }
  void TearDown() override {
    // Tears down the connection and waits for handed-off tasks before the daemon is destroyed.
    endConnection(*d);
    d.reset();
    log::SetLevel(log::Level::kInfo);
  }

  // The exit's footprint on the components.
  std::vector<std::string> exitCalls() {
    // Only the calls an exit bind or clear makes, in order; other component calls are filtered
    // out.
    return world.log.Calls({"router.SetExitNode", "router.ClearExitNode",
                            "router.ClearCountrySplit", "router.SetInfraBypass",
                            "wg.SetExitAllowedIPs", "probe.SetTarget", "monitor.New"});
  }
  std::string errMsg() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    return A::errMsg(*d);
  }
  std::string activeIP() {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // An empty string means no exit is active.
    return A::activeExitPeer(*d) ? A::activeExitPeer(*d)->ClientIP : std::string();
  }
  size_t assignments() { return cp.Calls("ExitAssignment").size(); }
  void push(const core::MeshExitAssignmentEvent& ev, const ConnRef* on = nullptr) {
    // The event is wrapped as an incoming global request wanting a reply. handleMeshGlobalRequest
    // must claim it and accept it.
    auto req = std::make_shared<fakes::FakeIncomingRequest>(
        std::string(core::kMeshEventExitAssignment), true, core::EncodePayload(ev));
    ASSERT_TRUE(A::handleMeshGlobalRequest(*d, on ? *on : conn, req));
    EXPECT_TRUE(req->replied && req->replyAccepted);
  }
  // An Up request carrying only the exit_node option.
  UpRequest request(const std::string& exitNode) {
    UpRequest r;
    r.ExitNode = exitNode;
    return r;
  }

  // What Down and the next Up leave: the old connection torn down, a new one running with a
  // router of its own, the same options.
  ConnRef nextConnection(std::shared_ptr<tunroute::Router> r) {
    {
      // downLocked ends the old connection; fallbackEnabled is then set from the fixture's flag,
      // as the next Up's options would.
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::downLocked(*d);
      A::fallbackEnabled(*d) = fallback;
    }
    return runningConnection(*d, std::move(r), standardPeers());
  }

  fakes::LogCapture logs;
  fakes::FakeWorld world;
  fakes::FakeControlPlaneAPI cp;
  base::FakeClock clock;
  std::unique_ptr<Daemon> d;
  std::shared_ptr<fakes::FakeRouter> router;
  ConnRef conn;
  bool fallback = false;
};

// A router whose SetExitNode waits until the test lets it go.
class LatchRouter : public fakes::FakeRouter {
 public:
  using fakes::FakeRouter::FakeRouter;
  // Logs the call through FakeRouter first, signals entered, then blocks until release fires or
  // 10s pass, and returns FakeRouter's error.
  base::Error SetExitNode(const base::Addr& node) override {
    base::Error err = fakes::FakeRouter::SetExitNode(node);
    entered.Fire();
    release.Wait(base::Context::Background(), 10s);
    return err;
  }
  base::Signal entered, release;
};

TEST_F(ExitClientTest, AssignmentOutcomes) {
  // Each reply kind maps to one return in the control-plane lambda below.
  enum Reply { kBound, kDenied, kNoOffer, kOther, kNoBody };
  struct Case {
    std::string name;
    std::string exitNode;
    Reply reply = kBound;
    // include picks kInclude country split; nodeKnown sets the node address; wg installs a
    // FakeWgDevice.
    bool include = false;
    bool nodeKnown = true;
    bool wg = false;
    size_t wantAssignments;
    std::vector<std::string> wantCalls;
    std::string wantErr;
    std::string wantActive;
  } cases[] = {
      {"not listed", "100.64.0.77", kBound, false, true, false, 0, {}, "", ""},
      {"not an exit", "peer-2", kBound, false, true, false, 0, {}, "", ""},
      {"unknown name",
       "nobody",
       kBound,
       false,
       true,
       false,
       0,
       {},
       "exit-node: peer hostname \"nobody\" not found in mesh peer-list (run 'zelk mesh peers' "
       "to see available peers)",
       ""},
      {"refused by the owner",
       "exit-1",
       kDenied,
       false,
       true,
       false,
       1,
       {},
       "exit-node: access not granted by the advertise node owner",
       ""},
      {"no longer offered",
       "EXIT-1.zelk",
       kNoOffer,
       false,
       true,
       false,
       1,
       {},
       "exit-node: \"EXIT-1.zelk\" no longer offers a full 0.0.0.0/0 exit",
       ""},
      {"other failure",
       "exit-1",
       kOther,
       false,
       true,
       false,
       1,
       {},
       "exit-node: failed: 502 Bad Gateway",
       ""},
      {"no result", "exit-1", kNoBody, false, true, false, 1, {}, "", ""},
      {"bound",
       "exit-1",
       kBound,
       false,
       true,
       true,
       1,
       {"router.SetExitNode 198.51.100.1", "probe.SetTarget 100.64.0.9",
        "wg.SetExitAllowedIPs true"},
       "",
       kExitIP},
      {"include mode: no full tunnel",
       "100.64.0.9",
       kBound,
       true,
       true,
       true,
       1,
       {"probe.SetTarget 100.64.0.9", "wg.SetExitAllowedIPs true"},
       "",
       kExitIP},
      {"node address unknown", "exit-1", kBound, false, false, false, 1, {}, "", ""},
  };
  // Each case resets the logs, the control plane and the daemon's exit state. The error message is
  // seeded with "exit-node: from before" to show which cases clear it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.log.Clear();
    cp.Clear();
    auto probe = std::make_shared<fakes::FakeExitProbe>(world.log);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::activeExitPeer(*d) = nullptr;
      A::exitBindAttempted(*d) = false;
      A::errMsg(*d) = "exit-node: from before";
      A::countrySplitMode(*d) =
          c.include ? tunroute::CountrySplitMode::kInclude : tunroute::CountrySplitMode::kNone;
      // With nodeKnown false the node address is unset. That case still asks once but binds
      // nothing, and logs "corvd node IP unknown".
      A::currentCorvdIP(*d) =
          c.nodeKnown ? std::optional<base::Addr>(*base::Addr::Parse(kNodeIP)) : std::nullopt;
      // A wg device exists only in the two bound cases, which is where wg.SetExitAllowedIPs true
      // is expected.
      A::wgDev(*d) = c.wg ? std::make_shared<fakes::FakeWgDevice>(world.log) : nullptr;
      A::exitProbe(*d) = probe;
    }
    // Captures the case by reference. The asked timeout must be 30s, and the asked peer IP is the
    // resolved mesh address.
    cp.exitAssignment = [&](const ControlPlaneOptions& o, const api::MeshExitAssignmentOptions& r)
        -> base::Result<std::optional<api::MeshExitAssignmentResult>> {
      EXPECT_EQ(o.timeout, 30s);
      EXPECT_EQ(r.ExitPeerIP, c.exitNode == "100.64.0.9" ? "100.64.0.9" : kExitIP);
      switch (c.reply) {
        case kBound:
          return {boundExit()};
        case kDenied:
          // Contains AdvertiseUseDenied, so the expected message is the owner's refusal rather
          // than the raw text.
          return base::Error::New("AdvertiseUseDenied: the owner of the advertise node must grant");
        case kNoOffer:
          // The expected message quotes the option exactly as given, here "EXIT-1.zelk".
          return base::Error::New("BadRequest: no active 0.0.0.0/0 offer for this peer");
        case kOther:
          return base::Error::New("failed: 502 Bad Gateway");
        case kNoBody:
          // No result: nothing is bound and, the peer being known, the old message is cleared.
          return {std::nullopt};
      }
      return {std::nullopt};
    };
    A::doExitAssignment(*d, conn, request(c.exitNode));
    EXPECT_EQ(assignments(), c.wantAssignments);
    EXPECT_EQ(exitCalls(), c.wantCalls);
    // A known peer, exit or not, clears an earlier exit-node message; others stay.
    std::string keep = c.exitNode == "100.64.0.77" ? "exit-node: from before" : "";
    EXPECT_EQ(errMsg(), c.wantErr.empty() ? keep : c.wantErr);
    EXPECT_EQ(activeIP(), c.wantActive);
    // A successful bind also records the exit's device and the node it was applied on.
    if (c.reply == kBound && !c.wantActive.empty()) {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      EXPECT_EQ(A::activeExitPeer(*d)->DeviceID, "dev-exit");
      EXPECT_EQ(A::exitAppliedNodeID(*d), "node-a");
    }
  }
  // The capture accumulates across cases, so these checks come after the loop.
  EXPECT_TRUE(logs.Has("exit-node: corvd node IP unknown, skip exit route"));
  EXPECT_TRUE(logs.Has("exit-node: access not granted by the advertise node owner"));
}

// In include mode there is no full tunnel, but the included prefixes may cover the node: its
// address joins the bypass all the same.
TEST_F(ExitClientTest, IncludeModeAlsoBypassesTheNodeAddress) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // An empty bypass forces the node's address to be added anew by the apply.
    A::lastInfraBypass(*d).clear();
    A::countrySplitMode(*d) = tunroute::CountrySplitMode::kInclude;
  }
  ASSERT_TRUE(A::applyExitPeer(*d, conn, peerOf(kExitIP), A::ExitSource::kPush));
  auto calls = world.log.Calls({"router.SetInfraBypass", "router.SetExitNode"});
  // Exactly one call: the bypass with the node's address, and no SetExitNode in include mode.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "router.SetInfraBypass " + std::string(kNodeIP));
}

// A refused bind is not asked again by the retries until something resets the attempt.
TEST_F(ExitClientTest, RefusedBindIsNotRetried) {
  cp.exitAssignment = [](const ControlPlaneOptions&, const api::MeshExitAssignmentOptions&)
      -> base::Result<std::optional<api::MeshExitAssignmentResult>> {
    return base::Error::New("Forbidden: AdvertiseUseDenied");
  };
  // The first retry asks once and marks the attempt.
  A::retryPendingExitAssignment(*d);
  EXPECT_EQ(assignments(), 1u);
  // Three more retries ask nothing while the attempt stays marked.
  for (int i = 0; i < 3; i++) A::retryPendingExitAssignment(*d);
  EXPECT_EQ(assignments(), 1u);
  EXPECT_EQ(errMsg(), "exit-node: access not granted by the advertise node owner");
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // With the attempt reset but the state kReconnecting, a retry must still not ask.
    A::exitBindAttempted(*d) = false;
    A::setStateLocked(*d, State::kReconnecting);
  }
  A::retryPendingExitAssignment(*d);
  EXPECT_EQ(assignments(), 1u) << "only a running session retries";
}

TEST_F(ExitClientTest, ReplyExitAndTheOptionsExit) {
  core::TunSetupResponse reply;
  reply.AssignedExitPeer = peerOf("100.64.0.10", "dev-2", "exit-2");
  // The reply names exit-2 although the option says exit-1; the reply's exit wins.
  A::applyAdvertiseAndExit(*d, conn, request("exit-1"), reply);
  EXPECT_EQ(assignments(), 0u) << "the reply's exit is taken as it is";
  EXPECT_EQ(activeIP(), "100.64.0.10");

  world.log.Clear();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // Clearing the active exit lets the empty reply below fall back to asking for the option's
    // exit.
    A::activeExitPeer(*d) = nullptr;
  }
  A::applyAdvertiseAndExit(*d, conn, request("exit-1"), core::TunSetupResponse{});
  EXPECT_EQ(assignments(), 1u);
  EXPECT_EQ(activeIP(), kExitIP);
  // Without an exit in the options nothing is asked.
  A::applyAdvertiseAndExit(*d, conn, request(""), core::TunSetupResponse{});
  EXPECT_EQ(assignments(), 1u);
}

TEST_F(ExitClientTest, PushBindAndUnbind) {
  core::MeshExitAssignmentEvent bind{"bind", "dev-exit", kExitIP, "exit-1"};
  push(bind);
  EXPECT_EQ(activeIP(), kExitIP);
  // The bind routes the full tunnel through the node at 198.51.100.1.
  EXPECT_EQ(world.log.Count("router.SetExitNode 198.51.100.1"), 1u);
  // The active peer again: nothing is re-applied.
  push(bind);
  EXPECT_EQ(world.log.Count("router.SetExitNode 198.51.100.1"), 1u);

  // An unbind naming another device leaves the active exit and its routes untouched.
  push({"unbind", "dev-other", "", ""});
  EXPECT_EQ(activeIP(), kExitIP);
  EXPECT_TRUE(logs.Has("mesh-exit-assignment: unbind for non-current peer, ignored"));
  EXPECT_EQ(world.log.Count("router.ClearExitNode"), 0u);

  // An unbind with no device ID clears the active exit, then its country split.
  push({"unbind", "", "", ""});
  EXPECT_EQ(activeIP(), "");
  EXPECT_EQ(world.log.Calls({"router.ClearExitNode", "router.ClearCountrySplit"}),
            (std::vector<std::string>{"router.ClearExitNode", "router.ClearCountrySplit"}));

  // An unknown action is still accepted by push's reply check but binds nothing.
  push({"rebind", "", kExitIP, ""});
  EXPECT_TRUE(logs.Has("mesh-exit-assignment: unknown action"));
  EXPECT_EQ(activeIP(), "");
  // A push changes neither retry flag.
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_FALSE(A::exitBindAttempted(*d));
  EXPECT_FALSE(A::exitAssignInFlight(*d));
}

TEST_F(ExitClientTest, MalformedPushIsRefused) {
  // Each payload is empty, unterminated, the wrong type, or has a wrongly typed field.
  for (const char* payload :
       {"", "{", "[]", "{\"action\":5}", "{\"action\":\"bind\",\"exit_peer_ip\":{}}"}) {
    auto req = std::make_shared<fakes::FakeIncomingRequest>(
        std::string(core::kMeshEventExitAssignment), true, payload);
    // Each one is claimed and replied to, but refused.
    ASSERT_TRUE(A::handleMeshGlobalRequest(*d, conn, req));
    EXPECT_TRUE(req->replied) << payload;
    EXPECT_FALSE(req->replyAccepted) << payload;
  }
  EXPECT_EQ(activeIP(), "");
  EXPECT_TRUE(exitCalls().empty());
}

// A session on another node forgets the exit but keeps its routes until the new bind: in
// place when it succeeds, removed when it is refused or the peer is no exit any more.
TEST_F(ExitClientTest, NodeChangeReassertsInPlaceOrClears) {
  enum Outcome { kBound, kRefused, kNotAnExit };
  // The same set-up runs three times, differing only in the bind's outcome.
  for (Outcome o : {kBound, kRefused, kNotAnExit}) {
    SCOPED_TRACE(static_cast<int>(o));
    world.log.Clear();
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::activeExitPeer(*d) =
          std::make_shared<const ExitPeerInfo>(ExitPeerInfo{"dev-exit", kExitIP, "exit-1"});
      A::exitAppliedNodeID(*d) = "node-old";
      A::exitBindAttempted(*d) = true;
      A::currentCorvdIP(*d) = *base::Addr::Parse("198.51.100.3");
      A::lastInfraBypass(*d).push_back(*base::Addr::Parse("198.51.100.3"));
      A::peers(*d) = standardPeers();
      // exit-1 stays listed but loses its exit flag.
      if (o == kNotAnExit) A::peers(*d)[0].IsExitNode = false;
    }
    // Only kRefused returns a refusal; the other outcomes get a bind.
    cp.exitAssignment = [o](const ControlPlaneOptions&, const api::MeshExitAssignmentOptions&)
        -> base::Result<std::optional<api::MeshExitAssignmentResult>> {
      if (o == kRefused) return base::Error::New("AdvertiseUseDenied");
      return {boundExit()};
    };
    A::reassertExitOnNodeChange(*d, conn, core::TunSetupResponse{});
    // The re-assertion hands work off, so its tasks are waited for before checking.
    ASSERT_TRUE(A::waitTasks(*d, 5s));
    if (o == kBound) {
      // A successful rebind only re-points the exit at the new node; nothing is cleared first.
      EXPECT_EQ(exitCalls(), std::vector<std::string>{"router.SetExitNode 198.51.100.3"});
      EXPECT_EQ(activeIP(), kExitIP);
    } else {
      EXPECT_EQ(exitCalls(),
                (std::vector<std::string>{"router.ClearExitNode", "router.ClearCountrySplit"}));
      EXPECT_EQ(activeIP(), "");
    }
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // Either way the routes are no longer marked stale.
    EXPECT_FALSE(A::exitRoutesStale(*d));
    // Reset for the next round while the lock is held.
    A::activeExitPeer(*d) = nullptr;
  }
  // One log line per round, three rounds.
  EXPECT_EQ(logs.Count("mesh node changed under active exit, re-asserting exit assignment"), 3u);
}

// A re-assertion that comes before the session runs gives up and leaves the routes: the state
// sync at the session's start binds the exit in place.
TEST_F(ExitClientTest, NodeChangeBeforeRunningKeepsTheRoutesForTheStateSync) {
  // The retry at the session's start finds the exit still listed (bound in place) or gone
  // from the peer list (the kept routes go).
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "gone");
    world.log.Clear();
    cp.Clear();
    {
      // An active exit on node-old with no attempt marked, and the session not yet running.
      std::lock_guard<std::mutex> lk(A::mu(*d));
      A::activeExitPeer(*d) =
          std::make_shared<const ExitPeerInfo>(ExitPeerInfo{"dev-exit", kExitIP, "exit-1"});
      A::exitAppliedNodeID(*d) = "node-old";
      A::exitBindAttempted(*d) = false;
      A::peers(*d) = standardPeers();
      A::setStateLocked(*d, State::kReconnecting);
    }
    // While reconnecting, the re-assertion makes no router call and asks nothing; it only marks
    // the routes stale.
    A::reassertExitOnNodeChange(*d, conn, core::TunSetupResponse{});
    ASSERT_TRUE(A::waitTasks(*d, 5s));
    EXPECT_TRUE(exitCalls().empty());
    EXPECT_EQ(assignments(), 0u);
    {
      std::lock_guard<std::mutex> lk(A::mu(*d));
      EXPECT_TRUE(A::exitRoutesStale(*d));
      // For "gone", only peer-2 remains in the list.
      if (!listed) A::peers(*d) = {standardPeers()[1]};
      A::setStateLocked(*d, State::kRunning);
    }
    A::retryPendingExitAssignment(*d);
    if (listed) {
      EXPECT_EQ(exitCalls(), std::vector<std::string>{"router.SetExitNode 198.51.100.1"});
      EXPECT_EQ(activeIP(), kExitIP);
    } else {
      EXPECT_EQ(assignments(), 0u);
      EXPECT_EQ(exitCalls(),
                (std::vector<std::string>{"router.ClearExitNode", "router.ClearCountrySplit"}));
      EXPECT_EQ(activeIP(), "");
    }
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_FALSE(A::exitRoutesStale(*d));
  }
}

// The node reached through a name the lookups missed: before the full tunnel goes in, its
// address joins the bypass, first; when that fails, no full tunnel.
TEST_F(ExitClientTest, NodeAddressIsBypassedBeforeTheFullTunnel) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // No node address and an empty bypass, so only the dial can supply the address.
    A::currentCorvdIP(*d).reset();
    A::lastInfraBypass(*d).clear();
  }
  api::MeshNode n;
  n.ID = "node-a";
  n.SSHEndpointV4 = "node-a.example:22";
  n.Active = true;
  // The only candidate is reachable by a hostname endpoint, which the bypass lookups cannot
  // resolve.
  world.Selector()->SetCandidatesFromAPI({n});
  // No resolver answers: the refresh before the dial has only the resolvers' addresses.
  A::applyInfraBypass(*d, base::Context::Background(), "https://cp.example");
  // One refresh, and the node's address is not in it.
  ASSERT_EQ(world.log.Calls({"router.SetInfraBypass"}).size(), 1u);
  EXPECT_EQ(world.log.Calls({"router.SetInfraBypass"})[0].find(kNodeIP), std::string::npos);
  A::onMeshConnected(*d, conn, std::string(kNodeIP) + ":22");

  world.log.Clear();
  // The node's address comes first, ahead of the resolver addresses in this order.
  const std::string withNode =
      "router.SetInfraBypass 198.51.100.1,8.8.8.8,1.1.1.1,77.88.8.8,2001:4860:4860::8888,"
      "2606:4700:4700::1111,2a02:6b8::feed:ff";
  // Exactly this call fails, as a bypass without a default gateway would.
  world.log.FailOn(withNode, base::Error::New("infra bypass: get default gateway: no route"));
  // A failed bypass stops the apply before SetExitNode.
  ASSERT_FALSE(A::applyExitPeer(*d, conn, peerOf(kExitIP), A::ExitSource::kPush));
  EXPECT_EQ(world.log.Calls({"router.SetExitNode"}).size(), 0u);
  EXPECT_TRUE(logs.Has("exit-node: cannot keep the mesh node address outside the tunnel"));

  world.log.ClearFailures();
  world.log.Clear();
  // With failures cleared, the bypass goes in first, then the full tunnel.
  ASSERT_TRUE(A::applyExitPeer(*d, conn, peerOf(kExitIP), A::ExitSource::kPush));
  EXPECT_EQ(world.log.Calls({"router.SetInfraBypass", "router.SetExitNode"}),
            (std::vector<std::string>{withNode, "router.SetExitNode 198.51.100.1"}));
  // Every later list keeps it.
  world.log.Clear();
  A::reassertCachedInfraBypass(*d);
  // The first later bypass call still carries the node's address.
  EXPECT_NE(world.log.Calls({"router.SetInfraBypass"}).at(0).find(kNodeIP), std::string::npos);
}

// Two peers of one name: the error names both, through the status, and nothing is bound.
TEST_F(ExitClientTest, AmbiguousExitNameIsReported) {
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::peers(*d).push_back(Peer{.IP = "100.64.0.19", .Hostname = "exit-1", .IsExitNode = true});
  }
  const std::string want =
      "exit-node: peer hostname \"exit-1\" matches 2 peers in mesh peer-list (100.64.0.9, "
      "100.64.0.19); name the exit by its mesh IP";
  A::applyAdvertiseAndExit(*d, conn, request("exit-1"), core::TunSetupResponse{});
  EXPECT_EQ(errMsg(), want);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // Clearing the message shows that the retry sets it again on its own.
    A::errMsg(*d).clear();
  }
  A::retryPendingExitAssignment(*d);
  EXPECT_EQ(errMsg(), want);
  // The same message reaches Status().ErrorMessage, and nothing is asked or bound.
  EXPECT_EQ(d->Status().ErrorMessage, want);
  EXPECT_EQ(assignments(), 0u);
  EXPECT_TRUE(exitCalls().empty());
}

// An apply whose router call spans Down and Up belongs to the ended connection: the teardown
// waits for that call and takes the routes back after it, and the apply records nothing on
// the new connection, which starts no monitor either.
TEST_F(ExitClientTest, ApplyAcrossDownAndUpStoresNothing) {
  // With fallback on, a successful apply would also start a monitor.
  fallback = true;
  auto latch = std::make_shared<LatchRouter>(world.log);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::router(*d) = latch;
    A::fallbackEnabled(*d) = true;
  }
  // The apply blocks inside the latch's SetExitNode and must end up reporting failure.
  std::thread apply(
      [&] { EXPECT_FALSE(A::applyExitPeer(*d, conn, peerOf(kExitIP), A::ExitSource::kPush)); });
  ASSERT_TRUE(latch->entered.Wait(base::Context::Background(), 5s));
  // The route fence's connection token while the apply is still inside the router.
  const uint64_t gen = A::routeFence(*d).TokenLocked().conn;
  auto fresh = std::make_shared<fakes::FakeRouter>(world.log);
  ConnRef next;
  // The teardown runs on its own thread because it waits for the blocked router call.
  std::thread teardown([&] { next = nextConnection(fresh); });
  // The teardown has ended the connection's changes and waits for the one in the router.
  for (int i = 0; i < 1000 && A::routeFence(*d).TokenLocked().conn == gen; i++) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(A::routeFence(*d).TokenLocked().conn, gen);
  // Only calls made after the release are compared below.
  world.log.Clear();
  latch->release.Fire();
  apply.join();
  teardown.join();
  // After the release the only router calls are the teardown's Cleanup and ClearInfraBypass.
  EXPECT_EQ(world.log.Calls({"router."}),
            (std::vector<std::string>{"router.Cleanup", "router.ClearInfraBypass"}));
  EXPECT_EQ(activeIP(), "");
  EXPECT_TRUE(world.Monitors().empty());

  // The new connection's own exit is unaffected and binds as usual.
  ASSERT_TRUE(A::applyExitPeer(*d, next, peerOf(kExitIP), A::ExitSource::kPush));
  EXPECT_EQ(activeIP(), kExitIP);
  EXPECT_EQ(world.Monitors().size(), 1u);
}

// A monitor of an ended connection that fires late finds itself gone.
TEST_F(ExitClientTest, OldMonitorFiringAfterUpChangesNothing) {
  fallback = true;
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::fallbackEnabled(*d) = true;
  }
  // With fallback enabled, a bind started from a reply starts a monitor.
  ASSERT_TRUE(A::applyExitPeer(*d, conn, peerOf(kExitIP), A::ExitSource::kReply));
  ASSERT_EQ(world.Monitors().size(), 1u);
  auto old = world.Monitors()[0];
  // A new connection with its own router and its own bind gives a second monitor.
  ConnRef next = nextConnection(std::make_shared<fakes::FakeRouter>(world.log));
  ASSERT_TRUE(A::applyExitPeer(*d, next, peerOf(kExitIP), A::ExitSource::kReply));
  ASSERT_EQ(world.Monitors().size(), 2u);

  world.log.Clear();
  // The old monitor's trigger and recovery are fired directly; their tasks are waited for before
  // checking that nothing changed.
  old->config.OnTrigger();
  old->config.OnRecovery();
  A::waitTasks(*d, 5s);
  EXPECT_EQ(activeIP(), kExitIP);
  EXPECT_TRUE(exitCalls().empty());
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    EXPECT_FALSE(A::fallbackTriggered(*d));
  }
  // The current one acts.
  world.Monitors()[1]->config.OnTrigger();
  EXPECT_EQ(activeIP(), "");
  EXPECT_EQ(world.log.Count("router.ClearExitNode"), 1u);
  std::lock_guard<std::mutex> lk(A::mu(*d));
  EXPECT_TRUE(A::fallbackTriggered(*d));
  ASSERT_TRUE(A::pendingExitPeer(*d));
  EXPECT_EQ(A::pendingExitPeer(*d)->ClientIP, kExitIP);
}

}  // namespace
}  // namespace vover::daemon
