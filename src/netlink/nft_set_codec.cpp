/*
 * Builds nf_tables interval-set elements from address prefixes and writes them, together with set
 * flushes, into one nfnetlink batch framed by begin and end control messages; it also numbers that
 * batch and reads the kernel's answers to it. Prefixes go through MergeIntervals, then
 * IntervalElements, then NftSetBatch::PutElements, which spreads the elements over as many
 * messages as the attribute length limit needs. Finish marks the last command for an
 * acknowledgement and appends the end message, NumberBatch writes the sequence numbers in place,
 * and ReadNftBatchReplies watches answers in that number range until the acknowledged one arrives.
 * DecodeSetElems reads dumped elements, and DiffElements compares them with the wanted ones.
 */
#include "netlink/nft_set_codec.hpp"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "base/byteorder.hpp"

namespace vover::netlink {

namespace {

// The nfgenmsg after every nfnetlink header: a family byte, a version byte, then a 16-bit
// big-endian resource id, which only the batch begin and end fill in.
constexpr size_t kNfgenLen = 4;  // struct nfgenmsg
// An attribute's length is 16 bits: the element list of one message stays below it.
constexpr size_t kMaxElemList = 64000;
// nft's own user-data record of an element (libnftnl's NFTNL_UDATA_SET_ELEM_FLAGS holding
// NFTNL_SET_ELEM_F_INTERVAL_OPEN): tells nft that a start without an end runs to the top.
constexpr uint8_t kUdataElemFlags = 1;
// A bit in that record's 32-bit host-order value; DecodeSetElems tests only this bit.
constexpr uint32_t kUdataIntervalOpen = 1;

using Bytes = std::array<uint8_t, 16>;

bool lessBytes(const Bytes& a, const Bytes& b, size_t n) {
  return std::memcmp(a.data(), b.data(), n) < 0;
}

bool allOnes(const Bytes& a, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (a[i] != 0xff) return false;
  }
  return true;
}

// With n = 4 only the first four bytes count; the bytes an IPv4 key leaves unused are not looked
// at.
bool allZero(const Bytes& a, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (a[i] != 0) return false;
  }
  return true;
}

// a + 1; a must not be all ones.
Bytes plusOne(Bytes a, size_t n) {
  for (size_t i = n; i-- > 0;) {
    if (++a[i] != 0) break;
  }
  return a;
}

}  // namespace

// Each prefix becomes the range [lo, hi] of the addresses it covers. The ranges are sorted by lo,
// so merging only has to compare each range with the last one kept.
base::Result<std::vector<AddrInterval>> MergeIntervals(bool v6,
                                                       std::span<const base::Prefix> prefixes) {
  const size_t n = v6 ? 16 : 4;
  std::vector<AddrInterval> in;
  in.reserve(prefixes.size());
  for (const base::Prefix& p : prefixes) {
    if (!p.Valid() || p.Address().Is6() != v6) {
      return base::Error::New(v6 ? "nft set: not an IPv6 prefix" : "nft set: not an IPv4 prefix",
                              base::ErrorKind::kInvalid);
    }
    AddrInterval iv;
    const uint8_t* a = p.Address().Data();
    const int bits = p.Bits();
    for (size_t i = 0; i < n; i++) {
      const int keep = std::clamp(bits - static_cast<int>(8 * i), 0, 8);
      const auto mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
      iv.lo[i] = a[i] & mask;
      iv.hi[i] = static_cast<uint8_t>(iv.lo[i] | static_cast<uint8_t>(~mask));
    }
    in.push_back(iv);
  }
  // Only lo is compared, so ranges with equal starts may come out in either order; the merge below
  // keeps the larger hi either way.
  std::sort(in.begin(), in.end(),
            [n](const AddrInterval& x, const AddrInterval& y) { return lessBytes(x.lo, y.lo, n); });
  // Merged in place: a long list is not held twice.
  size_t kept = 0;
  for (size_t i = 0; i < in.size(); i++) {
    if (kept > 0) {
      AddrInterval& cur = in[kept - 1];
      // Overlapping or adjacent: one interval.
      if (allOnes(cur.hi, n) || !lessBytes(plusOne(cur.hi, n), in[i].lo, n)) {
        // A nested range leaves cur.hi as it is.
        if (lessBytes(cur.hi, in[i].hi, n)) cur.hi = in[i].hi;
        continue;
      }
    }
    // A gap before in[i]: it starts a new kept range; kept never passes i, so nothing unread is
    // overwritten.
    in[kept++] = in[i];
  }
  in.resize(kept);
  // Many prefixes can collapse into a few ranges, so the spare capacity is given back.
  in.shrink_to_fit();
  return in;
}

