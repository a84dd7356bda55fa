// The kernel's answers to an nf_tables batch as the batch reader takes them, a set's dump and
// the ruleset generation as their decoders take them, and the numbering of a batch given
// arbitrary bytes (it walks the framing it is handed).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netlink/nft_set_codec.hpp"

namespace nl = vover::netlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose where the batch's numbers lie, so that answers match them.
  nl::NftBatchReplies r;
  r.firstSeq = data[0];
  r.lastSeq = r.firstSeq + data[1];
  // Split the rest into two datagrams, as answers may come in several.
  const uint8_t* rest = data + 2;
  const size_t n = size - 2;
  (void)nl::ReadNftBatchReplies(rest, n / 2, r);
  (void)nl::ReadNftBatchReplies(rest + n / 2, n - n / 2, r);
  std::vector<uint8_t> copy(rest, rest + n);
  (void)nl::NumberBatch(copy, 1);
  // A set's dump, read as either family; what decodes must encode again.
  std::vector<nl::MessageView> msgs;
  (void)nl::SplitMessages(rest, n, msgs);
  for (const auto& m : msgs) {
    (void)nl::DecodeGen(m);
    for (bool v6 : {false, true}) {
      std::vector<nl::NftIntervalElem> elems;
      (void)nl::DecodeSetElems(m, v6, elems);
      nl::NftSetBatch b;
      b.PutElements(1, "t", "s", v6, elems);
      (void)nl::DiffElements(elems, {});
    }
  }
  return 0;
}
