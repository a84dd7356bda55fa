/*
 * Tests the daemon's event bus and the JSON forms of its events, states and peer records, using a
 * fake world and a log capture. Each bus test builds a daemon from the fake world's components and
 * subscribes channels. It then changes state under the daemon's mutex through the test access shim
 * and drains the channels without blocking to see what arrived. The remaining tests check event
 * encoding, state names, peer record JSON and the one-shot switchover flag.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/json_decode.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "vover/daemon.hpp"
#include "vover/event.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;

// Builds a daemon wired only to the fake world's components; tests that need a fake clock build
// their own options instead.
std::unique_ptr<Daemon> newDaemon(fakes::FakeWorld& world) {
  DaemonOptions o;
  o.components = world.Components();
  return Daemon::New("", std::move(o));
}

// Collects only what is already buffered, stopping at the first empty TryRecv, so it never waits
// for later events.
std::vector<Event> drain(const base::Chan<Event>& ch) {
  std::vector<Event> out;
  while (auto ev = ch.TryRecv()) out.push_back(*ev);
  return out;
}

TEST(EventBusTest, SilentSubscriberKeepsFirst64AndLosesTheRestAlone) {
  fakes::FakeWorld world;
  auto d = newDaemon(world);
  fakes::LogCapture logs;
  auto silent = d->Subscribe();
  auto reader = d->Subscribe();
  std::vector<Event> read;
  // The loop alternates between two states to produce 70 events. The reader is emptied in every
  // iteration, so its buffer never fills. The silent channel fills at 64, so each of the remaining
  // 6 events is dropped for it alone.
  for (int i = 0; i < 70; i++) {
    // setStateLocked expects the caller to hold the daemon mutex, so each transition takes the
    // lock first.
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, i % 2 == 0 ? State::kConnecting : State::kRunning);
    for (auto& ev : drain(reader)) read.push_back(ev);
  }
  EXPECT_EQ(read.size(), 70u);
  auto kept = drain(silent);
  ASSERT_EQ(kept.size(), 64u);
  // The first 64 in order: the dropped ones are the later ones.
  for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(kept[i].seq, read[i].seq);
  // One warning per dropped event, 70 - 64 = 6, and each warning names the event type, so the
  // second count matches.
  EXPECT_EQ(logs.Count(log::Level::kWarn, "subscriber buffer full, event dropped"), 6u);
  EXPECT_EQ(logs.Count("type=state_changed"), 6u);
  d->Unsubscribe(silent);
  d->Unsubscribe(reader);
}

TEST(EventBusTest, SameStateStillEmitsAndCarriesTheTime) {
  fakes::FakeWorld world;
  base::FakeClock clock;
  // This is 1700000000 s plus 5000 ns, and the event time must equal it exactly, so timestamps
  // come from the injected clock.
  clock.SetWall(base::Time::FromUnix(1700000000, 5000));
  DaemonOptions o;
  o.components = world.Components();
  o.clock = &clock;
  auto d = Daemon::New("", std::move(o));
  auto ch = d->Subscribe();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, State::kStopped);
  }
  auto evs = drain(ch);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "state_changed");
  auto data = std::get<StateChangedData>(evs[0].data);
  EXPECT_EQ(data.from, State::kStopped);
  EXPECT_EQ(data.to, State::kStopped);
  EXPECT_EQ(evs[0].time, base::Time::FromUnix(1700000000, 5000));
  d->Unsubscribe(ch);
}

TEST(EventBusTest, SubscriberSeesOnlyLaterEventsAndUnsubscribeCloses) {
  fakes::FakeWorld world;
  auto d = newDaemon(world);
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setStateLocked(*d, State::kConnecting);
  }
  // Subscribing after the switch to connecting yields an empty channel, so past events are not
  // replayed.
  auto ch = d->Subscribe();
  EXPECT_TRUE(drain(ch).empty());
  Event ev;
  ev.type = "session_terminated";
  ev.data = SessionTerminatedData{"session_limit"};
  // Unlike setStateLocked, emitEvent is called here without holding mu.
  A::emitEvent(*d, ev);  // without mu
  auto evs = drain(ch);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<SessionTerminatedData>(evs[0].data).reason, "session_limit");

  d->Unsubscribe(ch);
  EXPECT_TRUE(ch.Closed());
  // Emitting after the channel left the set touches nothing.
  A::emitEvent(*d, ev);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(EventBusTest, ErrorSetsMessageAndState) {
  fakes::FakeWorld world;
  auto d = newDaemon(world);
  auto ch = d->Subscribe();
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    A::setErrorLocked(*d, "creating mesh client: boom");
    EXPECT_EQ(A::errMsg(*d), "creating mesh client: boom");
    EXPECT_EQ(A::state(*d), State::kError);
  }
  auto evs = drain(ch);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<StateChangedData>(evs[0].data).to, State::kError);
  d->Unsubscribe(ch);
}

TEST(EventBusTest, SwitchoverFlagIsConsumedOnce) {
  fakes::FakeWorld world;
  auto d = newDaemon(world);
  EXPECT_FALSE(A::consumeSwitchoverPending(*d));
  // The flag is set directly through the shim; consuming it returns true once and clears it.
  A::switchoverPending(*d) = true;
  EXPECT_TRUE(A::consumeSwitchoverPending(*d));
  EXPECT_FALSE(A::consumeSwitchoverPending(*d));
}

TEST(EventEncodingTest, EventsAsJsonLines) {
  // Time zone is pinned to UTC so the encoded times are stable; 120000000 ns renders as .12, with
  // trailing zeros trimmed.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    Event ev;
    const char* want;
  };
  base::Time t = base::Time::FromUnix(1700000000, 120000000);
  // Raw data is parsed and written back compactly, as the peer_joined case shows by losing the
  // spaces in its input.
  std::vector<Case> cases = {
      {{"state_changed", StateChangedData{State::kConnecting, State::kSwitchingNode}, t, 0},
       R"({"type":"state_changed","data":{"from":"connecting","to":"switching_node"},)"
       R"("time":"2023-11-14T22:13:20.12Z"})"},
      {{"session_terminated", SessionTerminatedData{"team_deactivated"}, t, 0},
       R"({"type":"session_terminated","data":{"reason":"team_deactivated"},)"
       R"("time":"2023-11-14T22:13:20.12Z"})"},
      {{"peer_joined", RawEventData{R"({"ip": "100.100.0.7", "hostname": "laptop"})"}, t, 0},
       R"({"type":"peer_joined","data":{"ip":"100.100.0.7","hostname":"laptop"},)"
       R"("time":"2023-11-14T22:13:20.12Z"})"},
  };
  for (const auto& c : cases) {
    auto text = EncodeEvent(c.ev);
    ASSERT_TRUE(text) << text.Err().Message();
    EXPECT_EQ(*text, c.want);
  }
  // Raw data that is not valid JSON makes encoding fail rather than pass the text through.
  Event bad{"peer_left", RawEventData{"{not json"}, t, 0};
  EXPECT_FALSE(EncodeEvent(bad));
}

TEST(StateTest, Names) {
  std::vector<std::pair<State, const char*>> names = {
      {State::kStopped, "stopped"},
      {State::kConnecting, "connecting"},
      {State::kConfiguring, "configuring"},
      {State::kRunning, "running"},
      {State::kReconnecting, "reconnecting"},
      {State::kSwitchingNode, "switching_node"},
      {State::kError, "error"},
  };
  for (auto& [s, n] : names) EXPECT_EQ(StateName(s), n);
}

TEST(PeerRecordTest, JsonOmitsEmptyFields) {
  Peer p;
  p.IP = "100.100.0.2";
  // With only IP set, every empty string, false flag and empty list is left out of the object.
  EXPECT_EQ(base::DumpJson(ToJson(p)), R"({"ip":"100.100.0.2"})");
  p.IPv6 = "fd7a::2";
  p.Hostname = "h";
  p.NodeID = "n1";
  p.NodeHostname = "node-1";
  p.IsExitNode = true;
  p.AdvertisedSubnets = {"10.0.0.0/8"};
  EXPECT_EQ(base::DumpJson(ToJson(p)),
            R"({"ip":"100.100.0.2","ipv6":"fd7a::2","hostname":"h","node_id":"n1",)"
            R"("node_hostname":"node-1","is_exit_node":true,"advertised_subnets":["10.0.0.0/8"]})");
  // The third field is empty, so it is left out of the output.
  ExitPeerInfo e{"dev-1", "100.100.0.9", ""};
  EXPECT_EQ(base::DumpJson(ToJson(e)), R"({"device_id":"dev-1","client_ip":"100.100.0.9"})");
}

}  // namespace
}  // namespace vover::daemon