std::vector<NftIntervalElem> IntervalElements(bool v6, std::span<const AddrInterval> intervals) {
  const size_t n = v6 ? 16 : 4;
  std::vector<NftIntervalElem> out;
  // Two elements per range plus the possible leading end element at zero.
  out.reserve(intervals.size() * 2 + 1);
  // An empty input yields no elements at all, not even the leading end element.
  if (!intervals.empty() && !allZero(intervals.front().lo, n)) {
    out.push_back(NftIntervalElem{Bytes{}, /*end=*/true, /*open=*/false});
  }
  for (const AddrInterval& iv : intervals) {
    // hi + 1 would wrap here, so such a range gets no end element and its start carries the open
    // mark instead.
    const bool open = allOnes(iv.hi, n);
    out.push_back(NftIntervalElem{iv.lo, false, open});
    if (!open) out.push_back(NftIntervalElem{plusOne(iv.hi, n), true, false});
  }
  return out;
}

NftSetBatch::NftSetBatch(std::optional<uint32_t> genid) {
  b_.reserve(4096);
  // The begin message is finished at once and is not counted in commands_, so Finish only ever
  // flags a real command.
  size_t m = beginMessage(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, AF_UNSPEC);
  if (genid) {
    uint8_t v[4];
    // The generation id goes in big-endian, as DecodeGen reads it.
    base::StoreBE32(v, *genid);
    putAttr(NFNL_BATCH_GENID, v, sizeof v);
  }
  endMessage(m);
}

Message EncodeGetGen() {
  Message m(static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN), 0);
  // The header carries family AF_UNSPEC and version 0; the request has no attributes.
  uint8_t* h = m.PutHeader(kNfgenLen);
  h[0] = AF_UNSPEC;
  h[1] = NFNETLINK_V0;
  return m;
}

base::Result<uint32_t> DecodeGen(const MessageView& m) {
  if (m.type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN)) {
    return Malformed("not a generation message");
  }
  if (m.payloadLen < kNfgenLen) return Malformed("generation message without its header");
  AttrTable<NFTA_GEN_MAX + 1> t;
  // The attributes start after the nfgenmsg; the payload length check above keeps the subtraction
  // from wrapping.
  if (auto err = ParseAttrs(m.payload + kNfgenLen, m.payloadLen - kNfgenLen, t)) return err;
  const Attr* id = t.Get(NFTA_GEN_ID);
  if (id == nullptr || id->len != 4) return Malformed("generation id");
  return base::LoadBE32(id->data);
}

// Returns the message's offset rather than a pointer, because later appends can move b_;
// endMessage needs the offset to patch the length once all attributes are in.
size_t NftSetBatch::beginMessage(uint16_t msg, uint16_t flags, uint8_t nfproto) {
  const size_t start = b_.size();
  // The new bytes are zeroed, so the length stays 0 until endMessage and the sequence and port id
  // stay 0 until NumberBatch fills them.
  b_.resize(start + kHeaderLen + kNfgenLen, 0);
  uint8_t* h = b_.data() + start;
  const bool control = msg == NFNL_MSG_BATCH_BEGIN || msg == NFNL_MSG_BATCH_END;
  // Batch begin and end carry their bare type; every other message gets the nf_tables subsystem in
  // the high byte, e.g. (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM.
  const auto type = static_cast<uint16_t>(control ? msg : (NFNL_SUBSYS_NFTABLES << 8) | msg);
  base::StoreHost16(h + 4, type);
  base::StoreHost16(h + 6, flags);
  h[kHeaderLen] = nfproto;
  h[kHeaderLen + 1] = NFNETLINK_V0;
  // A batch's begin and end name the subsystem the batch is for.
  if (control) base::StoreBE16(h + kHeaderLen + 2, NFNL_SUBSYS_NFTABLES);
  return start;
}

void NftSetBatch::endMessage(size_t start) {
  // Every append is padded to 4 bytes, so the length written here is already aligned, and
  // NumberBatch can step by it.
  base::StoreHost32(b_.data() + start, static_cast<uint32_t>(b_.size() - start));
}

