// The state file is read at every start: no input may crash the loader, and whatever it accepts
// must save to a file that loads back and saves to the same text, or the next start would lose it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vover/state/persistent_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vover::daemon::PersistentState;
  std::string text(reinterpret_cast<const char*>(data), size);
  PersistentState st;
  if (vover::daemon::UnmarshalPersistentState(text, st)) return 0;
  std::string saved = vover::daemon::MarshalPersistentState(st);
  PersistentState again;
  if (vover::daemon::UnmarshalPersistentState(saved, again)) std::abort();
  if (vover::daemon::MarshalPersistentState(again) != saved) std::abort();
  return 0;
}
