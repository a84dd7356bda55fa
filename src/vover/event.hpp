#pragma once

// The records of the event bus and of the local API's event stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/time.hpp"

namespace vover::daemon {

enum class State {
  kStopped,
  kConnecting,
  kConfiguring,
  kRunning,
  kReconnecting,
  kSwitchingNode,
  kError
};

// "stopped", "connecting", "configuring", "running", "reconnecting", "switching_node", "error".
std::string_view StateName(State s);

inline constexpr std::string_view kEventStateChanged = "state_changed";
inline constexpr std::string_view kEventSessionTerminated = "session_terminated";
inline constexpr std::string_view kEventPeerJoined = "peer_joined";
inline constexpr std::string_view kEventPeerLeft = "peer_left";

struct StateChangedData {
  State from = State::kStopped;
  State to = State::kStopped;
};

struct SessionTerminatedData {
  std::string reason;
};

// A record received from the node, passed on as it came: one JSON object as text.
struct RawEventData {
  std::string json;
};

using EventData = std::variant<StateChangedData, SessionTerminatedData, RawEventData>;

struct Event {
  std::string type;
  EventData data;
  base::Time time;
  // Order of emission, given by the bus; not part of the JSON.
  uint64_t seq = 0;
};

// {"type": ..., "data": {...}, "time": ...} as one compact line.
base::Result<std::string> EncodeEvent(const Event& ev);

}  // namespace vover::daemon
