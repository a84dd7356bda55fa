// Texts from outside parsed by the toolkit: times, durations, addresses, prefixes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/duration.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes are viewed, not copied, as one text that may hold NUL or any other byte and has no
  // terminator.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each formatter below runs only on a value its parser accepted, so it only ever sees values
  // that parsing can produce.
  if (auto t = vover::base::Time::Parse(text)) (void)t->Format();
  if (auto d = vover::base::ParseDuration(text)) (void)vover::base::FormatDuration(*d);
  if (auto a = vover::base::Addr::Parse(text)) (void)a->String();
  if (auto p = vover::base::Prefix::Parse(text)) (void)p->Masked().String();
  (void)vover::base::AddrPort::Parse(text);
  (void)vover::base::Quote(text);
  (void)vover::base::Truncate(text, 7);
  return 0;
}
