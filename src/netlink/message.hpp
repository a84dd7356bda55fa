#pragma once

// Netlink message framing: building requests and splitting kernel replies into messages
// and attributes. Pure byte work with no socket, so the cross build takes it as it is.
// Netlink integers are in host order; every field goes through base/byteorder.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::netlink {

inline constexpr size_t kHeaderLen = 16;  // struct nlmsghdr
inline constexpr size_t kAttrHeaderLen = 4;

inline constexpr size_t Align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// One request being built. The length field is kept current after every append.
class Message {
 public:
  Message(uint16_t type, uint16_t flags);

  uint16_t Type() const;
  uint16_t Flags() const;
  uint32_t Seq() const;
  void SetFlags(uint16_t flags);
  void SetSeq(uint32_t seq);

  // Appends a zeroed family header of len bytes (padded to 4) and returns its first byte.
  // The pointer is valid until the next append.
  uint8_t* PutHeader(size_t len);
  void PutU8(uint16_t type, uint8_t v);
  void PutU16(uint16_t type, uint16_t v);
  void PutU32(uint16_t type, uint32_t v);
  // A NUL-terminated string attribute.
  void PutString(uint16_t type, std::string_view s);
  void PutBytes(uint16_t type, const uint8_t* data, size_t len);
  // The address bytes in network order (4 or 16).
  void PutAddr(uint16_t type, const base::Addr& a);
  // Returns a mark for EndNested; attributes appended in between go inside.
  size_t BeginNested(uint16_t type);
  void EndNested(size_t mark);

  const uint8_t* Data() const { return b_.data(); }
  size_t Size() const { return b_.size(); }

 private:
  uint8_t* putAttr(uint16_t type, size_t payloadLen);
  void syncLen();
  std::vector<uint8_t> b_;
};

// One message of a kernel reply; points into the caller's buffer.
struct MessageView {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t pid = 0;
  const uint8_t* payload = nullptr;
  size_t payloadLen = 0;
};

// Splits a datagram into its messages. A message whose length is below the header or runs
// past the buffer is malformed (kInvalid); nothing after it is read.
base::Error SplitMessages(const uint8_t* data, size_t len, std::vector<MessageView>& out);

struct Attr {
  uint16_t type = 0;  // with the nested and byte-order bits removed
  const uint8_t* data = nullptr;
  size_t len = 0;
  bool present = false;
};

// Attributes indexed by type; types of N and above are skipped, a repeated type keeps the last.
template <size_t N>
struct AttrTable {
  std::array<Attr, N> a{};
  const Attr* Get(uint16_t type) const { return type < N && a[type].present ? &a[type] : nullptr; }
};

// Parses the attributes of a payload region into table[0..n). An attribute whose length is
// below its header or runs past the region is malformed (kInvalid).
base::Error ParseAttrs(const uint8_t* data, size_t len, Attr* table, size_t n);
template <size_t N>
base::Error ParseAttrs(const uint8_t* data, size_t len, AttrTable<N>& t) {
  return ParseAttrs(data, len, t.a.data(), N);
}

// Calls fn for each attribute of a region in order, repeated types included (the entries of a
// nested list); stops at fn's first error. Malformed framing as for ParseAttrs.
base::Error ForEachAttr(const uint8_t* data, size_t len,
                        const std::function<base::Error(const Attr&)>& fn);

// Typed reads of one attribute; false when its size does not fit the type.
bool AttrU8(const Attr& a, uint8_t& v);
bool AttrU16(const Attr& a, uint16_t& v);
bool AttrU32(const Attr& a, uint32_t& v);
// A string attribute: the bytes up to the first NUL (or the end).
std::string AttrString(const Attr& a);
// An address of the family (AF_INET: 4 bytes, AF_INET6: 16 bytes).
bool AttrAddr(const Attr& a, uint8_t family, base::Addr& out);

// The kernel's answer in an NLMSG_ERROR message: 0 for an acknowledgement, else a negative
// errno with the extended-ack text when the kernel gave one.
struct Ack {
  int error = 0;
  std::string message;  // NLMSGERR_ATTR_MSG
  uint32_t offset = 0;  // NLMSGERR_ATTR_OFFS, byte offset of the offending attribute
};
base::Result<Ack> DecodeAck(const MessageView& m);
// NLMSG_DONE of a dump: 0, or the negative errno that ended the dump, with extended ack.
Ack DecodeDone(const MessageView& m);

// The error of a kernel refusal: the errno's text with the extended-ack text after it in
// parentheses; the errno stays reachable (Errno(), Is(kExists), Is(kNotFound)).
base::Error KernelError(int errnum, std::string_view extack);

// Malformed input from the kernel.
base::Error Malformed(std::string_view what);

}  // namespace vover::netlink