// The header records the unpadded length, while the buffer grows by the padded size with zero
// fill. A table name "filter" is 7 bytes with its NUL, so the header says 11 and 12 bytes are
// appended.
void NftSetBatch::putAttr(uint16_t type, const void* data, size_t len) {
  const size_t off = b_.size();
  b_.resize(off + Align4(kAttrHeaderLen + len), 0);
  base::StoreHost16(b_.data() + off, static_cast<uint16_t>(kAttrHeaderLen + len));
  base::StoreHost16(b_.data() + off + 2, type);
  if (len > 0) std::memcpy(b_.data() + off + kAttrHeaderLen, data, len);
}

// Writes an empty header flagged NLA_F_NESTED; endNested later rewrites its length over whatever
// was appended after it.
size_t NftSetBatch::beginNested(uint16_t type) {
  const size_t off = b_.size();
  putAttr(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return off;
}

void NftSetBatch::endNested(size_t mark) {
  // The length is a 16-bit field covering everything appended since the mark, which is why
  // PutElements caps each element list at kMaxElemList.
  base::StoreHost16(b_.data() + mark, static_cast<uint16_t>(b_.size() - mark));
}

void NftSetBatch::FlushSet(uint8_t nfproto, std::string_view table, std::string_view set) {
  const size_t m = beginMessage(NFT_MSG_DELSETELEM, NLM_F_REQUEST, nfproto);
  // The temporary string provides a NUL-terminated copy and lives until the end of the statement;
  // size() + 1 includes that NUL.
  putAttr(NFTA_SET_ELEM_LIST_TABLE, std::string(table).c_str(), table.size() + 1);
  putAttr(NFTA_SET_ELEM_LIST_SET, std::string(set).c_str(), set.size() + 1);
  endMessage(m);
  // The offset is kept so that Finish can set NLM_F_ACK on whichever command came last.
  lastCommand_ = m;
  commands_++;
}

// One element written in place: its list entry, the key nest with the value, and the flags or
// the user data (the element is built here often enough for the appends to show).
void NftSetBatch::putElem(const NftIntervalElem& e, size_t keyLen) {
  // Sizes worked inward to outward. An IPv4 start without extras: value 8, key nest 12, total 16.
  // An IPv6 open start: value 20, key nest 24, user data 12, total 40. Every part is a multiple of
  // 4, so no padding is needed between them.
  const size_t valueLen = kAttrHeaderLen + keyLen;  // keys are 4 or 16 bytes: aligned
  const size_t keyNest = kAttrHeaderLen + valueLen;
  const size_t extra = e.end ? kAttrHeaderLen + 4 : e.open ? kAttrHeaderLen + 8 : 0;
  const size_t total = kAttrHeaderLen + keyNest + extra;
  const size_t off = b_.size();
  b_.resize(off + total);
  uint8_t* p = b_.data() + off;
  auto header = [&p](size_t len, uint16_t type) {
    base::StoreHost16(p, static_cast<uint16_t>(len));
    base::StoreHost16(p + 2, type);
    p += kAttrHeaderLen;
  };
  // The outer list entry's length is total, so the nested lengths written below all fit inside it.
  header(total, NFTA_LIST_ELEM | NLA_F_NESTED);
  header(keyNest, NFTA_SET_ELEM_KEY | NLA_F_NESTED);
  header(valueLen, NFTA_DATA_VALUE);
  std::memcpy(p, e.key.data(), keyLen);
  p += keyLen;
  if (e.end) {
    // The flags value is big-endian, unlike the host-order netlink headers.
    header(kAttrHeaderLen + 4, NFTA_SET_ELEM_FLAGS);
    base::StoreBE32(p, NFT_SET_ELEM_INTERVAL_END);
  } else if (e.open) {
    // One user-data record: type byte, length byte 4, and a 4-byte host-order value, 6 bytes in
    // all. The attribute length says 10, and the two padding bytes fill out the 12 that were
    // reserved.
    header(kAttrHeaderLen + 6, NFTA_SET_ELEM_USERDATA);
    p[0] = kUdataElemFlags;
    p[1] = 4;
    base::StoreHost32(p + 2, kUdataIntervalOpen);
    p[6] = p[7] = 0;  // padding
  }
}

base::Error NftSetBatch::AddPrefixes(uint8_t nfproto, std::string_view table, std::string_view set,
                                     bool v6, std::span<const base::Prefix> prefixes) {
  // Merging happens before anything is appended, so a refused prefix returns here and leaves the
  // batch as it was.
  auto intervals = MergeIntervals(v6, prefixes);
  if (!intervals) return intervals.Err();
  PutElements(nfproto, table, set, v6, IntervalElements(v6, *intervals));
  return {};
}

void NftSetBatch::PutElements(uint8_t nfproto, std::string_view table, std::string_view set,
                              bool v6, std::span<const NftIntervalElem> elems, bool del) {
  const size_t keyLen = v6 ? 16 : 4;
  // Largest element: list entry, key nest, value, flags or user data.
  const size_t maxElem = 3 * kAttrHeaderLen + Align4(keyLen) + kAttrHeaderLen + 8;
  // Room for the elements plus about 64 bytes of header, table and set names for each message the
  // list will need, estimated as bytes / kMaxElemList + 1.
  b_.reserve(b_.size() + elems.size() * maxElem + (elems.size() * maxElem / kMaxElemList + 1) * 64);
  const uint16_t msg = del ? NFT_MSG_DELSETELEM : NFT_MSG_NEWSETELEM;
  const uint16_t flags = del ? NLM_F_REQUEST : NLM_F_REQUEST | NLM_F_CREATE;
  size_t i = 0;
  // An empty elems appends no message and leaves commands_ unchanged.
  while (i < elems.size()) {
    const size_t m = beginMessage(msg, flags, nfproto);
    putAttr(NFTA_SET_ELEM_LIST_TABLE, std::string(table).c_str(), table.size() + 1);
    putAttr(NFTA_SET_ELEM_LIST_SET, std::string(set).c_str(), set.size() + 1);
    const size_t list = beginNested(NFTA_SET_ELEM_LIST_ELEMENTS);
    // b_.size() - list is the nest length so far, its own header included. An element is added
    // only while the largest possible one still fits under kMaxElemList; a fresh nest is 4 bytes,
    // so each message takes at least one element.
    while (i < elems.size() && b_.size() - list + maxElem <= kMaxElemList) {
      putElem(elems[i++], keyLen);
    }
    endNested(list);
    endMessage(m);
    lastCommand_ = m;
    commands_++;
  }
}

Message EncodeSetElemDump(uint8_t nfproto, std::string_view table, std::string_view set) {
  Message m(static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM), NLM_F_DUMP);
  uint8_t* h = m.PutHeader(kNfgenLen);
  h[0] = nfproto;
  h[1] = NFNETLINK_V0;
  m.PutString(NFTA_SET_ELEM_LIST_TABLE, table);
  m.PutString(NFTA_SET_ELEM_LIST_SET, set);
  return m;
}

