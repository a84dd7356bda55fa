// nft's chain listing and the records of an offered exit's changes are read back from outside:
// no input may crash their readers, a blocker found is printable, and a record that decodes
// encodes to one that decodes to the same record (the clean-up after a crash depends on it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exithost/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vover::exithost;
  std::string text(reinterpret_cast<const char*>(data), size);
  ForeignDrop fd = FindForeignForwardDrop(text);
  for (char c : fd.blocker + fd.hint) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  if (auto j = DecodeJournal(text)) {
    auto again = DecodeJournal(EncodeJournal(*j));
    if (!again || !(*again == *j)) std::abort();
  }
  if (auto r = DecodeSysctlRecord(text)) {
    auto again = DecodeSysctlRecord(EncodeSysctlRecord(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  (void)UfwSkipped(text);
  (void)UfwListsRouteAllow(text, "in", "zelk");
  return 0;
}
