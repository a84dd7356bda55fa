#pragma once

// nf_tables set elements (nfnetlink batch, NFT_MSG_DELSETELEM / NFT_MSG_NEWSETELEM) for
// interval sets of addresses, and the reading of the kernel's answers to such a batch. The
// whole batch is one kernel transaction: emptying a set and filling it again in one batch
// leaves the packet path with the old elements or the new ones, never with neither.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "netlink/message.hpp"

namespace vover::netlink {

// One interval of addresses of a family, both ends included, as address bytes in network
// order (only the first 4 used for IPv4).
struct AddrInterval {
  std::array<uint8_t, 16> lo{}, hi{};
};

// Prefixes of one family as the sorted, disjoint intervals an interval set holds: overlapping,
// nested and adjacent prefixes become one interval (what nft's auto-merge leaves in the
// kernel). A prefix of the other family or an invalid one is an error (kInvalid).
base::Result<std::vector<AddrInterval>> MergeIntervals(bool v6,
                                                       std::span<const base::Prefix> prefixes);

// One element as the kernel stores it for an interval set: a start key, or the key one past
// the end of an interval with NFT_SET_ELEM_INTERVAL_END. An interval that reaches the top of
// the address space has no end element; its start carries the open-interval mark nft keeps
// in the element's user data. An empty set filled from scratch gets an end element at
// address zero when the first interval starts above it, as nft does.
struct NftIntervalElem {
  std::array<uint8_t, 16> key{};
  bool end = false;
  bool open = false;
  auto operator<=>(const NftIntervalElem&) const = default;
};
std::vector<NftIntervalElem> IntervalElements(bool v6, std::span<const AddrInterval> intervals);

// The dump of a set's elements (NFT_MSG_GETSETELEM), and the elements of one reply message
// appended to out. A message of another type, an element without a key or a key that is not
// an address of the family is malformed (kInvalid).
Message EncodeSetElemDump(uint8_t nfproto, std::string_view table, std::string_view set);
base::Error DecodeSetElems(const MessageView& m, bool v6, std::vector<NftIntervalElem>& out);

// What turns the elements a set holds into the wanted ones: both lists sorted, each element
// in one of them at most once.
struct NftElemDelta {
  std::vector<NftIntervalElem> del, add;
};
NftElemDelta DiffElements(std::vector<NftIntervalElem> have, std::vector<NftIntervalElem> want);

// The ruleset's generation: every committed nf_tables change, anyone's, moves it on.
Message EncodeGetGen();
// The reply (NFT_MSG_NEWGEN with NFTA_GEN_ID); malformed (kInvalid) otherwise.
base::Result<uint32_t> DecodeGen(const MessageView& m);

// A batch under construction: begin, the commands, end.
class NftSetBatch {
 public:
  // genid: the kernel refuses the whole batch (ERESTART) when the ruleset has moved past it.
  explicit NftSetBatch(std::optional<uint32_t> genid = std::nullopt);

  // Empties a set: NFT_MSG_DELSETELEM with no element list.
  void FlushSet(uint8_t nfproto, std::string_view table, std::string_view set);
  // Adds the prefixes to an address set with "flags interval" (ipv4_addr or ipv6_addr, by v6),
  // merged into intervals first; as many NFT_MSG_NEWSETELEM messages as the attribute length
  // limit needs. Nothing is appended when a prefix is refused.
  base::Error AddPrefixes(uint8_t nfproto, std::string_view table, std::string_view set, bool v6,
                          std::span<const base::Prefix> prefixes);
  // Elements as they are (NFT_MSG_NEWSETELEM, or NFT_MSG_DELSETELEM when del).
  void PutElements(uint8_t nfproto, std::string_view table, std::string_view set, bool v6,
                   std::span<const NftIntervalElem> elems, bool del = false);

  // Closes the batch. The last command asks for an acknowledgement; the kernel answers a
  // batch only after it has committed or aborted all of it, so that answer ends the replies.
  // Sequence numbers are set by NumberBatch before sending.
  std::vector<uint8_t> Finish();
  // Commands so far (begin and end not counted).
  size_t Commands() const { return commands_; }

 private:
  size_t beginMessage(uint16_t msg, uint16_t flags, uint8_t nfproto);
  void endMessage(size_t start);
  void putAttr(uint16_t type, const void* data, size_t len);
  size_t beginNested(uint16_t type);
  void endNested(size_t mark);
  void putElem(const NftIntervalElem& e, size_t keyLen);

  std::vector<uint8_t> b_;
  size_t commands_ = 0;
  size_t lastCommand_ = 0;  // offset of the last command's header
};

// Numbers a finished batch's messages firstSeq, firstSeq+1, ... in place. Malformed framing
// (kInvalid) when the bytes are not a whole batch or no message asks for an ack.
struct NftBatchNumbers {
  uint32_t lastSeq = 0;  // the last message asking for an ack: its answer ends the replies
  uint32_t count = 0;    // messages, begin and end included
};
base::Result<NftBatchNumbers> NumberBatch(std::span<uint8_t> batch, uint32_t firstSeq);

// The kernel's answers to one batch read so far. Errors come for each refused command, and
// for the whole batch with the number of its begin message when the commit fails.
struct NftBatchReplies {
  uint32_t firstSeq = 0;  // the begin message
  uint32_t lastSeq = 0;   // the message whose answer ends the replies
  bool done = false;
  base::Error err;  // the first refusal
};
// Reads one datagram of answers. Messages outside the batch's numbers are left alone (an
// earlier request's late answers). Malformed framing is an error of its own.
base::Error ReadNftBatchReplies(const uint8_t* data, size_t len, NftBatchReplies& r);

}  // namespace vover::netlink