base::Error DecodeSetElems(const MessageView& m, bool v6, std::vector<NftIntervalElem>& out) {
  // The type must be the nf_tables element message; any other reply type is malformed here.
  if (m.type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM)) {
    return Malformed("not a set element message");
  }
  if (m.payloadLen < kNfgenLen) return Malformed("set element message without its header");
  AttrTable<NFTA_SET_ELEM_LIST_MAX + 1> t;
  if (auto err = ParseAttrs(m.payload + kNfgenLen, m.payloadLen - kNfgenLen, t)) return err;
  const Attr* list = t.Get(NFTA_SET_ELEM_LIST_ELEMENTS);
  // A message with no element list adds nothing and is not an error.
  if (list == nullptr) return {};
  const size_t keyLen = v6 ? 16 : 4;
  return ForEachAttr(list->data, list->len, [&](const Attr& a) -> base::Error {
    // Entries of other types in the list are skipped.
    if (a.type != NFTA_LIST_ELEM) return {};
    AttrTable<NFTA_SET_ELEM_MAX + 1> et;
    if (auto err = ParseAttrs(a.data, a.len, et)) return err;
    const Attr* key = et.Get(NFTA_SET_ELEM_KEY);
    if (key == nullptr) return Malformed("set element without a key");
    AttrTable<NFTA_DATA_MAX + 1> kt;
    if (auto err = ParseAttrs(key->data, key->len, kt)) return err;
    const Attr* value = kt.Get(NFTA_DATA_VALUE);
    // The key length must match the family (4 or 16 bytes), so an IPv4 set read as IPv6 is
    // malformed rather than misread.
    if (value == nullptr || value->len != keyLen) return Malformed("set element key length");
    NftIntervalElem e;
    std::memcpy(e.key.data(), value->data, keyLen);
    if (const Attr* f = et.Get(NFTA_SET_ELEM_FLAGS)) {
      if (f->len != 4) return Malformed("set element flags length");
      e.end = (base::LoadBE32(f->data) & NFT_SET_ELEM_INTERVAL_END) != 0;
    }
    if (const Attr* ud = et.Get(NFTA_SET_ELEM_USERDATA)) {
      // nft's records: type, length, value; only the open-interval mark matters here.
      for (size_t off = 0; off + 2 <= ud->len;) {
        const uint8_t type = ud->data[off], len = ud->data[off + 1];
        if (off + 2 + len > ud->len) break;
        if (type == kUdataElemFlags && len == 4) {
          e.open = (base::LoadHost32(ud->data + off + 2) & kUdataIntervalOpen) != 0;
        }
        off += 2 + len;
      }
    }
    // Elements are appended and out is never cleared, so the messages of a multi-message dump add
    // up in one vector.
    out.push_back(e);
    return {};
  });
}

