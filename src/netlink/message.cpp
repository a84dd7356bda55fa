/*
 * Builds netlink messages into one growing buffer and reads them back from received datagrams.
 * Message keeps the nlmsghdr at the front of b_ and rewrites its length after each append, so the
 * buffer is always a complete message. On the read side SplitMessages cuts a datagram into views
 * that point into it, ParseAttrs and ForEachAttr walk attributes, and DecodeAck and DecodeDone
 * turn the kernel's answers into Ack values.
 */
#include "netlink/message.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstring>

#include "base/byteorder.hpp"

namespace vover::netlink {

using base::LoadHost16;
using base::LoadHost32;
using base::StoreHost16;
using base::StoreHost32;

Message::Message(uint16_t type, uint16_t flags) : b_(kHeaderLen, 0) {
  b_.reserve(256);
  StoreHost16(b_.data() + 4, type);
  StoreHost16(b_.data() + 6, flags);
  syncLen();
}

uint16_t Message::Type() const {
  return LoadHost16(b_.data() + 4);
}
uint16_t Message::Flags() const {
  return LoadHost16(b_.data() + 6);
}
uint32_t Message::Seq() const {
  return LoadHost32(b_.data() + 8);
}
void Message::SetFlags(uint16_t flags) {
  StoreHost16(b_.data() + 6, flags);
}
void Message::SetSeq(uint32_t seq) {
  StoreHost32(b_.data() + 8, seq);
}

void Message::syncLen() {
  StoreHost32(b_.data(), static_cast<uint32_t>(b_.size()));
}

uint8_t* Message::PutHeader(size_t len) {
  size_t off = b_.size();
  b_.resize(off + Align4(len), 0);
  syncLen();
  return b_.data() + off;
}

// The length field counts header and payload without padding while the buffer grows by the padded
// size: PutU8 stores kAttrHeaderLen + 1 but grows by Align4 of that, the padding zeroed by resize.
// The returned pointer is valid only until the next append.
uint8_t* Message::putAttr(uint16_t type, size_t payloadLen) {
  size_t off = b_.size();
  b_.resize(off + Align4(kAttrHeaderLen + payloadLen), 0);
  StoreHost16(b_.data() + off, static_cast<uint16_t>(kAttrHeaderLen + payloadLen));
  StoreHost16(b_.data() + off + 2, type);
  syncLen();
  return b_.data() + off + kAttrHeaderLen;
}

void Message::PutU8(uint16_t type, uint8_t v) {
  *putAttr(type, 1) = v;
}
void Message::PutU16(uint16_t type, uint16_t v) {
  StoreHost16(putAttr(type, 2), v);
}
void Message::PutU32(uint16_t type, uint32_t v) {
  StoreHost32(putAttr(type, 4), v);
}
// The payload is one byte longer than the string and resize left it zero, so the attribute ends
// with its NUL; an empty string gives a lone NUL.
void Message::PutString(uint16_t type, std::string_view s) {
  uint8_t* p = putAttr(type, s.size() + 1);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
}
void Message::PutBytes(uint16_t type, const uint8_t* data, size_t len) {
  uint8_t* p = putAttr(type, len);
  if (len > 0) std::memcpy(p, data, len);
}
void Message::PutAddr(uint16_t type, const base::Addr& a) {
  PutBytes(type, a.Data(), a.Size());
}

// Writes an empty attribute with NLA_F_NESTED and returns its offset; EndNested then stores the
// length from there to the current end, so everything put in between lands inside it.
size_t Message::BeginNested(uint16_t type) {
  size_t off = b_.size();
  putAttr(static_cast<uint16_t>(type | NLA_F_NESTED), 0);
  return off;
}

void Message::EndNested(size_t mark) {
  StoreHost16(b_.data() + mark, static_cast<uint16_t>(b_.size() - mark));
}

base::Error Malformed(std::string_view what) {
  return base::KindErrorf(base::ErrorKind::kInvalid, "netlink: malformed reply: {}", what);
}

// Views point into data, which must outlive them. Trailing bytes shorter than a header are
// ignored, and views added before a bad length stay in out when the error is returned.
base::Error SplitMessages(const uint8_t* data, size_t len, std::vector<MessageView>& out) {
  size_t off = 0;
  while (len - off >= kHeaderLen) {
    const uint8_t* h = data + off;
    uint32_t mlen = LoadHost32(h);
    if (mlen < kHeaderLen) return Malformed("message length below header");
    if (mlen > len - off) return Malformed("message runs past the datagram");
    MessageView m;
    m.type = LoadHost16(h + 4);
    m.flags = LoadHost16(h + 6);
    m.seq = LoadHost32(h + 8);
    m.pid = LoadHost32(h + 12);
    m.payload = h + kHeaderLen;
    m.payloadLen = mlen - kHeaderLen;
    out.push_back(m);
    size_t step = Align4(mlen);
    if (step > len - off) break;  // the last message may lack its padding
    off += step;
  }
  return {};
}

// Flag bits such as NLA_F_NESTED are masked off the type; types at or above n are skipped, and a
// repeated type overwrites the earlier entry.
base::Error ParseAttrs(const uint8_t* data, size_t len, Attr* table, size_t n) {
  size_t off = 0;
  while (len - off >= kAttrHeaderLen) {
    uint16_t alen = LoadHost16(data + off);
    uint16_t type = LoadHost16(data + off + 2) & NLA_TYPE_MASK;
    if (alen < kAttrHeaderLen) return Malformed("attribute length below header");
    if (alen > len - off) return Malformed("attribute runs past the message");
    if (type < n) {
      table[type] = Attr{type, data + off + kAttrHeaderLen, size_t{alen} - kAttrHeaderLen, true};
    }
    size_t step = Align4(alen);
    if (step > len - off) break;
    off += step;
  }
  return {};
}

// Unlike ParseAttrs, every attribute reaches fn in order, repeats included, and fn's first error
// stops the walk.
base::Error ForEachAttr(const uint8_t* data, size_t len,
                        const std::function<base::Error(const Attr&)>& fn) {
  size_t off = 0;
  while (len - off >= kAttrHeaderLen) {
    uint16_t alen = LoadHost16(data + off);
    uint16_t type = LoadHost16(data + off + 2) & NLA_TYPE_MASK;
    if (alen < kAttrHeaderLen) return Malformed("attribute length below header");
    if (alen > len - off) return Malformed("attribute runs past the message");
    if (base::Error err =
            fn(Attr{type, data + off + kAttrHeaderLen, size_t{alen} - kAttrHeaderLen, true})) {
      return err;
    }
    size_t step = Align4(alen);
    if (step > len - off) break;
    off += step;
  }
  return {};
}

bool AttrU8(const Attr& a, uint8_t& v) {
  if (a.len != 1) return false;
  v = a.data[0];
  return true;
}
bool AttrU16(const Attr& a, uint16_t& v) {
  if (a.len != 2) return false;
  v = LoadHost16(a.data);
  return true;
}
bool AttrU32(const Attr& a, uint32_t& v) {
  if (a.len != 4) return false;
  v = LoadHost32(a.data);
  return true;
}

// Stops at the first NUL, so an IFLA_IFNAME payload of eth0 plus its NUL gives eth0; with no NUL
// the whole payload is taken.
std::string AttrString(const Attr& a) {
  const void* nul = a.len > 0 ? std::memchr(a.data, 0, a.len) : nullptr;
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - a.data) : a.len;
  return std::string(reinterpret_cast<const char*>(a.data), n);
}