// Both lists are sorted by operator<=> (key, then end, then open) and deduplicated, and
// set_difference runs in both directions. An element that differs only in end or open therefore
// appears in both del and add.
NftElemDelta DiffElements(std::vector<NftIntervalElem> have, std::vector<NftIntervalElem> want) {
  // The lists a load builds are sorted already; a dump's order is the kernel's.
  for (auto* v : {&have, &want}) {
    // Sorting is skipped when the list is already in order.
    if (!std::is_sorted(v->begin(), v->end())) std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  NftElemDelta d;
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(),
                      std::back_inserter(d.del));
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(),
                      std::back_inserter(d.add));
  return d;
}

std::vector<uint8_t> NftSetBatch::Finish() {
  // With no command, no message asks for an acknowledgement, and NumberBatch refuses the batch.
  if (commands_ > 0) {
    uint8_t* h = b_.data() + lastCommand_;
    // The flags sit at byte 6 of the header; the ack bit is added to the flags already there.
    base::StoreHost16(h + 6, static_cast<uint16_t>(base::LoadHost16(h + 6) | NLM_F_ACK));
  }
  size_t m = beginMessage(NFNL_MSG_BATCH_END, NLM_F_REQUEST, AF_UNSPEC);
  endMessage(m);
  return std::move(b_);
}

// Walks the headers, writes each sequence number at byte 8, and steps by the aligned length. If
// several messages ask for an ack, the last one wins. Example: firstSeq 100 with begin, two
// commands and end gives 100..103, lastSeq 102 and count 4.
base::Result<NftBatchNumbers> NumberBatch(std::span<uint8_t> batch, uint32_t firstSeq) {
  size_t off = 0;
  uint32_t seq = firstSeq;
  std::optional<uint32_t> acked;
  while (off < batch.size()) {
    if (batch.size() - off < kHeaderLen) return Malformed("batch ends inside a header");
    uint8_t* h = batch.data() + off;
    const uint32_t len = base::LoadHost32(h);
    // The length is checked before anything is written, so a bad length cannot lead to a write
    // past the span.
    if (len < kHeaderLen || len > batch.size() - off) return Malformed("batch message length");
    base::StoreHost32(h + 8, seq);
    if (base::LoadHost16(h + 6) & NLM_F_ACK) acked = seq;
    seq++;
    off += Align4(len);
  }
  if (!acked) return Malformed("batch asks for no acknowledgement");
  // The subtraction is modular, so count stays correct even when the sequence numbers wrap.
  return NftBatchNumbers{*acked, seq - firstSeq};
}

base::Error ReadNftBatchReplies(const uint8_t* data, size_t len, NftBatchReplies& r) {
  std::vector<MessageView> msgs;
  // The split error is held back so that messages read before the malformed one are still counted.
  base::Error splitErr = SplitMessages(data, len, msgs);
  for (const MessageView& m : msgs) {
    if (m.type != NLMSG_ERROR) continue;
    // Unsigned arithmetic checks firstSeq <= seq <= lastSeq even across a wrap: with firstSeq
    // 0xfffffffe and lastSeq 1 the range is 3, and seq 0 gives 2, so it is kept.
    if (m.seq - r.firstSeq > r.lastSeq - r.firstSeq) continue;
    auto ack = DecodeAck(m);
    if (!ack) return ack.Err();
    if (ack->error > 0) return Malformed("positive error code");
    // Only the first refusal is recorded; later errors in the same batch are passed over.
    if (ack->error != 0 && !r.err) {
      // INT32_MIN cannot be negated in an int, so it is reported as EIO.
      const int e = ack->error == INT32_MIN ? EIO : -ack->error;
      r.err = KernelError(e, ack->message);
    }
    // The answer to lastSeq ends the replies, whether it is an acknowledgement or an error.
    if (m.seq == r.lastSeq) r.done = true;
  }
  return splitErr;
}

}  // namespace vover::netlink