bool AttrAddr(const Attr& a, uint8_t family, base::Addr& out) {
  if (family == AF_INET && a.len == 4) {
    out = base::Addr::FromV4Bytes(a.data);
    return true;
  }
  if (family == AF_INET6 && a.len == 16) {
    out = base::Addr::FromV6Bytes(a.data);
    return true;
  }
  return false;
}

namespace {

// The TLVs after an nlmsgerr (or after the error code of NLMSG_DONE).
void parseExtAck(const uint8_t* data, size_t len, Ack& ack) {
  AttrTable<NLMSGERR_ATTR_MAX + 1> t;
  if (ParseAttrs(data, len, t)) return;  // the error code still stands without its text
  if (const Attr* m = t.Get(NLMSGERR_ATTR_MSG)) ack.message = AttrString(*m);
  if (const Attr* o = t.Get(NLMSGERR_ATTR_OFFS)) AttrU32(*o, ack.offset);
}

}  // namespace

base::Result<Ack> DecodeAck(const MessageView& m) {
  // int error, then the request's header (and, unless capped, its payload), then TLVs.
  if (m.payloadLen < 4 + kHeaderLen) return Malformed("short error message");
  Ack ack;
  ack.error = static_cast<int32_t>(LoadHost32(m.payload));
  size_t off = 4 + kHeaderLen;
  if (!(m.flags & NLM_F_CAPPED)) {
    uint32_t origLen = LoadHost32(m.payload + 4);
    // origLen is the echoed request's length; the second test compares it, minus its header, with
    // what is left after the code and header, so an echo longer than the message is caught without
    // overflow.
    if (origLen < kHeaderLen || origLen - kHeaderLen > m.payloadLen - off) {
      // Without the TLV flag the kernel echoes the whole request; a short echo is malformed.
      if (m.flags & NLM_F_ACK_TLVS) return Malformed("error echo runs past the message");
      return ack;
    }
    off += Align4(origLen - kHeaderLen);
  }
  if ((m.flags & NLM_F_ACK_TLVS) && off < m.payloadLen) {
    parseExtAck(m.payload + off, m.payloadLen - off, ack);
  }
  return ack;
}

// NLMSG_DONE may carry no error code; a payload shorter than four bytes counts as success with
// error 0.
Ack DecodeDone(const MessageView& m) {
  Ack ack;
  if (m.payloadLen >= 4) {
    ack.error = static_cast<int32_t>(LoadHost32(m.payload));
    if ((m.flags & NLM_F_ACK_TLVS) && m.payloadLen > 4) {
      parseExtAck(m.payload + 4, m.payloadLen - 4, ack);
    }
  }
  return ack;
}

// With extended-ack text the message is the errno text followed by the kernel's text in
// parentheses, and the errno error stays as its cause.
base::Error KernelError(int errnum, std::string_view extack) {
  base::Error cause = base::Error::FromErrno(errnum, "");
  if (extack.empty()) return cause;
  return base::Error::WithCause(fmt::format("{} ({})", cause.Message(), extack), cause);
}

}  // namespace vover::netlink
